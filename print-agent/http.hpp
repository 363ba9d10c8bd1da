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

// The most bytes of an answer's body that a request reads, counted after
// decompression; a longer body fails the request.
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
  // reads `Get "URL": cause`; a cancelled or expired context is the cause. A
  // header holding CR, LF or NUL, a body over kMaxBodyBytes and a redirect
  // from https to http fail the request. Not for use from several threads at once.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the TLS library that libcurl uses takes a directory of CA
// certificates (CURLOPT_CAPATH): OpenSSL and its kin, GnuTLS, wolfSSL and
// mbedTLS do; Secure Transport, Schannel, BearSSL and rustls refuse it, and
// so then does every request. `sslVersion` is curl_version_info's ssl_version
// ("OpenSSL/3.0.19"); where libcurl has several, those not in use stand in
// parentheses ("(SecureTransport) LibreSSL/3.3.6").
bool tlsBackendTakesCaPath(std::string_view sslVersion);

// True when `value` can go out as a header value: no CR, LF or NUL.
bool isHeaderSafe(std::string_view value);

// `text` cut to its first 200 bytes followed by "…" when it is longer; for
// answer bodies quoted in error texts. The cut may split a UTF-8 character.
std::string truncate(std::string_view text);

// Feeds header lines and body pieces to the callbacks that libcurl calls
// during a transfer, as libcurl would, for the fuzz target.
class HttpCallbackProbe {
 public:
  explicit HttpCallbackProbe(size_t bodyLimit = kMaxBodyBytes);
  ~HttpCallbackProbe();
  HttpCallbackProbe(const HttpCallbackProbe&) = delete;
  HttpCallbackProbe& operator=(const HttpCallbackProbe&) = delete;

  // What the callback accepted: the whole piece, or less to stop the transfer.
  size_t header(std::string_view line);
  size_t body(std::string_view piece);
  long status() const;
  size_t bodySize() const;
  // True once a callback has stopped the transfer.
  bool stopped() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
