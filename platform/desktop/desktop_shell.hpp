#pragma once
// The desktop shell: GTK 3 windows with WebKitGTK views on the kembry://app/ origin, the tray
// menu, hide on close. Everything GTK and WebKit runs on the thread that calls run().
#include <expected>
#include <memory>

#include "platform/dialogs.hpp"
#include "platform/shell/shell.hpp"

namespace kembry::platform {

class DesktopShell {
 public:
  // A display is named in the environment (X11 or Wayland).
  static bool display_available();
  // gtk_init_check on the calling thread, which becomes the window thread.
  static bool init_toolkit();
  // GtkFileChooserNative pickers, shown on the window thread; callers wait for the choice.
  static std::shared_ptr<Dialogs> dialogs();

  explicit DesktopShell(ShellDeps deps);
  ~DesktopShell();
  // Creates the main window, then the hidden updater window, hide on close and the tray, and
  // runs the event loop until an exit or restart request (tray, signal, page).
  std::expected<ShellExit, std::string> run();
  // A second start handed over: shows, restores and focuses the main window. Any thread.
  void on_hand_over(HandOver message);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kembry::platform
