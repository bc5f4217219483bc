/*
 * Posts JSON bodies through libcurl and formats HTTP statuses and URLs for logs.
 * HttpClient::create builds one share handle, and every post_json call attaches its own easy
 * handle to it, so connections and DNS answers are reused across posts. One mutex per kind of
 * shared data serialises threads that touch the same cache. Each post checks the scheme on the raw
 * text, parses the URL with libcurl's parser, and hands that parsed object to the request, so the
 * URL that was checked is the one sent. redact_url reuses the same parser to rebuild a URL without
 * its user-info or query.
 */
#include "utils/http_post.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace mp {
namespace {

// libcurl's global set-up is not thread-safe on every build; do it once, before any handle.
bool curl_ready() {
  // A function-local static: the global init runs on the first call only, and its result, success
  // or failure, is kept for every later call.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Returning the full size tells libcurl every byte was taken, so the reply body is read and
// dropped; returning less would make libcurl abort the transfer.
size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

// These deleters let unique_ptr release each libcurl handle on every early return.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

// The URL through libcurl's own parser, exactly as written: no scheme is guessed, the path is
// not rewritten. Errors never quote the URL (it may hold a password).
Result<ParsedUrl> parse_url(std::string_view url) {
  // curl_url needs the global init to have run first.
  if (curl_ready() == false) return fail("failed to initialise libcurl");
  ParsedUrl parsed(curl_url());
  if (!parsed) return fail("failed to create an HTTP request");
  const std::string text(url);
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  // The message carries only libcurl's error text, never the URL itself.
  if (code != CURLUE_OK) return fail(fmt::format("invalid URL: {}", curl_url_strerror(code)));
  return parsed;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // A part the URL lacks makes curl_url_get fail, so it comes back as none rather than as an empty
  // string; a found value is copied and then freed with curl_free.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// Only http:// and https:// URLs are posted. Checked on the text before anything else: without
// a scheme libcurl would guess http and send the user-info as Basic credentials.
Result<ParsedUrl> parse_post_url(std::string_view url) {
  if (!starts_with_ignoring_case(url, "http://") && !starts_with_ignoring_case(url, "https://")) {
    return fail("invalid URL: only http:// and https:// URLs are posted");
  }
  return parse_url(url);
}

}  // namespace

// The connection and DNS caches shared by every post of one client, with the locks libcurl
// asks for when several threads post at once.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each curl_lock_data value; CURL_LOCK_DATA_LAST is the size of that enum.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The requested access kind is ignored: shared and exclusive requests both take the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// Private, so create is the only way in and a client always has a working share handle.
HttpClient::HttpClient(std::chrono::milliseconds timeout, std::unique_ptr<Shared> shared)
    : timeout_(timeout), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

// The share's user data is the Shared object itself; it lives behind a unique_ptr, so its address
// stays valid after being moved into the client. If curl_share_init fails, Shared is destroyed
// with a null handle and the destructor skips the cleanup.
Result<std::shared_ptr<HttpClient>> HttpClient::create(std::chrono::milliseconds timeout) {
  if (!curl_ready()) return fail("failed to initialise libcurl");
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("failed to create the HTTP connection cache");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // Built with new because make_shared cannot reach the private constructor.
  return std::shared_ptr<HttpClient>(new HttpClient(timeout, std::move(shared)));
}

// Each post uses a fresh easy handle, freed on return, while connections persist through the
// share. A scheme or parse failure returns before any handle exists.
Result<PostReply> HttpClient::post_json(const std::string& url, std::string_view json_body) const {
  auto parsed_url = parse_post_url(url);
  if (!parsed_url) return std::unexpected(parsed_url.error());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("failed to create an HTTP request");
  // "Expect:" stops libcurl from waiting for a 100-continue on larger bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // If the first append fails, headers stays null, header_list is empty and the post fails below.
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, HeaderListDeleter> header_list(headers);
  if (!header_list) return fail("failed to create an HTTP request");

  // Zero-filled, so empty text after a failure means libcurl wrote no detail and
  // curl_easy_strerror's generic text is used.
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // The URL that was checked, not the text again: libcurl posts exactly what was parsed.
  curl_easy_setopt(h, CURLOPT_CURLU, parsed_url->get());
  // Both the first request and any redirect are limited to http and https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl must not use signals for its time-outs, since posts may run on several threads at
  // once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer; a time-out of 0 ms means libcurl applies none.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so json_body must outlive curl_easy_perform, which holds
  // because the call is synchronous. With the size given explicitly, the body need not be
  // NUL-terminated.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());

  // Blocks until the reply is received, the time-out expires or the transport fails.
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const std::string detail(error_text.data());
    return fail(detail.empty() ? std::string(curl_easy_strerror(code)) : detail);
  }
  // Stays 0 if libcurl has no response code to report.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return PostReply{status};
}

namespace {

// Anything outside the listed codes gets the fixed unknown text, so the caller always has a phrase
// to print.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

std::string format_http_status(long status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string redact_url(std::string_view url) {
  if (url.empty()) return "";
  auto parsed = parse_url(url);
  // On a parse failure the user-info's end cannot be told, so nothing past an http(s) scheme is
  // shown.
  if (!parsed) {
    // Where its user-info ends cannot be told: only an http(s) scheme is shown.
    for (const std::string_view scheme : {"http://", "https://"}) {
      if (starts_with_ignoring_case(url, scheme)) return std::string(scheme) + "***";
    }
    return "***";
  }
  CURLU* u = parsed->get();
  std::string out = url_part(u, CURLUPART_SCHEME).value_or("") + "://";
  // Any of user, password or login options hides the whole user-info.
  if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD) ||
      url_part(u, CURLUPART_OPTIONS)) {
    out += "***@";
  }
  out += url_part(u, CURLUPART_HOST).value_or("");
  if (const auto port = url_part(u, CURLUPART_PORT)) out += ":" + *port;
  out += url_part(u, CURLUPART_PATH).value_or("");
  if (url_part(u, CURLUPART_QUERY)) out += "?***";
  if (const auto fragment = url_part(u, CURLUPART_FRAGMENT)) out += "#" + *fragment;
  return out;
}

}  // namespace mp
