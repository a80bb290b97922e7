#pragma once
// The updater behind the page's updater.check and updater.download_and_install, in the Linux
// form: the feed is read over HTTPS, a strictly newer version is offered, its tar.gz is
// downloaded with progress events, its minisign signature is checked against the build's key
// before anything is unpacked, the model server is stopped, the unpacked files are swapped
// into the install folder with a backup, and the installed program is started anew.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "updater/updater.hpp"
#include "updater/install_swap.hpp"

namespace kembry::updater {

// The feed's key for this machine: "linux-x86_64", "linux-aarch64".
std::string_view update_platform_key();

// Where an update puts its work (download, unpacked files, backup); inside the install folder,
// so every move is a rename on one file system. An update never carries an entry of this name.
inline constexpr std::string_view kUpdateWorkFolder = ".kembry-update";

struct UpdaterHooks {
  // Ends the running model server; runs after the update is verified and unpacked, before any
  // installed file changes. An error stops the install with nothing changed.
  std::function<std::expected<void, std::string>()> stop_model_server;
  // Starts the installed program in place of this process; returns only when it could not.
  // Unset: the install returns and the page asks for the restart.
  std::function<std::expected<void, std::string>(const std::filesystem::path& executable)> restart;
};

struct UpdaterSettings {
  std::string feed_url;
  std::string public_key;  // the Base64 of the minisign public key file
  std::string current_version;
  std::filesystem::path executable;  // the installed program; its folder is what an update changes
  platform::HttpClientOptions http;            // CA file; HTTPS only, time-outs and the user agent are added
  std::string platform_key = std::string(update_platform_key());
  std::shared_ptr<InstallFiles> files;  // null: the real file system
};

// Fails when the key or the running version cannot be read, or no client can be made.
std::expected<std::shared_ptr<Updater>, std::string> make_updater_service(UpdaterSettings settings, UpdaterHooks hooks);

// The updater of the running build: the service when the build carries an update key, else
// (or when the service cannot be made, which is written to standard error) the unavailable one.
std::shared_ptr<Updater> updater_for_build(UpdaterSettings settings, UpdaterHooks hooks);

// execv of `executable` with `argv` after marking every descriptor above the standard three
// close-on-exec (the instance lock, sockets and pipes stay behind). Returns only on failure.
std::expected<void, std::string> exec_program(const std::filesystem::path& executable, char** argv);

}  // namespace kembry::updater
