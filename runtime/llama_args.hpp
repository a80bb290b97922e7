#pragma once
// The llama-server command line: the scan of the user's extra arguments and the arguments the
// start sets itself. Pure functions.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/llama_arg_order.hpp"

namespace kembry::runtime {

// kManagedLlamaFlags (generated from runtime/llama_arg_order.json): options the start sets
// itself; the extra arguments may not name them.

struct LlamaArgScan {
  std::uint32_t context_length = 0;
  std::string gpu_layers;
  std::vector<std::string> remaining;  // passed to the server after the managed options
};

// Names are the text before the first "=" in ASCII lower case. "-c"/"--ctx-size" (inline value
// or the next token: "+"? digits, at most 4294967295) replace the context length and
// "-ngl"/"--n-gpu-layers" replace the GPU layers unchecked; a later one wins and neither reaches
// the server. A managed flag is refused; everything else stays, as typed, in its order.
// Errors: "参数 {} 缺少数值", "上下文长度参数无效：{}", "参数 {} 由 Kembry 管理，请使用上方对应选项设置。".
std::expected<LlamaArgScan, std::string> scan_extra_args(const std::vector<std::string>& tokens,
                                                         std::uint32_t context_length, std::string gpu_layers);

struct LlamaLaunchPlan {
  std::filesystem::path model_path;
  std::uint32_t context_length = 0;
  std::string gpu_layers;  // as scanned; trimmed on the command line
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> mmproj_path;
  std::optional<std::filesystem::path> draft_path;
  std::optional<std::string> alias;  // as received; blank means none
  std::vector<std::string> remaining;
};

// The arguments after the program name, in the order of runtime/llama_arg_order.json (the page's
// command preview reads the same file):
// -m MODEL -c CTX -ngl LAYERS --host 127.0.0.1 --port PORT [--mmproj P]
// [--spec-type draft-mtp --model-draft P] [--alias A] remaining...
std::vector<std::string> llama_server_args(const LlamaLaunchPlan& plan);

}  // namespace kembry::runtime
