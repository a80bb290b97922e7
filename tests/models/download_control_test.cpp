/*
 * Tests the shared download registry: keys built from model, type and resource, registrations that
 * each stand for one running download, pause and cancel requests read back through a registration,
 * and the guards for partial files and model deletion. Each test starts from a fresh
 * DownloadControlState held in a shared_ptr, because register_download and begin_model_deletion
 * take the shared state while the queries take a reference. A registration's lifetime is its
 * entry's lifetime: once it is released or destroyed, the key reads as idle again.
 */
#include "models/download_control.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::models;

namespace {

std::shared_ptr<DownloadControlState> fresh() { return std::make_shared<DownloadControlState>(); }

std::string state_of(DownloadControlState& s, const std::string& key) { return download_state_text(s, key).value(); }

}  // namespace

TEST(DownloadControl, KeyIsModelTypeResourceAsReceived) {
  // The arguments come as model, resource, type, but the key joins them as model:type:resource;
  // the second case shows that spaces, slashes and letter case pass through unchanged.
  EXPECT_EQ(make_download_key("m1", "r1", "main"), "m1:main:r1");
  EXPECT_EQ(make_download_key(" A/b ", "Q4", "mtp"), " A/b :mtp:Q4");
}

TEST(DownloadControl, PauseStateAndRemoval) {
  auto s = fresh();
  const auto key = make_download_key("m", "r", "main");
  EXPECT_EQ(state_of(*s, key), "idle");
  // Pausing a key that has no registration fails with this error text instead of creating an
  // entry.
  EXPECT_EQ(pause_download(*s, key).error(), "没有找到正在下载的任务");
  {
    auto reg = register_download(s, key, "m", "/x/m/Quantizations/a.gguf.part");
    ASSERT_TRUE(reg);
    EXPECT_EQ(state_of(*s, key), "downloading");
    ASSERT_TRUE(pause_download(*s, key));
    EXPECT_EQ(reg->read(), kPaused);
    EXPECT_EQ(state_of(*s, key), "paused");
    ASSERT_TRUE(cancel_download(*s, key));
    EXPECT_EQ(state_of(*s, key), "cancelled");
    ASSERT_TRUE(pause_download(*s, key));  // a cancelled entry becomes paused
    EXPECT_EQ(state_of(*s, key), "paused");
    EXPECT_EQ(state_of(*s, make_download_key("M", "r", "main")), "idle");  // exact text
  }
  // The registration has left scope, so its entry is gone and the key reads idle rather than
  // paused.
  EXPECT_EQ(state_of(*s, key), "idle");
}

TEST(DownloadControl, OneWriterPerPartialFile) {
  auto s = fresh();
  auto first = register_download(s, "m:main:r", "m", "/x/m/Quantizations/a.gguf.part");
  ASSERT_TRUE(first);
  // Same key, another resource id with the same file, ids that sanitise alike, "x" vs "x.bin".
  EXPECT_EQ(register_download(s, "m:main:r", "m", "/x/m/Quantizations/b.gguf.part").error(), kDuplicateDownload);
  EXPECT_EQ(register_download(s, "m:main:r2", "m", "/x/m/Quantizations/a.gguf.part").error(), kDuplicateDownload);
  // Refused even with another key and model id, because "/x/m//Quantizations/./a.gguf.part" names
  // the same file as the first registration once the path is normalised.
  EXPECT_EQ(register_download(s, "m.x:main:r", "m.x", "/x/m//Quantizations/./a.gguf.part").error(), kDuplicateDownload);
  auto other = register_download(s, "m:main:r3", "m", "/x/m/Quantizations/c.gguf.part");
  ASSERT_TRUE(other);
  // The refused attempts changed nothing: the first download's pause still stands.
  ASSERT_TRUE(pause_download(*s, "m:main:r"));
  EXPECT_EQ(first->read(), kPaused);
}

