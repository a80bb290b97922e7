/*
 * Tests the model-resource helpers against a temporary storage root. The helpers covered are the
 * status lookup of a resource's file, the size of its partial download, deletion of a resource and
 * its map entry, cancellation of downloads, and deletion of a whole model folder. Folder layouts
 * are created by hand at the paths the helpers are expected to derive, so model "org/m" lives
 * under "org_m/Quantizations" or "Transformers/org_m". Download tests share one
 * DownloadControlState: register_download places running downloads there, and cancel and delete
 * calls then find them by key or by model.
 */
#include "models/resource_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "models/resource_download.hpp"
#include "models/resource_layout.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace kembry::models;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds a ResourceId for model "org/m", revision "Q4", file "model.gguf" of type "main", so tests
// pass only what they vary. The parameter order (root, file, type, model, id) differs from the
// brace order of the result (root, model, id, file, type).
ResourceId resource(const fs::path& root, std::string file = "model.gguf", std::string type = "main",
                    std::string model = "org/m", std::string id = "Q4") {
  return {root.string(), std::move(model), std::move(id), std::move(file), std::move(type)};
}

}  // namespace

// A missing path gives a null status, and any existing entry, even a directory, gives its path.
// The type is matched as written, so "Main" is refused with an error rather than read as "main".
TEST(ResourceStatus, PathWhenSomethingIsThere) {
  test::TempDir dir;
  EXPECT_TRUE(model_resource_status(resource(dir.path()))->is_null());  // no parent folder
  // The slash in the model id becomes an underscore in the folder name: "org/m" gives "org_m".
  auto direct = dir / "org_m" / "Quantizations" / "model.gguf";
  fs::create_directories(direct);  // a folder counts as present
  EXPECT_EQ(*model_resource_status(resource(dir.path())), direct.string());
  EXPECT_EQ(model_resource_status(resource(dir.path(), "model.gguf", "Main")).error(), "不支持的模型资源类型");
  test::write_file(dir / "org_m" / "Quantizations" / "mapped.gguf", "GGUF");
  // The entry is keyed by type and revision, so the same resource's status now points at
  // mapped.gguf instead of model.gguf.
  ASSERT_TRUE(add_resource_map_entry(dir.path(), "org/m", "Q4", "main", "mapped.gguf"));
  EXPECT_EQ(*model_resource_status(resource(dir.path())), (dir / "org_m" / "Quantizations" / "mapped.gguf").string());
}

TEST(ResourceStatus, PartialSizeAtTheDirectPath) {
  test::TempDir dir;
  EXPECT_TRUE(model_resource_partial_status(resource(dir.path()))->is_null());
  test::write_file(dir / "org_m" / "Quantizations" / "model.gguf.part", "12345");
  ASSERT_TRUE(add_resource_map_entry(dir.path(), "org/m", "Q4", "main", "elsewhere.gguf"));
  EXPECT_EQ(*model_resource_partial_status(resource(dir.path())), 5);
  // For the transformers type the partial sits under Transformers/org_m, and the file "config" is
  // expected there as config.bin.part, 2 bytes long.
  test::write_file(dir / "Transformers" / "org_m" / "config.bin.part", "12");
  EXPECT_EQ(*model_resource_partial_status(resource(dir.path(), "config", "transformers")), 2);
  // A file name that climbs out with "../" is refused with an error instead of being resolved.
  EXPECT_EQ(model_resource_partial_status(resource(dir.path(), "../x", "transformers")).error(),
            "Transformers 仓库文件路径无效");
}

