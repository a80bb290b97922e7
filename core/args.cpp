/*
 * Checks a command's JSON arguments against the kinds its CommandSpec declares, and wraps the
 * accepted object in Args, whose accessors then only convert. decode_args walks the declared
 * arguments in order and returns the first failure as "invalid args `key` for command `name`:
 * cause". check() picks the rule for each kind, and describe() renders the offending value. The
 * registry at the end maps command names to bodies and queue hooks in two small lists; binding a
 * name again replaces its entry.
 */
#include "core/args.hpp"

#include <fmt/format.h>

namespace kembry::core {
namespace {

// Renders a value for messages: 5 gives integer `5`, 1.5 gives floating point `1.5`, and a string
// is dumped with its quotes, with invalid UTF-8 replaced instead of throwing.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The JSON library keeps non-negative integers as unsigned and negative ones as signed, so both
// branches are needed: 70000 against u16 gives "invalid value: integer `70000`, expected u16", and
// -1 fails in the signed branch. Floats, even 3.0, fall through to an invalid type error.
std::optional<std::string> check_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return fmt::format("invalid value: {}, expected {}", describe(v), expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return fmt::format("invalid value: {}, expected {}", describe(v), expected);
    }
    return std::nullopt;
  }
  return invalid_type(v, expected);
}

std::optional<std::string> check_texts(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& item : v) {
    if (!item.is_string()) return invalid_type(item, "a string");
  }
  return std::nullopt;
}

std::optional<std::string> check_special_assets(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& item : v) {
    // An asset may also come as [name, url, size_bytes, role].
    if (item.is_array()) {
      if (item.size() != 4) {
        return fmt::format("invalid length {}, expected struct SpecialInstallAsset with 4 elements", item.size());
      }
      // Positions 0, 1 and 3 must be strings and position 2 a u64, matching name, url, size_bytes
      // and role in the object form.
      for (std::size_t i : {0u, 1u, 3u}) {
        if (!item[i].is_string()) return invalid_type(item[i], "a string");
      }
      if (auto e = check_unsigned(item[2], UINT64_MAX, "u64")) return e;
      continue;
    }
    if (!item.is_object()) return invalid_type(item, "struct SpecialInstallAsset");
    // Fields are checked in the order name, url, size_bytes, role, so the first missing one is
    // reported; keys beyond these four are not examined.
    for (auto field : {"name", "url", "size_bytes", "role"}) {
      auto it = item.find(field);
      if (it == item.end()) return fmt::format("missing field `{}`", field);
      if (std::string_view(field) == "size_bytes") {
        if (auto e = check_unsigned(*it, UINT64_MAX, "u64")) return e;
      } else if (!it->is_string()) {
        return invalid_type(*it, "a string");
      }
    }
  }
  return std::nullopt;
}

// nullopt: accepted. `present` tells whether the key was in the object.
std::optional<std::string> check(ArgKind kind, const json* v, std::string_view command, std::string_view key) {
  auto missing = [&] { return fmt::format("command {} missing required key {}", command, key); };
  // Only the four optional kinds accept an absent key or an explicit null; a null for a required
  // kind fails its type check, e.g. "invalid type: null, expected a boolean".
  bool optional = kind == ArgKind::optional_text || kind == ArgKind::optional_u64 || kind == ArgKind::optional_texts ||
                  kind == ArgKind::optional_json_array;
  if (!v) return optional ? std::nullopt : std::optional<std::string>(missing());
  if (optional && v->is_null()) return std::nullopt;
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      return v->is_string() ? std::nullopt : std::optional<std::string>(invalid_type(*v, "a string"));
    case ArgKind::boolean:
      return v->is_boolean() ? std::nullopt : std::optional<std::string>(invalid_type(*v, "a boolean"));
    case ArgKind::u16: return check_unsigned(*v, 0xFFFF, "u16");
    case ArgKind::u32: return check_unsigned(*v, 0xFFFFFFFFull, "u32");
    case ArgKind::optional_u64: return check_unsigned(*v, UINT64_MAX, "u64");
    case ArgKind::texts:
    case ArgKind::optional_texts: return check_texts(*v);
    // json_value accepts anything present, null included; run_state and download_controls are
    // never checked, and decode_args skips them before calling.
    case ArgKind::json_value: return std::nullopt;
    case ArgKind::json_array:
    case ArgKind::optional_json_array:
      return v->is_array() ? std::nullopt : std::optional<std::string>(invalid_type(*v, "a sequence"));
    case ArgKind::special_install_assets: return check_special_assets(*v);
    case ArgKind::run_state:
    case ArgKind::download_controls: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Args, std::string> decode_args(const CommandSpec& command, const json& raw) {
  // Arguments that are JSON but not an object count as an empty object.
  static const json empty = json::object();
  // A null, array or other non-object raw becomes {}, so every required key is then reported
  // missing.
  const json& object = raw.is_object() ? raw : empty;
  for (const auto& arg : command.args) {
    // These two kinds are skipped outright; no key is looked up for them.
    if (arg.kind == ArgKind::run_state || arg.kind == ArgKind::download_controls) continue;
    auto it = object.find(std::string(arg.key));
    const json* v = it == object.end() ? nullptr : &*it;
    // The first failing argument in declaration order ends decoding, e.g. invalid args `port` for
    // command `start`: invalid type: string "x", expected u16.
    if (auto cause = check(arg.kind, v, command.name, arg.key)) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command.name, *cause));
    }
  }
  return Args(object);
}

