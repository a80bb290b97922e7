/*
 * Lists the files of one repository at one revision. list_repository_files validates the request,
 * builds an https-only client and hands it to the ModelScope path (one reply) or the Hugging Face
 * path (revision pinning, then a paged tree listing). One ReplyBudget is shared by every body read
 * in a listing, so the information reply and all pages draw on a single byte allowance. Each
 * accepted entry becomes a record with an id, a file address and status "pending". The records are
 * sorted and returned with their count and total size, and an empty listing is an error.
 */
#include "models/repository_listing.hpp"

#include <fmt/format.h>

#include <set>

#include "platform/http.hpp"
#include "platform/url.hpp"

namespace kembry::models {
namespace {

// The bytes a listing may still read; every body is read against what is left.
struct ReplyBudget {
  // Counts down from limit as bodies are read; limit itself only feeds the error text.
  std::uint64_t left;
  std::uint64_t limit;

  // The body; an error of kind too_large when it would pass what is left.
  std::expected<std::string, platform::HttpError> read(platform::HttpTransfer& transfer) {
    // The transfer is capped at what is left, and a successful body's size is taken off it. For
    // example, with 64 MiB and a 1 MiB information reply, the first page may use at most 63 MiB.
    auto body = transfer.read_all(left);
    if (body) left -= body->size();
    return body;
  }
  static bool too_large(const platform::HttpError& e) { return e.kind == platform::HttpErrorKind::too_large; }
  std::string text(std::string_view platform) const {
    // limit >> 20 gives whole MiB, so 64 << 20 shows as 64.
    return fmt::format("{} 文件清单超过 {} MB 限制", platform, limit >> 20);
  }
};

// A fresh record has no local path yet.
RepositoryFile make_record(const ListedEntry& entry, std::string url) {
  return RepositoryFile{repository_file_id(entry.path), entry.path, entry.size_bytes, entry.sha256, std::move(url),
                        "pending", std::nullopt};
}

std::expected<void, std::string> add_records(const json& array, const RepositoryRequest& r, const RepositoryBases& bases,
                                             bool hugging_face, std::vector<RepositoryFile>& records) {
  // Elements the platform reader rejects are skipped, but one entry whose file address cannot be
  // built ends the whole listing with that error.
  for (const auto& element : array) {
    auto entry = hugging_face ? read_hugging_face_entry(element) : read_modelscope_entry(element);
    if (!entry) continue;
    auto url = build_repository_file_url(bases, r.platform, r.repository, r.revision, entry->path);
    if (!url) return std::unexpected(url.error());
    records.push_back(make_record(*entry, std::move(*url)));
  }
  return {};
}

std::expected<void, std::string> list_modelscope(const platform::HttpClient& client, const RepositoryBases& bases,
                                                 const RepositoryRequest& r, ReplyBudget& budget,
                                                 std::vector<RepositoryFile>& records) {
  auto url = modelscope_files_url(bases, r);
  if (!url) return std::unexpected(url.error());
  auto transfer = client.open(platform::HttpRequest::get(*url));
  auto head = transfer.head();
  if (!head) return std::unexpected(fmt::format("连接 ModelScope 失败：{}", head.error().text));
  if (!head->success()) return std::unexpected(fmt::format("ModelScope 返回 HTTP {}，请检查仓库地址", head->status_text()));
  // The body is read only after a successful head, so error statuses use no budget.
  auto body = budget.read(transfer);
  if (!body && ReplyBudget::too_large(body.error())) return std::unexpected(budget.text("ModelScope"));
  if (!body) return std::unexpected(fmt::format("解析 ModelScope 文件清单失败：{}", body.error().text));
  json doc;
  try {
    doc = read_json(*body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("解析 ModelScope 文件清单失败：{}", json_error_text(e)));
  }
  // A reply that parses but has no file array is reported as a format error rather than as an
  // empty listing.
  const json* files = modelscope_file_array(doc);
  if (!files) return std::unexpected(std::string("ModelScope 文件清单格式不正确，请检查仓库地址或稍后重试"));
  return add_records(*files, r, bases, false, records);
}

// Best effort: any failure keeps the revision as it was, a reply over the budget included.
void pin_hugging_face_revision(const platform::HttpClient& client, const std::string& info_url, ReplyBudget& budget,
                               RepositoryRequest& r) {
  // This reply's bytes count against the same budget as the pages that follow.
  auto transfer = client.open(platform::HttpRequest::get(info_url));
  auto head = transfer.head();
  if (!head || !head->success()) return;
  auto body = budget.read(transfer);
  if (!body) return;
  try {
    // The tree address built next and every file address use the pinned sha, so all pages describe
    // one revision.
    if (auto sha = pinned_revision(read_json(*body))) r.revision = *sha;
  } catch (const std::exception&) {
  }
}

std::expected<void, std::string> list_hugging_face(const ListingEnvironment& env, const platform::HttpClient& client,
                                                   RepositoryRequest& r, ReplyBudget& budget,
                                                   std::vector<RepositoryFile>& records) {
  auto info = hugging_face_info_url(env.bases, r);
  if (!info) return std::unexpected(info.error());
  pin_hugging_face_revision(client, *info, budget, r);

  auto first = hugging_face_tree_url(env.bases, r);
  if (!first) return std::unexpected(first.error());
  auto base = platform::parse_web_url(env.bases.huggingface);
  // Next-page links are only followed on the configured site's origin; it is empty when the base
  // does not parse.
  const std::string origin = base ? base->origin() : std::string();
  std::set<std::string> fetched;
  std::optional<std::string> page = *first;
  // Stops when there is no next page, when max_pages distinct pages were fetched, or when an
  // address repeats. A Link cycle therefore ends the listing without an error.
  while (page && fetched.size() < env.max_pages && fetched.insert(*page).second) {
    auto transfer = client.open(platform::HttpRequest::get(*page));
    auto head = transfer.head();
    if (!head) return std::unexpected(fmt::format("连接 Hugging Face 失败：{}", head.error().text));
    if (!head->success()) {
      return std::unexpected(
          fmt::format("Hugging Face 返回 HTTP {}，请检查仓库是否公开以及地址是否正确", head->status_text()));
    }
    // Taken from the head before the body is read.
    page = next_page_address(head->header("Link"), origin);
    auto body = budget.read(transfer);
    if (!body && ReplyBudget::too_large(body.error())) return std::unexpected(budget.text("Hugging Face"));
    if (!body) return std::unexpected(fmt::format("解析 Hugging Face 文件清单失败：{}", body.error().text));
    json doc;
    try {
      doc = read_json(*body);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("解析 Hugging Face 文件清单失败：{}", json_error_text(e)));
    }
    if (!doc.is_array()) return std::unexpected(std::string("Hugging Face 返回的文件清单格式不正确"));
    // Records from all pages accumulate in one vector and are only ordered at the end.
    if (auto added = add_records(doc, r, env.bases, true, records); !added) return added;
  }
  return {};
}

}  // namespace

