#include "runtime/transformers_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace kembry::runtime {
namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// Options whose value the start fixes: a repeat in the custom arguments would win in the
// server's parser and move it to another address or port, load a model from outside the store,
// or run the model's own code without the user's switch.
constexpr std::array<std::string_view, 4> kManagedOptions = {"--host", "--port", "--model-path", "--trust-remote-code"};

}  // namespace

std::expected<CheckedTransformersOptions, std::string> check_transformers_request(const TransformersStartRequest& r) {
  if (!one_of(r.environment_id, {"auto", "stable", "development"})) {
    return std::unexpected("Transformers 运行环境参数无效。");
  }
  if (!one_of(r.device, {"auto", "cuda", "cpu"})) return std::unexpected("计算设备参数无效。");

  CheckedTransformersOptions checked{.device = r.device, .custom_args = {}};
  for (std::size_t i = 0; i < r.custom_args.size(); ++i) {
    const std::string& arg = r.custom_args[i];
    if (arg == "--device") {
      if (i + 1 >= r.custom_args.size()) {
        return std::unexpected("--device 后面缺少设备值，请使用 auto、cuda 或 cpu。");
      }
      checked.device = r.custom_args[++i];
    } else if (arg.starts_with("--device=")) {
      checked.device = arg.substr(9);
    } else {
      checked.custom_args.push_back(arg);
    }
  }
  if (!one_of(checked.device, {"auto", "cuda", "cpu"})) {
    return std::unexpected("自定义参数 --device 只支持 auto、cuda 或 cpu。");
  }
  if (!one_of(r.dtype, {"auto", "float16", "bfloat16", "float32"})) return std::unexpected("数据类型参数无效。");
  if (r.port == 0) return std::unexpected("端口号无效。");
  if (r.max_context < 512 || r.max_context > 1048576) {
    return std::unexpected("上下文长度必须在 512 到 1048576 之间。");
  }
  for (const auto& arg : checked.custom_args) {
    for (auto managed : kManagedOptions) {
      if (arg == managed || (arg.starts_with(managed) && arg.size() > managed.size() && arg[managed.size()] == '=')) {
        return std::unexpected(fmt::format("自定义参数 {} 由 Kembry 启动设置管理，不能在自定义参数中修改。", managed));
      }
    }
  }
  return checked;
}

}  // namespace kembry::runtime
