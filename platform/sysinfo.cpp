/*
 * Reads processor, memory and operating-system facts from text files below a caller-given root.
 * Each reader follows the same path: below_root places an absolute system path under the root,
 * read_whole_file loads it with a size cap, and a parse_ function turns the text into a struct.
 * The parse_ functions take plain text and do no I/O, so they can be fed literal strings. The
 * read_ functions add the error message and the fallbacks: cpufreq for a missing frequency,
 * /usr/lib for a missing os-release. Nothing is shared between calls.
 */
#include "platform/sysinfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <set>
#include <utility>
#include <vector>

#include "platform/json_text.hpp"

namespace kembry::platform {
namespace {

// 16 MiB. It is checked after each append, so the buffer may pass it by up to one 8192-byte read
// before read_whole_file gives EFBIG.
constexpr std::size_t kMaxSourceFileBytes = 16 * 1024 * 1024;

// Only space, tab, CR and LF are stripped; other bytes such as a vertical tab stay. All-blank
// input gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Only the leading decimal digits count, so "1800000 kHz" gives 1800000. A sign, an empty string,
// a non-digit start or a value past 64 bits gives nullopt.
std::optional<std::uint64_t> leading_u64(std::string_view s) {
  s = trim_ascii(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// Each line is passed without its '\n'; a '\r' stays. Inner blank lines are passed as empty views,
// but a final '\n' adds no empty line: "a\n\nb\n" gives "a", "" and "b".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// An empty file gives an empty string. Every exit after a successful open closes the descriptor.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried instead of being reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Far above any /proc or /etc file; a root full of junk must not take all memory.
    if (out.size() > kMaxSourceFileBytes) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return out;
}

std::string read_failure_text(const std::filesystem::path& path, int err) {
  return fmt::format("{}: {}", path.string(), error_text(err));
}

// The leading slashes must go: std::filesystem's operator/ with an absolute right side discards
// the left side, so root / "/proc/cpuinfo" would ignore the root.
std::filesystem::path below_root(const std::filesystem::path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / absolute;
}

CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo info;
  // Pairs of (physical id, core id), so hyperthreads on one core count once: four entries in
  // package 0 with core ids 0, 1, 0, 1 give two cores.
  std::set<std::pair<std::string, std::string>> cores;
  // If one entry lacks a core id, physical_cores stays empty rather than giving a short count.
  bool every_entry_has_core = true;
  // One entry per "processor" line; the keys after it belong to that entry.
  bool in_entry = false;
  std::string physical_id, core_id;
  bool has_core_id = false;
  // Records the finished entry. It runs at each "processor" line and once after the loop, so the
  // last entry is counted too.
  auto close_entry = [&] {
    if (!in_entry) return;
    if (has_core_id) {
      cores.emplace(physical_id, core_id);
    } else {
      every_entry_has_core = false;
    }
    in_entry = has_core_id = false;
    physical_id.clear();
    core_id.clear();
  };
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    // Lines without a colon, such as the blank lines between entries, are skipped.
    if (colon == std::string_view::npos) return;
    auto key = trim_ascii(line.substr(0, colon));
    auto value = trim_ascii(line.substr(colon + 1));
    if (key == "processor") {
      close_entry();
      in_entry = true;
      ++info.logical;
      return;
    }
    // Keys that appear before the first "processor" line belong to no entry and are ignored.
    if (!in_entry) return;
    // Brand and frequency come only from the first entry, while exactly one processor has been
    // counted.
    bool first = info.logical == 1;
    if (key == "model name" && first && info.brand.empty()) {
      info.brand = std::string(value);
    } else if (key == "cpu MHz" && first && info.frequency_mhz == 0) {
      double mhz = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mhz);
      // Zero, negative and absurdly large readings are rejected. The value is truncated, so
      // "2400.998" gives 2400.
      if (ec == std::errc() && mhz > 0 && mhz < 1e12) info.frequency_mhz = static_cast<std::uint64_t>(mhz);
    } else if (key == "physical id") {
      // An entry without a physical id pairs its core id with an empty string, so all such entries
      // fall into one package.
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
      has_core_id = true;
    }
  });
  close_entry();
  if (info.logical > 0 && every_entry_has_core && !cores.empty()) info.physical_cores = cores.size();
  return info;
}

