/*
 * Reads process and CPU information from a /proc tree located through below_root under `root`, so
 * the same code serves the live system and prepared trees. Small files are read whole with plain
 * syscalls and split into whitespace fields by one helper. Separate parse_* functions take the
 * text, so parsing can be checked without files. A process that vanishes between listing and
 * reading is skipped or reported as nullopt rather than treated as an error.
 */
#include "platform/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "platform/sysinfo.hpp"

namespace kembry::platform {
namespace {

// /proc files are small and read often; one read into a stack buffer, no streams.
std::optional<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    // EINTR retries the read. A read error or end of file ends the loop, and whatever was read so
    // far is kept.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be decimal digits, so an empty string, a sign or a trailing newline
  // yields nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Space-separated fields of the first line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    if (i > s) out.push_back(line.substr(s, i - s));
    if (i < line.size() && line[i] == '\n') break;
  }
  return out;
}

// Path string of /proc as placed by below_root under `root`.
std::string proc_dir(const std::filesystem::path& root) { return below_root(root, "/proc").native(); }

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> out;
  unsigned processors = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with("cpu")) continue;
    auto f = fields(line);
    if (f.empty()) continue;
    // Lines such as "cpu0" and "cpu1" are counted as processors. Only the plain "cpu" line, which
    // sums all processors, supplies the times.
    if (f[0] != "cpu") {
      ++processors;
      continue;
    }
    // user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is already
    // counted in user and nice.
    if (f.size() < 5) return std::nullopt;
    CpuTimes t;
    // Only fields 1..8 (user through steal) are added to the total, and idle and iowait count as
    // idle. "cpu 10 2 3 100 5 0 0 0 7 0" gives total 120 and idle 105.
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto v = parse_u64(f[i]);
      if (!v) return std::nullopt;
      t.total += *v;
      if (i == 4 || i == 5) t.idle += *v;
    }
    out = t;
  }
  // The processor count is attached only when an aggregate "cpu" line was found. Otherwise the
  // result stays nullopt.
  if (out) out->processors = processors;
  return out;
}

std::expected<CpuTimes, std::string> read_cpu_times(const std::filesystem::path& root) {
  std::string path = proc_dir(root) + "/stat";
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(read_failure_text(path, text.error()));
  auto times = parse_proc_stat(*text);
  if (!times) return std::unexpected(path + ": no processor times");
  return *times;
}

std::expected<std::vector<ProcessName>, std::string> read_process_names(const std::filesystem::path& root) {
  std::vector<ProcessName> out;
  std::string base = proc_dir(root);
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return std::unexpected(read_failure_text(base, errno));
  std::string path;
  char link[4096];
  while (dirent* e = ::readdir(dir)) {
    auto pid = parse_u64(e->d_name);
    // Only entries whose name is a decimal pid from 1 to UINT32_MAX are taken. This skips "." and
    // "..", and any non-numeric entry fails to parse.
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    path.assign(base).append("/").append(e->d_name);
    // The length of "<proc>/<pid>" is remembered so the "/exe" suffix can be swapped for "/comm"
    // if that is needed.
    std::size_t dir_len = path.size();
    ProcessName p;
    p.pid = static_cast<std::uint32_t>(*pid);
    path.append("/exe");
    ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    // readlink does not terminate the string and silently truncates, so a target that fills the
    // whole buffer is treated as unreadable.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
      std::string_view target(link, static_cast<std::size_t>(n));
      // A replaced or removed executable still runs under its old name.
      if (target.ends_with(" (deleted)")) target.remove_suffix(10);
      auto slash = target.rfind('/');
      p.name = std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
    }
    // When exe cannot be read, for example because permission is denied, the name comes from comm,
    // with its trailing newline removed.
    if (p.name.empty()) {
      path.resize(dir_len);
      path.append("/comm");
      auto comm = read_small(path);
      if (!comm) continue;  // gone meanwhile
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      p.name = std::move(*comm);
    }
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  // /proc lists in pid order already; other trees (fixtures) are put in the same order.
  std::sort(out.begin(), out.end(), [](const ProcessName& a, const ProcessName& b) { return a.pid < b.pid; });
  return out;
}

namespace {

// The fields of a stat text from field 3 (state) on. The command name in parentheses may itself
// hold ")" and spaces: the fields start after the last ")".
std::vector<std::string_view> stat_fields(std::string_view text) {
  // Searching from the right for ')' keeps a name such as "a) b" from shifting the fields. Element
  // i of the result is stat field i + 3.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return {};
  return fields(text.substr(close + 1));
}

}  // namespace

