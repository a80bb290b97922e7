/*
 * Turns libcurl's multi interface into a pull-style HTTP client. HttpClient::create validates
 * options once and shares them, with the parsed extra CAs and the no-proxy list, with every
 * transfer. open checks a request and sets up one easy handle on its own multi handle. The
 * transfer then moves only when its owner asks for the head or the next chunk, through drive,
 * which enforces the head, whole-body and idle bounds. Header and body callbacks fill the current
 * head and a pending buffer that pauses the transfer when full; request and stream are built on
 * open.
 */
#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/process.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace kembry::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Body bytes held for a reader that has not asked for them yet; beyond it the transfer pauses,
// so memory stays flat however large the body and however slow the reader.
constexpr std::size_t kPauseBytes = 1 << 20;

// Case folding is ASCII-only, so header names compare the same in any locale; bytes outside A-Z,
// including UTF-8, pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Strips only spaces and tabs, the optional white space around header values, never line breaks.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty string is not a token, so open refuses an empty method or header name.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// The explicit length 3 keeps the NUL byte in the set; built from the C literal alone, the set
// would end before it.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Extra CAs, parsed once per client and added to each connection's store.
struct CaBundle {
  // Each certificate here carries one reference owned by the bundle and dropped in the destructor;
  // copying is deleted so each is freed once.
  std::vector<X509*> certs;
  CaBundle() = default;
  CaBundle(const CaBundle&) = delete;
  CaBundle& operator=(const CaBundle&) = delete;
  ~CaBundle() {
    for (X509* c : certs) X509_free(c);
  }
};

// Reads the whole file and keeps only its certificates, skipping keys or CRLs in the same PEM.
// Each kept X509 gets its own reference before the info stack is freed with its contents. The
// OpenSSL error queue is cleared so parse trouble does not show up in a later, unrelated TLS call.
// A file with no certificate is an error, not an empty bundle.
std::expected<std::shared_ptr<CaBundle>, std::string> load_ca_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read the CA file {}: {}", path, os_error_text(errno)));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bundle = std::make_shared<CaBundle>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::unexpected("out of memory reading the CA file");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) {
        X509_up_ref(info->x509);
        bundle->certs.push_back(info->x509);
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  if (bundle->certs.empty()) return std::unexpected(fmt::format("the CA file {} holds no PEM certificate", path));
  return bundle;
}

// libcurl 7.88 fills the store with the system bundle only after this callback (it sends the
// ClientHello first); loading there adds to what is here, so both sets end up trusted.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  // Runs for each connection's SSL_CTX. The bundle stays alive because every transfer holds the
  // client's Shared, which owns it.
  const auto* bundle = static_cast<const CaBundle*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : bundle->certs) X509_STORE_add_cert(store, cert);  // a duplicate is harmless
  ERR_clear_error();
  return CURLE_OK;
}

// libcurl takes its no-proxy list from the environment only when none is set, so loopback
// is added to whatever the environment asks for.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view v = trim_ows(value);
    if (v == "*") return "*";
    if (!v.empty()) list += fmt::format(",{}", v);
    break;
  }
  return list;
}

// Maps a failed transfer's code to the kind callers act on. Codes without their own kind split on
// whether the head had arrived, so a connection lost mid-body reads as broken_body. An unsupported
// protocol is a scheme refused by the protocol lists set in open.
HttpErrorKind kind_of(CURLcode code, bool head_done) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::invalid_request;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::refused_address;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return HttpErrorKind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::redirect;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::decoding;
    default:
      return head_done ? HttpErrorKind::broken_body : HttpErrorKind::other;
  }
}

}  // namespace

