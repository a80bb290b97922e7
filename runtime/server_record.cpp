/*
 * Keeps one locked JSON file per launched model server so that a later process can find and kill
 * servers whose owner died. write reads the server's start time and executable, writes them with
 * its pid and port into a locked temporary file and renames it into place; ServerRecordFile keeps
 * that lock and removes the file when it is dropped or replaced. stop_leftover_servers takes the
 * lock of each record it can and kills the server only when read_server_identity on the live
 * process matches every recorded field.
 */
#include "runtime/server_record.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace kembry::runtime {
namespace fs = std::filesystem;

namespace {

// Final records are named server-<owner pid>-<server pid>.json; files still being written carry
// the temporary prefix with the owner pid and a counter.
constexpr std::string_view kRecordPrefix = "server-";
constexpr std::string_view kTempPrefix = ".tmp-server-";

// An unreadable file, invalid JSON, a missing or mistyped field, a zero pid or an empty executable
// all give nullopt, which the sweep counts as dropped.
std::optional<ServerIdentity> parse_record(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  try {
    auto doc = read_json(*bytes);
    ServerIdentity id;
    id.pid = doc.at("pid").get<std::uint32_t>();
    id.start_time = doc.at("start_time").get<std::uint64_t>();
    id.executable = doc.at("executable").get<std::string>();
    id.port = doc.at("port").get<std::uint16_t>();
    if (id.pid == 0 || id.executable.empty()) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A reused pid has a different start time, and another program a different executable, so neither
// matches; the live process must also still listen on the recorded port.
bool is_ours(const ServerIdentity& recorded) {
  auto live = read_server_identity("/", recorded.pid, recorded.port);
  return live && live->start_time == recorded.start_time && live->executable == recorded.executable;
}

}  // namespace

fs::path server_record_folder(const fs::path& instance_folder) { return instance_folder / "model-servers"; }

std::expected<ServerIdentity, std::string> read_server_identity(const fs::path& proc_root, std::uint32_t pid,
                                                                std::uint16_t port) {
  // Start time, executable and listening ports are each read from /proc; any failed read, or the
  // port not being among the listening ones, gives an error.
  auto times = platform::read_process_times(proc_root, pid);
  if (!times) return std::unexpected(fmt::format("process {} is gone", pid));
  auto exe = platform::read_process_executable(proc_root, pid);
  if (!exe) return std::unexpected(fmt::format("process {}: executable unreadable", pid));
  auto ports = platform::read_listening_ports(proc_root, pid);
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
    return std::unexpected(fmt::format("process {} does not listen on {}", pid, port));
  }
  return ServerIdentity{pid, times->start_time, *exe, port};
}

// The old file is removed and unlocked before the other's lock is taken over; self-assignment is
// skipped so a record never deletes its own file.
ServerRecordFile& ServerRecordFile::operator=(ServerRecordFile&& other) noexcept {
  if (this != &other) {
    lock_.remove_and_unlock();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

ServerRecordFile::~ServerRecordFile() { lock_.remove_and_unlock(); }

std::expected<ServerRecordFile, std::string> ServerRecordFile::write(const fs::path& folder, std::uint32_t pid,
                                                                     std::uint16_t port) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // The identity is read at write time, so the record holds the start time of the process that was
  // actually launched.
  auto times = platform::read_process_times("/", pid);
  auto exe = platform::read_process_executable("/", pid);
  if (!times || !exe) return std::unexpected(fmt::format("process {} is gone", pid));
  // Locked under a temporary name and renamed: a sweeper never sees the record unlocked.
  static std::atomic<unsigned> serial{0};
  // The owner pid plus a counter shared by all threads keeps temporary names distinct across
  // threads and across processes.
  auto temp = folder / fmt::format("{}{}-{}", kTempPrefix, ::getpid(), serial++);
  auto locked = platform::FileLock::acquire(temp, platform::LockWait::try_once);
  if (!locked) return std::unexpected(locked.error());
  // A lock that another holder already has is reported as busy rather than waited for.
  if (locked->first != platform::FileLock::Outcome::acquired) return std::unexpected("record file busy");
  ServerRecordFile record(std::move(locked->second));
  json doc{{"owner_pid", ::getpid()}, {"pid", pid}, {"start_time", times->start_time}, {"executable", *exe},
           {"port", port}};
  if (int e = platform::write_all(record.lock_.fd(), to_pretty_json(doc))) return std::unexpected(platform::os_error_text(e));
  // The rename goes through the held lock so the final name appears already locked; on failure,
  // returning drops record, whose destructor removes the temporary file.
  if (auto moved = record.lock_.rename_to(folder / fmt::format("{}{}-{}.json", kRecordPrefix, ::getpid(), pid)); !moved) {
    return std::unexpected(moved.error());
  }
  return record;
}

LeftoverSweep stop_leftover_servers(const fs::path& folder) {
  LeftoverSweep sweep;
  std::error_code ec;
  // An unreadable folder sets ec and yields an empty loop, so the result is zero stopped and zero
  // dropped.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    bool record = name.starts_with(kRecordPrefix) && name.ends_with(".json");
    // Temporary files of a dead writer never held a complete record, so they are only removed,
    // with no kill.
    if (!record && !name.starts_with(kTempPrefix)) continue;
    auto locked = platform::FileLock::acquire(entry.path(), platform::LockWait::try_once);
    if (!locked || locked->first != platform::FileLock::Outcome::acquired) continue;  // its owner lives
    platform::FileLock& lock = locked->second;
    if (record) {
      if (auto id = parse_record(entry.path()); id && is_ours(*id)) {
        pid_t pid = static_cast<pid_t>(id->pid);
        // The server led its own group: end the whole group, as a stop would.
        if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ++sweep.stopped;
      } else {
        ++sweep.dropped;
      }
    }
    // The file is removed while still locked, so no other sweeper acts on it in between.
    lock.remove_and_unlock();
  }
  return sweep;
}

}  // namespace kembry::runtime