std::expected<json, std::string> list_repository_files(const ListingEnvironment& env, std::string_view platform_name,
                                                       std::string_view repository, std::string_view revision) {
  auto request = validate_repository_request(platform_name, repository, revision);
  if (!request) return std::unexpected(request.error());

  platform::HttpClientOptions options;
  options.user_agent = std::string(kRepositoryUserAgent);
  options.connect_timeout = env.connect_timeout;
  options.total_timeout = env.request_timeout;
  options.https_only = true;
  options.extra_ca_file = env.extra_ca_file;
  auto client = platform::HttpClient::create(options);
  if (!client) return std::unexpected(client.error());

  std::vector<RepositoryFile> records;
  // left and limit both start at the environment's limit.
  ReplyBudget budget{env.max_reply_bytes, env.max_reply_bytes};
  auto listed = request->platform == kModelScope ? list_modelscope(*client, env.bases, *request, budget, records)
                                                 : list_hugging_face(env, *client, *request, budget, records);
  if (!listed) return std::unexpected(listed.error());
  // This also covers successful replies in which every element was skipped.
  if (records.empty()) {
    return std::unexpected(std::string("仓库中没有获取到文件。请确认仓库公开、版本正确，且平台接口可访问。"));
  }
  sort_repository_files(records);
  json out = json::object();
  // Platform and repository echo the caller's text, while revision is the validated or pinned one.
  out["platform"] = std::string(platform_name);
  out["repository"] = std::string(repository);
  out["revision"] = request->revision;
  out["file_count"] = records.size();
  // Saturates rather than wrapping if the sizes overflow.
  out["total_size_bytes"] = total_size_bytes(records);
  out["files"] = serialize_repository_files(records);
  return out;
}

}  // namespace kembry::models
