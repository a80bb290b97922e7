/*
 * Reads JSON text into trees through a SAX-driven reader that builds each value iteratively and
 * refuses documents nested past kJsonNestingLimit, so later recursive walks of a tree cannot
 * exhaust the stack. All read failures leave read_bounded as the library's parse_error, which
 * json_error_text later reshapes into a short message with a line and column and a trimmed token.
 * The writers dump trees with invalid UTF-8 replaced, and to_storable_json refuses trees deeper
 * than the reader would accept back. The file helpers write in place or atomically (temporary,
 * fsync, rename), read whole files, and report errno values as std::error_code.
 */
#include "platform/json_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "platform/file_names.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace kembry {
namespace {

using Position = nlohmann::detail::position_t;

// Shared by the reader and to_storable_json, so a document refused on either side reports the same
// text.
std::string too_deep_text() { return fmt::format("nesting deeper than {} levels", kJsonNestingLimit); }

// Line and column the way the JSON library counts them, for the `consumed` first bytes read.
Position position_after(std::string_view text, std::size_t consumed) {
  // An offset past the end counts the whole text.
  consumed = std::min(consumed, text.size());
  Position p;
  p.chars_read_total = consumed;
  auto head = text.substr(0, consumed);
  // Example: "a\nbc" with 4 consumed gives one line read, last_break 1, and a current-line column
  // of 4 - 1 - 1 = 2.
  p.lines_read = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  auto last_break = head.rfind('\n');
  p.chars_read_current_line = last_break == std::string_view::npos ? consumed : consumed - last_break - 1;
  return p;
}

// Bytes up to and including the bracket that opens one level more than `limit`; only asked
// after the reader refused, so the text is known to hold one.
std::size_t too_deep_offset(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Brackets inside strings do not count, and an escaped quote such as \" does not end the
    // string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example: with limit 2, "[[[" returns 3, the offset just after the third bracket.
      if (++depth > limit) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// Builds the tree the way the library's own reader does, without recursion, and stops at the
// nesting limit instead of letting later recursive walks run out of stack.
template <class Json>
class BoundedReader {
 public:
  using string_t = typename Json::string_t;

  // The observer may be null; every call to it is guarded.
  BoundedReader(Json& root, JsonReadObserver* observer) : root_(root), observer_(observer) {}

  bool null() { return store(nullptr); }
  bool boolean(bool v) { return store(v); }
  bool number_integer(typename Json::number_integer_t v) { return store(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return store(v); }
  bool number_float(typename Json::number_float_t v, const string_t&) { return store(v); }
  bool string(string_t& v) { return store(std::move(v)); }
  bool binary(typename Json::binary_t& v) { return store(std::move(v)); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // operator[] creates a null member now and member_ points at it for the next value event; a
  // duplicate key returns the existing slot, so the later value replaces the earlier one.
  bool key(string_t& k) {
    if (observer_) observer_->key(k);
    member_ = &(*open_.back())[k];
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t consumed, const std::string&, const Exception& e) {
    // The library's own parse_error already carries a position, so it is kept whole and rethrown
    // as it is.
    if constexpr (std::is_same_v<Exception, typename Json::parse_error>) {
      error_ = std::make_exception_ptr(e);
    } else {
      // A number beyond a double's range comes as out_of_range without a position.
      std::string what = e.what();
      // Drops the "[json.exception...] " tag up to its first "] ".
      if (auto tag = what.find("] "); tag != std::string::npos) what.erase(0, tag + 2);
      error_position_ = consumed;
      error_text_ = std::move(what);
    }
    // Returning false stops the parse; read_bounded then reads which of the three error fields was
    // set.
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::exception_ptr error() const { return error_; }
  const std::optional<std::size_t>& error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }

 private:
  template <class Value>
  bool store(Value&& v) {
    place(Json(std::forward<Value>(v)));
    return true;
  }

  // With no container open the value becomes the root; inside an array it is appended; otherwise
  // it fills the object slot that key() prepared. The returned address is what open() pushes as
  // the new innermost container.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool open(bool object) {
    // Refuses once kJsonNestingLimit containers are already open, i.e. at the opening of the next
    // level. No error is recorded, which read_bounded recognises as the too-deep case.
    if (open_.size() >= kJsonNestingLimit) {
      too_deep_ = true;
      return false;
    }
    if (observer_) observer_->container_start(object);
    open_.push_back(place(Json(object ? Json::value_t::object : Json::value_t::array)));
    return true;
  }

  bool close() {
    // The library pairs each end event with a start event, so open_ is not empty here.
    if (observer_) observer_->container_end();
    open_.pop_back();
    return true;
  }

  Json& root_;
  JsonReadObserver* observer_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
  std::exception_ptr error_;
  std::optional<std::size_t> error_position_;
  std::string error_text_;
};

template <class Json>
Json read_bounded(std::string_view text, JsonReadObserver* observer) {
  Json root;
  BoundedReader<Json> reader(root, observer);
  // Checks run in order: the library's own error, then the depth refusal, then an error without a
  // position, then a fallback for a failure that recorded nothing.
  if (Json::sax_parse(text, &reader)) return root;
  if (reader.error()) std::rethrow_exception(reader.error());
  if (reader.too_deep()) {
    // open() receives no offset, so the text is scanned again to find the bracket that crossed the
    // limit.
    throw Json::parse_error::create(
        101, position_after(text, too_deep_offset(text, kJsonNestingLimit)),
        too_deep_text(), nullptr);
  }
  if (reader.error_position()) {
    // Rethrown as parse_error so that callers deal with a single exception type.
    throw Json::parse_error::create(406, position_after(text, *reader.error_position()), reader.error_text(), nullptr);
  }
  throw Json::parse_error::create(101, 0, "unreadable document", nullptr);
}

// Whether `text` starts with `prefix`; if so it is taken off.
bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// One or more ASCII digits taken off the front of `text` into `out`.
bool digits(std::string_view& text, std::string_view& out) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return false;
  out = text.substr(0, n);
  text.remove_prefix(n);
  return true;
}

// The message without the library's "[json.exception.KIND.N] " in front.
std::string_view without_library_tag(std::string_view what) {
  // Example: "[json.exception.parse_error.101] parse error ..." becomes "parse error ...".
  std::string_view rest = what, number;
  if (!consume(rest, "[json.exception.")) return what;
  std::size_t kind = 0;
  while (kind < rest.size() && ((rest[kind] >= 'a' && rest[kind] <= 'z') || rest[kind] == '_')) ++kind;
  if (kind == 0) return what;
  rest.remove_prefix(kind);
  // Any part that does not match returns the message unchanged.
  if (!consume(rest, ".") || !digits(rest, number) || !consume(rest, "] ")) return what;
  return rest;
}

// Characters of a token the library quotes in its message that an error text keeps.
constexpr std::size_t kTokenExcerptChars = 40;

// The library quotes the whole token it was reading, which may be most of a document; a long
// one is cut to its end, where the reader stopped.
std::string cut_token(std::string_view text) {
  for (std::string_view marker : {std::string_view("; last read: '"), std::string_view("number overflow parsing '")}) {
    auto open = text.find(marker);
    if (open == std::string_view::npos) continue;
    std::size_t start = open + marker.size();
    // The token runs to the quote that ends the text or comes before the fixed "; expected ...".
    std::size_t end = text.ends_with('\'') ? text.size() - 1 : text.rfind("'; expected ");
    // A marker without a usable end leaves the text whole and tries no further marker.
    if (end == std::string_view::npos || end < start) break;
    // Keeps the text around the token and shortens only the token, through tail_excerpt, to
    // kTokenExcerptChars.
    return fmt::format("{}{}{}", text.substr(0, start), text::tail_excerpt(text.substr(start, end - start), kTokenExcerptChars),
                       text.substr(end));
  }
  return std::string(text);
}

}  // namespace

json read_json(std::string_view text, JsonReadObserver* observer) { return read_bounded<json>(text, observer); }

// The ordered variant keeps member order and takes no observer.
ordered_json read_ordered_json(std::string_view text) { return read_bounded<ordered_json>(text, nullptr); }

json json_string_value(std::string_view text) { return json(std::string(text)); }

std::string to_pretty_json(const json& value) {
  // Indent 2, non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of throwing.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string to_pretty_json(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_compact_json(const ordered_json& value) {
  // An indent of -1 writes everything on one line.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::size_t json_nesting_depth(const json& value) {
  std::size_t deepest = 0;
  // Walks with an explicit stack for the same stack-depth reason as the reader. A scalar has depth
  // 0; {"a":[1]} gives 2.
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, above] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& child : *node) pending.emplace_back(&child, above + 1);
  }
  return deepest;
}

