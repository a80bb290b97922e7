// The NVIDIA probe and the nvidia-smi runner shared by hardware information and the monitor.
#include "system/nvidia.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/system/system_fixture.hpp"

using namespace kembry;

// Only the first line counts; name and driver are trimmed and both must be non-empty. driver_major
// is the digits before the first dot, with an optional plus, and falls to 0 when they are absent,
// signed or too large for 32 bits, while detected stays true.
TEST(NvidiaProbe, ReadsTheFirstLineOnly) {
  struct Case {
    const char* output;
    bool detected;
    const char* summary;
    std::uint32_t major;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090, 581.57\n", true, "NVIDIA GeForce RTX 4090，驱动版本 581.57", 581},
      {"NVIDIA RTX A6000, 551.86\nNVIDIA GeForce GT 710, 470.01\n", true, "NVIDIA RTX A6000，驱动版本 551.86", 551},
      {"NVIDIA L4, 550.54.15\r\nNVIDIA L4, 550.54.15\r\n", true, "NVIDIA L4，驱动版本 550.54.15", 550},
      {"  Tesla T4 ,\t535.104.05 , extra\n", true, "Tesla T4，驱动版本 535.104.05", 535},
      {"Tesla T4, 550", true, "Tesla T4，驱动版本 550", 550},           // no dot, no line end
      {"Tesla T4, +550.1\n", true, "Tesla T4，驱动版本 +550.1", 550},    // optional plus
      {"Tesla T4, abc.1\n", true, "Tesla T4，驱动版本 abc.1", 0},         // detected, major unknown
      {"Tesla T4, 4294967295.1\n", true, "Tesla T4，驱动版本 4294967295.1", 4294967295u},
      {"Tesla T4, 4294967296.1\n", true, "Tesla T4，驱动版本 4294967296.1", 0},  // above 32 bits
      {"Tesla T4, -5.1\n", true, "Tesla T4，驱动版本 -5.1", 0},
      {"Tesla T4, +.1\n", true, "Tesla T4，驱动版本 +.1", 0},             // lone sign
      {"Tesla T4,\n", false, "", 0},
      {"Tesla T4\n", false, "", 0},
      {", 550.1\n", false, "", 0},
      {"\nTesla T4, 550.1\n", false, "", 0},  // the first line is empty
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto gpu = system::parse_nvidia_probe(c.output);
    EXPECT_EQ(gpu.detected, c.detected) << c.output;
    EXPECT_EQ(gpu.summary, c.summary) << c.output;
    EXPECT_EQ(gpu.driver_major, c.major) << c.output;
  }
}

TEST(NvidiaProbe, RunsTheToolWithTheProbeQuery) {
  // The fakes answer only the exact argument lists the core uses, so a detection proves them.
  auto one = system::detect_nvidia_gpus({.program = test::fake_smi("one-gpu").string()});
  EXPECT_TRUE(one.detected);
  EXPECT_EQ(one.summary, "NVIDIA GeForce RTX 4090，驱动版本 581.57");
  EXPECT_EQ(one.driver_major, 581u);

  auto two = system::detect_nvidia_gpus({.program = test::fake_smi("two-gpus").string()});
  EXPECT_EQ(two.summary, "NVIDIA RTX A6000，驱动版本 551.86");
  EXPECT_EQ(two.driver_major, 551u);

  // No GPU and a missing program both give the all-default result.
  for (auto scenario : {"no-gpu", "does-not-exist"}) {
    auto none = system::detect_nvidia_gpus({.program = test::fake_smi(scenario).string()});
    EXPECT_FALSE(none.detected) << scenario;
    EXPECT_EQ(none.summary, "") << scenario;
    EXPECT_EQ(none.driver_major, 0u) << scenario;
  }
}

TEST(NvidiaProbe, AHangingToolIsKilledAndCountsAsNoGpu) {
  auto start = std::chrono::steady_clock::now();
  // The 300 ms timeout bounds the wait; the 60 s limit is only a loose upper bound.
  auto gpu = system::detect_nvidia_gpus({.program = test::fake_smi("hang").string(), .timeout = std::chrono::milliseconds(300)});
  EXPECT_FALSE(gpu.detected);
  // The fake's own child holds the output pipe, so returning at all means the group was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(NvidiaSmiOutput, SplitsLinesAndFields) {
  using V = std::vector<std::string_view>;
  // Lines split on LF, one CR before the LF is removed, a final LF adds no empty line, and empty
  // input gives none.
  EXPECT_EQ(system::nvidia_smi_lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(system::nvidia_smi_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(system::nvidia_smi_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(system::nvidia_smi_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(system::nvidia_smi_lines("a\rb\n"), (V{"a\rb"}));  // only a CR before the LF goes
  EXPECT_EQ(system::nvidia_smi_lines(""), V{});
  // Fields split on commas and are trimmed of ASCII spaces and the ideographic space U+3000; a
  // trailing empty field is kept.
  EXPECT_EQ(system::nvidia_smi_fields(" a ,b,\u3000c\u3000, "), (V{"a", "b", "c", ""}));
}

TEST(NvidiaSmiOutput, DecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"24576", 24576.0}, {"35.50", 35.5}, {"+1.5", 1.5}, {"-2", -2.0}, {"1e3", 1000.0},
               {".5", 0.5},        {"5.", 5.0},     {"", {}},      {"[N/A]", {}}, {"1,5", {}},
               {"0x10", {}},       {" 1", {}},      {"+-1", {}},   {"12 MiB", {}}};
  // The whole text must be the number: signs, exponents and a bare leading or trailing dot pass;
  // spaces, hex, decimal commas and units fail.
  for (const auto& c : cases) EXPECT_EQ(system::parse_decimal(c.text), c.value) << c.text;
  // Overflow is not a failure; it gives infinity.
  EXPECT_TRUE(std::isinf(*system::parse_decimal("1e999")));
}
