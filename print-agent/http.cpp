#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "text.hpp"

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl's process-wide set-up, done once before the first handle.
void globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;  // a failure shows when the first handle cannot be made
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// "GET" → "Get", as request errors name the method.
std::string methodWord(std::string_view method) {
  std::string word = toLower(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::string urlError(CURLUcode rc) {
#if LIBCURL_VERSION_NUM >= 0x075000
  return curl_url_strerror(rc);
#else
  return "invalid URL (CURLUcode " + std::to_string(static_cast<int>(rc)) + ")";
#endif
}

// Sets options on an easy handle, keeping the first failure; SETOPT names the
// option in that failure.
#define SETOPT(setup, option, value) (setup).set(option, #option, value)
class EasySetup {
 public:
  explicit EasySetup(CURL* h) : h_(h) {}
  template <typename T>
  void set(CURLoption option, const char* name, T value) {
    if (failure_) return;
    CURLcode rc = curl_easy_setopt(h_, option, value);
    if (rc != CURLE_OK) failure_ = std::string("curl_easy_setopt(") + name + "): " + curl_easy_strerror(rc);
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  CURL* h_;
  std::optional<std::string> failure_;
};

// What the transfer has received so far.
struct Answer {
  std::string body;
  long status = 0;
  bool headersDone = false;  // the current response's header block has ended
  bool hasLocation = false;  // the current response names a redirect target
  // A status that has no body came with a body length anyway: those bytes
  // stay unread on the connection, which must not be used again.
  bool strayBody = false;
  size_t bodyLimit = kMaxBodyBytes;
  // Why a callback stopped the transfer; the request fails with it.
  enum class Fault { None, TooLarge, NoMemory } fault = Fault::None;

  // True when the last response is the one the caller gets: its headers are
  // complete and it is not a redirect that was (or would have been) followed.
  bool isFinal() const {
    bool redirect = status >= 300 && status < 400 && status != 304 && hasLocation;
    return headersDone && status >= 200 && !redirect;
  }
};

std::string faultText(const Answer& answer) {
  if (answer.fault == Answer::Fault::TooLarge)
    return "answer body exceeds " + std::to_string(answer.bodyLimit) + " bytes";
  return "out of memory reading the answer";
}

// Room for the whole body when the answer gives its length, so that the body
// is not grown by doubling; a length beyond the body's limit reserves nothing.
void reserveBody(Answer& answer, const char* length) {
  char* end = nullptr;
  long long n = std::strtoll(length, &end, 10);
  if (end == length || n <= 0 || static_cast<unsigned long long>(n) > answer.bodyLimit) return;
  try {
    answer.body.reserve(static_cast<size_t>(n));
  } catch (...) {
    // Without the room the body still grows as it arrives.
  }
}

// Nothing may be thrown into libcurl: a piece past the body's limit, or one
// there is no memory for, stops the transfer at once by a short count.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* answer = static_cast<Answer*>(user);
  size_t n = size * count;
  std::string& body = answer->body;
  if (n > answer->bodyLimit - body.size()) {
    answer->fault = Answer::Fault::TooLarge;
    return 0;
  }
  try {
    // Grow toward the limit, never past it.
    if (body.size() + n > body.capacity())
      body.reserve(std::min(std::max(body.size() + n, 2 * body.capacity()), answer->bodyLimit));
    body.append(data, n);
  } catch (...) {
    answer->fault = Answer::Fault::NoMemory;
    return 0;
  }
  return n;
}

void readHeader(Answer* answer, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (an interim one, a redirect, or the final one).
    Answer next;
    next.strayBody = answer->strayBody;
    next.bodyLimit = answer->bodyLimit;
    next.fault = answer->fault;
    *answer = std::move(next);
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) answer->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    answer->headersDone = true;
  } else if (!answer->headersDone) {
    std::string lower = toLower(line);
    if (lower.rfind("location:", 0) == 0) answer->hasLocation = true;
    bool bodiless = answer->status == 204 || answer->status == 304;
    bool announcesBody = (lower.rfind("content-length:", 0) == 0 && std::strtoll(lower.c_str() + 15, nullptr, 10) > 0) ||
                         lower.rfind("transfer-encoding:", 0) == 0;
    if (bodiless && announcesBody) answer->strayBody = true;
    if (!bodiless && lower.rfind("content-length:", 0) == 0) reserveBody(*answer, lower.c_str() + 15);
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* answer = static_cast<Answer*>(user);
  try {
    readHeader(answer, std::string_view(data, size * count));
  } catch (...) {
    answer->fault = Answer::Fault::NoMemory;
    return 0;
  }
  return size * count;
}

Status appendHeader(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return Error("curl_slist_append: out of memory");
  (void)list.release();
  list.reset(grown);
  return okStatus();
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return toLower(h.first) == toLower(name); });
}

bool isHttps(std::string_view url) { return toLower(url.substr(0, 8)) == "https://"; }