// curl_global_init is not thread-safe, so it runs once per process, from whichever of create or
// trusted_ca_bundle_text comes first.
void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Builds the PEM text the HTTP clients trust. The system bundle's path is asked of a fresh easy
// handle and is empty when libcurl names no default file; its text comes first, then the extra
// file. Any read failure fails the whole call instead of returning a partial bundle.
std::expected<std::string, std::string> trusted_ca_bundle_text(const std::string& extra_ca_file) {
  auto read_whole = [](const std::string& path) -> std::expected<std::string, std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read the CA file {}: {}", path, os_error_text(errno)));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  http_global_init();
  std::string system_file;
  if (CURL* e = curl_easy_init()) {
    char* path = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &path) == CURLE_OK && path) system_file = path;
    curl_easy_cleanup(e);
  }
  std::string pem;
  if (!system_file.empty()) {
    auto system = read_whole(system_file);
    if (!system) return std::unexpected(system.error());
    pem = std::move(*system);
  }
  if (!extra_ca_file.empty()) {
    // Parsed as the HTTP clients parse it, so a file they refuse is refused here too.
    if (auto checked = load_ca_file(extra_ca_file); !checked) return std::unexpected(checked.error());
    auto extra = read_whole(extra_ca_file);
    if (!extra) return std::unexpected(extra.error());
    // The added newline keeps the last certificate of the system file and the first of the extra
    // file on separate lines.
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    pem += *extra;
  }
  return pem;
}

// ---------------------------------------------------------------------------------------------
// Heads and status texts

