#pragma once
// Which llama-server a start may run: one inside the environments root that belongs to a
// registered llama.cpp environment. Paths are compared in canonical form, component by component.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kembry::runtime {

// True when `path` is `root` or lies below it, comparing whole components (so /envs2/x is not
// inside /envs). Both should be canonical.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The checks on the executable, in their order, given the trimmed texts; the canonical path of
// the executable, which is the one to launch. Errors:
//   "没有找到 llama-server.exe：{}。请先在环境页面安装 llama.cpp。"  (not an existing regular file)
//   "读取 llama-server.exe 路径失败：{}"
//   "环境目录必须是绝对路径。"                                        (a relative environments root)
//   "读取 Kembry 环境目录失败：{}"
//   "运行程序不属于当前 Kembry 管理的环境目录"
//   and those of check_llama_registration.
std::expected<std::filesystem::path, std::string> check_llama_executable(std::string_view server_executable,
                                                                         std::string_view environment_root);

// Registered when the executable lies in <root>/llama.cpp/runtime, or when the nearest
// environment.json above it (the root being the last folder looked at) says "engine":"llama.cpp".
// Errors: "读取运行环境清单失败：{}", "运行环境清单格式无效：{}" (a leading byte-order mark is
// invalid too), "所选程序不属于已注册的 Kembry llama.cpp 环境".
std::expected<void, std::string> check_llama_registration(const std::filesystem::path& canonical_executable,
                                                          const std::filesystem::path& canonical_root,
                                                          const std::filesystem::path& environment_root);

}  // namespace kembry::runtime
