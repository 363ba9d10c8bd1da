#include "http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "test_server.hpp"
#include "text.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;

using namespace std::chrono_literals;

namespace {

// Keeps proxy settings of the machine out of requests to 127.0.0.1.
struct NoProxyEnv {
  EnvGuard vars[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                      {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                      {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                      {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

HttpRequest request(std::string method, std::string url, std::optional<std::string> body = std::nullopt,
                    const Context* ctx = nullptr) {
  Result<HttpRequest> r = newRequest(std::move(method), std::move(url), std::move(body), ctx);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : HttpRequest{};
}

class HttpClientTest : public testing::Test {
 protected:
  NoProxyEnv noProxy;
  LocalServer server;
};

TEST_F(HttpClientTest, SendsHeadersAndBodyExactlyAndReadsWholeAnswer) {
  std::string binary;
  for (int i = 0; i < (1 << 21); ++i) binary.push_back(static_cast<char>(i * 7));
  std::string bigAnswer(3 << 20, 'x');
  httplib::Request seen;
  server.http().Patch("/jobs/7", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
    res.set_content(std::string("ok\0\xff", 4), "application/octet-stream");
  });
  server.http().Post("/plain", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content(bigAnswer, "text/plain");
  });
  server.http().Get("/get", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 204;
  });
  server.start();
  HttpClient client(5s);

  HttpRequest patch = request("PATCH", server.url() + "/jobs/7", binary);
  patch.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  Result<HttpResponse> r = client.send(patch);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, std::string("ok\0\xff", 4));
  EXPECT_FALSE(r->bodyError.has_value());
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_TRUE(seen.body == binary);
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("Content-Length"), std::to_string(binary.size()));
  EXPECT_FALSE(seen.has_header("Expect"));

  r = client.send(request("POST", server.url() + "/plain", std::string("{}")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == bigAnswer);
  EXPECT_EQ(seen.body, "{}");
  EXPECT_FALSE(seen.has_header("Content-Type"));

  r = client.send(request("GET", server.url() + "/get"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_FALSE(seen.has_header("Content-Length"));

  // All three went over one connection.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, FollowsRedirectsKeepingMethodAndBodyUpToTen) {
  httplib::Request seen;
  server.http().Patch("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  server.http().Patch("/new", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content("moved", "text/plain");
  });
  server.http().Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1), 301);
  });
  server.http().Get("/loop/10", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("end", "text/plain");
  });
  server.start();
  HttpClient client(5s);

  Result<HttpResponse> r = client.send(request("PATCH", server.url() + "/old", std::string("{\"a\":1}")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.body, "{\"a\":1}");

  // Ten redirects are followed, an eleventh is not.
  std::string ten = server.url() + "/loop/0";
  r = client.send(request("GET", ten));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Get " + quote(ten) + ": ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("redirects"), std::string::npos) << r.error().text();
}

TEST_F(HttpClientTest, OverallTimeLimitCoversAStalledAnswer) {
  server.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    server.hold(10s);
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpClient client(300ms);
  auto start = SteadyClock::now();
  Result<HttpResponse> r = client.send(request("GET", server.url() + "/stall"));
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(is(r.error(), ErrorKind::DeadlineExceeded)) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("Get " + quote(server.url() + "/stall") + ": ", 0), 0u) << r.error().text();
}