std::string_view canonical_reason_phrase(int status) {
  // Gives the standard phrase for each known code; an unknown code gives an empty view, so callers
  // fall back to what the server sent.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The canonical phrase wins over the server's, which is first made valid UTF-8. Example: (200,
// "Fine") gives "200 OK", (599, "Odd") gives "599 Odd", and (599, "") gives "599".
std::string http_status_text(int status, std::string_view reason) {
  std::string_view phrase = canonical_reason_phrase(status);
  if (phrase.empty()) phrase = reason;
  if (phrase.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, text::lossy_utf8(phrase));
}

std::string http_status_error_text(const HttpHead& head) {
  return fmt::format("HTTP {} from {}", head.status_text(), url_for_display(head.effective_url));
}

// Returns the first header with that name, compared case-insensitively; repeated headers need
// header_values.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHead::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// The length counts only when it equals the bytes read. A non-identity Content-Encoding, whose
// body libcurl decodes, or any Transfer-Encoding makes it unknown. After trimming, the value must
// be all digits: "12 " gives 12, while "12x", "-1", "" and values above uint64 give nullopt.
std::optional<std::uint64_t> HttpHead::content_length() const {
  if (auto enc = header("Content-Encoding"); enc && !trim_ows(*enc).empty() && !iequals(trim_ows(*enc), "identity")) {
    return std::nullopt;
  }
  if (header("Transfer-Encoding")) return std::nullopt;
  auto value = header("Content-Length");
  if (!value) return std::nullopt;
  std::string_view v = trim_ows(*value);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string HttpHead::status_text() const { return http_status_text(status, reason); }

HttpRequest HttpRequest::get(std::string url, HttpHeaders headers) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

HttpRequest HttpRequest::post(std::string url, std::string body, std::string content_type, HttpHeaders headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpRequest HttpRequest::post_json(std::string url, std::string json_text, HttpHeaders headers) {
  return post(std::move(url), std::move(json_text), "application/json", std::move(headers));
}

// ---------------------------------------------------------------------------------------------
// Client

struct HttpClient::Shared {
  // Fixed after create and shared by the client and every transfer it opened, so transfers keep it
  // alive after the client is gone.
  HttpClientOptions options;
  std::shared_ptr<CaBundle> extra_cas;
  std::string no_proxy;
};

// This state is shared by a transfer and its cancellers. The mutex guards only `multi`, so a
// cancel racing with destruction either wakes a live handle or finds null.
struct HttpCanceller::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* multi = nullptr;  // null once the transfer is gone
};

// Sets the flag first, then wakes curl_multi_poll, so drive sees it at its next round instead of
// after its whole wait. Once the transfer is gone only the flag is set; a default canceller does
// nothing.
void HttpCanceller::cancel() const {
  if (!state_) return;
  state_->cancelled = true;
  std::lock_guard lock(state_->mutex);
  if (state_->multi) curl_multi_wakeup(state_->multi);
}

bool HttpCanceller::cancelled() const { return state_ && state_->cancelled; }

struct HttpTransfer::Impl {
  std::shared_ptr<const HttpClient::Shared> shared;
  std::shared_ptr<HttpCanceller::State> cancel = std::make_shared<HttpCanceller::State>();
  // Each transfer has its own multi handle holding only its easy handle, so driving one never
  // advances another.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;

  // The head being received; reset at every status line, so redirects and 1xx drop out.
  int cur_status = 0;
  std::string cur_reason;
  HttpHeaders cur_headers;
  int redirects_seen = 0;
  std::string last_location;
  std::string redirected_from;
  bool head_done = false;
  HttpHead head;

  std::string pending;   // body bytes not yet handed out
  bool handed = false;   // `pending` was handed out and is cleared at the next call
  bool paused = false;   // the transfer is paused because `pending` is full
  bool activity = false; // bytes arrived during the last step
  Clock::duration quiet{};  // the silence so far, reset by every byte
  // Set in open from head_timeout; read_all_deadline is set only while read_all runs.
  std::optional<Clock::time_point> head_deadline;
  std::optional<Clock::time_point> read_all_deadline;

  bool finished = false;
  std::optional<HttpError> error;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The canceller's pointer is cleared under its mutex before the multi handle is freed. The easy
  // handle leaves the multi handle before either is cleaned up.
  ~Impl() {
    {
      std::lock_guard lock(cancel->mutex);
      cancel->multi = nullptr;
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  const HttpClientOptions& opts() const { return shared->options; }

  // When opts().clock is set, it replaces the steady clock for every deadline and for the idle
  // count; curl_multi_poll still waits in real time.
  Clock::time_point now() const { return opts().clock ? opts().clock() : Clock::now(); }

  // The effective URL follows redirects; until libcurl reports one, the requested URL is used.
  std::string current_url() const {
    char* effective = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      return effective;
    }
    return url;
  }

  // Ends the transfer with an error worded by phase. Before the head it is a send error at the
  // current URL; after it, a body error at the head's URL, carrying the head's status. `at`
  // overrides the place, as for refused redirects.
  void fail(HttpErrorKind kind, std::string detail, std::optional<std::string> at = std::nullopt) {
    finished = true;
    std::string where = url_for_display(at ? *at : head_done ? head.effective_url : current_url());
    std::string text = head_done ? fmt::format("error reading the response body from {}: {}", where, detail)
                                 : fmt::format("error sending request to {}: {}", where, detail);
    error = HttpError{kind, std::move(text), head_done ? head.status : 0};
  }

  // For requests refused in open, possibly before any handle exists, so the requested URL is used
  // and never current_url.
  void fail_before_start(HttpErrorKind kind, std::string detail) {
    finished = true;
    error = HttpError{kind, fmt::format("error sending request to {}: {}", url_for_display(url), detail), 0};
  }

  // Freezes the current head; an empty reason gets the canonical phrase. After this,
  // take_header_line ignores further lines.
  void finish_head() {
    head.status = cur_status;
    head.reason = cur_reason.empty() ? std::string(canonical_reason_phrase(cur_status)) : cur_reason;
    head.headers = std::move(cur_headers);
    head.effective_url = current_url();
    head_done = true;
  }

  // libcurl calls this once per header line of every head in the exchange: 1xx interim heads,
  // redirect heads and the final head. Each status line resets the current head, and the blank
  // line that ends a head decides whether it is the final one.
  void take_header_line(std::string_view line) {
    if (head_done) return;  // trailers of a chunked body
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      cur_headers.clear();
      cur_reason.clear();
      cur_status = 0;
      auto sp = line.find(' ');
      if (sp != line.npos) {
        auto rest = line.substr(sp + 1);
        // Example: "HTTP/1.1 200 OK" gives rest "200 OK", status 200 from its first three bytes,
        // and reason "OK" from byte 4 on. "HTTP/2 404" gives 404 and no reason. A status that does
        // not parse stays 0.
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), cur_status);
        if (rest.size() > 4) cur_reason = text::lossy_utf8(trim_ows(rest.substr(4)));
      }
      return;
    }
    if (line.empty()) {
      // Interim 1xx heads are dropped; another head follows them.
      if (cur_status >= 100 && cur_status <= 199) return;
      // A 3xx with a non-empty Location is skipped only when libcurl follows redirects. Otherwise,
      // or without a Location, the 3xx head is final and goes to the caller.
      if (opts().follow_redirects && cur_status >= 300 && cur_status <= 399) {
        for (const auto& [n, v] : cur_headers) {
          if (iequals(n, "Location") && !v.empty()) {
            // libcurl follows this one; its head is not the final one.
            ++redirects_seen;
            last_location = v;
            redirected_from = current_url();
            return;
          }
        }
      }
      finish_head();
      return;
    }
    // A folded continuation line joins the previous header's value with one space; with no
    // previous header it is dropped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!cur_headers.empty()) {
        cur_headers.back().second += ' ';
        cur_headers.back().second += trim_ows(line);
      }
      return;
    }
    auto colon = line.find(':');
    // A line without a colon is dropped.
    if (colon == line.npos) return;
    cur_headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }

  // Header bytes count as activity for the idle bound; returning the full size tells libcurl the
  // data was taken.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Impl*>(self);
    t->activity = true;
    t->take_header_line(std::string_view(data, size * count));
    return size * count;
  }

  // The first body bytes also end the head when no blank line closed it. Once pending holds
  // kPauseBytes, new data is refused with a pause, and libcurl delivers the same data again after
  // unpause. pending can pass kPauseBytes by one delivery.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Impl*>(self);
    if (!t->head_done && t->cur_status != 0) t->finish_head();
    if (t->pending.size() >= kPauseBytes) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(data, size * count);
    t->activity = true;
    return size * count;
  }

  // Reads completion messages. A success without any status line is an error, while a status line
  // with no blank line still yields a head. An unsupported protocol after a Location is reported
  // as a refused redirect, naming the target resolved against the redirecting page.
  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        finished = true;
        if (!head_done) {
          if (cur_status != 0) {
            finish_head();
          } else {
            fail(HttpErrorKind::other, "the server sent no response");
          }
        }
        continue;
      }
      // libcurl's error buffer, when filled, is used instead of the code's generic text. Trailing
      // line breaks are removed so the detail sits inside the one-line message.
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects_seen > 0) {
        std::string target = last_location;
        if (auto base = parse_web_url(redirected_from)) {
          if (auto resolved = resolve_web_url(*base, last_location)) target = resolved->text();
        }
        fail(HttpErrorKind::redirect,
             fmt::format("redirect to {} refused: only {} addresses are allowed", url_for_display(target),
                         opts().https_only ? "HTTPS" : "HTTP and HTTPS"),
             redirected_from);
      } else {
        fail(kind_of(code, head_done), detail);
      }
    }
  }

  // The bound that ends the transfer once passed: the head's until the head has come, and a
  // whole-body read's while one runs. Its error text names the one that fired.
  std::optional<Clock::time_point> hard_bound() const {
    // Example: a head bound at 5 s and a read_all bound at 30 s give 5 s before the head and 30 s
    // after it. Once the head is in and no read_all runs, there is no hard bound.
    std::optional<Clock::time_point> bound = head_done ? std::nullopt : head_deadline;
    if (read_all_deadline && (!bound || *read_all_deadline < *bound)) bound = read_all_deadline;
    return bound;
  }

  std::string hard_bound_text() const {
    // On a tie the head bound's text is used.
    if (!head_done && head_deadline && (!read_all_deadline || *head_deadline <= *read_all_deadline)) {
      return fmt::format("the response head did not arrive within {} ms", opts().head_timeout.count());
    }
    return fmt::format("the body did not arrive within {} ms", opts().read_all_timeout.count());
  }

  // Runs the transfer until `ready()` holds or it ends; false when `deadline` came first.
  template <class Ready>
  bool drive(Clock::time_point deadline, Ready ready) {
    // Each round performs, collects completions and updates the silence count. It then checks, in
    // order: finished, the hard bound, ready, the idle bound and the caller's deadline. It then
    // polls until data or a cancel wakeup, or until the nearest of the deadline, the idle
    // remainder and the hard bound, capped at 60 s.
    auto tick = now();
    while (true) {
      if (finished) return true;
      if (cancel->cancelled) {
        fail(HttpErrorKind::cancelled, "cancelled");
        return true;
      }
      activity = false;
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        fail(HttpErrorKind::other, curl_multi_strerror(mc));
        return true;
      }
      collect_done();
      auto t = now();
      // The idle bound is one unbroken silence: every byte ends it, also the bytes that end
      // this call. It counts only while this side is reading: not while paused for a slow
      // reader, and not between the owner's calls.
      quiet = (activity || paused) ? Clock::duration{} : quiet + (t - tick);
      tick = t;
      if (finished) return true;
      auto bound = hard_bound();
      if (bound && t >= *bound) {
        fail(HttpErrorKind::timeout, hard_bound_text());
        return true;
      }
      if (ready()) return true;
      const auto idle = opts().idle_timeout;
      if (idle.count() > 0 && quiet >= idle) {
        fail(HttpErrorKind::timeout, fmt::format("no data received for {} ms", idle.count()));
        return true;
      }
      // Returns false without failing: the caller's deadline ends only this call, and the transfer
      // goes on at the next one.
      if (t >= deadline) return false;
      auto wait = deadline - t;
      if (idle.count() > 0) wait = std::min<Clock::duration>(wait, idle - quiet);
      if (bound) wait = std::min<Clock::duration>(wait, *bound - t);
      // Rounding up makes the next round land at or past the deadline instead of looping on
      // zero-ms polls. The 60 s cap keeps the int argument in range when the deadline is max().
      auto wait_ms = std::chrono::ceil<milliseconds>(wait).count();
      wait_ms = std::clamp<long long>(wait_ms, 0, 60'000);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }

  // Resumes a transfer paused by on_body. It is called only after pending has been handed out and
  // cleared, so the redelivered data has room.
  void unpause() {
    if (!paused) return;
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  // A limit of a year or more, or one that would overflow the clock, means no deadline
  // (time_point::max()). head() passes milliseconds::max() and takes this path.
  Clock::time_point deadline_after(milliseconds limit) const {
    auto start = now();
    if (limit >= std::chrono::hours(24 * 365) ||
        limit > std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - start)) {
      return Clock::time_point::max();
    }
    return start + limit;
  }
};

HttpTransfer::HttpTransfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpTransfer::HttpTransfer(HttpTransfer&&) noexcept = default;
HttpTransfer& HttpTransfer::operator=(HttpTransfer&&) noexcept = default;
HttpTransfer::~HttpTransfer() = default;

// A canceller shares the transfer's state, so one taken earlier stays usable after the transfer
// moves; after the transfer ends, cancel only sets the flag.
HttpCanceller HttpTransfer::canceller() const {
  HttpCanceller c;
  c.state_ = impl_->cancel;
  return c;
}

const HttpHead& HttpTransfer::current_head() const { return impl_->head; }

// Drives only until the head arrives or the limit passes. It returns true with a head, the error
// if the transfer failed first, or false if the limit ran out while the transfer still runs. A
// finished transfer is not driven again.
std::expected<bool, HttpError> HttpTransfer::wait_head(milliseconds limit) {
  auto& t = *impl_;
  if (!t.head_done && !t.finished) t.drive(t.deadline_after(limit), [&] { return t.head_done; });
  if (t.head_done) return true;
  if (t.error) return std::unexpected(*t.error);
  return false;
}

// Waits with no limit of its own, so it returns a head or an error; the idle, head and total
// time-outs still apply when set.
std::expected<HttpHead, HttpError> HttpTransfer::head() {
  auto ready = wait_head(milliseconds::max());
  if (!ready) return std::unexpected(ready.error());
  return impl_->head;
}

// pending is kept until the next call, which clears it before reading on, so each byte is handed
// out once. A Chunk with no data and end false means the limit passed; end true means the body is
// complete.
std::expected<HttpTransfer::Chunk, HttpError> HttpTransfer::next_chunk(milliseconds limit) {
  auto& t = *impl_;
  auto deadline = t.deadline_after(limit);
  if (!t.head_done) {
    if (!t.finished) t.drive(deadline, [&] { return t.head_done; });
    if (!t.head_done) {
      if (t.error) return std::unexpected(*t.error);
      return Chunk{};
    }
  }
  if (t.handed) {
    t.pending.clear();
    t.handed = false;
  }
  // Unpausing only once pending is empty keeps at most one buffer's worth waiting for the reader.
  if (t.pending.empty() && !t.finished) {
    t.unpause();
    t.drive(deadline, [&] { return !t.pending.empty(); });
  }
  // Bytes that arrived before a failure are handed out first: a download keeps all it got.
  if (!t.pending.empty()) {
    t.handed = true;
    return Chunk{t.pending, false};
  }
  if (t.finished) {
    if (t.error) return std::unexpected(*t.error);
    return Chunk{{}, true};
  }
  return Chunk{};
}

std::expected<std::string, HttpError> HttpTransfer::read_all(std::optional<std::uint64_t> max_bytes) {
  auto& t = *impl_;
  // An explicit limit wins, then the client's option, then kDefaultMaxBodyBytes.
  if (!max_bytes) max_bytes = t.opts().max_body_bytes.value_or(kDefaultMaxBodyBytes);
  // The whole-body deadline starts when read_all is called, not at open. It is cleared at the
  // body's end so later calls are not bound by it.
  if (auto limit = t.opts().read_all_timeout; limit.count() > 0 && !t.finished) {
    t.read_all_deadline = t.deadline_after(limit);
  }
  auto h = head();
  if (!h) return std::unexpected(h.error());
  auto too_large = [&](std::string detail) -> HttpError {
    t.fail(HttpErrorKind::too_large, std::move(detail));
    return *t.error;
  };
  if (max_bytes) {
    // An announced length over the limit fails before any body byte is read. Example: with a limit
    // of 1000, Content-Length 5000 fails at once; without a length, the per-chunk check below
    // applies.
    if (auto announced = h->content_length(); announced && *announced > *max_bytes) {
      return std::unexpected(too_large(
          fmt::format("the announced body of {} bytes exceeds the limit of {} bytes", *announced, *max_bytes)));
    }
  }
  std::string body;
  while (true) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->end) {
      t.read_all_deadline.reset();
      return body;
    }
    // The check comes before appending, so the body never grows past the limit. fail also marks
    // the transfer finished.
    if (max_bytes && body.size() + chunk->data.size() > *max_bytes) {
      return std::unexpected(too_large(fmt::format("the body exceeds the limit of {} bytes", *max_bytes)));
    }
    body.append(chunk->data);
  }
}