// The request's headers as libcurl takes them.
Result<SlistPtr> headerList(const HttpRequest& request) {
  SlistPtr headers;
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header and begin another of the value's choosing.
    if (!isHeaderSafe(name) || !isHeaderSafe(value))
      return Error("header " + quote(name) + " holds CR, LF or NUL");
    TRY(appendHeader(headers, name + ": " + value));
  }
  // No "Expect: 100-continue" round trip, and no content type the caller did not set.
  TRY(appendHeader(headers, "Expect:"));
  if (!hasHeader(request, "Content-Type")) TRY(appendHeader(headers, "Content-Type:"));
  return headers;
}

// Detaches the easy handle from the multi handle on every way out of a transfer.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

Result<HttpRequest> newRequest(std::string method, std::string url, std::optional<std::string> body,
                               const Context* ctx) {
  globalInit();
  UrlPtr parsed(curl_url());
  if (!parsed) return Error("curl_url: out of memory");
  std::string prefix = "parse " + quote(clip(url)) + ": ";
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(prefix + urlError(rc));
  char* scheme = nullptr;
  rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return Error(prefix + urlError(rc));
  std::string schemeText = scheme;
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https")
    return Error(prefix + "unsupported protocol scheme " + quote(schemeText));
  return HttpRequest{std::move(method), std::move(url), {}, std::move(body), ctx};
}

struct HttpClient::Impl {
  std::chrono::milliseconds timeout;
  // The multi handle keeps the connection pool; the easy handle is reused.
  MultiPtr multi;
  EasyPtr easy;
  char errorText[CURL_ERROR_SIZE] = {};

  // Fresh handles, with an empty connection pool.
  void renew() {
    easy.reset();
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
  }
  Result<HttpResponse> send(const HttpRequest& request, const std::string& prefix, Answer& answer);
  // Every option of one request; a failure is kept in `s`.
  void setOptions(EasySetup& s, const HttpRequest& request, curl_slist* headers, Answer& answer);
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
  impl_->renew();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const std::string prefix = methodWord(request.method) + " " + quote(clip(request.url)) + ": ";
  const Context* ctx = request.ctx;
  if (ctx) {
    if (std::optional<Error> err = ctx->err()) return Error::wrap(prefix, *err);
  }
  if (!impl_ || !impl_->multi) return Error(prefix + "curl_multi_init failed");
  if (!impl_->easy) return Error(prefix + "curl_easy_init failed");
  Answer answer;
  Result<HttpResponse> result = impl_->send(request, prefix, answer);
  if (answer.strayBody) impl_->renew();
  return result;
}

