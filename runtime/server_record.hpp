#pragma once
// A file per running model server in the instance folder, so a later Kembry process can stop a
// server whose owner died without ending it. The owner keeps its file locked while the server
// runs; a file nobody holds belongs to a dead owner. Its server is stopped only when pid, start
// time, executable and listening port all still match: a reused pid is never hit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_lock.hpp"

namespace kembry::runtime {

struct ServerIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // ticks after boot, from /proc/<pid>/stat
  std::string executable;        // /proc/<pid>/exe
  std::uint16_t port = 0;
};

// The held record of one running server; dropping it removes the file.
class ServerRecordFile {
 public:
  ServerRecordFile() = default;
  ServerRecordFile(ServerRecordFile&&) noexcept = default;
  ServerRecordFile& operator=(ServerRecordFile&&) noexcept;
  ~ServerRecordFile();

  // Records the running server `pid` listening (or about to listen) on `port`.
  static std::expected<ServerRecordFile, std::string> write(const std::filesystem::path& folder, std::uint32_t pid,
                                                            std::uint16_t port);

 private:
  explicit ServerRecordFile(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// The identity of a live process, read from /proc below `proc_root`'s /proc.
std::expected<ServerIdentity, std::string> read_server_identity(const std::filesystem::path& proc_root,
                                                                std::uint32_t pid, std::uint16_t port);

struct LeftoverSweep {
  int stopped = 0;  // servers that matched their record and were killed
  int dropped = 0;  // records whose server was gone or no longer matched
};

// Goes through records nobody holds: kills each server that is provably the recorded one (its
// whole group when it leads one) and removes every such record.
LeftoverSweep stop_leftover_servers(const std::filesystem::path& folder);

// The folder of the records below the instance folder.
std::filesystem::path server_record_folder(const std::filesystem::path& instance_folder);

}  // namespace kembry::runtime