HttpClient::HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

// Rejects negative time-outs and redirect limits, header values with line breaks, and an
// unreadable or certificate-free extra CA file. A zero time-out means no bound: it is neither set
// on libcurl nor used by drive.
std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  http_global_init();
  if (options.connect_timeout.count() < 0 || options.total_timeout.count() < 0 || options.idle_timeout.count() < 0 ||
      options.head_timeout.count() < 0 || options.read_all_timeout.count() < 0) {
    return std::unexpected("negative time-out");
  }
  if (has_line_break(options.user_agent) || has_line_break(options.accept_encoding)) {
    return std::unexpected("line break in a header value");
  }
  if (options.max_redirects < 0) return std::unexpected("negative redirect limit");
  auto shared = std::make_shared<Shared>();
  if (!options.extra_ca_file.empty()) {
    auto bundle = load_ca_file(options.extra_ca_file);
    if (!bundle) return std::unexpected(bundle.error());
    shared->extra_cas = std::move(*bundle);
  }
  shared->options = std::move(options);
  shared->no_proxy = no_proxy_list();
  return HttpClient(std::move(shared));
}

// Never reports failure directly: a refused request yields a finished transfer carrying the error,
// returned by its first head or chunk call. The method, the URL's characters and scheme, and each
// header are checked before any libcurl handle exists.
HttpTransfer HttpClient::open(const HttpRequest& request) const {
  auto impl = std::make_unique<HttpTransfer::Impl>();
  auto& t = *impl;
  t.shared = shared_;
  t.url = request.url;
  const auto& o = shared_->options;

  std::string scheme;
  if (auto colon = request.url.find(':'); colon != std::string::npos) {
    for (char c : request.url.substr(0, colon)) scheme += ascii_lower(c);
  }
  if (!is_token(request.method) || has_line_break(request.method)) {
    t.fail_before_start(HttpErrorKind::invalid_request, fmt::format("invalid method `{}`", request.method));
    return HttpTransfer(std::move(impl));
  }
  if (request.url.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos) {
    t.fail_before_start(HttpErrorKind::invalid_request, "the address contains white space or control characters");
    return HttpTransfer(std::move(impl));
  }
  if (o.https_only ? scheme != "https" : (scheme != "https" && scheme != "http")) {
    t.fail_before_start(HttpErrorKind::refused_address,
                        o.https_only ? "only HTTPS addresses are allowed" : "only HTTP and HTTPS addresses are allowed");
    return HttpTransfer(std::move(impl));
  }
  bool own_accept_encoding = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_line_break(value)) {
      t.fail_before_start(HttpErrorKind::invalid_request, fmt::format("invalid request header `{}`", text::lossy_utf8(name)));
      return HttpTransfer(std::move(impl));
    }
    if (iequals(name, "Accept-Encoding")) own_accept_encoding = true;
    t.header_list = curl_slist_append(t.header_list, fmt::format("{}: {}", name, value).c_str());
  }

  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  if (!t.easy || !t.multi) {
    t.fail_before_start(HttpErrorKind::other, "cannot allocate a transfer");
    return HttpTransfer(std::move(impl));
  }
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Keeps libcurl from using signals itself, for example for resolver time-outs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  const char* protocols = o.https_only ? "https" : "http,https";
  // Both lists limit schemes, so a redirect to any other scheme fails as an unsupported protocol,
  // which collect_done reports as a refused redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.connect_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  // A caller's own Accept-Encoding replaces the client's. Setting CURLOPT_ACCEPT_ENCODING also
  // makes libcurl decode the body, which is why content_length ignores lengths of encoded bodies.
  if (!o.accept_encoding.empty() && !own_accept_encoding) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, o.accept_encoding.c_str());
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, shared_->no_proxy.c_str());
  // Proxy CONNECT responses are not passed to on_header, so only the server's heads are parsed.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger hand-overs on big bodies
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (shared_->extra_cas) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, shared_->extra_cas.get());
  }
  // HEAD asks for no body. POST, or any method with a body, sends the body copied by libcurl, so
  // the request need not outlive open; other methods go as a custom verb. A POST with an empty
  // body still sends length 0.
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A body is sent at once, not after a 100-continue round trip.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  curl_multi_add_handle(t.multi, e);
  // The head time-out counts from open, not from the first wait.
  if (o.head_timeout.count() > 0) t.head_deadline = t.deadline_after(o.head_timeout);
  {
    // The multi handle is published last, once fully set up, so a canceller can only wake a
    // configured handle.
    std::lock_guard lock(t.cancel->mutex);
    t.cancel->multi = t.multi;
  }
  return HttpTransfer(std::move(impl));
}