TEST_F(HttpClientTest, CancellationAbortsAHeldRequestAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  server.http().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      held = true;
    }
    cv.notify_all();
    server.hold(10s);
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpClient client(20s);
  Context ctx;
  SteadyClock::time_point cancelledAt;
  // Cancels once the server holds the request: it was sent, and counted.
  std::thread canceller([&] {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return held; });
    }
    cancelledAt = SteadyClock::now();
    ctx.cancel();
  });
  std::string url = server.url() + "/held";
  Result<HttpResponse> r = client.send(request("GET", url, std::nullopt, &ctx));
  auto returnedAt = SteadyClock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(returnedAt - cancelledAt, 100ms);
  EXPECT_EQ(r.error().text(), "Get " + quote(url) + ": context canceled");
  ASSERT_TRUE(r.error().cause().has_value());
  EXPECT_TRUE(r.error().cause()->same(canceledError()));
  EXPECT_EQ(server.connections(), 1u);

  // A request begun after the cancellation does not even connect.
  r = client.send(request("GET", server.url() + "/held", std::nullopt, &ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), canceledError()));
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, BodyThatBreaksOffStillGivesTheAnswer) {
  server.http().Get("/partial", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;  // drop the connection with 93 bytes still owed
    });
  });
  server.start();
  HttpClient client(5s);
  Result<HttpResponse> r = client.send(request("GET", server.url() + "/partial"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "partial");
  EXPECT_TRUE(r->bodyError.has_value());
}

TEST_F(HttpClientTest, BodyOfAnnouncedLengthIsReservedOnceNotGrown) {
  const std::string big(3'000'000, 'j');
  server.http().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  // A length beyond the body bound is not reserved: only what arrives takes room.
  server.http().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kMaxBodyBytes + 1, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               sink.write("partial", 7);
                               return false;
                             });
  });
  server.start();
  HttpClient client(5s);
  Result<HttpResponse> r = client.send(request("GET", server.url() + "/sized"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->body == big);
  // Grown by doubling, the buffer would have up to twice the room.
  EXPECT_LT(r->body.capacity(), big.size() + 4096);

  Result<HttpResponse> partial = client.send(request("GET", server.url() + "/huge"));
  ASSERT_TRUE(partial.ok()) << partial.error().text();
  EXPECT_EQ(partial->body, "partial");
  EXPECT_LT(partial->body.capacity(), 4096u);
}

TEST_F(HttpClientTest, StrayBodyAfterNoContentDoesNotSpoilTheNextRequest) {
  server.http().Get("/none", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_content(R"({"id":"stray"})", "application/json");
  });
  server.http().Get("/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  server.start();
  HttpClient client(5s);
  for (int i = 0; i < 2; ++i) {
    Result<HttpResponse> r = client.send(request("GET", server.url() + "/none"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    r = client.send(request("GET", server.url() + "/next"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "fine");
  }
}

TEST_F(HttpClientTest, UnusableUrlsAndNoAnswer) {
  struct Case {
    std::string url;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/print-agent/jobs", "parse \"/api/print-agent/jobs\": "},
           {"ftp://example.com/x", "parse \"ftp://example.com/x\": unsupported protocol scheme \"ftp\""},
           {"http://exa mple.com/", "parse \"http://exa mple.com/\": "},
       }) {
    Result<HttpRequest> r = newRequest("GET", c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    EXPECT_GT(r.error().text().size(), c.error.size() - 1) << r.error().text();
  }

  // Nothing listens on the port once the server is gone.
  server.start();
  std::string url = server.url() + "/x";
  server.stop();
  HttpClient client(5s);
  Result<HttpResponse> r = client.send(request("POST", url, std::string("{}")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Post " + quote(url) + ": ", 0), 0u) << r.error().text();
  EXPECT_GT(r.error().text().size(), ("Post " + quote(url) + ": ").size());
}

TEST_F(HttpClientTest, ProxyFromUpperCaseHttpProxyAndNoProxy) {
  httplib::Request seen;
  server.http().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content("via", "text/plain");
  });
  server.start();
  HttpClient client(5s);
  std::string url = server.url() + "/direct";
  {
    EnvGuard proxy("HTTP_PROXY", server.url());
    Result<HttpResponse> r = client.send(request("GET", url));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(seen.target, url);  // the absolute form goes to a proxy

    EnvGuard noProxy("NO_PROXY", "127.0.0.1");
    r = client.send(request("GET", url));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(seen.target, "/direct");
  }
}

// An HTTPS server with the test certificates in `dir` (makeTestCertificates);
// null when they do not make one. Routes go on before start().
std::unique_ptr<LocalServer> httpsServer(const TempDir& dir) {
  auto ssl = std::make_unique<httplib::SSLServer>((dir.str() + "/srv.pem").c_str(), (dir.str() + "/srv.key").c_str());
  if (!ssl->is_valid()) return nullptr;
  return std::make_unique<LocalServer>(std::move(ssl), "https");
}

// Such a server started, answering GET /secure with "sealed".
std::unique_ptr<LocalServer> sealedServer(const TempDir& dir) {
  std::unique_ptr<LocalServer> server = httpsServer(dir);
  if (!server) return nullptr;
  server->http().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("sealed", "text/plain");
  });
  server->start();
  return server;
}

