#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace kembry::core {

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;       // decoding order
  std::string_view failure_text;   // pool commands: "...任务异常退出：{}"
  // A short call that stops or looks at long work; it may take the workers that downloads,
  // installs and model starts cannot.
  bool control = false;
};

// Every command of the application, as the page calls them.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The text a call gets when its body ends abnormally (an exception, a fault of the pool).
std::string abnormal_end_text(const CommandSpec& command, std::string_view cause);

}  // namespace kembry::core