std::optional<ProcessTimes> parse_process_stat(std::string_view text) {
  auto f = stat_fields(text);
  // utime, stime and starttime are fields 14, 15 and 22.
  if (f.size() < 20) return std::nullopt;
  auto utime = parse_u64(f[11]), stime = parse_u64(f[12]), start = parse_u64(f[19]);
  if (!utime || !stime || !start) return std::nullopt;
  return ProcessTimes{*utime + *stime, *start};
}

std::optional<std::uint32_t> parse_process_parent(std::string_view text) {
  auto f = stat_fields(text);
  if (f.size() < 2) return std::nullopt;
  // f[1] is field 4, the parent pid.
  auto ppid = parse_u64(f[1]);
  if (!ppid || *ppid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*ppid);
}

std::vector<std::uint32_t> read_child_pids(const std::filesystem::path& root, std::uint32_t parent) {
  std::vector<std::uint32_t> out;
  const std::string base = proc_dir(root);
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = parse_u64(e->d_name);
    // Only direct children are found, in directory order. Entries whose stat cannot be read or
    // parsed are skipped.
    if (!pid || *pid == 0 || *pid > UINT32_MAX || *pid == parent) continue;
    auto text = read_small(base + "/" + e->d_name + "/stat");
    if (text && parse_process_parent(*text) == parent) out.push_back(static_cast<std::uint32_t>(*pid));
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcessTimes> read_process_times(const std::filesystem::path& root, std::uint32_t pid) {
  auto text = read_small(proc_dir(root) + "/" + std::to_string(pid) + "/stat");
  return text ? parse_process_stat(*text) : std::nullopt;
}

std::optional<std::uint64_t> read_process_resident_bytes(const std::filesystem::path& root, std::uint32_t pid,
                                                         std::uint64_t page_size) {
  auto text = read_small(proc_dir(root) + "/" + std::to_string(pid) + "/statm");
  if (!text) return std::nullopt;
  auto f = fields(*text);
  if (f.size() < 2) return std::nullopt;
  auto pages = parse_u64(f[1]);
  if (!pages) return std::nullopt;
  // The second field of statm is the resident size in pages. For example, 250 pages of 4096 bytes
  // give 1,024,000 bytes.
  return *pages * page_size;
}

std::optional<std::string> read_process_executable(const std::filesystem::path& root, std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_dir(root) + "/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  // The link target is returned as it is. Unlike read_process_names, this keeps any " (deleted)"
  // suffix.
  return target.string();
}

std::vector<std::uint16_t> read_listening_ports(const std::filesystem::path& root, std::uint32_t pid) {
  const std::string base = proc_dir(root) + "/" + std::to_string(pid);
  // The socket inodes the process holds...
  std::vector<std::uint64_t> inodes;
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64];
      std::string link = base + "/fd/" + entry->d_name;
      // One byte is left unused. Socket links look like "socket:[12345]", and the digits between
      // the brackets are the inode.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      if (auto inode = parse_u64(t.substr(8, t.size() - 9))) inodes.push_back(*inode);
    }
    ::closedir(dir);
  }
  // ...matched against the listening TCP sockets of its network namespace.
  std::vector<std::uint16_t> ports;
  // The tables under the pid's own /proc entry describe its network namespace. A port listed in
  // both tables appears twice in the result.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    auto text = read_small(base + table);
    if (!text) continue;
    std::string_view rest(*text);
    bool header = true;
    while (!rest.empty()) {
      auto eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      // The first line of each table is a column header and is skipped.
      if (std::exchange(header, false)) continue;
      auto f = fields(line);
      if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
      auto colon = f[1].rfind(':');
      auto inode = parse_u64(f[9]);
      if (colon == std::string_view::npos || !inode) continue;
      if (std::find(inodes.begin(), inodes.end(), *inode) == inodes.end()) continue;
      unsigned port = 0;
      auto port_text = f[1].substr(colon + 1);
      // The local address ends in a hex port after its last colon, so "0100007F:1F90" gives port
      // 8080.
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16);
      if (ec == std::errc() && port <= 0xffff) ports.push_back(static_cast<std::uint16_t>(port));
    }
  }
  return ports;
}

std::uint64_t system_page_size() {
  long v = ::sysconf(_SC_PAGESIZE);
  // If sysconf fails, a page size of 4096 is assumed.
  return v > 0 ? static_cast<std::uint64_t>(v) : 4096;
}

}  // namespace kembry::platform
