/*
 * Implements Dialogs by running zenity and reading its reply. Each picker builds zenity arguments
 * and passes them to run. run starts the process and sorts the result three ways: exit status 1
 * means the user cancelled, any other failure becomes error text built from the exit status and
 * stderr, and success yields the non-empty lines of stdout. zenity_dialogs returns this
 * implementation behind a shared pointer, holding the program name so another executable can be
 * named.
 */
#include "platform/zenity_dialogs.hpp"

#include <fmt/format.h>

#include <cctype>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kembry::platform {

namespace {

// Example: "jpg" becomes "*.[jJ][pP][gG]". "mp4" becomes "*.[mM][pP]4", because a character with
// no case is kept as is.
std::string both_cases_pattern(const std::string& extension) {
  // zenity matches patterns by exact letter case; the pickers promise any case.
  std::string pattern = "*.";
  for (char c : extension) {
    auto lo = char(std::tolower(static_cast<unsigned char>(c)));
    auto up = char(std::toupper(static_cast<unsigned char>(c)));
    if (lo == up) {
      pattern += c;
    } else {
      pattern += fmt::format("[{}{}]", lo, up);
    }
  }
  return pattern;
}

class ZenityDialogs final : public Dialogs {
 public:
  explicit ZenityDialogs(std::string program) : program_(std::move(program)) {}

  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override {
    auto chosen = run({"--file-selection", "--directory", "--title=" + title});
    if (!chosen) return std::unexpected(chosen.error());
    // Cancelling and confirming with no path both give nullopt. Only the first line is taken as
    // the folder.
    if (!*chosen || (*chosen)->empty()) return std::nullopt;
    return std::filesystem::path((*chosen)->front());
  }

  std::expected<PickedFiles, std::string> pick_files(const FilePickRequest& request) override {
    std::vector<std::string> args = {"--file-selection", "--title=" + request.title};
    if (request.multiple) {
      args.push_back("--multiple");
      // A newline separator puts each chosen path on its own line, which is how run splits them.
      args.push_back("--separator=\n");
    }
    for (const auto& filter : request.filters) {
      // Example filter: "Images | *.[pP][nN][gG] *.[jJ][pP][gG]", a name, a bar, then one pattern
      // for each extension.
      std::string pattern = filter.name + " |";
      for (const auto& ext : filter.extensions) pattern += " " + both_cases_pattern(ext);
      args.push_back("--file-filter=" + pattern);
    }
    auto chosen = run(args);
    if (!chosen) return std::unexpected(chosen.error());
    // Cancelling yields a default PickedFiles. Otherwise PickedFiles is built in place from the
    // returned lines.
    if (!*chosen) return PickedFiles{};
    return PickedFiles(std::in_place, (*chosen)->begin(), (*chosen)->end());
  }

 private:
  // The chosen paths, one a line (none when confirmed empty); nullopt when the user cancelled
  // (exit status 1).
  std::expected<std::optional<std::vector<std::string>>, std::string> run(std::vector<std::string> args) {
    ProcessSpec launch;
    launch.program = program_;
    launch.args = std::move(args);
    auto result = run_process(launch);
    // The cause only: each command puts its own prefix before it.
    if (!result) return std::unexpected(fmt::format("zenity：{}", result.error().text));
    // Exit code 1 without a signal is a cancel. It gives an empty optional, not an error.
    if (result->status.signal == 0 && result->status.code == 1) return std::optional<std::vector<std::string>>{};
    if (!result->status.success()) {
      std::string_view said = text::trim_unicode(result->stderr_text);
      // When stderr holds nothing but white space, the error names only the exit status.
      if (said.empty()) return std::unexpected(fmt::format("zenity {}", exit_status_text(result->status)));
      return std::unexpected(fmt::format("zenity {}：{}", exit_status_text(result->status), said));
    }
    std::vector<std::string> lines;
    std::string_view out = result->stdout_text;
    while (!out.empty()) {
      auto nl = out.find('\n');
      std::string_view line = out.substr(0, nl);
      // Empty lines are dropped, so the final newline never becomes an empty path.
      if (!line.empty()) lines.emplace_back(line);
      if (nl == std::string_view::npos) break;
      out.remove_prefix(nl + 1);
    }
    return lines;
  }

  std::string program_;
};

}  // namespace

std::shared_ptr<Dialogs> zenity_dialogs(std::string program) { return std::make_shared<ZenityDialogs>(std::move(program)); }

}  // namespace kembry::platform
