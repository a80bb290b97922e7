#include "models/resource_download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <utility>

#include "models/address_rules.hpp"
#include "models/model_lock.hpp"
#include "models/resource_layout.hpp"
#include "models/sha256.hpp"
#include "platform/file_lock.hpp"
#include "platform/http.hpp"
#include "platform/unique_fd.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHashBlock = 1024 * 1024;
constexpr char kGgufMagic[4] = {'G', 'G', 'U', 'F'};

std::optional<std::uint64_t> stat_size(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using Fd = platform::UniqueFd;

// rename(2) that fails with EEXIST instead of replacing; 0 or the error. File systems without
// RENAME_NOREPLACE get link + unlink, which refuses an existing name the same way.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The validator If-Range may carry: a strong ETag, else Last-Modified.
std::optional<std::string> response_validator(const platform::HttpHead& head) {
  if (auto etag = head.header("ETag"); etag && !etag->empty() && !etag->starts_with("W/") &&
                                       is_visible_header_text(*etag)) {
    return etag;
  }
  if (auto modified = head.header("Last-Modified"); modified && !modified->empty() && is_visible_header_text(*modified)) {
    return modified;
  }
  return std::nullopt;
}

// The resume record is written through a temporary beside it; a download killed in between
// leaves that behind. Only the holder of the partial file's lock writes the record, so whoever
// holds that lock may remove every one of them.
std::vector<fs::path> record_temporaries(const fs::path& partial) {
  const fs::path record = resume_record_path(partial);
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(record.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_atomic_temporary_of(record, it->path().filename().native())) out.push_back(it->path());
  }
  return out;
}