std::expected<std::string, std::string> to_storable_json(const json& document) {
  // A deeper tree could be written, but read_json would refuse to read it back.
  if (json_nesting_depth(document) > kJsonNestingLimit) return std::unexpected(too_deep_text());
  return to_pretty_json(document);
}

std::string json_error_text(const std::exception& error) {
  // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
  std::string_view what = error.what();
  what = without_library_tag(what);
  std::string_view rest = what;
  if (consume(rest, "parse error")) {
    std::string_view line, column, located = rest;
    if (consume(located, " at line ") && digits(located, line) && consume(located, ", column ") &&
        digits(located, column) && consume(located, ": ") && line != "0") {
      return fmt::format("{} at line {} column {}", cut_token(located), line, column);
    }
    std::string_view plain = rest, byte;
    // The " at byte N" form is taken off only when digits follow it; otherwise parsing resumes
    // from just after "parse error".
    if (consume(plain, " at byte ") && !digits(plain, byte)) plain = rest;
    if (consume(plain, ": ")) return cut_token(plain);
  }
  return cut_token(what);
}

std::string error_text(const std::error_code& error) {
  // OS and generic categories go through os_error_text; any other category uses its own message.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return platform::os_error_text(error.value());
  }
  return error.message();
}

std::string error_text(int errno_value) { return platform::os_error_text(errno_value); }