// Deletion removes the resolved file and then the resource's own map entry, leaving other entries
// alone. When the file cannot be removed, the entry is kept.
TEST(ResourceStatus, DeleteRemovesTheFileThenTheMapEntry) {
  test::TempDir dir;
  auto map = dir / "org_m" / "Shared" / ".resource-map.json";
  // Two entries share one map file, and only main:Q4's entry may disappear.
  ASSERT_TRUE(add_resource_map_entry(dir.path(), "org/m", "Q4", "main", "gone.gguf"));
  ASSERT_TRUE(add_resource_map_entry(dir.path(), "org/m", "Q5", "main", "q5.gguf"));
  ASSERT_TRUE(delete_model_resource(resource(dir.path())));  // never downloaded: the stale entry still goes
  EXPECT_EQ(json::parse(test::read_file(map)).dump(), R"({"main:Q5":"q5.gguf"})");

  test::write_file(dir / "org_m" / "Quantizations" / "q5.gguf", "GGUF");
  // The file name "x.gguf" plays no part, because the Q5 map entry resolves the resource to
  // q5.gguf, which is the file that vanishes.
  ASSERT_TRUE(delete_model_resource(resource(dir.path(), "x.gguf", "main", "org/m", "Q5")));
  EXPECT_FALSE(fs::exists(dir / "org_m" / "Quantizations" / "q5.gguf"));
  EXPECT_EQ(json::parse(test::read_file(map)).dump(), "{}");

  ASSERT_TRUE(add_resource_map_entry(dir.path(), "org/m", "Q6", "main", "q6.gguf"));
  // A directory at the mapped path makes the file removal fail, so the call returns an error and
  // the Q6 entry stays in the map.
  fs::create_directories(dir / "org_m" / "Quantizations" / "q6.gguf");
  auto refused = delete_model_resource(resource(dir.path(), "q6.gguf", "main", "org/m", "Q6"));
  ASSERT_FALSE(refused);
  // rfind from position 0 is a starts-with test: it returns 0 only when the error begins with the
  // fixed prefix.
  EXPECT_EQ(refused.error().rfind("删除模型文件失败：", 0), 0u);
  EXPECT_EQ(json::parse(test::read_file(map)).dump(), R"({"main:Q6":"q6.gguf"})");
}

// With nothing registered, cancel removes the partial and its resume record itself. With a
// download registered under the resource's key, it only marks that registration kCancelled and
// leaves the files in place.
TEST(CancelDownload, DeletesAnUnownedPartialAndMarksARunningOne) {
  test::TempDir dir;
  auto controls = std::make_shared<DownloadControlState>();
  auto partial = dir / "org_m" / "Quantizations" / "model.gguf.part";
  test::write_file(partial, "123");
  test::write_file(resume_record_path(partial), "{}");
  ASSERT_TRUE(cancel_model_download(*controls, resource(dir.path())));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(resume_record_path(partial)));

  test::write_file(partial, "123");
  // The key has the form "<model>:<type>:<revision>", which is how the cancel below finds this
  // registration for the default resource.
  auto running = register_download(controls, "org/m:main:Q4", "org/m", partial);
  ASSERT_TRUE(running);
  ASSERT_TRUE(cancel_model_download(*controls, resource(dir.path())));
  EXPECT_EQ(running->read(), kCancelled);
  EXPECT_TRUE(fs::exists(partial));  // the download deletes it when it stops

  // The lora type is refused as a resource. With a lora download registered, cancel still returns
  // an error, yet that registration reads "cancelled" afterwards.
  auto bad = cancel_model_download(*controls, resource(dir.path(), "model.gguf", "lora", "org/m", "Q4"));
  EXPECT_EQ(bad.error(), "不支持的模型资源类型");
  auto other = register_download(controls, "org/m:lora:Q4", "org/m", dir / "x.part");
  ASSERT_TRUE(other);
  ASSERT_FALSE(cancel_model_download(*controls, resource(dir.path(), "model.gguf", "lora", "org/m", "Q4")));
  EXPECT_EQ(download_state_text(*controls, "org/m:lora:Q4").value(), "cancelled");
}

// Deleting model a/b must cancel and wait only for a/b's downloads. a/bc shares the text prefix
// "a/b", and its folders and its download must stay as they are.
TEST(DeleteModel, WaitsForTheModelsDownloadsOnly) {
  test::TempDir dir;
  auto controls = std::make_shared<DownloadControlState>();
  test::write_file(dir / "a_b" / "Quantizations" / "x.gguf", "GGUF");
  test::write_file(dir / "a_bc" / "Quantizations" / "x.gguf", "GGUF");
  test::write_file(dir / "Transformers" / "a_b" / "config.json", "{}");
  test::write_file(dir / "Transformers" / "a_bc" / "config.json", "{}");
  auto ab = register_download(controls, "a/b:main:r", "a/b", dir / "a_b" / "Quantizations" / "y.gguf.part");
  auto abc = register_download(controls, "a/bc:main:r", "a/bc", dir / "a_bc" / "Quantizations" / "y.gguf.part");
  ASSERT_TRUE(ab && abc);
  // The running download reacts to its cancel as a download does: it ends and releases. It
  // gives up once the deletion has returned, so a deletion that never cancels fails the test.
  std::atomic<bool> returned{false};
  std::atomic<bool> cancelled{false};
  std::thread download([&] {
    // wait_until bounds the wait, and the final read decides whether a cancel was really seen.
    // Assigning an empty DownloadRegistration then releases the entry, which is what the deletion
    // polls for.
    cancelled = test::wait_until([&] { return ab->read() == kCancelled || returned; }) && ab->read() == kCancelled;
    *ab = DownloadRegistration();
  });
  // {600, 10ms} is the polling budget: up to 600 checks, 10 ms apart, before the deletion gives
  // up.
  auto deleted = delete_custom_model_directory(controls, dir.path().string(), "a/b", {600, 10ms});
  // Set only after the deletion has returned, so the download thread ends even when it was never
  // cancelled.
  returned = true;
  download.join();
  EXPECT_TRUE(cancelled) << "deleting the model never cancelled its running download";
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(dir / "a_b"));
  EXPECT_FALSE(fs::exists(dir / "Transformers" / "a_b"));
  EXPECT_TRUE(fs::exists(dir / "a_bc" / "Quantizations" / "x.gguf"));
  EXPECT_TRUE(fs::exists(dir / "Transformers" / "a_bc" / "config.json"));
  // a/bc's registration still reads kDownloading, so matching by model did not reach it.
  EXPECT_EQ(abc->read(), kDownloading);
}

