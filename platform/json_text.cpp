#include "platform/json_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/file_names.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace kembry {

json json_string_value(std::string_view text) { return json(std::string(text)); }

std::string to_pretty_json(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string to_pretty_json(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_compact_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string json_error_text(const std::exception& error) {
  std::string what = error.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
  static const std::regex tag(R"(^\[json\.exception\.[a-z_]+\.\d+\] )");
  what = std::regex_replace(what, tag, "");
  static const std::regex located(R"(^parse error at line (\d+), column (\d+): (.*)$)");
  std::smatch m;
  if (std::regex_match(what, m, located) && m[1] != "0") {
    return fmt::format("{} at line {} column {}", m[3].str(), m[1].str(), m[2].str());
  }
  static const std::regex plain(R"(^parse error(?: at byte \d+)?: (.*)$)");
  if (std::regex_match(what, m, plain)) return m[1].str();
  return what;
}

std::string error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return platform::os_error_text(error.value());
  }
  return error.message();
}

std::string error_text(int errno_value) { return platform::os_error_text(errno_value); }

std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (int e = platform::write_all(fd, text)) {
    ::close(fd);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  // Room for the longest suffix, so a name near the length limit still gets a temporary.
  auto tmp = path.parent_path() / platform::fit_name(path.filename().native(), 32);
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  return write_file_atomically(path, text, tmp);
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                           const std::filesystem::path& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(e, std::system_category()));
  };
  if (int e = platform::write_all(fd, text)) return fail(e);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  return {};
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::system_category()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

json parse_manifest_text(std::string_view text) { return json::parse(text::trim_start_bom(text)); }

std::string read_version_text(std::string_view text) {
  return std::string(text::trim_unicode(text::trim_start_bom(text)));
}

void serialize_percent_field(std::string& out, bool first_member, std::uint8_t percent) {
  if (!first_member) out += ',';
  out += fmt::format("\"percent\":{}", percent);
}

std::string manifest_save_error(const std::error_code& error) {
  return fmt::format("保存环境清单失败：{}", error_text(error));
}

}  // namespace kembry