TEST(HttpClientTls, TrustsTheCaNamedBySslCertFile) {
  NoProxyEnv noProxy;
  TempDir dir;
  std::string d = dir.str() + "/";
  if (!makeTestCertificates(dir.path())) return skipTest("openssl could not make the test certificates");

  std::unique_ptr<LocalServer> server = sealedServer(dir);
  ASSERT_TRUE(server);
  std::string url = server->url() + "/secure";

  {
    EnvGuard caFile("SSL_CERT_FILE", d + "ca.pem");
    HttpClient client(5s);
    Result<HttpResponse> r = client.send(request("GET", url));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "sealed");
  }
  EnvGuard caFile("SSL_CERT_FILE", std::nullopt);
  EnvGuard caDir("SSL_CERT_DIR", std::nullopt);
  HttpClient client(5s);
  Result<HttpResponse> r = client.send(request("GET", url));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
}

TEST(HttpClientTls, TrustsTheCaDirectoryNamedBySslCertDir) {
  NoProxyEnv noProxy;
  TempDir dir;
  std::string d = dir.str() + "/";
  if (!makeTestCertificates(dir.path())) return skipTest("openssl could not make the test certificates");
  fs::create_directories(dir.path() / "certs");
  fs::copy_file(dir.path() / "ca.pem", dir.path() / "certs/ca.pem");
  if (std::system(("openssl rehash " + d + "certs >/dev/null 2>&1").c_str()) != 0)
    return skipTest("openssl could not hash the CA directory");

  std::unique_ptr<LocalServer> server = sealedServer(dir);
  ASSERT_TRUE(server);
  EnvGuard caFile("SSL_CERT_FILE", std::nullopt);
  EnvGuard caDir("SSL_CERT_DIR", d + "certs");
  HttpClient client(5s);
  Result<HttpResponse> r = client.send(request("GET", server->url() + "/secure"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "sealed");
}

TEST(TlsBackendTakesCaPath, TheBackendInUseDecides) {
  struct Case {
    const char* sslVersion;
    bool takes;
  } cases[] = {
      {"OpenSSL/3.0.19", true},
      {"LibreSSL/3.3.6", true},
      {"BoringSSL", true},
      {"GnuTLS/3.7.9", true},
      {"wolfSSL/5.6.0", true},
      {"mbedTLS/3.4.0", true},
      {"SecureTransport", false},
      {"Schannel", false},
      {"BearSSL", false},
      {"rustls-ffi/0.10.0/rustls/0.21.0", false},
      {"(SecureTransport) LibreSSL/3.3.6", true},  // macOS's own libcurl, as it starts
      {"SecureTransport (LibreSSL/3.3.6)", false},  // ... with CURL_SSL_BACKEND=secure-transport
      {"Schannel (OpenSSL/3.1.2)", false},
      {"", false},
      {"FutureTLS/1.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tlsBackendTakesCaPath(c.sslVersion), c.takes) << c.sslVersion;
}

TEST(HttpClientTls, ARequestBegunOnHttpsNeverGoesOnOverHttp) {
  NoProxyEnv noProxy;
  TempDir dir;
  if (!makeTestCertificates(dir.path())) return skipTest("openssl could not make the test certificates");
  EnvGuard caFile("SSL_CERT_FILE", dir.str() + "/ca.pem");
  LocalServer plain;
  plain.http().Post("/pair", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"in-clear"})", "application/json");
  });
  plain.start();
  std::unique_ptr<LocalServer> tls = httpsServer(dir);
  ASSERT_TRUE(tls);
  LocalServer& secure = *tls;
  secure.http().Post("/pair", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url() + "/pair", 307);
  });
  secure.http().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/pair-tls", 308);
  });
  secure.http().Post("/pair-tls", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("sealed", "text/plain");
  });
  secure.start();
  HttpClient client(5s);

  std::string url = secure.url() + "/pair";
  Result<HttpResponse> r = client.send(request("POST", url, std::string("{\"code\":\"ABCDEFGH\"}")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Post " + quote(url) + ": redirect from https to " + quote(plain.url() + "/pair") +
                                  " refused");
  EXPECT_EQ(plain.connections(), 0u);

  // Redirects that stay on https are followed as before.
  r = client.send(request("POST", secure.url() + "/moved", std::string("{}")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "sealed");
}

TEST_F(HttpClientTest, HeaderHoldingALineBreakOrNulIsNeverSent) {
  server.http().Get("/jobs", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.start();
  HttpClient client(5s);
  std::string url = server.url() + "/jobs";
  const std::vector<std::string> tokens = {"abc\r\nX-Injected: yes", "abc\nX: y", "abc\rX: y", std::string("abc\0def", 7)};
  for (const std::string& token : tokens) {
    HttpRequest get = request("GET", url);
    get.headers = {{"Authorization", "Bearer " + token}};
    Result<HttpResponse> r = client.send(get);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Get " + quote(url) + ": header \"Authorization\" holds CR, LF or NUL");
  }
  EXPECT_EQ(server.connections(), 0u);
  HttpRequest get = request("GET", url);
  get.headers = {{"Authorization", "Bearer tok\tok"}};
  Result<HttpResponse> r = client.send(get);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 204);
}

