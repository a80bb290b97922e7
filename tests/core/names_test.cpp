/*
 * Tests sanitize_name, which maps each character other than ASCII letters, digits, '-' and '_' to
 * one underscore per code point, not per byte. For example, four Chinese characters and a space
 * give five underscores although they take 13 bytes. Also tests unix_timestamp_text.
 */
#include "core/names.hpp"

#include <gtest/gtest.h>

using namespace kembry;

TEST(SanitizeName, MapsEveryOtherCharacterToOneUnderscore) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" a b ", "_a_b_"},
      {"Qwen/Qwen3-8B-GGUF", "Qwen_Qwen3-8B-GGUF"},
      {"model.q4.gguf", "model_q4_gguf"},
      {"四个汉字 7B", "_____7B"},
      {"Already-safe_Name09", "Already-safe_Name09"},
      {"é😀\t..\\", "______"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

// Gives whole seconds since the epoch, truncated, so 1999 ms gives "1"; any instant before the
// epoch, even one tick, gives "unknown".
TEST(UnixTimestampText, TruncatesAndSaysUnknownBeforeEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_timestamp_text(epoch), "0");
  EXPECT_EQ(unix_timestamp_text(epoch - system_clock::duration(1)), "unknown");
  EXPECT_EQ(unix_timestamp_text(epoch + milliseconds(1999)), "1");
  EXPECT_EQ(unix_timestamp_text(epoch + seconds(1700000000)), "1700000000");
}
