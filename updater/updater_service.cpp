/*
 * Builds the Linux updater service: make_updater_service decodes the build's minisign key and the
 * running version, then creates two HTTPS clients, one for the small feed and one for the archive
 * download. check reads the feed outside the lock and then, under mutex_, replaces the held offer.
 * download_and_install copies that offer and runs install, which refuses package-manager folders,
 * downloads into a work folder, verifies, unpacks, stops the model server, swaps the files and
 * restarts. An atomic flag lets only one install run at a time, and check must have stored an
 * offer before any install can start.
 */
#include "updater/updater_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"
#include "updater/update_archive.hpp"
#include "updater/update_feed.hpp"

namespace kembry::updater {
using platform::HttpClient;
using platform::HttpClientOptions;
using platform::HttpHead;
using platform::HttpRequest;
using platform::http_status_error_text;

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Chosen at compile time from the target architecture macros, so a given binary always answers the
// same key; any other architecture gets "linux-unknown".
std::string_view update_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

namespace {

// Caps feed responses at 1024 * 1024 = 1048576 bytes through the feed client's max_body_bytes.
constexpr std::uint64_t kFeedLimit = 1024 * 1024;

// Distribution packages install below /usr; /usr/local belongs to the administrator.
bool package_manager_folder(const fs::path& folder) {
  std::error_code ec;
  // weakly_canonical resolves links in the existing part of the path, so a link into /usr is
  // judged by its target; if it fails, the path is only normalised lexically.
  auto real = fs::weakly_canonical(folder, ec);
  if (ec) real = folder.lexically_normal();
  auto below = [&](const fs::path& root) {
    // A path is below root when the relative path is non-empty and does not start with "..":
    // /usr/bin gives bin (below), /opt/x gives ../opt/x (not below), and /usr itself gives "."
    // (below).
    auto rel = real.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  // /usr/bin counts as a package folder; /usr/local/bin is below both roots, so it does not.
  return below("/usr") && !below("/usr/local");
}

// The update's work folder goes with the install attempt, unless a failed swap left the
// previous files in it.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  // Unless keep() was called, every return from install deletes the download, staged files and
  // backup with the folder.
  ~WorkFolder() {
    if (!keep_) remove();
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }
  void remove() {
    std::error_code ec;
    // The error_code overload never throws, and removing a folder that is not there is not an
    // error, so remove() is safe to call twice.
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
  bool keep_ = false;
};

class UpdaterService final : public Updater {
 public:
  UpdaterService(UpdaterSettings settings, UpdaterHooks hooks, MinisignPublicKey key, SemVer current,
                 HttpClient feed_client, HttpClient download_client)
      : settings_(std::move(settings)),
        hooks_(std::move(hooks)),
        key_(key),
        current_(std::move(current)),
        feed_client_(std::move(feed_client)),
        download_client_(std::move(download_client)) {
    // install dereferences files unconditionally, so a null pointer must be replaced here.
    if (!settings_.files) settings_.files = real_install_files();
  }

  std::expected<ordered_json, std::string> check() override {
    // The feed is fetched before the lock is taken, so a slow request does not hold up
    // download_and_install reading the offer.
    auto offer = read_feed();
    std::lock_guard lock(mutex_);
    // The update held is always the last check's answer; a failed check holds none.
    offer_.reset();
    if (!offer) return std::unexpected(offer.error());
    // Success with no update yields JSON null; a found offer is stored and described by
    // update_record.
    if (!*offer) return ordered_json(nullptr);
    offer_ = **offer;
    return update_record(**offer, settings_.current_version);
  }

  std::expected<void, std::string> download_and_install(
      const std::function<void(const ordered_json&)>& progress) override {
    // exchange returns the earlier value, so a caller arriving while an install runs sees true and
    // is turned away; the Done guard clears the flag on every return.
    if (installing_.exchange(true)) return std::unexpected("an update is already being installed");
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{installing_};
    std::optional<UpdateOffer> offer;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock, so a check that runs during the install cannot change the offer
      // being installed.
      offer = offer_;
    }
    if (!offer) return std::unexpected("no update has been found: check for updates first");
    return install(*offer, progress);
  }

 private:
  std::expected<std::optional<UpdateOffer>, std::string> read_feed() {
    auto response = feed_client_.get(settings_.feed_url, {{"Accept", "application/json"}});
    if (!response) return std::unexpected(response.error().text);
    if (!response->head.success()) return std::unexpected(http_status_error_text(response->head));
    // Transport errors and non-success statuses become error text; a good body goes to
    // read_update_feed with the running version and platform key.
    return read_update_feed(response->body, current_, settings_.platform_key);
  }

  std::expected<void, std::string> install(const UpdateOffer& offer,
                                           const std::function<void(const ordered_json&)>& progress) {
    const fs::path& program = settings_.executable;
    // An empty or relative path has no usable parent folder, so the install stops before anything
    // is created.
    if (program.empty() || !program.is_absolute()) {
      return std::unexpected("the location of the installed program is unknown");
    }
    const fs::path folder = program.parent_path();
    InstallFiles& files = *settings_.files;
    // Checked before a byte is downloaded: a package's files are its package manager's.
    if (package_manager_folder(folder) || !files.writable(folder)) {
      return std::unexpected(fmt::format(
          "Kembry cannot change its install folder {}: update it through the package manager that installed it",
          folder.string()));
    }

    // Any early return below deletes what was written into this folder.
    WorkFolder work(folder / kUpdateWorkFolder);
    work.remove();  // what an interrupted earlier attempt left
    std::error_code ec;
    fs::create_directory(work.path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", work.path().string(), error_text(ec)));

    const fs::path archive = work.path() / "update.tar.gz";
    if (auto got = download(offer.url, archive, progress); !got) return got;

    // The feed's signature field is the Base64 of a whole minisign signature file; it is decoded,
    // parsed, then checked against key_.
    auto signature_text = decode_base64(offer.signature);
    if (!signature_text) return std::unexpected("the signature of the update is not Base64 text");
    auto signature = parse_minisign_signature_file(*signature_text);
    if (!signature)
      return std::unexpected(fmt::format("the signature of the update cannot be read: {}", signature.error()));
    if (auto verified = verify_minisign_file(archive, *signature, key_); !verified) return verified;

    const fs::path staged = work.path() / "new";
    const fs::path backup = work.path() / "old";
    fs::create_directory(staged, ec);
    if (!ec) fs::create_directory(backup, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", staged.string(), error_text(ec)));
    if (auto unpacked = extract_update_archive(archive, staged); !unpacked) return unpacked;
    // symlink_status does not follow links, so an entry named like the work folder is refused even
    // when it is a symlink; it would collide with the work folder once swapped in.
    if (fs::exists(fs::symlink_status(staged / kUpdateWorkFolder))) {
      return std::unexpected(fmt::format("the update archive holds the reserved name `{}`", kUpdateWorkFolder));
    }
    auto status = fs::symlink_status(staged / program.filename());
    // The program must be a real regular file with the owner execute bit; a symlink or a
    // non-executable file under that name is refused.
    if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      return std::unexpected(fmt::format("the update archive holds no program `{}`", program.filename().string()));
    }

    // Runs only after every check passed, so a bad update leaves the server running; a hook error
    // returns before any installed file changes.
    if (hooks_.stop_model_server) {
      if (auto stopped = hooks_.stop_model_server(); !stopped) return stopped;
    }
    auto swapped = swap_into_install(staged, folder, backup, program.filename().string(), files);
    if (!swapped) {
      // When the failed swap left the previous files in the backup, the folder survives so they
      // are not lost.
      if (swapped.error().backup_kept) work.keep();
      return std::unexpected(swapped.error().text);
    }
    work.remove();  // the backup too: a restart by exec runs no destructor
    // Without a restart hook, the page is left to restart; a hook that succeeds does not come back
    // here.
    if (!hooks_.restart) return {};
    auto restarted = hooks_.restart(program);
    if (!restarted) {
      return std::unexpected(
          fmt::format("the update is installed, but Kembry could not be started again: {}", restarted.error()));
    }
    return {};
  }

  std::expected<void, std::string> download(const std::string& url, const fs::path& file,
                                            const std::function<void(const ordered_json&)>& progress) {
    // O_EXCL refuses an existing file, which the earlier work.remove() cleared; mode 0600 keeps
    // the archive to its owner and O_CLOEXEC keeps the descriptor out of a later exec.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", file.string(), error_text(errno)));
    std::optional<HttpHead> refused;
    std::string write_error;
    auto result = download_client_.stream(
        HttpRequest::get(url),
        [&](const HttpHead& head) {
          // Returning false stops the stream on a non-success status; the head is kept so its
          // status text is reported after the descriptor is closed.
          if (!head.success()) {
            refused = head;
            return false;
          }
          ordered_json data = ordered_json::object();
          // contentLength is sent only when the server gave one; identity encoding on this client
          // makes it the true byte count.
          if (auto length = head.content_length()) data["contentLength"] = *length;
          progress(ordered_json{{"event", "Started"}, {"data", data}});
          return true;
        },
        [&](std::string_view chunk) {
          // A nonzero result from write_all is an errno value; it is recorded and the stream
          // stopped.
          if (int e = platform::write_all(fd, chunk)) {
            write_error = fmt::format("cannot write {}: {}", file.string(), error_text(e));
            return false;
          }
          progress(ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
          return true;
        });
    int closed = ::close(fd);
    // errno is saved straight after close so later calls cannot overwrite it; the descriptor is
    // closed on every path before any error is returned.
    int close_errno = errno;
    if (!result) return std::unexpected(result.error().text);
    if (refused) return std::unexpected(http_status_error_text(*refused));
    if (!write_error.empty()) return std::unexpected(write_error);
    if (closed != 0) return std::unexpected(fmt::format("cannot write {}: {}", file.string(), error_text(close_errno)));
    // Sent only once the whole file is written and closed.
    progress(ordered_json{{"event", "Finished"}});
    return {};
  }

  UpdaterSettings settings_;
  UpdaterHooks hooks_;
  MinisignPublicKey key_;
  SemVer current_;
  HttpClient feed_client_;
  HttpClient download_client_;
  // Guards offer_, which check writes and download_and_install reads.
  std::mutex mutex_;
  std::optional<UpdateOffer> offer_;
  std::atomic<bool> installing_{false};
};

}  // namespace

std::expected<std::shared_ptr<Updater>, std::string> make_updater_service(UpdaterSettings settings,
                                                                          UpdaterHooks hooks) {
  auto key_file = decode_base64(settings.public_key);
  if (!key_file) return std::unexpected("the update key is not Base64 text");
  auto key = parse_minisign_public_key_file(*key_file);
  if (!key) return std::unexpected(fmt::format("the update key is not a minisign public key: {}", key.error()));
  auto current = parse_semver(settings.current_version);
  if (!current) {
    return std::unexpected(fmt::format("the running version `{}` is not a semantic version", settings.current_version));
  }
  HttpClientOptions feed_options = settings.http;
  // Both clients share this agent, with the running version after the slash and "(updater)" after
  // it.
  feed_options.user_agent = fmt::format("Kembry/{} (updater)", settings.current_version);
  feed_options.https_only = true;
  feed_options.connect_timeout = std::chrono::seconds(30);
  feed_options.total_timeout = std::chrono::seconds(60);
  // The feed gets a 60 s total deadline and the 1 MiB cap; the archive client sets a 60 s idle
  // time-out instead, and no body cap here, since a large download may run long while data keeps
  // arriving.
  feed_options.max_body_bytes = kFeedLimit;
  HttpClientOptions download_options = settings.http;
  download_options.user_agent = feed_options.user_agent;
  download_options.https_only = true;
  download_options.connect_timeout = std::chrono::seconds(30);
  download_options.idle_timeout = std::chrono::seconds(60);
  download_options.accept_encoding = "identity";  // the signed bytes as stored, and a true length
  auto feed_client = HttpClient::create(std::move(feed_options));
  if (!feed_client) return std::unexpected(feed_client.error());
  auto download_client = HttpClient::create(std::move(download_options));
  if (!download_client) return std::unexpected(download_client.error());
  return std::make_shared<UpdaterService>(std::move(settings), std::move(hooks), *key, std::move(*current),
                                          std::move(*feed_client), std::move(*download_client));
}

std::shared_ptr<Updater> updater_for_build(UpdaterSettings settings, UpdaterHooks hooks) {
  // An empty key means the build carries none, so no message is printed; other failures are.
  if (settings.public_key.empty()) return unavailable_updater();
  auto service = make_updater_service(std::move(settings), std::move(hooks));
  if (service) return *service;
  std::fprintf(stderr, "kembry: updates are unavailable: %s\n", service.error().c_str());
  return unavailable_updater();
}

std::expected<void, std::string> exec_program(const fs::path& executable, char** argv) {
  // Flushes every C output stream so buffered output is not lost when the process image is
  // replaced.
  std::fflush(nullptr);
  int err = platform::exec_in_place(executable.c_str(), argv);
  // exec_in_place returns only on failure, with an error code, so reaching this line is always an
  // error.
  return std::unexpected(fmt::format("cannot start {}: {}", executable.string(), error_text(err)));
}

}  // namespace kembry::updater