TEST_F(HttpClientTest, BodyOverTheLimitFailsTheRequestAndTheClientGoesOn) {
  const std::string bomb = gzipOfZeros(1024);
  ASSERT_LT(bomb.size(), 2u << 20);
  std::atomic<size_t> sent{0};
  server.http().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 20, 'x');
      sent += chunk.size();
      // Stops on its own well past the limit, should the client go on reading.
      return sent < 4 * kMaxBodyBytes && sink.write(chunk.data(), chunk.size());
    });
  });
  server.http().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  server.http().Get("/fine", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  server.start();
  HttpClient client(60s);
  for (const char* path : {"/endless", "/bomb"}) {
    std::string url = server.url() + path;
    Result<HttpResponse> r = client.send(request("GET", url));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), "Get " + quote(url) + ": answer body exceeds 134217728 bytes");
    r = client.send(request("GET", server.url() + "/fine"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "fine");
  }
  EXPECT_LT(sent.load(), 2 * kMaxBodyBytes);
}

TEST(HttpCallbacks, BodyStopsAtItsLimitAndAnswersReset) {
  HttpCallbackProbe probe(10);
  EXPECT_EQ(probe.header("HTTP/1.1 200 OK\r\n"), 17u);
  EXPECT_EQ(probe.header("\r\n"), 2u);
  EXPECT_EQ(probe.status(), 200);
  EXPECT_EQ(probe.body("12345"), 5u);
  EXPECT_EQ(probe.body("67890"), 5u);  // exactly the limit
  EXPECT_FALSE(probe.stopped());
  EXPECT_EQ(probe.body("x"), 0u);  // one byte more stops the transfer
  EXPECT_TRUE(probe.stopped());
  EXPECT_EQ(probe.bodySize(), 10u);
}

TEST(Truncate, CutsAfter200BytesEvenInsideACharacter) {
  std::string exact(200, 'a');
  EXPECT_EQ(truncate(exact), exact);
  EXPECT_EQ(truncate(exact + "b"), exact + "…");
  EXPECT_EQ(truncate(""), "");
  // "é" is two bytes; the one that straddles byte 200 is split.
  std::string accented = std::string(199, 'a') + "é" + "tail";
  EXPECT_EQ(truncate(accented), std::string(199, 'a') + "\xc3" + "…");
}

}  // namespace
