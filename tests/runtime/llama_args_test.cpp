/*
 * Checks how extra llama-server arguments typed by the user are scanned and how the launch
 * argument list is built from them. scan_extra_args takes the context length and GPU layers out of
 * the tokens, refuses options the application manages itself, and returns the rest.
 * llama_server_args then puts the managed options first and appends the remaining tokens in their
 * original order. The last test runs a shared JSON table through start_llama_model. For the cases
 * it does not refuse, it also runs the same scan-then-build path, so the page's preview and the
 * real launch agree.
 */
#include "runtime/llama_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/json_text.hpp"
#include "runtime/llama_arg_order.hpp"
#include "runtime/llama_start.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

// One table row: the tokens to scan, and either the expected context length, GPU layers and
// remaining tokens, or, when error is non-empty, the exact refusal text.
struct ScanCase {
  std::vector<std::string> tokens;
  // On success: context length, GPU layers and the remaining tokens; on failure: the text.
  std::uint32_t context_length;
  std::string gpu_layers;
  std::vector<std::string> remaining;
  std::string error;
};

}  // namespace

TEST(ScanExtraArgs, Table) {
  // Managed options are matched case-insensitively and in =value form (--Model=x.gguf, -MD), but
  // near misses such as -mfoo and --models-dir pass through. Context length must be decimal within
  // std::uint32_t: 4294967295 passes, while 4294967296, a sign alone and a leading space fail, yet
  // +016384 is accepted. For a repeated option the last one wins. A GPU layers value is taken as
  // given, even --foo or empty.
  const ScanCase cases[] = {
      {{}, 4096, "auto", {}, ""},
      {{"--port", "9000"}, 0, "", {}, "参数 --port 由 Kembry 管理，请使用上方对应选项设置。"},
      {{"--Model=x.gguf"}, 0, "", {}, "参数 --Model=x.gguf 由 Kembry 管理，请使用上方对应选项设置。"},
      {{"--flash-attn", "-MD", "d.gguf"}, 0, "", {}, "参数 -MD 由 Kembry 管理，请使用上方对应选项设置。"},
      {{"--alias=x"}, 0, "", {}, "参数 --alias=x 由 Kembry 管理，请使用上方对应选项设置。"},
      {{"-mfoo", "--hostile", "--models-dir", "x"}, 4096, "auto", {"-mfoo", "--hostile", "--models-dir", "x"}, ""},
      {{"-c"}, 0, "", {}, "参数 -c 缺少数值"},
      {{"--N-GPU-LAYERS"}, 0, "", {}, "参数 --N-GPU-LAYERS 缺少数值"},
      {{"-c", "abc"}, 0, "", {}, "上下文长度参数无效：abc"},
      {{"-c", "-5"}, 0, "", {}, "上下文长度参数无效：-5"},
      {{"-c", " 5"}, 0, "", {}, "上下文长度参数无效： 5"},
      {{"-c="}, 0, "", {}, "上下文长度参数无效："},
      {{"-c", "+"}, 0, "", {}, "上下文长度参数无效：+"},
      {{"-c", "4294967296"}, 0, "", {}, "上下文长度参数无效：4294967296"},
      {{"-c", "4294967295"}, 4294967295u, "auto", {}, ""},
      {{"--ctx-size=256"}, 256, "auto", {}, ""},
      {{"-C", "8192"}, 8192, "auto", {}, ""},
      {{"--CTX-SIZE=+016384", "-c", "2048"}, 2048, "auto", {}, ""},
      {{"-ngl", "99", "-ngl=20"}, 4096, "20", {}, ""},
      {{"-ngl", "--foo"}, 4096, "--foo", {}, ""},
      {{"--threads", "8", "-ngl=", "--jinja"}, 4096, "", {"--threads", "8", "--jinja"}, ""},
      // A scan failure stops at the first bad token even when a later one is bad too.
      {{"-c", "x", "--port", "1"}, 0, "", {}, "上下文长度参数无效：x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.tokens, " ")));
    // 4096 and "auto" are the defaults that survive when no token overrides them.
    auto scan = runtime::scan_extra_args(c.tokens, 4096, "auto");
    if (!c.error.empty()) {
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error(), c.error);
      continue;
    }
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->context_length, c.context_length);
    EXPECT_EQ(scan->gpu_layers, c.gpu_layers);
    EXPECT_EQ(scan->remaining, c.remaining);
  }
}

