// Storage locations: the default data root's volume rule, and the folder trees.
#include "system/storage_paths.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/system/system_fixture.hpp"

using namespace kembry;
using test::kGiB;

namespace {

// Builds a Disk with an empty first field, a fixed 1000 GiB first size and `free_gib` GiB as the
// second size, which the tests use as free space.
platform::Disk disk(const char* mount, const char* device, std::uint64_t free_gib) {
  return {"", mount, device, {1000 * kGiB, free_gib * kGiB}};
}

// Keeps the candidates' order, so the comparisons below check order as well as membership.
std::vector<std::string> roots(const std::vector<system::DataRootCandidate>& c) {
  std::vector<std::string> out;
  for (auto& x : c) out.push_back(x.data_root.string());
  return out;
}

}  // namespace

TEST(DefaultDataRoot, VolumesThatMayHoldIt) {
  // The mount table comes from the "workstation" fixture tree, while free space comes from the
  // `disks` list. The `all` lambda treats every place as writable.
  auto table = platform::read_mount_table(test::fixture_tree("workstation")).value();
  auto all = [](const std::filesystem::path&) { return true; };
  std::vector<platform::Disk> disks = {disk("/", "259:2", 100),          disk("/boot/efi", "259:1", 1),
                                       disk("/home", "259:3", 300),      disk("/mnt/data", "8:1", 300),
                                       disk("/media/alice/USB STICK", "8:17", 32)};
  // The home directory's candidate comes first, then the other qualifying volumes. "/" and
  // "/boot/efi" are not offered for this user, and the removable drive under /media is offered
  // because the path below /media carries this user's name.
  EXPECT_EQ(roots(system::data_root_candidates(disks, table, "/home/alice", "alice", all)),
            (std::vector<std::string>{"/home/alice/Kembry-Data", "/mnt/data/Kembry-Data",
                                      "/media/alice/USB STICK/Kembry-Data"}));
  // Another user's removable drive is not offered; a home on the root volume is.
  EXPECT_EQ(roots(system::data_root_candidates(disks, table, "/root/", "root", all)),
            (std::vector<std::string>{"/root/Kembry-Data", "/mnt/data/Kembry-Data"}));
  // A home that is "/" never makes "/" the data root's parent.
  EXPECT_EQ(roots(system::data_root_candidates(disks, table, "/", "", all)),
            (std::vector<std::string>{"/mnt/data/Kembry-Data"}));
  // Read-only places are left out.
  auto not_home = [](const std::filesystem::path& p) { return p != "/home/alice" && p != "/mnt/data"; };
  // The writable check is applied to the parent of each candidate, meaning the home directory or
  // the mount point. Making those two unwritable leaves only the removable drive.
  EXPECT_EQ(roots(system::data_root_candidates(disks, table, "/home/alice", "alice", not_home)),
            (std::vector<std::string>{"/media/alice/USB STICK/Kembry-Data"}));
}

TEST(DefaultDataRoot, MostFreeSpaceLaterOnATie) {
  using C = std::vector<system::DataRootCandidate>;
  // The candidate with the most free space wins: 200 beats 50 in either order.
  EXPECT_EQ(system::pick_default_data_root(C{{"/a/Kembry-Data", 50}, {"/b/Kembry-Data", 200}}), "/b/Kembry-Data");
  EXPECT_EQ(system::pick_default_data_root(C{{"/a/Kembry-Data", 200}, {"/b/Kembry-Data", 50}}), "/a/Kembry-Data");
  // On a tie the later candidate is taken, so of two 300s the result is /b.
  EXPECT_EQ(system::pick_default_data_root(C{{"/a/Kembry-Data", 300}, {"/b/Kembry-Data", 300}}), "/b/Kembry-Data");
  // A candidate with zero free space is never picked, even when it is the only one.
  EXPECT_EQ(system::pick_default_data_root(C{{"/a/Kembry-Data", 0}}), std::nullopt);
  EXPECT_EQ(system::pick_default_data_root(C{}), std::nullopt);
}

// A temporary root is set up with its own mountinfo, in which the home lies on the "/" volume.
// Space is keyed by mount point, so the home's space is found through the mount table rather than
// by the home path itself.
TEST(DefaultDataRoot, CreatesTheTreeInTheHomeVolume) {
  test::TempDir dir;
  auto home = dir / "home/alice";
  std::filesystem::create_directories(home);
  test::write_file(dir / "proc/self/mountinfo",
                   "26 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
                   "27 26 0:5 / /run rw - tmpfs tmpfs rw\n");
  test::FakeVolumes volumes;
  volumes.spaces["/"] = {100 * kGiB, 10 * kGiB};
  // The fixture sources read /proc below the temporary directory and use the fake volumes; the
  // home and user are then replaced with the temporary home.
  auto sources = test::fixture_sources(dir.path(), volumes, "no-gpu");
  sources.home = home;
  sources.user = "alice";
  auto paths = system::get_default_storage_paths(sources);
  ASSERT_TRUE(paths) << paths.error();
  auto root = (home / "Kembry-Data").string();
  // "model" and "models" both name ModelHub.
  EXPECT_EQ(system::to_json(*paths).dump(),
            ordered_json({{"root", root},
                          {"model", root + "/ModelHub"},
                          {"models", root + "/ModelHub"},
                          {"output", root + "/MyOutputs"},
                          {"environments", root + "/Environments"}})
                .dump());
  for (auto f : {"ModelHub", "MyOutputs", "Environments"}) EXPECT_TRUE(std::filesystem::is_directory(home / "Kembry-Data" / f));

  // No free space anywhere: nothing qualifies.
  volumes.spaces["/"] = {100 * kGiB, 0};
  // The sources hold a copy of the volume map, so the changed space must be installed again here;
  // without this line the old 10 GiB would still be seen.
  sources.volume_space = volumes.space_fn();
  EXPECT_EQ(system::get_default_storage_paths(sources), std::unexpected(std::string("没有检测到可用的本地磁盘")));
}