// Accessors: the dispatcher has checked each value, so these only convert.
const json* Args::find(std::string_view key) const {
  // A key holding null counts as absent here, matching check's treatment of null for optional
  // kinds.
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

const std::string& Args::text(std::string_view key) const {
  // An absent or non-string value yields a reference to one static empty string, so the returned
  // reference stays valid after the call.
  static const std::string none;
  const json* v = find(key);
  return v && v->is_string() ? v->get_ref<const std::string&>() : none;
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const json* v = find(key);
  return v && v->is_boolean() && v->get<bool>();
}

std::uint16_t Args::u16(std::string_view key) const {
  const json* v = find(key);
  // is_number_integer holds for signed and unsigned values; the cast truncates, so the range rests
  // on decode_args having checked it.
  return v && v->is_number_integer() ? static_cast<std::uint16_t>(v->get<std::uint64_t>()) : 0;
}

std::uint32_t Args::u32(std::string_view key) const {
  const json* v = find(key);
  return v && v->is_number_integer() ? static_cast<std::uint32_t>(v->get<std::uint64_t>()) : 0;
}

std::optional<std::uint64_t> Args::optional_u64(std::string_view key) const {
  const json* v = find(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::vector<std::string> Args::texts(std::string_view key) const {
  return optional_texts(key).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> Args::optional_texts(std::string_view key) const {
  const json* v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Non-string items are dropped without notice; after decode_args has accepted the key there are
  // none.
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Unlike find, this returns a stored null as it is; only a missing key maps to the static null.
const json& Args::value(std::string_view key) const {
  static const json null_value;
  auto it = object_.find(std::string(key));
  return it == object_.end() ? null_value : *it;
}

const json* Args::optional_value(std::string_view key) const { return find(key); }

namespace {

// A handful of names per registry: a list keeps registration order and needs no hashing.
template <class T>
void put_named(std::vector<std::pair<std::string, T>>& list, std::string_view name, T value) {
  // Linear search: a repeated name overwrites its value in place and keeps its position, and a new
  // name is appended.
  for (auto& [n, v] : list) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::string(name), std::move(value));
}

template <class T>
const T* find_named(const std::vector<std::pair<std::string, T>>& list, std::string_view name) {
  // Returns a pointer into the vector, valid only until a later put_named appends a name and the
  // vector may reallocate.
  for (const auto& [n, v] : list) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace

void BodyRegistry::bind(std::string_view name, CommandBody body) { put_named(bodies_, name, std::move(body)); }

const CommandBody* BodyRegistry::find(std::string_view name) const { return find_named(bodies_, name); }

void BodyRegistry::on_queue(std::string_view name, QueueHook hook) { put_named(hooks_, name, std::move(hook)); }

const QueueHook* BodyRegistry::queue_hook(std::string_view name) const { return find_named(hooks_, name); }

}  // namespace kembry::core