void remove_record_temporaries(const fs::path& partial) {
  for (const auto& path : record_temporaries(partial)) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

std::optional<std::string> read_resume_validator(const fs::path& partial) {
  auto bytes = read_file_bytes(resume_record_path(partial));
  if (!bytes) return std::nullopt;
  try {
    auto doc = read_json(*bytes);
    auto it = doc.find("if_range");
    if (it != doc.end() && it->is_string() && is_visible_header_text(it->get_ref<const std::string&>())) {
      return it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

class Download {
 public:
  Download(const DownloadEnvironment& env, const DownloadRequest& req) : env_(env), req_(req) {}
  ~Download() {
    if (req_.queued) req_.queued->leave();
    registration_ = DownloadRegistration();  // the partial file's lock goes before the model's
    model_use_.release();
  }

  std::expected<DownloadResult, std::string> run();

 private:
  enum class Wait { ready, paused, cancelled };

  std::expected<Wait, platform::HttpError> wait_for_head(platform::HttpTransfer& transfer);
  std::expected<std::optional<DownloadResult>, std::string> hash_kept_prefix();
  std::expected<DownloadResult, std::string> stream(platform::HttpTransfer& transfer);
  std::expected<DownloadResult, std::string> verify_and_complete();
  std::expected<void, std::string> check_name_lengths() const;
  std::optional<std::expected<DownloadResult, std::string>> ended_while_queued() const;

  void restart_hash() {
    if (hasher_) hasher_ = std::make_unique<BackgroundSha256>();
  }
  bool cancel_requested() const {
    auto control = registration_.read();
    return control != kDownloading && control != kPaused;
  }
  void drop_partial() {
    std::error_code ignored;
    fs::remove(partial_path_, ignored);
    fs::remove(resume_record_path(partial_path_), ignored);
  }
  DownloadResult cancelled() {
    drop_partial();
    registration_.release();
    return DownloadResult::cancelled();
  }
  // Once the entry is gone no cancel reaches this download; one that came before it went left
  // the partial file to this download (it had an owner), so it is deleted here.
  DownloadResult paused(std::uint64_t kept) {
    registration_.release();
    if (cancel_requested()) return cancelled();
    return DownloadResult::paused(kept);
  }
  std::unexpected<std::string> fail(std::string text) {
    registration_.release();
    if (cancel_requested()) drop_partial();
    return std::unexpected(std::move(text));
  }
  void remember_validator(const platform::HttpHead& head) {
    std::error_code ignored;
    if (auto validator = response_validator(head)) {
      (void)write_file_atomically(resume_record_path(partial_path_), to_pretty_json(json{{"if_range", *validator}}));
    } else {
      fs::remove(resume_record_path(partial_path_), ignored);
    }
  }
  void emit(std::uint64_t speed, std::optional<std::uint8_t> percent) {
    emit_model_download_progress(env_.events, ModelDownloadProgress{key_, req_.model_id, req_.resource_id,
                                                                    req_.resource_type, downloaded_, progress_total_,
                                                                    percent, speed, final_text_});
  }

  // The partial file as this download opened it, so the rename takes only the file it wrote.
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  bool partial_is_ours() const {
    struct stat st;
    return written_ && ::lstat(partial_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           FileIdentity{st.st_dev, st.st_ino} == *written_;
  }
  // Without touching the partial path: what is there now belongs to someone else.
  std::unexpected<std::string> fail_replaced() {
    registration_.release();
    return std::unexpected(fmt::format("下载的临时文件已被其他操作删除或替换，没有保存这次下载，请重新下载：{}", final_text_));
  }

  const DownloadEnvironment& env_;
  const DownloadRequest& req_;
  ModelWriteLock model_use_;
  std::optional<FileIdentity> written_;
  std::vector<std::string> hf_hosts_;
  fs::path final_path_;
  fs::path partial_path_;
  std::string final_text_;
  std::string key_;
  DownloadRegistration registration_;
  std::optional<std::string> digest_;
  // Created when a digest is expected; made anew when the download starts over from zero.
  std::unique_ptr<BackgroundSha256> hasher_;
  std::uint64_t offset_ = 0;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> server_total_;
  std::optional<std::uint64_t> progress_total_;
};

std::expected<Download::Wait, platform::HttpError> Download::wait_for_head(platform::HttpTransfer& transfer) {
  for (;;) {
    auto arrived = transfer.wait_head(env_.timing.head_poll);
    if (!arrived) return std::unexpected(arrived.error());
    if (*arrived) return Wait::ready;
    auto control = registration_.read();
    if (control == kPaused) return Wait::paused;
    if (control != kDownloading) return Wait::cancelled;
  }
}

std::expected<void, std::string> Download::check_name_lengths() const {
  const std::size_t most = platform::name_max_at(final_path_.parent_path());
  std::size_t longest = 0;
  for (const fs::path& p :
       {final_path_, partial_path_, partial_lock_path(partial_path_), resume_record_path(partial_path_)}) {
    longest = std::max(longest, p.filename().native().size());
  }
  if (longest <= most) return {};
  return std::unexpected(
      fmt::format("文件名过长，目标文件夹无法保存（{} 字节，最多 {} 字节）：{}", longest, most, final_text_));
}

std::expected<std::optional<DownloadResult>, std::string> Download::hash_kept_prefix() {
  Fd fd(::open(partial_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("打开文件进行 SHA-256 校验失败：{}", error_text(errno)));
  std::vector<char> block(kHashBlock);
  std::uint64_t left = offset_;
  while (left > 0) {
    // The kept part of a large file takes a while to hash; pause and cancel stay live.
    auto control = registration_.read();
    if (control == kPaused) return std::optional<DownloadResult>(paused(offset_));
    if (control != kDownloading) {
      fd.close();
      return std::optional<DownloadResult>(cancelled());
    }
    ssize_t n = ::read(fd.get(), block.data(), std::min<std::uint64_t>(left, block.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      return fail(fmt::format("读取文件进行 SHA-256 校验失败：{}", error_text(e)));
    }
    hasher_->update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::expected<DownloadResult, std::string>> Download::ended_while_queued() const {
  if (!req_.queued) return std::nullopt;
  if (req_.queued->queued_during_deletion()) return std::unexpected(std::string(kModelBeingDeleted));
  if (auto control = req_.queued->read(); control != kDownloading && control != kPaused) {
    return DownloadResult::cancelled();
  }
  return std::nullopt;
}

std::expected<DownloadResult, std::string> Download::run() {
  // A call cancelled while it waited for a worker (also by a deletion of its model) ends
  // without starting.
  if (auto ended = ended_while_queued()) return *ended;
  auto address = platform::parse_web_url(req_.url);
  if (!address) return std::unexpected(fmt::format("下载地址无效：{}", address.error()));
  if (auto https = check_https_address(*address); !https) return std::unexpected(https.error());
  hf_hosts_ = hugging_face_hosts(env_.huggingface_origin);
  const std::string url = rewrite_hugging_face_address(*address, hf_hosts_).text();
  auto digest = expected_sha256_digest(req_.expected_sha256);
  if (!digest) return std::unexpected(digest.error());
  digest_ = *digest;

  auto final_path = resolve_resource_path(req_.models_path, req_.model_id, req_.resource_id, req_.filename,
                                          req_.resource_type);
  if (!final_path) return std::unexpected(final_path.error());
  final_path_ = *final_path;
  final_text_ = text::path_text(final_path_);
  const fs::path parent = final_path_.parent_path();
  if (parent.empty()) return std::unexpected(std::string("下载目录无效"));
  partial_path_ = partial_file_path(final_path_);
  // Otherwise only the final rename would find out, after the whole body.
  if (auto fits = check_name_lengths(); !fits) return std::unexpected(fits.error());

  // Held shared until the download ends, and taken before anything is created: a deletion of
  // the model, in this process or another, refuses the download or waits for it.
  auto safe_id = safe_model_id(req_.model_id);
  if (!safe_id) return std::unexpected(safe_id.error());
  auto model_use = lock_model_for_writing(req_.models_path, *safe_id, kModelBeingDeleted);
  if (!model_use) return std::unexpected(model_use.error());
  model_use_ = std::move(*model_use);
  auto deleting = model_is_being_deleted(*env_.controls, req_.model_id);
  if (!deleting) return std::unexpected(deleting.error());
  if (*deleting) return std::unexpected(std::string(kModelBeingDeleted));
  // Once more with the lock held: a deletion that cancelled the call and ended before the lock
  // was taken has left nothing to download into.
  if (auto ended = ended_while_queued()) return *ended;

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("创建资源目录失败：{}", error_text(ec)));
  sweep_model_temporaries(req_.models_path, req_.model_id);
  if (auto size = stat_size(final_path_)) {
    sweep_download_leftovers(final_path_);
    return DownloadResult::completed(final_text_, *size);
  }

  key_ = make_download_key(req_.model_id, req_.resource_id, req_.resource_type);
  auto registration = register_download(env_.controls, key_, req_.model_id, partial_path_, req_.queued.get());
  if (!registration) return std::unexpected(registration.error());
  registration_ = std::move(*registration);
  remove_record_temporaries(partial_path_);

  offset_ = stat_size(partial_path_).value_or(0);
  // A pause or cancel that reached the call while it waited.
  if (auto control = registration_.read(); control == kPaused) {
    return paused(offset_);
  } else if (control != kDownloading) {
    return cancelled();
  }
  std::optional<std::string> validator = offset_ > 0 ? read_resume_validator(partial_path_) : std::nullopt;
  if (digest_) hasher_ = std::make_unique<BackgroundSha256>();
  if (digest_ && offset_ > 0) {
    auto hashed = hash_kept_prefix();
    if (!hashed) return std::unexpected(hashed.error());
    if (*hashed) return **hashed;
  }

  platform::HttpClientOptions options;
  options.user_agent = std::string(kDownloadUserAgent);
  options.connect_timeout = env_.timing.connect_timeout;
  options.total_timeout = env_.timing.total_timeout;
  options.idle_timeout = env_.timing.idle_timeout;
  options.https_only = true;
  // Range offsets count stored bytes; an encoded body would count differently.
  options.accept_encoding = "identity";
  options.extra_ca_file = env_.extra_ca_file;
  auto client = platform::HttpClient::create(options);
  if (!client) return fail(fmt::format("创建下载客户端失败：{}", client.error()));

  platform::HttpHeaders headers = {{"Accept", "application/octet-stream"}};
  if (offset_ > 0) {
    headers.emplace_back("Range", fmt::format("bytes={}-", offset_));
    if (validator) headers.emplace_back("If-Range", *validator);
  }
  std::optional<platform::HttpTransfer> transfer = client->open(platform::HttpRequest::get(url, headers));
  auto waited = wait_for_head(*transfer);
  if (!waited) return fail(fmt::format("请求模型资源失败：{}", waited.error().text));
  if (*waited == Wait::paused) return paused(offset_);
  if (*waited == Wait::cancelled) return cancelled();

  const platform::HttpHead* head = &transfer->current_head();
  if (auto page = check_gguf_response(head->header("Content-Type"), head->effective_url, hf_hosts_); !page) {
    return fail(page.error());
  }
  if (cancel_requested()) return cancelled();

  if (offset_ == 0) {
    if (!head->success()) return fail(fmt::format("下载服务器返回 HTTP {}", head->status_text()));
  } else if (head->status == 206) {
    auto header = head->header("Content-Range");
    auto range = parse_content_range(header);
    if (range.start != offset_) {
      std::string shown = header && is_visible_header_text(*header) ? *header : std::string();
      return fail(fmt::format("服务器返回的续传起始位置不匹配（本地 {} 字节，服务器响应 {}），为避免文件损坏已停止下载。",
                              offset_, shown));
    }
  } else if (head->status == 200) {
    offset_ = 0;  // the range was ignored, or If-Range found the file changed: start over
    restart_hash();
  } else if (head->status == 416) {
    transfer.reset();
    drop_partial();
    offset_ = 0;
    restart_hash();
    transfer = client->open(platform::HttpRequest::get(url, {{"Accept", "application/octet-stream"}}));
    auto retried = wait_for_head(*transfer);
    if (!retried) return fail(fmt::format("服务器不支持断点续传，重新下载连接失败：{}", retried.error().text));
    if (*retried == Wait::paused) return paused(0);
    if (*retried == Wait::cancelled) return cancelled();
    if (cancel_requested()) return cancelled();
    head = &transfer->current_head();
    if (auto page = check_gguf_response(head->header("Content-Type"), head->effective_url, hf_hosts_); !page) {
      return fail(page.error());
    }
    if (!head->success()) return fail(fmt::format("下载服务器返回 HTTP {}", head->status_text()));
  } else {
    return fail(fmt::format("服务器不支持断点续传或返回异常状态：HTTP {}", head->status_text()));
  }

  if (auto total = parse_content_range(head->header("Content-Range")).total) {
    server_total_ = total;
  } else if (auto length = head->content_length()) {
    server_total_ = saturating_add(offset_, *length);
  }
  progress_total_ = server_total_ ? server_total_ : req_.expected_size;
  return stream(*transfer);
}

std::expected<DownloadResult, std::string> Download::stream(platform::HttpTransfer& transfer) {
  const platform::HttpHead& head = transfer.current_head();
  Fd file;
  if (offset_ > 0) {
    file = Fd(::open(partial_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid()) return fail(fmt::format("打开临时文件失败：{}", error_text(errno)));
  } else {
    file = Fd(::open(partial_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) return fail(fmt::format("创建临时文件失败：{}", error_text(errno)));
    // Only after the old bytes are gone: a kept validator always describes the kept bytes.
    remember_validator(head);
  }
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) {
    int e = errno;
    file.close();
    return fail(fmt::format("打开临时文件失败：{}", error_text(e)));
  }
  written_ = FileIdentity{opened.st_dev, opened.st_ino};
  // No more than the expected size is written: a body without length and end stops there.
  const std::optional<std::uint64_t> limit = server_total_ ? server_total_ : req_.expected_size;

  downloaded_ = offset_;
  emit(0, running_percent(downloaded_, progress_total_));
  auto last_sample = Clock::now();
  auto last_event = last_sample;
  std::uint64_t sampled_bytes = downloaded_;
  std::uint64_t speed = 0;

  for (;;) {
    auto control = registration_.read();
    if (control == kPaused) {
      file.close();
      return paused(downloaded_);
    }
    if (control != kDownloading) {
      file.close();
      return cancelled();
    }
    auto chunk = transfer.next_chunk(env_.timing.chunk_poll);
    if (!chunk) {
      file.close();
      return fail(fmt::format("下载连接中断，已保留已下载数据，可重试续传：{}", chunk.error().text));
    }
    if (chunk->end) {
      if (int e = file.close()) return fail(fmt::format("写入模型资源失败：{}", error_text(e)));
      if (cancel_requested()) return cancelled();
      return verify_and_complete();
    }
    if (chunk->data.empty()) continue;
    if (limit && chunk->data.size() > *limit - std::min(*limit, downloaded_)) {
      file.close();
      drop_partial();
      return fail(fmt::format("下载内容超过预期大小（{} 字节），已停止下载并删除临时文件。请检查下载地址是否正确。",
                              *limit));
    }
    if (int e = platform::write_all(file.get(), chunk->data)) {
      file.close();
      return fail(fmt::format("写入模型资源失败，已保留临时文件：{}", error_text(e)));
    }
    if (hasher_) hasher_->update(chunk->data);
    downloaded_ += chunk->data.size();

    auto now = Clock::now();
    if (now - last_sample >= env_.timing.speed_sample) {
      double seconds = std::max(std::chrono::duration<double>(now - last_sample).count(), 0.001);
      double rate = static_cast<double>(downloaded_ - sampled_bytes) / seconds;
      speed = rate >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate);
      last_sample = now;
      sampled_bytes = downloaded_;
    }
    if (now - last_event >= env_.timing.event_interval) {
      emit(speed, running_percent(downloaded_, progress_total_));
      last_event = now;
    }
  }
}

std::expected<DownloadResult, std::string> Download::verify_and_complete() {
  if (!partial_is_ours()) return fail_replaced();
  if (req_.resource_type != "transformers") {
    Fd fd(::open(partial_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(fmt::format("检查 GGUF 文件失败：{}", error_text(errno)));
    char magic[4];
    ssize_t n;
    do {
      n = ::pread(fd.get(), magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
    fd.close();
    if (n != 4 || std::memcmp(magic, kGgufMagic, 4) != 0) {
      drop_partial();
      return fail(
          "下载地址返回的内容不是有效的 GGUF 文件。请检查链接是否指向实际文件，而不是模型介绍页或预览页。");
    }
  }
  // Size before digest: a short body keeps its partial file, which the next call resumes.
  if (auto expected = server_total_ ? server_total_ : req_.expected_size; expected && *expected != downloaded_) {
    return fail(fmt::format("下载文件大小与文件清单不一致：实际 {} 字节，预期 {} 字节。已保留临时文件，可继续重试。",
                            downloaded_, *expected));
  }
  if (hasher_ && hasher_->finish_hex() != *digest_) {
    drop_partial();
    return fail(fmt::format("文件 SHA-256 校验失败：{}。已删除不完整文件，请重新下载。", req_.filename));
  }
  // A cancel that came after the body is still honoured; a late pause is not (the file is done).
  if (cancel_requested()) return cancelled();
  // Only the file this download wrote takes the final name; checked while the partial file's
  // lock is held, so no other download can put a file there between the check and the rename.
  if (!partial_is_ours()) return fail_replaced();
  // Never onto a file this download did not write: an import (or anything else) that put a
  // file there meanwhile wins, and the downloaded bytes stay in the partial file.
  if (int e = rename_no_replace(partial_path_, final_path_)) {
    if (e == EEXIST) {
      return fail(fmt::format("目标位置已有同名文件，下载没有覆盖它，已保留临时文件：{}", final_text_));
    }
    return fail(fmt::format("保存模型资源失败：{}", error_text(e)));
  }
  std::error_code ec;
  fs::remove(resume_record_path(partial_path_), ec);
  registration_.release();
  emit(0, 100);
  return DownloadResult::completed(final_text_, downloaded_);
}

}  // namespace

bool has_download_leftovers(const fs::path& final_path) {
  const fs::path partial = partial_file_path(final_path);
  // A paused download keeps its record for the next attempt.
  return ((present(partial_lock_path(partial)) || present(resume_record_path(partial))) && !present(partial)) ||
         !record_temporaries(partial).empty();
}

void sweep_download_leftovers(const fs::path& final_path) {
  if (!has_download_leftovers(final_path)) return;
  const fs::path partial = partial_file_path(final_path);
  const fs::path record = resume_record_path(partial);
  // Taken first: a live download holds it, and then nothing here is left over.
  auto locked = lock_partial(partial);
  if (!locked || !*locked || !(*locked)->held()) return;
  remove_record_temporaries(partial);
  if (present(partial)) return;
  std::error_code ignored;
  fs::remove(record, ignored);
  // The lock file goes with the lock.
}

std::expected<DownloadResult, std::string> download_model_resource(const DownloadEnvironment& env,
                                                                   const DownloadRequest& request) {
  return Download(env, request).run();
}

}  // namespace kembry::models
