/*
 * Answers questions about live processes on Linux by parsing /proc/PID/stat through read_stat,
 * either for one process or by walking every numeric entry of /proc. A zombie, state 'Z', counts
 * as ended for both running checks but is still listed by children_of. A process that ends between
 * the listing and the read fails its read and is skipped.
 */
#include "tests/support/proc.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kembry::test {
namespace {

// Name, state letter, parent and process group from /proc/PID/stat: "pid (comm) S ppid pgrp ...".
bool read_stat(const std::string& pid, std::string& name, char& state, long& ppid, long& pgrp) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name sits in parentheses and may itself hold ')' or spaces, so the last ')' ends it; for
  // "12 (a) b) S 1 12" the name is "a) b", then state 'S', ppid 1 and pgrp 12.
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  return static_cast<bool>(rest >> state >> ppid >> pgrp);
}

bool read_stat(const std::string& pid, char& state, long& pgrp) {
  std::string name;
  long ppid = 0;
  return read_stat(pid, name, state, ppid, pgrp);
}

}  // namespace

bool process_running(pid_t pid) {
  char state = 0;
  long pgrp = 0;
  return read_stat(std::to_string(pid), state, pgrp) && state != 'Z';
}

bool process_group_running(pid_t pgid) {
  std::error_code ec;
  // When /proc cannot be listed, ec is set, the loop runs no times and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only all-digit entries are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long pgrp = 0;
    if (read_stat(name, state, pgrp) && pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

std::vector<ChildOf> children_of(pid_t parent) {
  std::vector<ChildOf> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ChildOf child;
    long ppid = 0, pgrp = 0;
    if (read_stat(name, child.name, child.state, ppid, pgrp) && ppid == parent) {
      child.pid = static_cast<pid_t>(std::stol(name));
      out.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace kembry::test