// A registration that is never released makes the deletion give up after its budget and keep the
// folder. New registrations for the model are accepted afterwards, showing the model is no longer
// marked as being deleted.
TEST(DeleteModel, ADownloadThatNeverEndsKeepsTheFolders) {
  test::TempDir dir;
  auto controls = std::make_shared<DownloadControlState>();
  test::write_file(dir / "m" / "Quantizations" / "x.gguf", "GGUF");
  auto stuck = register_download(controls, "m:main:r", "m", dir / "m" / "Quantizations" / "y.gguf.part");
  ASSERT_TRUE(stuck);
  auto start = std::chrono::steady_clock::now();
  // 5 checks 20 ms apart means at least 100 ms pass before the refusal.
  auto deleted = delete_custom_model_directory(controls, dir.path().string(), "m", {5, 20ms});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "模型下载任务尚未停止，请稍后再试；模型文件夹尚未删除");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // five checks, five sleeps
  EXPECT_TRUE(fs::exists(dir / "m" / "Quantizations" / "x.gguf"));
  EXPECT_EQ(register_download(controls, "m:mtp:r", "m", dir / "z.part").has_value(), true);  // no longer deleting
}

// A model folder that is a directory symlink is unlinked and its target kept. Under Transformers,
// a linked model folder is refused instead.
TEST(DeleteModel, LinksAreRemovedAsLinks) {
  test::TempDir dir;
  auto root = dir / "root";
  test::write_file(dir / "other-disk" / "keep.gguf", "GGUF");
  fs::create_directories(root);
  fs::create_directory_symlink(dir / "other-disk", root / "m");
  auto controls = std::make_shared<DownloadControlState>();
  ASSERT_TRUE(delete_custom_model_directory(controls, root.string(), "m"));
  // symlink_status inspects the link itself, so this checks that the link is gone, not just that
  // its target is unreachable.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "m")));
  EXPECT_EQ(test::read_file(dir / "other-disk" / "keep.gguf"), "GGUF");

  fs::create_directories(root / "Transformers");
  fs::create_directory_symlink(dir / "other-disk", root / "Transformers" / "t");
  auto refused = delete_custom_model_directory(controls, root.string(), "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Transformers 模型目录路径无效，已阻止删除");
  EXPECT_EQ(test::read_file(dir / "other-disk" / "keep.gguf"), "GGUF");
}

// An empty model id and the name "Transformers" are both refused before anything is cancelled or
// deleted. A missing storage root fails with a prefixed error.
TEST(DeleteModel, Refusals) {
  test::TempDir dir;
  auto controls = std::make_shared<DownloadControlState>();
  test::write_file(dir / "Transformers" / "x" / "config.json", "{}");
  // A registration with an empty model must survive the refused empty-id deletion untouched.
  auto running = register_download(controls, ":main:r", "", dir / "p.part");
  EXPECT_EQ(delete_custom_model_directory(controls, dir.path().string(), "").error(), "模型 ID 无效，已阻止删除");
  EXPECT_EQ(running->read(), kDownloading);
  // The Transformers tree is not a model folder.
  EXPECT_EQ(delete_custom_model_directory(controls, dir.path().string(), "Transformers").error(),
            "模型 ID 无效，已阻止删除");
  EXPECT_TRUE(fs::exists(dir / "Transformers" / "x" / "config.json"));
  EXPECT_EQ(delete_custom_model_directory(controls, (dir / "none").string(), "m").error().rfind("模型存储目录不可用：", 0),
            0u);
  // The root is trimmed of surrounding spaces, and deleting a model that has nothing on disk
  // counts as success.
  EXPECT_TRUE(delete_custom_model_directory(controls, " " + dir.path().string() + " ", "never-there"));
}
