/*
 * Tests the JSON records sent for downloads, the running percentage, parsing of an expected
 * SHA-256 digest, and the hasher that can run on a background thread. The JSON checks compare
 * compact text, so they pin both the field order and null for absent values.
 */
#include "models/download_result.hpp"

#include <gtest/gtest.h>

#include "models/sha256.hpp"

using namespace kembry;
using namespace kembry::models;

TEST(DownloadResult, RecordsKeepTheirDeclaredOrder) {
  EXPECT_EQ(to_compact_json(DownloadResult::completed("/m/a.gguf", 5).to_json()),
            R"({"status":"completed","path":"/m/a.gguf","downloaded":5})");
  // A paused result has no finished file, so "path" is written as null rather than left out.
  EXPECT_EQ(to_compact_json(DownloadResult::paused(7).to_json()), R"({"status":"paused","path":null,"downloaded":7})");
  ModelDownloadProgress p{"m:main:r", "m", "r", "main", 1000, 5000, 20, 0, "/m/a.gguf"};
  EXPECT_EQ(to_compact_json(p.to_json()),
            R"({"key":"m:main:r","model_id":"m","resource_id":"r","resource_type":"main","downloaded":1000,)"
            R"("total":5000,"percent":20,"bytes_per_second":0,"path":"/m/a.gguf"})");
  p.total.reset();
  p.percent.reset();
  // Clearing the optional total and percent writes them as null in their places, keeping the field
  // order.
  EXPECT_NE(to_compact_json(p.to_json()).find(R"("total":null,"percent":null)"), std::string::npos);
}

TEST(DownloadResult, PercentIsCappedAndSaturates) {
  EXPECT_EQ(running_percent(1000, 5000), 20);
  // 5000 of 5000 is 100 percent, but a running download never reports more than 99.
  EXPECT_EQ(running_percent(5000, 5000), 99);
  EXPECT_EQ(running_percent(9000, 5000), 99);
  EXPECT_EQ(running_percent(UINT64_MAX, UINT64_MAX), 1);  // the product saturates before dividing
  // A zero or unknown total gives no percent rather than a division by zero.
  EXPECT_EQ(running_percent(1, 0), std::nullopt);
  EXPECT_EQ(running_percent(1, std::nullopt), std::nullopt);
}

TEST(DownloadResult, ExpectedDigests) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> digest;
  } accepted[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"sha256:", std::nullopt},
      {hex, hex},
      {"  sha256:" + upper + " ", hex},
      {"SHA256:" + hex, hex},
      {"sha256:sha256:" + hex, hex},
  };
  // Inputs that are empty after trimming, or hold only the prefix, mean no digest is expected;
  // otherwise spaces are trimmed, the prefix matches in any letter case and may repeat, and the
  // digest comes back in lower case.
  for (const auto& c : accepted) {
    auto d = expected_sha256_digest(c.in);
    ASSERT_TRUE(d) << c.in.value_or("(none)");
    EXPECT_EQ(*d, c.digest) << c.in.value_or("(none)");
  }
  // 63 or 65 characters, a non-hex letter, or another algorithm's prefix are errors, and the
  // message carries the input as it was given.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string("md5:abc")}) {
    auto d = expected_sha256_digest(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error(), "SHA-256 校验值格式无效：" + bad);
  }
}

TEST(Sha256, KnownVectorsAndIncrementalFeeding) {
  Sha256 h;
  // A hasher that was never fed yields the digest of empty input.
  EXPECT_EQ(h.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.update("a");
  h.update("bc");
  // Feeding "a" and then "bc" must give the well-known digest of "abc".
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, TheBackgroundHasherMatchesTheDirectOne) {
  std::string data;
  // 300,000 bytes of varying values; slicing by 777 leaves a last slice of 78 bytes, since substr
  // clamps at the end.
  for (int i = 0; i < 300'000; ++i) data += static_cast<char>(i * 7 + (i >> 8));
  Sha256 direct;
  direct.update(data);
  BackgroundSha256 background(1000);  // a queue far smaller than the data: update has to wait
  for (std::size_t at = 0; at < data.size(); at += 777) background.update(std::string_view(data).substr(at, 777));
  EXPECT_EQ(background.finish_hex(), direct.finish_hex());
  BackgroundSha256 unused;  // destroyed without finishing: the worker still ends
}
