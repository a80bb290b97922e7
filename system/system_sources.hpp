#pragma once
// Where the core's system commands read the machine from. The defaults read this machine;
// tests replace the root with a fixture tree and the tools, volumes and clocks with fakes.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "system/nvidia.hpp"
#include "platform/volumes.hpp"

namespace kembry::system {

struct SystemSources {
  std::filesystem::path root = "/";  // /proc, /sys, /etc and /dev are read below it
  NvidiaSmi nvidia_smi;
  platform::VolumeSpaceFn volume_space = platform::statvfs_space;
  std::function<bool(const std::filesystem::path&)> writable = platform::is_writable;
  std::uint64_t page_size = 0;  // 0: the system's

  // The monitor's pause between its two processor readings, and how it waits.
  std::chrono::milliseconds monitor_pause{180};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // Unset: read from the environment (HOME, USER, XDG_CONFIG_HOME) or the password database at
  // each call, and the executable from /proc/self/exe.
  std::optional<std::filesystem::path> home;
  std::optional<std::string> user;
  std::optional<std::filesystem::path> config_home;
  std::function<std::expected<std::filesystem::path, std::string>()> executable_path;

  std::filesystem::path home_dir() const;
  std::string user_name() const;
  std::filesystem::path config_dir() const;  // $XDG_CONFIG_HOME, else ~/.config
  std::expected<std::filesystem::path, std::string> executable() const;
  std::uint64_t effective_page_size() const;
};

}  // namespace kembry::system
