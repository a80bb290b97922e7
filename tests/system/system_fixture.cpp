/*
 * Builds the inputs the system command tests run against. It provides paths to fixture trees and
 * fake programs under the source directory, a tree copier, fake volume lookups, SystemSources
 * wired to those fakes, fake /proc process entries and small executable scripts. fixture_sources
 * takes its volume and writability functions from FakeVolumes, and each function captures a copy
 * of the maps at the time of the call. Later edits to a FakeVolumes therefore reach the sources
 * only once the function is fetched again.
 */
#include "tests/system/system_fixture.hpp"

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace kembry::test {

namespace fs = std::filesystem;

fs::path fixture_tree(const std::string& name) { return fs::path(KEMBRY_SOURCE_DIR) / "tests/system/fixtures" / name; }
fs::path fake_smi_dir(const std::string& scenario) {
  return fs::path(KEMBRY_SOURCE_DIR) / "tests/system/fakes" / scenario;
}
fs::path fake_smi(const std::string& scenario) { return fake_smi_dir(scenario) / "nvidia-smi"; }

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

platform::VolumeSpaceFn FakeVolumes::space_fn() const {
  // Looks up the exact path string, so only listed mount points answer; any other path gives
  // nullopt.
  return [spaces = spaces](const fs::path& p) -> std::optional<platform::VolumeSpace> {
    auto it = spaces.find(p.string());
    if (it == spaces.end()) return std::nullopt;
    return it->second;
  };
}

std::function<bool(const fs::path&)> FakeVolumes::writable_fn() const {
  // Every path is writable except those listed in `read_only`, matched as exact strings.
  return [ro = read_only](const fs::path& p) { return !ro.contains(p.string()); };
}

system::SystemSources fixture_sources(const fs::path& root, const FakeVolumes& volumes, const std::string& smi_scenario) {
  system::SystemSources s;
  s.root = root;
  s.nvidia_smi.program = fake_smi(smi_scenario).string();
  s.nvidia_smi.timeout = std::chrono::seconds(20);
  s.volume_space = volumes.space_fn();
  s.writable = volumes.writable_fn();
  s.page_size = 4096;
  // A no-op sleep, so code that pauses between samples runs without waiting.
  s.sleep = [](std::chrono::milliseconds) {};
  // A fixed clock makes any time-based output repeatable.
  s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)); };
  return s;
}

void write_process(const fs::path& root, const FakeProcess& p) {
  auto dir = root / "proc" / std::to_string(p.pid);
  fs::create_directories(dir);
  // With an empty exe the link is left out entirely.
  if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
  write_file(dir / "comm", p.comm + "\n");
  // Fields 3.. after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss.
  write_file(dir / "stat", fmt::format("{} ({}) S 1 {} {} 0 -1 4194304 10 0 0 0 {} {} 0 0 20 0 1 0 {} 1000000 {}\n",
                                       p.pid, p.comm, p.pid, p.pid, p.cpu_ticks / 2, p.cpu_ticks - p.cpu_ticks / 2,
                                       p.start_time, p.resident_pages));
  // statm gives a total size twice the resident size, with the resident pages as its second field.
  write_file(dir / "statm", fmt::format("{} {} 100 10 0 50 0\n", p.resident_pages * 2, p.resident_pages));
}

void make_executable(const fs::path& path, const std::string& script) {
  fs::create_directories(path.parent_path());
  write_file(path, script);
  // Owner gets read, write and execute, the group gets read and execute, and others get nothing.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace kembry::test