std::expected<CpuInfo, std::string> read_cpu_info(const std::filesystem::path& root) {
  auto path = below_root(root, "/proc/cpuinfo");
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(read_failure_text(path, text.error()));
  CpuInfo info = parse_cpuinfo(*text);
  // If the cpufreq file is missing or unreadable, the frequency silently stays 0.
  if (info.logical > 0 && info.frequency_mhz == 0) {
    // Many ARM kernels leave the frequency out of cpuinfo; cpufreq gives it in kHz.
    if (auto khz = read_whole_file(below_root(root, "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"))) {
      // kHz to MHz, truncated: 1800000 gives 1800.
      if (auto v = leading_u64(*khz)) info.frequency_mhz = *v / 1000;
    }
  }
  return info;
}

MemoryInfo parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Keys are not trimmed, so they must start the line exactly as written.
    auto key = line.substr(0, colon);
    auto rest = trim_ascii(line.substr(colon + 1));
    // Takes the number before the first space: "MemTotal:   16384 kB" gives rest "16384 kB", so
    // 16384 and then 16777216 bytes. Lines without a unit parse the same way.
    auto kb = leading_u64(rest.substr(0, rest.find(' ')));
    if (!kb) return;
    std::uint64_t bytes = *kb * 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
  });
  MemoryInfo m;
  m.total_bytes = total.value_or(0);
  m.has_total = total.has_value();
  // Kernels before 3.14 have no MemAvailable; free plus page cache is the usual estimate.
  m.available_bytes = available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  // Keeps available at or below total. With no MemTotal, total is 0, so available becomes 0 too.
  if (m.available_bytes > m.total_bytes) m.available_bytes = m.total_bytes;
  return m;
}

std::expected<MemoryInfo, std::string> read_memory_info(const std::filesystem::path& root) {
  auto path = below_root(root, "/proc/meminfo");
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(read_failure_text(path, text.error()));
  auto info = parse_meminfo(*text);
  if (!info.has_total) return std::unexpected(fmt::format("{}: no MemTotal", path.string()));
  return info;
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ascii(line);
    // Blank lines and comment lines are skipped.
    if (line.empty() || line.front() == '#') return;
    auto eq = line.find('=');
    // Lines with no '=' or an empty key are skipped.
    if (eq == std::string_view::npos || eq == 0) return;
    std::string key(line.substr(0, eq));
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // The open quote character, or 0 outside quotes. The quote marks themselves are dropped. A
    // backslash copies the next byte except inside single quotes, so NAME="A \"B\"" gives A "B".
    // An unclosed quote runs to the end of the line.
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value += raw[++i];
      } else {
        value += c;
      }
    }
    // A repeated key keeps its last value.
    out[key] = std::move(value);
  });
  return out;
}

std::expected<OsRelease, std::string> read_os_release(const std::filesystem::path& root) {
  std::map<std::string, std::string> fields;
  for (auto place : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto path = below_root(root, place);
    auto text = read_whole_file(path);
    if (text) {
      fields = parse_os_release(*text);
      break;
    }
    // Only a missing file moves on to the next place. Any other failure, such as EACCES, ends the
    // call with an error. If both files are missing, fields stays empty and the defaults apply.
    if (text.error() != ENOENT) return std::unexpected(read_failure_text(path, text.error()));
  }
  OsRelease r;
  auto name = fields.find("NAME");
  // An empty NAME also falls back to "Linux".
  r.name = name != fields.end() && !name->second.empty() ? name->second : "Linux";
  if (auto pretty = fields.find("PRETTY_NAME"); pretty != fields.end()) r.pretty_name = pretty->second;
  return r;
}

}  // namespace kembry::platform