// Reads the whole body within the client's byte limit and time-outs; the head returned is the
// final one.
std::expected<HttpResponse, HttpError> HttpClient::request(const HttpRequest& request) const {
  auto transfer = open(request);
  auto body = transfer.read_all();
  if (!body) return std::unexpected(body.error());
  return HttpResponse{transfer.current_head(), std::move(*body)};
}

// Calls on_head once with the final head, then on_chunk for each chunk. If either returns false,
// the stream stops early with stopped set, and the transfer ends when this call returns.
// body_bytes counts what was handed to on_chunk. on_head may be empty; on_chunk is always called.
std::expected<HttpStreamResult, HttpError> HttpClient::stream(const HttpRequest& request,
                                                              const std::function<bool(const HttpHead&)>& on_head,
                                                              const std::function<bool(std::string_view)>& on_chunk) const {
  auto transfer = open(request);
  auto head = transfer.head();
  if (!head) return std::unexpected(head.error());
  HttpStreamResult result{std::move(*head), 0, false};
  if (on_head && !on_head(result.head)) {
    result.stopped = true;
    return result;
  }
  while (true) {
    auto chunk = transfer.next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->end) return result;
    result.body_bytes += chunk->data.size();
    if (!on_chunk(chunk->data)) {
      result.stopped = true;
      return result;
    }
  }
}

}  // namespace kembry::platform