std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view text) {
  // Truncates and writes in place, so a failure part way through can leave a partly written file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (int e = platform::write_all(fd, text)) {
    ::close(fd);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  // A failing close is reported as well.
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

namespace {
// Room for the longest suffix, so a name near the length limit still gets a temporary.
constexpr std::size_t kTemporaryRoom = 32;
constexpr std::string_view kTemporaryMark = ".tmp-";
}  // namespace

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // The process id together with this counter keeps temporaries apart across processes and across
  // threads of one process.
  static std::atomic<unsigned> counter{0};
  auto tmp = path.parent_path() / platform::fit_name(path.filename().native(), kTemporaryRoom);
  // Example: "env.json" in process 1234, first call, becomes "env.json.tmp-1234-0".
  tmp += fmt::format("{}{}-{}", kTemporaryMark, ::getpid(), counter++);
  return write_file_atomically(path, text, tmp);
}

bool is_atomic_temporary_of(const std::filesystem::path& path, std::string_view name) {
  const std::string base = platform::fit_name(path.filename().native(), kTemporaryRoom);
  // Accepts exactly the shape write_file_atomically(path, text) builds: the fitted base, ".tmp-",
  // then two runs of 1 to 10 digits joined by a dash.
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kTemporaryMark)) return false;
  std::string_view rest = name.substr(base.size() + kTemporaryMark.size());
  auto dash = rest.find('-');
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                           const std::filesystem::path& tmp) {
  // O_EXCL fails when the temporary name already exists rather than writing into that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // On every failure path the temporary is removed, so only path itself ever holds the content.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(e, std::system_category()));
  };
  if (int e = platform::write_all(fd, text)) return fail(e);
  // Flushes the data to disk before the rename, so the name never points at contents that have not
  // been written out.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  // rename replaces path in a single step; if it fails, the old file is left untouched and the
  // temporary is removed.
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
    // Reads in 64 KiB blocks until end of file, retrying reads interrupted by EINTR.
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

// A leading byte order mark is dropped, since the JSON reader would refuse it.
json parse_manifest_text(std::string_view text) { return read_json(text::trim_start_bom(text)); }

std::string read_version_text(std::string_view text) {
  // Drops a leading byte order mark and any surrounding whitespace.
  return std::string(text::trim_unicode(text::trim_start_bom(text)));
}

void serialize_percent_field(std::string& out, bool first_member, std::uint8_t percent) {
  if (!first_member) out += ',';
  // fmt prints the uint8_t as a number; percent 42 with a member before it appends ,"percent":42.
  out += fmt::format("\"percent\":{}", percent);
}

std::string manifest_save_error(const std::error_code& error) {
  // A fixed prefix followed by the same OS error text that error_text gives elsewhere.
  return fmt::format("保存环境清单失败：{}", error_text(error));
}

}  // namespace kembry
