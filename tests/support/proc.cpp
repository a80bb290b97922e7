#include "tests/support/proc.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kembry::test {
namespace {

// State letter and process group from /proc/PID/stat: "pid (comm) S ppid pgrp ...".
bool read_stat(const std::string& pid, char& state, long& pgrp) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long ppid = 0;
  return static_cast<bool>(rest >> state >> ppid >> pgrp);
}

}  // namespace

bool process_running(pid_t pid) {
  char state = 0;
  long pgrp = 0;
  return read_stat(std::to_string(pid), state, pgrp) && state != 'Z';
}

bool process_group_running(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long pgrp = 0;
    if (read_stat(name, state, pgrp) && pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

}  // namespace kembry::test
