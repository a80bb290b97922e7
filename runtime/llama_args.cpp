/*
 * Builds the llama-server command line in two pure steps. scan_extra_args walks the user's extra
 * tokens, takes out context-length and GPU-layer overrides, and refuses managed flags. Its values
 * and remaining tokens are placed into a LlamaLaunchPlan, which llama_server_args lays out part by
 * part in the order kLlamaArgOrder gives.
 */
#include "runtime/llama_args.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/utf8.hpp"
#include "runtime/llama_arg_order.hpp"

namespace kembry::runtime {
namespace {

// Only ASCII letters change; other bytes, UTF-8 included, are kept.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The bound is checked after each digit, and the value stays below 2^36, so the 64-bit accumulator
// cannot overflow. "4294967296" is refused at its last digit, while "+", "" and "-1" are refused
// outright.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<LlamaArgScan, std::string> scan_extra_args(const std::vector<std::string>& tokens,
                                                         std::uint32_t context_length, std::string gpu_layers) {
  LlamaArgScan scan{context_length, std::move(gpu_layers), {}};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // Without '=' the whole token is the name. "--CTX-SIZE=4096" gives the name "--ctx-size" and
    // the value "4096".
    const auto eq = token.find('=');
    const std::string name = ascii_lower(std::string_view(token).substr(0, eq));
    const bool is_ctx = name == "-c" || name == "--ctx-size";
    const bool is_ngl = name == "-ngl" || name == "--n-gpu-layers";
    if (is_ctx || is_ngl) {
      std::string value;
      if (eq != std::string::npos) {
        value = token.substr(eq + 1);
      } else if (i + 1 < tokens.size()) {
        // The next token is taken and skipped even if it looks like a flag. In ["-c", "-ngl"],
        // "-ngl" becomes the context value and fails the parse.
        value = tokens[++i];
      } else {
        return std::unexpected(fmt::format("参数 {} 缺少数值", token));
      }
      if (is_ngl) {
        scan.gpu_layers = std::move(value);
        continue;
      }
      auto parsed = parse_u32(value);
      if (!parsed) return std::unexpected(fmt::format("上下文长度参数无效：{}", value));
      scan.context_length = *parsed;
      continue;
    }
    // The lower-cased name is what gets matched, so a match is refused whatever case was typed.
    if (std::find(kManagedLlamaFlags.begin(), kManagedLlamaFlags.end(), name) != kManagedLlamaFlags.end()) {
      return std::unexpected(fmt::format("参数 {} 由 Kembry 管理，请使用上方对应选项设置。", token));
    }
    scan.remaining.push_back(token);
  }
  return scan;
}

std::vector<std::string> llama_server_args(const LlamaLaunchPlan& plan) {
  std::vector<std::string> args;
  // A part name not handled below adds nothing.
  for (std::string_view part : kLlamaArgOrder) {
    if (part == "model") {
      args.insert(args.end(), {"-m", plan.model_path.native()});
    } else if (part == "context") {
      args.insert(args.end(), {"-c", std::to_string(plan.context_length)});
    } else if (part == "gpu_layers") {
      args.insert(args.end(), {"-ngl", std::string(text::trim_unicode(plan.gpu_layers))});
    } else if (part == "host") {
      // The host is fixed to loopback; "host" is one of the parts the start sets itself.
      args.insert(args.end(), {"--host", "127.0.0.1"});
    } else if (part == "port") {
      args.insert(args.end(), {"--port", std::to_string(plan.port)});
    } else if (part == "mmproj") {
      if (plan.mmproj_path) args.insert(args.end(), {"--mmproj", plan.mmproj_path->native()});
    } else if (part == "draft") {
      if (plan.draft_path) {
        args.insert(args.end(), {"--spec-type", "draft-mtp", "--model-draft", plan.draft_path->native()});
      }
    } else if (part == "alias") {
      if (plan.alias) {
        auto alias = text::trim_unicode(*plan.alias);
        // A blank alias adds no "--alias".
        if (!alias.empty()) args.insert(args.end(), {"--alias", std::string(alias)});
      }
    } else if (part == "extra") {
      args.insert(args.end(), plan.remaining.begin(), plan.remaining.end());
    }
  }
  return args;
}

}  // namespace kembry::runtime
