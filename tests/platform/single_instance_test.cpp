/*
 * Tests the single-instance lock and hand-over. SingleInstance::acquire yields true when it
 * becomes the instance. Otherwise it sends a HandOver (argv, cwd, activation token) to the running
 * instance and yields false. The holder serves its socket only after start is given a callback,
 * and Received gathers the callback's messages across threads so each test can wait for them.
 * Further cases cover the message encoding, a start that arrives while the holder is still setting
 * up, a leftover socket file, peers of another user, and the privacy of the instance folder.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/single_instance.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using platform::HandOver;
using platform::SingleInstance;

namespace {

// Shared between the serving thread and the test. add appends under the mutex and wakes waiters.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<HandOver> messages;
  void add(HandOver m) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  // Blocks up to 10 seconds for at least n messages and returns a copy of all of them. On timeout
  // the copy may hold fewer than n, which is why callers check the size.
  std::vector<HandOver> wait(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() >= n; });
    return messages;
  }
};

}  // namespace

TEST(HandOverMessage, RoundTripsAndRefusesOtherShapes) {
  // The argv holds non-ASCII text, quotes and a newline, so the round trip exercises escaping.
  HandOver m{{"kembry", "--flag", "模型 \"x\"\n"}, "/home/u/目录", "token-1"};
  auto back = platform::decode_hand_over(platform::encode_hand_over(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, m.argv);
  EXPECT_EQ(back->cwd, m.cwd);
  EXPECT_EQ(back->activation_token, "token-1");
  // The encoding carries no raw newline because a hand-over is sent as a single line ended by
  // '\n', as the peer test below does.
  EXPECT_EQ(platform::encode_hand_over(m).find('\n'), std::string::npos);
  // Each of these is refused: empty text, non-objects, a missing argv or cwd, and wrong types for
  // argv, its items, cwd or activation_token.
  for (const char* bad : {"", "null", "[]", R"({"argv":[]})", R"({"cwd":"/"})", R"({"argv":"x","cwd":"/"})",
                          R"({"argv":[1],"cwd":"/"})", R"({"argv":[],"cwd":5})", R"({"argv":[],"cwd":"/","activation_token":1})"}) {
    EXPECT_FALSE(platform::decode_hand_over(bad)) << bad;
  }
}

TEST(SingleInstance, SecondStartHandsOverItsArgumentsAndFolder) {
  test::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "com.kembry.test", {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  Received got;
  (*first)->start([&](HandOver m) { got.add(std::move(m)); });

  auto second = SingleInstance::acquire(dir.path(), "com.kembry.test", {{"kembry", "--x"}, "/work", ""});
  ASSERT_TRUE(second) << second.error();
  // A value of false means the arguments went to the first instance.
  EXPECT_FALSE(*second);  // handed over: the caller ends with status 0
  auto messages = got.wait(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].argv, (std::vector<std::string>{"kembry", "--x"}));
  EXPECT_EQ(messages[0].cwd, "/work");

  // Once the first is gone, the next start is the first instance again.
  first->reset();
  // Resetting the first instance released the lock, so this start becomes the instance.
  auto third = SingleInstance::acquire(dir.path(), "com.kembry.test", {});
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(*third);
}

TEST(SingleInstance, AStartWaitsWhileTheHolderSetsUpAndTakesOverWhenItEnds) {
  test::TempDir dir;
  // The holder has the lock but nobody serves its socket yet.
  auto first = SingleInstance::acquire(dir.path(), "com.kembry.test", {});
  ASSERT_TRUE(first && *first);
  std::optional<std::expected<bool, std::string>> probed;
  // The probe starts before start() is called, so it must wait for the holder to begin serving
  // rather than fail.
  std::thread prober([&] { probed = platform::hand_over_if_running(dir.path(), "com.kembry.test", {{"kembry", "--what"}, "/a", ""}); });
  Received got;
  (*first)->start([&](HandOver m) { got.add(std::move(m)); });
  prober.join();
  ASSERT_TRUE(probed && *probed) << (probed ? probed->error() : "no result");
  EXPECT_TRUE(**probed) << "handed over to the instance that was setting up";
  ASSERT_EQ(got.wait(1).size(), 1u);

  // The holder goes away while a plain start is trying it: the start becomes the instance.
  std::filesystem::remove((*first)->socket_path());
  std::optional<std::expected<std::unique_ptr<SingleInstance>, std::string>> second;
  // With its socket file removed, the starter cannot connect. It can only go on once reset frees
  // the lock, and then it takes the lock itself.
  std::thread starter([&] { second = SingleInstance::acquire(dir.path(), "com.kembry.test", {}); });
  first->reset();
  starter.join();
  ASSERT_TRUE(second && *second) << (second ? second->error() : "no result");
  EXPECT_TRUE(**second) << "the lock came free: this start runs";

  // With nobody holding the lock, a probe says so and leaves it free.
  second->value().reset();
  // A probe with no holder returns false without keeping the lock, as the acquire that follows
  // proves.
  auto alone = platform::hand_over_if_running(dir.path(), "com.kembry.test", {});
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_FALSE(*alone);
  auto third = SingleInstance::acquire(dir.path(), "com.kembry.test", {});
  ASSERT_TRUE(third && *third);
}

TEST(SingleInstance, AStaleSocketFromACrashDoesNotBlockTheStart) {
  test::TempDir dir;
  // A regular file sits at the socket's name, as a crash could leave behind, and acquire still
  // becomes the instance.
  test::write_file(dir / "com.kembry.test.sock", "left over");
  auto first = SingleInstance::acquire(dir.path(), "com.kembry.test", {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
}

TEST(SingleInstance, PeersOfAnotherUserAreNotHeard) {
  // Switching the child to another user id needs root.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "com.kembry.test", {});
  ASSERT_TRUE(first && *first);
  Received got;
  (*first)->start([&](HandOver m) { got.add(std::move(m)); });
  // Open the way to the socket, so only the peer check stands between.
  ::chmod(dir.path().c_str(), 0711);
  ::chmod((*first)->socket_path().c_str(), 0777);

  pid_t child = ::fork();
  if (child == 0) {
    // Exit codes 10 and 11 mark setup failures in the child and are kept apart from the verdict.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (*first)->socket_path().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    std::string line = platform::encode_hand_over({{"evil"}, "/", ""}) + "\n";
    // The guard may close before reading: a failed send is part of being refused.
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[8];
    // A result of 0 or -1 means the connection closed without the acknowledgement. Any bytes read
    // mean the foreign message was accepted, and the child exits 13.
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n <= 0 ? 0 : 13);  // closed without the acknowledgement
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Connections are served in order: a later hand-over of our own is the only one heard.
  auto second = SingleInstance::acquire(dir.path(), "com.kembry.test", {{"kembry"}, "/ok", ""});
  ASSERT_TRUE(second && !*second);
  auto messages = got.wait(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].cwd, "/ok");
}

TEST(SingleInstance, TheFolderMustBePrivate) {
  test::TempDir dir;
  auto runtime = dir / "run";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The folder is XDG_RUNTIME_DIR/kembry, created with mode 0700.
  auto folder = platform::instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, runtime / "kembry");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(folder->c_str(), 0755);
  // Once the folder is readable by group or others, it is refused.
  EXPECT_FALSE(platform::instance_folder());
  std::filesystem::remove(*folder);
  std::filesystem::create_directory_symlink(dir.path(), *folder);
  // A symlink in the folder's place is refused as well, even though it points to a real folder.
  EXPECT_FALSE(platform::instance_folder());
  ::unsetenv("XDG_RUNTIME_DIR");
}