TEST(DataDirectories, TrimsChecksAndCreates) {
  test::TempDir dir;
  auto root = (dir / "数据 root").string();
  // Both the ideographic space U+3000 and ASCII blanks and tabs are trimmed from the ends.
  auto paths = system::ensure_data_directories("\u3000 " + root + " \t");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->root, root);
  EXPECT_EQ(paths->model, root + "/ModelHub");
  EXPECT_EQ(paths->models, paths->model);
  EXPECT_EQ(paths->output, root + "/MyOutputs");
  EXPECT_EQ(paths->environments, root + "/Environments");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/Environments"));
  EXPECT_TRUE(system::ensure_data_directories(root)) << "an existing tree is accepted";

  // The root keeps its trailing "/", but the subfolder paths join without a doubled separator.
  auto slash = system::ensure_data_directories(root + "/");  // the separator is not doubled
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->root, root + "/");
  EXPECT_EQ(slash->model, root + "/ModelHub");

  EXPECT_EQ(system::ensure_data_directories("  \u3000 ").error(), "数据根目录不能为空");
  // A relative path is refused before anything is created, which the next line confirms.
  EXPECT_EQ(system::ensure_data_directories("Data/Models").error(), "请输入绝对路径，例如 /data/Kembry-Data");
  EXPECT_FALSE(std::filesystem::exists("Data"));
}

// A regular file named MyOutputs blocks that folder. Folders are made in the order ModelHub,
// MyOutputs, Environments, so ModelHub exists and Environments is never tried.
TEST(DataDirectories, StopsAtTheFirstFolderThatFails) {
  test::TempDir dir;
  auto root = dir / "r";
  std::filesystem::create_directories(root);
  test::write_file(root / "MyOutputs", "a file in the way");
  auto paths = system::ensure_data_directories(root.string());
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().starts_with("创建 MyOutputs 目录失败：")) << paths.error();
  // The error ends with the OS error number in parentheses, here the code for "not a directory".
  EXPECT_TRUE(paths.error().ends_with("(os error 20)")) << paths.error();
  EXPECT_TRUE(std::filesystem::is_directory(root / "ModelHub"));
  EXPECT_FALSE(std::filesystem::exists(root / "Environments"));

  test::write_file(dir / "file", "");
  // A root below a regular file fails while the root itself is being created, which gives a
  // different message prefix from the subfolder failures.
  EXPECT_TRUE(system::ensure_data_directories((dir / "file/sub").string()).error().starts_with("创建数据根目录失败："));
}

TEST(StorageDirectory, TrimsChecksAndCreates) {
  test::TempDir dir;
  auto path = (dir / "a/b/Models").string();
  // The trimmed path is returned, and missing parents are created.
  EXPECT_EQ(system::ensure_storage_directory(" " + path + "\u3000"), path);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(system::ensure_storage_directory(path), path);
  EXPECT_EQ(system::ensure_storage_directory(" ").error(), "存储目录不能为空");
  EXPECT_EQ(system::ensure_storage_directory("Models").error(), "请输入绝对路径，例如 /data/ModelHub");
  test::write_file(dir / "file", "");
  // An existing regular file at the path is reported as a creation failure.
  auto err = system::ensure_storage_directory((dir / "file").string());
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().starts_with("创建存储目录失败：")) << err.error();
}

TEST(StoragePaths, ControlCharactersAreRefusedBeforeAnythingIsCreated) {
  test::TempDir dir;
  // Every refused path gets this same EINVAL message, whatever control character it holds.
  const std::string invalid = "创建数据根目录失败：" + error_text(EINVAL);
  // A NUL would end the path early: only "a" would exist while "a<NUL>b" was reported created.
  for (std::string tail : {std::string("a\0b", 3), std::string("a\x01" "b"), std::string("a\nb"),
                           std::string("a\x1f" "b")}) {
    // The tail sits below "x", so creating any parent before the check would leave "x" behind for
    // the check after the loop to find.
    const auto root = (dir / "x").string() + "/" + tail;
    auto paths = system::ensure_data_directories(root);
    ASSERT_FALSE(paths) << "root " << testing::PrintToString(root);
    EXPECT_EQ(paths.error(), invalid);
    // The single-directory function refuses the same characters with its own message prefix.
    auto single = system::ensure_storage_directory(root);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), "创建存储目录失败：" + error_text(EINVAL));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x")) << "nothing of a refused path is created";
  // Names with other characters outside ASCII are ordinary names.
  EXPECT_TRUE(system::ensure_data_directories((dir / "ok é 模型").string()));
}
