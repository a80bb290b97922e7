/*
 * Checks that platform::open_url gives an accepted address to the program it is told to use as
 * exactly one argument, refuses other addresses before starting anything, and leaves what it
 * started detached from the test process. Each test writes a shell script into a temporary folder
 * to act as the opener, and the script records what it was given in a file. wait_for_file polls
 * for that file. The last test also checks the session, the process group and the parentage of
 * both the opener and what it launched.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;

namespace {
// Polls every 10 ms for up to 10 seconds. A text counts only once it ends in a newline, because
// the script may still be writing. On timeout it returns an empty string, so std::stoi in a caller
// would throw.
std::string wait_for_file(const std::filesystem::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) {
      auto text = test::read_file(path);
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}
}  // namespace

TEST(Opener, HandsTheAddressToTheProgramAsOneArgument) {
  test::TempDir dir;
  auto script = dir / "fake-open";
  auto log = dir / "opened";
  test::write_file(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '" + log.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  // The address with a space is refused, so the script never runs for it. The second address still
  // holds shell syntax, yet it is accepted.
  ASSERT_FALSE(platform::open_url("https://example.com/a b?c=$(id)", script.string()));
  ASSERT_TRUE(platform::open_url("https://example.com/?q=$(id);x", script.string()));
  // "1|…" means $# was 1 and $1 held the address unchanged, so no shell expanded $(id) on the way.
  EXPECT_EQ(wait_for_file(log), "1|https://example.com/?q=$(id);x\n");
}

TEST(Opener, RefusedAddressesNeverReachTheProgram) {
  test::TempDir dir;
  auto script = dir / "fake-open";
  auto log = dir / "opened";
  test::write_file(script, "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  auto refused = platform::open_url("file:///etc/passwd", script.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不支持打开该地址：file:///etc/passwd（仅支持 http、https、mailto、tel 地址）");
  auto missing = platform::open_url("https://example.com/", (dir / "no-such-program").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("打开地址失败：")) << missing.error();
  // Neither the refused scheme nor the missing program ran the script, so the log file never came
  // to exist.
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(Opener, WhatItStartsIsTheUsersFromTheStart) {
  // The generic xdg-open runs the browser in the foreground and waits for it.
  test::TempDir dir;
  auto script = dir / "fake-open";
  const auto d = dir.path().string();
  // The nested shell writes its pid to a temporary name and then renames it, so wait_for_file
  // never reads half a number. It then execs a long sleep, which plays the browser that xdg-open
  // would wait on.
  test::write_file(script, "#!/bin/sh\necho $$ > " + d + "/opener\nsh -c 'echo $$ > " + d + "/browser.tmp; mv " + d +
                               "/browser.tmp " + d + "/browser; exec sleep 600'\n");
  ::chmod(script.c_str(), 0755);
  const std::size_t groups_before = platform::live_child_groups();
  ASSERT_TRUE(platform::open_url("https://example.com/", script.string()));
  const auto opener = std::stoi(wait_for_file(dir / "opener"));
  const auto browser = std::stoi(wait_for_file(dir / "browser"));
  // An unchanged count shows that open_url registered no group of its own for the opener.
  EXPECT_EQ(platform::live_child_groups(), groups_before) << "none of our groups: no exit path or guard ends it";
  for (pid_t pid : {opener, browser}) {
    EXPECT_NE(::getsid(pid), ::getsid(0)) << "a session of its own";
    EXPECT_NE(::getpgid(pid), ::getpgrp());
  }
  for (const auto& child : test::children_of(::getpid())) {
    EXPECT_NE(child.pid, opener) << "no child of ours, so never our zombie";
    EXPECT_NE(child.pid, browser);
  }
  EXPECT_TRUE(test::process_running(browser));
  ::kill(browser, SIGKILL);
  ::kill(opener, SIGKILL);
}
