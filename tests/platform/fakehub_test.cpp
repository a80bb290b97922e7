// fakehub as reviewers and benchmarks run it: a separate program serving a folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include <thread>

#include "platform/http.hpp"
#include "platform/process.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace kembry::platform;
using namespace kembry::test;
using namespace std::chrono_literals;

namespace {

// The value of the line "KEY VALUE" that fakehub prints, once it is there.
std::optional<std::string> printed(const std::filesystem::path& out, std::string_view key) {
  // The whole file is reread on each call because the child keeps appending to it. The first line
  // that starts with the key and a space wins.
  std::istringstream lines(read_file(out));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(std::string(key) + " ")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Port 0 lets the system pick a free port. The test learns that port, and the CA file to trust,
// from the lines the child prints.
TEST(Fakehub, ServesAFolderWithRangeAndPrintsPortAndCa) {
  ScopedCleanEnvironment env;
  TempDir dir;
  // With the flag true, pattern_bytes makes the variant that begins with "GGUF". The ranged
  // response must match the same pattern from offset 4000.
  write_file(dir / "root" / "models" / "m.gguf", pattern_bytes(0, 10'000, true));
  // "--pattern /blob=1000000" has the child serve a generated 1,000,000-byte body at /blob,
  // checked below against pattern_bytes(0, 1'000'000).
  auto child = ChildProcess::spawn({.program = FAKEHUB_BINARY,
                                    .args = {"--root", (dir / "root").string(), "--port", "0", "--pattern",
                                             "/blob=1000000"},
                                    .output = OutputMode::file,
                                    .output_file = dir / "out.txt"});
  ASSERT_TRUE(child) << child.error();
  // Poll the program's output for its ready lines, bounded; it prints them once listening.
  std::optional<std::string> port, ca;
  bool ended = false;
  (void)wait_until([&] {
    port = printed(dir / "out.txt", "port");
    ca = printed(dir / "out.txt", "ca");
    auto status = child->try_wait();
    // try_wait gives a result holding an optional exit status, and both must be present for the
    // child to have ended.
    ended = status && *status;
    // The wait stops on the ca line or on the child's exit; the port is checked separately below.
    return ca || ended;
  });
  if (ended && !ca) FAIL() << "fakehub ended: " << read_file(dir / "out.txt");
  ASSERT_TRUE(port && ca) << read_file(dir / "out.txt");
  auto client = HttpClient::create({.extra_ca_file = *ca});
  ASSERT_TRUE(client) << client.error();
  auto r = client->get(fmt::format("https://127.0.0.1:{}/models/m.gguf", *port), {{"Range", "bytes=4000-"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->head.status, 206);
  // For a 10,000-byte file, "bytes=4000-" covers 4000-9999, which is 6000 bytes.
  EXPECT_EQ(r->head.header("Content-Range"), "bytes 4000-9999/10000");
  EXPECT_EQ(r->body, pattern_bytes(4000, 6000, true));
  auto blob = client->get(fmt::format("https://127.0.0.1:{}/blob", *port));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->body, pattern_bytes(0, 1'000'000));
  ::kill(child->pid(), SIGTERM);
  // After SIGTERM the child must exit successfully within 10 s and remove its temporary CA folder.
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_FALSE(std::filesystem::exists(*ca));  // its temporary CA folder is gone
}

}  // namespace
