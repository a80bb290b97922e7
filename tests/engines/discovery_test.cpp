// Finding the server and its libraries in unpacked trees; the AMD probe on a fixture sysfs.
#include <gtest/gtest.h>

#include "engines/discovery.hpp"
#include "engines/gpu_facts.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
namespace fs = std::filesystem;

// Windows rules: the name must match exactly, ignoring case. A folder named like the server is
// searched into, not returned.
TEST(FindServer, TreesTable) {
  const auto& w = windows_rules();
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> found;
  } cases[] = {
      {{"bin/llama-server.exe"}, "bin/llama-server.exe"},
      {{"llama-server.exe.bak", "llama_server.exe"}, std::nullopt},
      {{"llama-server.exe/inner/LLAMA-SERVER.EXE"}, "llama-server.exe/inner/LLAMA-SERVER.EXE"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& f : c.files) test::write_file(dir / f, "x");
    // The result is the full path under dir, compared with dir / the expected relative path.
    auto found = find_llama_server(dir.path(), w);
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(*found, dir / *c.found);
    }
  }
  test::TempDir dir;
  // A missing root returns nothing rather than an error.
  EXPECT_FALSE(find_llama_server(dir / "missing", w));
}

TEST(FindServer, LinksAreFollowedOnlyToFilesInside) {
  test::TempDir dir, outside;
  test::write_file(outside / "llama-server", "x");
  fs::create_directories(dir / "rt");
  fs::create_symlink(outside / "llama-server", dir / "rt/llama-server");
  fs::create_directory_symlink(outside.path(), dir / "rt/out");
  // Both links lead outside rt, so nothing is found.
  EXPECT_FALSE(find_llama_server(dir / "rt", linux_rules()));
  test::write_file(dir / "rt/real/llama-server-b1", "x");
  fs::remove(dir / "rt/llama-server");
  fs::create_symlink("real/llama-server-b1", dir / "rt/llama-server");
  // A link whose target stays inside rt is accepted, and the link's own path is returned.
  EXPECT_EQ(find_llama_server(dir / "rt", linux_rules()), dir / "rt/llama-server");
}

TEST(CudaDlls, CollectAndCopy) {
  const auto& w = windows_rules();
  test::TempDir src, dst;
  test::write_file(src / "x.DLL", "1");
  test::write_file(src / "sub/y.dll", "2");
  test::write_file(src / "z.txt", "3");
  // Every .dll in the tree, in any case, is copied flat into dst, subfolders included. Other files
  // are ignored, and the count is returned.
  auto n = copy_cuda_dlls(src.path(), dst.path(), w);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(test::read_file(dst / "x.DLL"), "1");
  EXPECT_EQ(test::read_file(dst / "y.dll"), "2");

  test::TempDir none;
  // ".dll" alone has no extension under std::filesystem, so no DLL is found and the call fails.
  test::write_file(none / ".dll", "1");
  test::write_file(none / "notes.txt", "1");
  EXPECT_EQ(copy_cuda_dlls(none.path(), dst.path(), w).error(), "CUDA cudart ZIP 中没有找到任何 DLL 文件。");
}

TEST(RuntimeDlls, LibrariesGoNextToTheServerAndAreCounted) {
  test::TempDir tree, outside;
  test::write_file(tree / "bin/llama-server", "s");
  test::write_file(tree / "bin/libggml.so", "in place");
  test::write_file(tree / "lib/libcudart.so.12", "cudart");
  test::write_file(outside / "libevil.so", "evil");
  fs::create_directory_symlink(outside.path(), tree / "lib/linked");  // never walked
  // A link already standing where a copy goes is replaced, not written through.
  fs::create_symlink(outside / "libevil.so", tree / "bin/libcudart.so.12");
  // The count is accumulated through the reference.
  std::uint64_t count = 0;
  auto r = copy_runtime_dlls(tree.path(), tree / "bin", count, "复制运行库 DLL 失败：{}", linux_rules());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count, 3u);  // libggml.so in place, the link bin/libcudart.so.12, lib/libcudart.so.12
  // The link at bin/libcudart.so.12 was replaced, not written through, so the outside file is
  // unchanged.
  EXPECT_EQ(test::read_file(outside / "libevil.so"), "evil");
  // The linked directory was never walked, so libevil.so was not copied.
  EXPECT_FALSE(fs::exists(tree / "bin/libevil.so"));

  std::uint64_t ignored = 0;
  auto missing = copy_runtime_dlls(tree / "nope", tree / "bin", ignored, "x{}", linux_rules());
  // A missing source returns the bare OS message, without the template.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A fake sysfs of PCI devices, each with class, vendor and device files ending in a newline.
TEST(AmdProbe, FixtureSysfs) {
  test::TempDir sys;
  auto device = [&](const std::string& slot, const std::string& cls, const std::string& vendor, const std::string& dev) {
    fs::path d = sys / "bus/pci/devices" / slot;
    test::write_file(d / "class", cls + "\n");
    test::write_file(d / "vendor", vendor + "\n");
    test::write_file(d / "device", dev + "\n");
  };
  device("0000:00:02.0", "0x030000", "0x8086", "0x9a49");  // Intel display
  device("0000:00:1f.3", "0x040300", "0x1002", "0x1640");  // AMD audio: not a display
  // Neither device qualifies: one is a display from another vendor, the other is the fixture's AMD
  // vendor but an audio class.
  EXPECT_FALSE(probe_amd_gpu(sys.path(), nullptr));
  device("0000:03:00.0", "0x030000", "0x1002", "0x73bf");
  // Without a name lookup, the label is built from the vendor and device ids with newlines
  // stripped.
  EXPECT_EQ(probe_amd_gpu(sys.path(), nullptr), "AMD [1002:73bf]");
  // A lookup that knows the slot supplies the name instead.
  EXPECT_EQ(probe_amd_gpu(sys.path(),
                          [](const std::string& slot) -> std::optional<std::string> {
                            if (slot == "0000:03:00.0") return "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21";
                            return std::nullopt;
                          }),
            "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21");
  // A missing sysfs root finds no GPU.
  EXPECT_FALSE(probe_amd_gpu(sys / "missing", nullptr));
}
