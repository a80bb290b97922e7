#pragma once
// Native file and folder pickers. The desktop shell shows GTK choosers on the GTK thread, the
// headless shell runs zenity, tests script the answers.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kembry::platform {

struct FileFilter {
  std::string name;                     // "GGUF 模型文件"
  std::vector<std::string> extensions;  // without dot, matched in any letter case: {"gguf"}
};

struct FilePickRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

using PickedFiles = std::optional<std::vector<std::filesystem::path>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // nullopt when the user closes the picker without a choice; an error when no picker can be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) = 0;
  // nullopt when the user cancels the picker; an empty list when it is confirmed with nothing
  // selected (the imports answer these two differently).
  virtual std::expected<PickedFiles, std::string> pick_files(const FilePickRequest& request) = 0;
};

}  // namespace kembry::platform
