// An HTTP(S) client over libcurl: one request at a time, an overall time limit
// per request, cancellation by a context, and connections kept for reuse.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx.hpp"
#include "errors.hpp"

// The largest answer body the client takes, counted after decompression.
inline constexpr size_t kMaxBodyBytes = 128 * 1024 * 1024;

struct HttpRequest {
  std::string method;  // "GET", "PATCH", "POST", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length; none: no body
  const Context* ctx = nullptr;     // when set, its end aborts the request
};

struct HttpResponse {
  long status = 0;
  std::string body;  // the whole body, or what arrived before bodyError
  // Set when the answer's headers arrived but its body broke off; the caller
  // may ignore it and use what was read.
  std::optional<Error> bodyError;
};

// A request for `method` and `url`, or the error "parse "URL": ..." when the
// URL is not one the client can send to (no http/https scheme, bad syntax).
Result<HttpRequest> newRequest(std::string method, std::string url,
                               std::optional<std::string> body = std::nullopt,
                               const Context* ctx = nullptr);

class HttpClient {
 public:
  // `timeout` bounds each request as a whole: connecting, TLS, redirects,
  // sending and reading the answer.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Without an answer the error
  // reads `Get "URL": cause`; a cancelled or expired context is the cause.
  // Not for use from several threads at once.
  Result<HttpResponse> Do(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `text` cut to its first 200 bytes followed by "…" when it is longer; for
// answer bodies quoted in error texts. The cut may split a UTF-8 character.
std::string truncate(std::string_view text);