TEST(LlamaServerArgs, ManagedOptionsThenTheUsersInOrder) {
  // gpu_layers carries spaces and U+3000 to show that the value is trimmed to auto in the
  // arguments.
  runtime::LlamaLaunchPlan plan{.model_path = "/m/a/Quantizations/q4.gguf",
                                .context_length = 8192,
                                .gpu_layers = " auto\u3000",
                                .port = 8080,
                                .remaining = {"--jinja", "-mfoo"}};
  using V = std::vector<std::string>;
  const V base = {"-m", "/m/a/Quantizations/q4.gguf", "-c", "8192", "-ngl", "auto", "--host", "127.0.0.1", "--port", "8080"};
  auto with = [&](V tail) {
    V all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(runtime::llama_server_args(plan), with({"--jinja", "-mfoo"}));

  plan.alias = "   ";
  EXPECT_EQ(runtime::llama_server_args(plan), with({"--jinja", "-mfoo"})) << "a blank alias is none";

  // The alias is trimmed. The optional parts follow the managed base in a fixed order: mmproj, the
  // draft model with its spec type, alias, then the user's tokens.
  plan.alias = " my model ";
  plan.mmproj_path = "/m/a/Shared/mmproj.gguf";
  plan.draft_path = "/m/a/Shared/draft.gguf";
  EXPECT_EQ(runtime::llama_server_args(plan),
            with({"--mmproj", "/m/a/Shared/mmproj.gguf", "--spec-type", "draft-mtp", "--model-draft",
                  "/m/a/Shared/draft.gguf", "--alias", "my model", "--jinja", "-mfoo"}));
}

// The order file is shared with the page's preview; a misspelt or missing part would silently drop
// arguments from the launch.
TEST(LlamaServerArgs, OrderFileNamesEveryPartOnce) {
  // Sorting a copy makes the comparison independent of launch order. Equality with the nine names
  // still catches a duplicate or a misspelt part.
  std::vector<std::string_view> parts(runtime::kLlamaArgOrder.begin(), runtime::kLlamaArgOrder.end());
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string_view>{"alias", "context", "draft", "extra", "gpu_layers", "host", "mmproj",
                                                   "model", "port"}));
}

// The cases the Run page's command preview is tested with too: what runs, or what the start says.
TEST(LlamaServerArgs, SharedCasesOfThePreview) {
  // The table is read from the source tree, so both this test and the preview's tests use one
  // file.
  const auto table = json::parse(test::read_file(fs::path(KEMBRY_SOURCE_DIR) / "tests/runtime/llama_extra_args_cases.json"));
  // Requiring more than ten rows stops an empty or misread table from passing vacuously.
  ASSERT_GT(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["tokens"].dump());
    runtime::LlamaStartRequest request{.model_root = "/m",
                                       .extra_args = c["tokens"].get<std::vector<std::string>>(),
                                       .context_length = 16384,
                                       .gpu_layers = "auto",
                                       .port = 9931};
    runtime::RunState state;
    auto started = runtime::start_llama_model(state, request);
    ASSERT_FALSE(started);  // no environment: nothing is launched here
    // A refused case must fail with exactly the table's text. Any other case must get past the
    // argument checks to the missing environment.
    if (c.contains("refused")) {
      EXPECT_EQ(started.error(), c["refused"].get<std::string>());
      continue;
    }
    // 16384 lies in the allowed range, so this message would mean the extra tokens pushed the
    // context length out of range.
    EXPECT_NE(started.error(), "上下文长度必须在 512 到 1048576 之间");
    auto scan = runtime::scan_extra_args(request.extra_args, request.context_length, request.gpu_layers);
    ASSERT_TRUE(scan) << scan.error();
    // Rebuilds the plan from the scan the way a launch would, with a fixed model path, and
    // compares the result with the table's launched arguments.
    runtime::LlamaLaunchPlan plan{.model_path = "/m/q4.gguf",
                                  .context_length = scan->context_length,
                                  .gpu_layers = scan->gpu_layers,
                                  .port = request.port,
                                  .remaining = scan->remaining};
    EXPECT_EQ(runtime::llama_server_args(plan), c["launched"].get<std::vector<std::string>>());
  }
}
