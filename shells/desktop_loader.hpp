#pragma once
// The desktop shell lives in its own module, kembry-desktop.so, loaded only when a window is
// to be shown: the headless shell never maps GTK and WebKit.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/dialogs.hpp"
#include "shells/shell.hpp"

namespace kembry::shells {

class DesktopShellApi {
 public:
  virtual ~DesktopShellApi() = default;
  // gtk_init_check on the calling thread, which becomes the window thread.
  virtual bool init_toolkit() = 0;
  // GtkFileChooserNative pickers shown on the window thread; callers wait for the choice.
  virtual std::shared_ptr<platform::Dialogs> dialogs() = 0;
  // Creates the windows, the tray and the bridge, and runs the loop until an exit or restart
  // request. `ready` receives the hand-over entry (callable from any thread) before the loop.
  virtual std::expected<ShellExit, std::string> run(ShellDeps deps,
                                                    const std::function<void(std::function<void(platform::HandOver)>)>& ready) = 0;
};

// A display is named in the environment (X11 or Wayland).
bool display_available();

// The module beside the executable (or in ../lib/kembry/), loaded once per process.
std::expected<DesktopShellApi*, std::string> load_desktop_shell(const std::filesystem::path& executable);

}  // namespace kembry::shells

extern "C" kembry::shells::DesktopShellApi* kembry_desktop_shell();