TEST(DownloadControl, ARegistrationRemovesOnlyItsOwnEntry) {
  auto s = fresh();
  auto first = register_download(s, "k", "m", "/p/a.part");
  ASSERT_TRUE(first);
  // Releasing the first registration frees the key, so the second registration for the same key
  // and file is accepted.
  first->release();
  auto second = register_download(s, "k", "m", "/p/a.part");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read(), kDownloading);  // a fresh control, not the old one
  first->release();                         // late second release of the old one
  // Releasing twice, and releasing a registration moved out of the old one, must both leave the
  // second registration's entry in place.
  DownloadRegistration moved = std::move(*first);
  moved.release();
  EXPECT_EQ(state_of(*s, "k"), "downloading");
}

TEST(DownloadControl, CancelDeletesOnlyAnUnownedPartial) {
  test::TempDir dir;
  auto s = fresh();
  auto owned = dir / "owned.gguf.part";
  auto loose = dir / "loose.gguf.part";
  test::write_file(owned, "1234");
  test::write_file(loose, "1234");
  auto reg = register_download(s, "m:main:r", "m", owned);
  ASSERT_TRUE(reg);
  // The result is true when a live registration owns the partial file, and then the file stays;
  // false means the file was deleted or was never there.
  EXPECT_TRUE(delete_unowned_partial(*s, owned).value());
  EXPECT_TRUE(std::filesystem::exists(owned));
  EXPECT_FALSE(delete_unowned_partial(*s, loose).value());
  EXPECT_FALSE(std::filesystem::exists(loose));
  EXPECT_FALSE(delete_unowned_partial(*s, dir / "never.part").value());  // nothing there: no error
}

TEST(DownloadControl, ModelDeletionCancelsTheFolderAndBlocksNewDownloads) {
  auto s = fresh();
  auto ab = register_download(s, "a/b:main:r", "a/b", "/m/a_b/Quantizations/x.part");
  auto abc = register_download(s, "a/bc:main:r", "a/bc", "/m/a_bc/Quantizations/x.part");
  auto a = register_download(s, "a:main:b:r", "a", "/m/a/Quantizations/x.part");
  ASSERT_TRUE(ab && abc && a);
  {
    // The guard cancels only registrations whose model id is exactly "a/b": "a/bc" shares the
    // prefix and the key "a:main:b:r" holds both letters, yet both keep downloading.
    auto guard = begin_model_deletion(s, "a/b");
    ASSERT_TRUE(guard);
    EXPECT_EQ(ab->read(), kCancelled);
    EXPECT_EQ(abc->read(), kDownloading);
    EXPECT_EQ(a->read(), kDownloading);
    // The cancelled download still counts until its own registration is released; only then does
    // the model read as free.
    EXPECT_TRUE(model_has_downloads(*s, "a/b").value());
    EXPECT_EQ(register_download(s, "a/b:mtp:r", "a/b", "/m/a_b/Shared/y.part").error(), kModelBeingDeleted);
    ab->release();
    EXPECT_FALSE(model_has_downloads(*s, "a/b").value());
  }
  // Leaving the guard's scope ends the deletion, so the same registration that was refused now
  // succeeds.
  EXPECT_TRUE(register_download(s, "a/b:mtp:r", "a/b", "/m/a_b/Shared/y.part"));
}

TEST(DownloadControl, AFailureUnderTheLockMakesTheStateUnusable) {
  auto s = fresh();
  // Setting the flag directly stands for a failure under the lock; from then on every operation
  // reports the same error, even for a path that does not exist.
  s->unusable = true;
  EXPECT_EQ(download_state_text(*s, "k").error(), kControlsUnavailable);
  EXPECT_EQ(pause_download(*s, "k").error(), kControlsUnavailable);
  EXPECT_EQ(cancel_download(*s, "k").error(), kControlsUnavailable);
  EXPECT_EQ(register_download(s, "k", "m", "/p").error(), kControlsUnavailable);
  EXPECT_EQ(delete_unowned_partial(*s, "/nonexistent/p").error(), kControlsUnavailable);
}
