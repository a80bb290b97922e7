/*
 * Checks that a chosen llama-server executable belongs to a registered Kembry llama.cpp
 * environment. check_llama_executable requires an existing regular file and an absolute
 * environment root, resolves both to canonical paths, and checks containment by path elements.
 * check_llama_registration then accepts an executable under the root's llama.cpp/runtime folder,
 * or one whose nearest environment.json names the llama.cpp engine.
 */
#include "runtime/llama_environment.hpp"

#include <fmt/format.h>

#include "platform/json_text.hpp"

namespace kembry::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotRegistered = "所选程序不属于已注册的 Kembry llama.cpp 环境";

}  // namespace

// Containment is decided element by element, not by string prefix, so "/a/bc" is not inside
// "/a/b". A path equal to the root counts as inside.
bool path_is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root written with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<fs::path, std::string> check_llama_executable(std::string_view server_executable,
                                                            std::string_view environment_root) {
  const fs::path executable(server_executable);
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) {
    return std::unexpected(fmt::format("没有找到 llama-server.exe：{}。请先在环境页面安装 llama.cpp。", server_executable));
  }
  // Symlinks and ".." are resolved, so a link pointing out of the root is judged by its target.
  fs::path canonical_executable = fs::canonical(executable, ec);
  if (ec) return std::unexpected(fmt::format("读取 llama-server.exe 路径失败：{}", error_text(ec)));
  const fs::path root(environment_root);
  // A relative root would be taken from the application's working folder, whatever that is.
  if (!root.is_absolute()) return std::unexpected("环境目录必须是绝对路径。");
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(fmt::format("读取 Kembry 环境目录失败：{}", error_text(ec)));
  if (!path_is_inside(canonical_executable, canonical_root)) {
    return std::unexpected("运行程序不属于当前 Kembry 管理的环境目录");
  }
  if (auto registered = check_llama_registration(canonical_executable, canonical_root, root); !registered) {
    return std::unexpected(registered.error());
  }
  return canonical_executable;
}

std::expected<void, std::string> check_llama_registration(const fs::path& canonical_executable,
                                                          const fs::path& canonical_root,
                                                          const fs::path& environment_root) {
  std::error_code ec;
  // This path is built from the root as given. If canonicalizing it fails, for example because the
  // folder is missing, this shortcut is skipped and the manifest walk decides.
  fs::path official = fs::canonical(environment_root / "llama.cpp" / "runtime", ec);
  if (!ec && path_is_inside(canonical_executable, official)) return {};

  // The walk goes upward from the executable's folder, and the root itself is still examined. For
  // /root/x/bin/llama-server.exe it looks for /root/x/bin/environment.json, then
  // /root/x/environment.json, then /root/environment.json, and stops there.
  for (fs::path folder = canonical_executable.parent_path();; folder = folder.parent_path()) {
    const fs::path manifest = folder / "environment.json";
    if (fs::is_regular_file(manifest, ec)) {
      auto bytes = read_file_bytes(manifest);
      if (!bytes) return std::unexpected(fmt::format("读取运行环境清单失败：{}", error_text(bytes.error())));
      // A byte-order mark is refused before parsing, with a message in the same form as a parse
      // error.
      if (bytes->starts_with("\xEF\xBB\xBF")) {
        return std::unexpected("运行环境清单格式无效：unexpected byte-order mark at line 1 column 1");
      }
      json document;
      try {
        document = read_json(*bytes);
      } catch (const json::exception& e) {
        return std::unexpected(fmt::format("运行环境清单格式无效：{}", json_error_text(e)));
      }
      // The nearest manifest decides: another engine, or none, ends the walk.
      auto engine = document.find("engine");
      if (engine != document.end() && engine->is_string() && *engine == "llama.cpp") return {};
      return std::unexpected(kNotRegistered);
    }
    if (folder == canonical_root || folder == folder.parent_path()) return std::unexpected(kNotRegistered);
  }
}

}  // namespace kembry::runtime
