#pragma once
// Seams for the environment tests: scripted file pickers, file operations that fail on cue,
// and a clock that moves only when asked.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engines/file_ops.hpp"
#include "engines/services.hpp"
#include "platform/dialogs.hpp"
#include "tests/support/recording.hpp"

namespace kembry::test {

class ScriptedDialogs final : public platform::Dialogs {
 public:
  // One answer per call; nullopt (also when none is left) is a cancelled picker.
  std::deque<platform::PickedFiles> file_answers;
  void answer(std::vector<std::filesystem::path> files) { file_answers.emplace_back(std::move(files)); }
  void cancel() { file_answers.emplace_back(); }
  std::vector<platform::FilePickRequest> requests;

  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string&) override {
    return std::unexpected(std::string("not scripted"));
  }
  std::expected<platform::PickedFiles, std::string> pick_files(const platform::FilePickRequest& r) override {
    requests.push_back(r);
    if (file_answers.empty()) return platform::PickedFiles{};
    auto answer = file_answers.front();
    file_answers.pop_front();
    return answer;
  }
};

// Fails the first operation that `fail_when` picks, with EIO; records every operation.
class FaultyFileOps final : public engines::FileOps {
 public:
  struct Op {
    std::string kind;  // rename, remove_all, create_directories, write_file, replace_file
    std::filesystem::path a, b;
  };
  std::function<bool(const Op&)> fail_when;
  std::vector<Op> log;
  bool fail_once = true;

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (should_fail({"rename", from, to})) return eio();
    return FileOps::rename(from, to);
  }
  std::error_code remove_all(const std::filesystem::path& p) override {
    if (should_fail({"remove_all", p, {}})) return eio();
    return FileOps::remove_all(p);
  }
  std::error_code create_directories(const std::filesystem::path& p) override {
    if (should_fail({"create_directories", p, {}})) return eio();
    return FileOps::create_directories(p);
  }
  std::error_code write_file(const std::filesystem::path& p, std::string_view t) override {
    if (should_fail({"write_file", p, {}})) return eio();
    return FileOps::write_file(p, t);
  }
  std::error_code replace_file(const std::filesystem::path& p, std::string_view t) override {
    if (should_fail({"replace_file", p, {}})) return eio();
    return FileOps::replace_file(p, t);
  }

 private:
  static std::error_code eio() { return {EIO, std::system_category()}; }
  bool should_fail(const Op& op) {
    log.push_back(op);
    if (!fail_when || !fail_when(op)) return false;
    if (fail_once) fail_when = nullptr;
    return true;
  }
};

// Each reading moves the clock by `step`.
struct SteppingClock {
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds step{0};
  engines::SteadyClock as_function() {
    return [this] {
      auto t = now;
      now += step;
      return t;
    };
  }
};

}  // namespace kembry::test