void HttpClient::Impl::setOptions(EasySetup& s, const HttpRequest& request, curl_slist* headers,
                                  Answer& answer) {
  SETOPT(s, CURLOPT_URL, request.url.c_str());
  SETOPT(s, CURLOPT_NOSIGNAL, 1L);
  SETOPT(s, CURLOPT_ERRORBUFFER, errorText);
  SETOPT(s, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  SETOPT(s, CURLOPT_FOLLOWLOCATION, 1L);
  SETOPT(s, CURLOPT_MAXREDIRS, 10L);
  // A redirected request keeps its method and body.
  SETOPT(s, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // A request that began on https never goes on over plain http.
  const bool overTls = isHttps(request.url);
#if LIBCURL_VERSION_NUM >= 0x075500
  SETOPT(s, CURLOPT_PROTOCOLS_STR, "http,https");
  SETOPT(s, CURLOPT_REDIR_PROTOCOLS_STR, overTls ? "https" : "http,https");
#else
  SETOPT(s, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  SETOPT(s, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(overTls ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // The path goes out exactly as given, without removing "." or ".." segments.
  SETOPT(s, CURLOPT_PATH_AS_IS, 1L);
  SETOPT(s, CURLOPT_USERAGENT, "tarnwick-agent");
  SETOPT(s, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  SETOPT(s, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SETOPT(s, CURLOPT_HTTPHEADER, headers);
  SETOPT(s, CURLOPT_WRITEFUNCTION, &onBody);
  SETOPT(s, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
  SETOPT(s, CURLOPT_HEADERFUNCTION, &onHeader);
  SETOPT(s, CURLOPT_HEADERDATA, static_cast<void*>(&answer));

  // libcurl takes the proxies from the environment itself, but reads only the
  // lower-case http_proxy; the upper-case spelling counts when that is unset.
  if (toLower(request.url.substr(0, 7)) == "http://" && !std::getenv("http_proxy")) {
    if (std::optional<std::string> proxy = envValue("HTTP_PROXY")) SETOPT(s, CURLOPT_PROXY, proxy->c_str());
  }
  // Trust what SSL_CERT_FILE / SSL_CERT_DIR name, as OpenSSL-based tools do;
  // the system store otherwise. A directory only where the TLS library takes one.
  static const bool takesCaPath = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && tlsBackendTakesCaPath(info->ssl_version);
  }();
  std::optional<std::string> caFile = envValue("SSL_CERT_FILE");
  std::optional<std::string> caDir = envValue("SSL_CERT_DIR");
  if (caFile) SETOPT(s, CURLOPT_CAINFO, caFile->c_str());
  if (caDir && takesCaPath) SETOPT(s, CURLOPT_CAPATH, caDir->c_str());

  const std::string& method = request.method;
  if (request.body) {
    SETOPT(s, CURLOPT_POSTFIELDS, request.body->data());
    SETOPT(s, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (method != "POST") SETOPT(s, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    SETOPT(s, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    SETOPT(s, CURLOPT_NOBODY, 1L);
  } else {
    SETOPT(s, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

Result<HttpResponse> HttpClient::Impl::send(const HttpRequest& request, const std::string& prefix, Answer& answer) {
  const Context* ctx = request.ctx;
  CURL* h = easy.get();
  CURLM* m = multi.get();
  // Clears the previous request's options; live connections stay in the pool.
  curl_easy_reset(h);
  errorText[0] = '\0';

  Result<SlistPtr> headers = headerList(request);
  if (!headers) return Error::wrap(prefix, headers.error());
  EasySetup s(h);
  setOptions(s, request, headers->get(), answer);
  if (s.failure()) return Error(prefix + *s.failure());

  const bool overTls = isHttps(request.url);
  CURLMcode mc = curl_multi_add_handle(m, h);
  if (mc != CURLM_OK) return Error(prefix + "curl_multi_add_handle: " + curl_multi_strerror(mc));
  Attached attached(m, h);

  // The answer so far, or the error, when the transfer stops with `cause`.
  auto stopped = [&](const Error& cause) -> Result<HttpResponse> {
    if (!answer.isFinal()) return Error::wrap(prefix, cause);
    return HttpResponse{answer.status, std::move(answer.body), Error::wrap(prefix, cause)};
  };

  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return Error(prefix + "curl_multi_perform: " + curl_multi_strerror(mc));
    if (running == 0) break;
    if (ctx) {
      // Leaving here detaches the handle, which drops the connection at once.
      if (std::optional<Error> err = ctx->err()) return stopped(*err);
    }
    int waitMs = 1000;
    if (ctx && ctx->deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx->deadline() - SteadyClock::now());
      waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, waitMs));
    }
    // The context's descriptor wakes the wait the moment it is cancelled.
    curl_waitfd cancelWait{ctx ? ctx->cancelFd() : -1, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(m, ctx ? &cancelWait : nullptr, ctx ? 1u : 0u, waitMs, nullptr);
    if (mc != CURLM_OK) return Error(prefix + "curl_multi_poll: " + curl_multi_strerror(mc));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  if (answer.fault != Answer::Fault::None) return Error(prefix + faultText(answer));
  if (result != CURLE_OK) {
    std::string text = errorText[0] ? errorText : curl_easy_strerror(result);
    // A redirect that the protocol limit stopped has already become the effective URL.
    char* target = nullptr;
    if (overTls && result == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target &&
        toLower(std::string_view(target).substr(0, 8)) != "https://")
      text = "redirect from https to " + quote(clip(target)) + " refused";
    ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::DeadlineExceeded : ErrorKind::Other;
    return stopped(Error(text, kind));
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = answer.status;
  return HttpResponse{status, std::move(answer.body), std::nullopt};
}

std::string truncate(std::string_view text) { return clip(text, 200); }

bool tlsBackendTakesCaPath(std::string_view sslVersion) {
  static constexpr std::string_view kTakers[] = {"openssl", "libressl", "boringssl", "quictls",
                                                 "aws-lc",  "gnutls",   "wolfssl",   "mbedtls"};
  for (std::string_view word : fields(sslVersion)) {
    if (word.front() == '(') continue;  // a backend built in but not in use
    std::string name = toLower(word.substr(0, word.find('/')));
    return std::find(std::begin(kTakers), std::end(kTakers), name) != std::end(kTakers);
  }
  return false;
}

bool isHeaderSafe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct HttpCallbackProbe::State {
  Answer answer;
};

HttpCallbackProbe::HttpCallbackProbe(size_t bodyLimit) : state_(std::make_unique<State>()) {
  state_->answer.bodyLimit = bodyLimit;
}
HttpCallbackProbe::~HttpCallbackProbe() = default;

size_t HttpCallbackProbe::header(std::string_view line) {
  return onHeader(const_cast<char*>(line.data()), 1, line.size(), &state_->answer);
}
size_t HttpCallbackProbe::body(std::string_view piece) {
  return onBody(const_cast<char*>(piece.data()), 1, piece.size(), &state_->answer);
}
long HttpCallbackProbe::status() const { return state_->answer.status; }
size_t HttpCallbackProbe::bodySize() const { return state_->answer.body.size(); }
bool HttpCallbackProbe::stopped() const { return state_->answer.fault != Answer::Fault::None; }
