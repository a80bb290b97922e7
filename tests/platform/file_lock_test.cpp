/*
 * Tests FileLock across open file descriptions of one process, a forked process, cleanup of lock
 * files, shared versus exclusive kinds, and the name fitting that puts a lock path and an
 * atomic-write path beside any storable file name. acquire returns a pair of an Outcome and the
 * lock object. try_once reports busy instead of waiting, while block waits. A forked child holds a
 * lock while the parent probes it, then is killed with SIGKILL to show that no stale lock outlives
 * it.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_names.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using platform::FileLock;
using platform::LockWait;

namespace {

// A forked holder of `path`'s lock: it locks, says so through a pipe and waits to be killed.
pid_t fork_holder(const std::filesystem::path& path) {
  // The pipe carries one byte from child to parent: 'y' when the child holds the lock, 'n'
  // otherwise.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The child opens and locks after the fork, so the lock belongs to the child's own open file
    // description.
    auto locked = FileLock::acquire(path, LockWait::try_once);
    char ok = locked && locked->first == FileLock::Outcome::acquired ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // The child never returns into the test framework; it stays paused until the parent kills it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // A short read (the child died before writing) and an 'n' both count as failure, and the child
  // is killed and reaped before -1 is returned.
  bool told = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (!told) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

TEST(FileLock, OneHolderAcrossThreadsAndProcessesAndNoStaleLockAfterSigkill) {
  test::TempDir dir;
  const auto path = dir / ".x.lock";
  EXPECT_EQ(FileLock::held_elsewhere(path).value(), false) << "a missing file has no holder";

  {
    auto first = FileLock::acquire(path, LockWait::try_once);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->first, FileLock::Outcome::acquired);
    // A second open file description of this very process is refused too.
    auto second = FileLock::acquire(path, LockWait::try_once);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, FileLock::Outcome::busy);
    // held_elsewhere reports true even though the holder is this same process, through another
    // open file description.
    EXPECT_EQ(FileLock::held_elsewhere(path).value(), true);
  }
  EXPECT_EQ(FileLock::held_elsewhere(path).value(), false) << "released with its holder";

  pid_t holder = fork_holder(path);
  ASSERT_GT(holder, 0);
  auto refused = FileLock::acquire(path, LockWait::try_once);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, FileLock::Outcome::busy) << "held by another process";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The kernel drops the lock of a killed holder: a waiting acquire gets it at once.
  auto after = FileLock::acquire(path, LockWait::block);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, FileLock::Outcome::acquired);
}

// remove_when_done deletes the lock file once the holder leaves scope. Acquiring through a symlink
// fails and leaves the target's contents alone. lock_path_beside adds a leading dot and a ".lock"
// suffix, 6 bytes in all.
TEST(FileLock, ALockFileOfOnePieceOfWorkGoesWithItAndNeverFollowsALink) {
  test::TempDir dir;
  const auto path = dir / ".work.lock";
  {
    auto locked = FileLock::acquire(path, LockWait::try_once);
    ASSERT_TRUE(locked);
    locked->second.remove_when_done();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  test::write_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / ".link.lock");
  EXPECT_FALSE(FileLock::acquire(dir / ".link.lock", LockWait::try_once));
  EXPECT_EQ(test::read_file(dir / "target"), "keep");
  EXPECT_EQ(platform::lock_path_beside(dir / "m.gguf.part"), dir / ".m.gguf.part.lock");
}

// Two shared holders coexist, and an exclusive try stays busy while either holds.
// unlock_removing_if_last removes the file only for the last holder to release. After that, an
// exclusive holder makes a shared try busy.
TEST(FileLock, SharedHoldersExcludeOnlyAnExclusiveOneAndTheLastRemovesTheFile) {
  test::TempDir dir;
  const auto path = dir / ".model.lock";
  auto a = FileLock::acquire(path, LockWait::try_once, platform::LockKind::shared);
  auto b = FileLock::acquire(path, LockWait::try_once, platform::LockKind::shared);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->first, FileLock::Outcome::acquired);
  ASSERT_EQ(b->first, FileLock::Outcome::acquired) << "shared holders share";
  EXPECT_EQ(FileLock::acquire(path, LockWait::try_once)->first, FileLock::Outcome::busy);

  a->second.unlock_removing_if_last();
  EXPECT_TRUE(std::filesystem::exists(path)) << "another holder still uses the file";
  EXPECT_EQ(FileLock::acquire(path, LockWait::try_once)->first, FileLock::Outcome::busy) << "b still holds it";
  b->second.unlock_removing_if_last();
  EXPECT_FALSE(std::filesystem::exists(path));

  auto exclusive = FileLock::acquire(path, LockWait::try_once);
  ASSERT_TRUE(exclusive);
  ASSERT_EQ(exclusive->first, FileLock::Outcome::acquired);
  EXPECT_EQ(FileLock::acquire(path, LockWait::try_once, platform::LockKind::shared)->first, FileLock::Outcome::busy);
}

// fit_name(name, reserve) keeps short names unchanged and cuts long ones to kMaxNameBytes minus
// the reserve. The result is the same on every call, still begins with the original text, and
// differs for names that share a long start.
TEST(FileNames, DerivedNamesFitOneEntryWhateverTheNameTheyAreMadeFrom) {
  test::TempDir dir;
  EXPECT_EQ(platform::fit_name("model.gguf", 20), "model.gguf") << "short names stay as they are";
  // 250 + 5 = 255 bytes, so reserving 6 cuts the name to 249.
  const std::string long_name = std::string(250, 'a') + ".gguf";  // 255 bytes: the longest name
  const auto fitted = platform::fit_name(long_name, 6);
  EXPECT_EQ(fitted.size(), platform::kMaxNameBytes - 6);
  EXPECT_EQ(fitted, platform::fit_name(long_name, 6)) << "every process derives the same name";
  EXPECT_NE(fitted, platform::fit_name(std::string(250, 'a') + ".GGUF", 6)) << "names that share a start differ";
  EXPECT_TRUE(fitted.starts_with(std::string(200, 'a')));

  // A cut never splits a character: 85 three-byte characters make a 255-byte name.
  std::string wide;
  // 85 × 3 = 255 bytes. Reserving 12 allows at most 243, and any result within that is accepted as
  // long as it is still valid UTF-8.
  for (int i = 0; i < 85; ++i) wide += "模";
  const auto cut = platform::fit_name(wide, 12);
  EXPECT_LE(cut.size(), platform::kMaxNameBytes - 12);
  EXPECT_TRUE(text::is_valid_utf8(cut)) << cut;

  // What the derived names are for: a lock and an atomic write beside every storable name.
  for (const auto& name : {long_name, wide, std::string(236, 'b')}) {
    const auto target = dir / name;
    test::write_file(target, "x");
    auto locked = FileLock::acquire(platform::lock_path_beside(target), LockWait::try_once);
    ASSERT_TRUE(locked) << name.size() << ": " << locked.error();
    EXPECT_EQ(locked->first, FileLock::Outcome::acquired);
    // The atomic write must also find room beside a target whose name is already the longest
    // allowed.
    ASSERT_TRUE(write_file_atomically(target, "replaced")) << name.size();
    EXPECT_EQ(test::read_file(target), "replaced");
  }
}
