// The built dev backend as a process: what other web pages and hostile local
// clients can and cannot do to it, its bounds, its leases and its stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base64.hpp"
#include "dev_backend_process.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A slow sender: `step` runs every `every` on a thread of its own until it
// returns false or the sender is stopped, which wakes the thread at once and joins it.
class PacedSender {
 public:
  PacedSender(std::chrono::milliseconds every, std::function<bool()> step)
      : thread_([this, every, step = std::move(step)] {
          std::unique_lock lock(mutex_);
          while (!woken_.wait_for(lock, every, [this] { return stopped_; })) {
            lock.unlock();
            if (!step()) return;
            lock.lock();
          }
        }) {}
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;
  ~PacedSender() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

constexpr size_t k16MiB = 16 << 20;

// A connected socket to 127.0.0.1:port, closed on destruction; -1 when it failed.
struct Socket {
  explicit Socket(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& data) const {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the peer closes, `limit` bytes came, or a read times out.
  std::string receive(size_t limit = 1 << 20) const {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int fd = -1;
};

class DevBackendE2E : public testing::Test {
 protected:
  void start(const std::vector<std::string>& args = {}) {
    backend_ = std::make_unique<DevBackendProcess>(args);
    ASSERT_GT(backend_->port(), 0) << "the dev backend did not come up";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
    client_->set_read_timeout(30s);
  }
  void SetUp() override { start(); }

  int port() const { return backend_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  static json body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

  // Operator requests as the CLI and the page send them.
  httplib::Result operatorPost(const std::string& path, const std::string& data = "",
                               const std::string& type = "application/octet-stream") {
    return client_->Post(path, {{"X-Tarnwick-Operator", "1"}}, data, type);
  }
  std::string queue(const std::string& bytes) {
    auto r = operatorPost("/operator/jobs", bytes);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : httplib::to_string(r.error()));
    return r ? body(r).value("id", "") : "";
  }
  // A paired agent's token.
  std::string pair(const std::string& name = "till") {
    std::string code = body(operatorPost("/operator/codes", "{}", "application/json"))["code"];
    auto r = client_->Post("/api/print-agent/pair", json{{"code", code}, {"name", name}}.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    return body(r)["token"];
  }
  httplib::Result claim(const std::string& token) {
    return client_->Get("/api/print-agent/jobs", {{"Authorization", "Bearer " + token}});
  }
  int report(const std::string& token, const std::string& id, const json& outcome) {
    auto r = client_->Patch("/api/print-agent/jobs/" + id, {{"Authorization", "Bearer " + token}}, outcome.dump(),
                            "application/json");
    return r ? r->status : -1;
  }
  json job(const std::string& id) { return body(client_->Get("/operator/jobs/" + id)); }
  json jobs() { return body(client_->Get("/operator/jobs?preview=0")); }

  std::unique_ptr<DevBackendProcess> backend_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace

TEST_F(DevBackendE2E, OtherOriginsCannotChangeState) {
  std::string token = pair();
  std::string own = "http://" + host();
  std::string elsewhere = "http://127.0.0.1:" + std::to_string(port() + 1);
  struct Case {
    const char* name;
    std::string path, type, data;
    httplib::Headers headers;
    int status;
  } cases[] = {
      // What another page can send: simple requests and forms, with the browser's headers.
      {"text job from another origin", "/operator/jobs", "text/plain", "\x1bp\x00\x19\xfa",
       {{"Origin", "http://evil.test"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"form revoking an agent", "/operator/agents/agent-1/revoke", "application/x-www-form-urlencoded", "",
       {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"code minted with text/plain", "/operator/codes", "text/plain", "{}", {{"Origin", elsewhere}}, 403},
      // Without the browser's headers the operator header is still needed.
      {"job without the operator header", "/operator/jobs", "application/octet-stream", "x", {}, 403},
      // With the operator header, the origin and the fetch site still count.
      {"header but another origin", "/operator/jobs", "application/octet-stream", "x",
       {{"X-Tarnwick-Operator", "1"}, {"Origin", elsewhere}}, 403},
      {"header but another port of this site", "/operator/jobs", "application/octet-stream", "x",
       {{"X-Tarnwick-Operator", "1"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"pairing as text/plain", "/api/print-agent/pair", "text/plain", R"({"code":"ABCDEFGH"})", {}, 415},
      // The page itself.
      {"the page's own request", "/operator/jobs", "text/plain", "Total 1.00",
       {{"X-Tarnwick-Operator", "1"}, {"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 201},
  };
  for (const Case& c : cases) {
    auto r = client_->Post(c.path, c.headers, c.data, c.type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(body(client_->Get("/operator/agents"))[0]["revoked"], false);
  EXPECT_EQ(claim(token)->status, 200);

  // Another site's <img> draws no receipt; a link to the page still opens it.
  auto img = client_->Get("/operator/jobs/job-1/receipt.png", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(img->status, 403);
  EXPECT_EQ(client_->Get("/", {{"Sec-Fetch-Site", "cross-site"}})->status, 200);
}

TEST_F(DevBackendE2E, OnlyItsOwnHostNamesAreServed) {
  std::string token = pair();
  queue("secret receipt");
  std::string p = std::to_string(port());
  for (const std::string& h :
       std::vector<std::string>{"rebind.test:" + p, "127.0.0.1:" + std::to_string(port() + 1), "127.0.0.1", "evil:" + p, ""}) {
    for (const char* path : {"/operator/agents?showTokens=1", "/operator/jobs/job-1/escpos", "/"}) {
      Socket s(port());
      ASSERT_TRUE(s.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n"));
      std::string answer = s.receive();
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 421") << h << " " << path;
      EXPECT_EQ(answer.find(token), std::string::npos);
      EXPECT_EQ(answer.find("secret"), std::string::npos);
    }
  }
  for (const std::string& h : std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p}) {
    auto r = client_->Get("/operator/jobs/job-1/escpos", {{"Host", h}});
    EXPECT_EQ(r->status, 200) << h;
  }
}

TEST_F(DevBackendE2E, EveryBodyIsBounded) {
  const std::string limit = "body too large: the limit is 16 MiB (16777216 bytes)";
  // A chunked upload over the bound is cut off and refused, whatever it claims.
  {
    Socket s(port());
    std::string head = "POST /operator/jobs HTTP/1.1\r\nHost: " + host() +
                       "\r\nX-Tarnwick-Operator: 1\r\nContent-Type: application/octet-stream\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(s.send(head));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
      for (int i = 0; i < 40 && sending; ++i)
        if (!s.send(chunk)) break;
    });
    std::string answer = s.receive(4096);
    sending = false;
    ::shutdown(s.fd, SHUT_RDWR);
    sender.join();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 200);
    EXPECT_NE(answer.find(limit), std::string::npos) << answer.substr(0, 400);
  }
  // Over the bound with its length given, and as a form: 413 with the limit.
  for (const char* type : {"application/octet-stream", "application/x-www-form-urlencoded"}) {
    auto r = operatorPost("/operator/jobs", std::string(k16MiB + 1, 'a'), type);
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->status, 413) << type;
    EXPECT_EQ(body(r)["error"], limit) << type;
  }
  EXPECT_EQ(jobs().size(), 0u);
  // A form under the bound is a job like any other; an empty one is refused.
  EXPECT_EQ(operatorPost("/operator/jobs", std::string(20000, 'f'), "application/x-www-form-urlencoded")->status, 201);
  auto empty = operatorPost("/operator/jobs", "", "application/octet-stream");
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(body(empty)["error"], "the job is empty: the body holds no bytes to print");
  // A body to a path that does not exist: 404, unread.
  auto nowhere = operatorPost("/operator/nothing", std::string(1000, 'b'));
  EXPECT_EQ(nowhere->status, 404);
  EXPECT_EQ(body(nowhere)["error"], "no such endpoint: POST /operator/nothing");
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(DevBackendE2E, StoredBytesStayWithinTheBound) {
  start({"--store-limit", "1"});  // 1 MiB
  std::string token = pair();
  const std::string bytes(600 << 10, 'p');
  std::string first = queue(bytes);
  ASSERT_EQ(claim(token)->status, 200);
  ASSERT_EQ(report(token, first, {{"status", "done"}}), 204);
  std::string second = queue(bytes);
  // The oldest finished job gave up its bytes and says so.
  json dropped = job(first);
  EXPECT_EQ(dropped["bytesDropped"], true);
  EXPECT_EQ(dropped["size"], bytes.size());
  EXPECT_EQ(client_->Get("/operator/jobs/" + first + "/escpos")->status, 410);
  EXPECT_EQ(client_->Get("/operator/jobs/" + second + "/escpos")->body, bytes);
  // Unprinted jobs are never dropped: a job that does not fit is refused.
  auto full = operatorPost("/operator/jobs", bytes);
  EXPECT_EQ(full->status, 507);
  EXPECT_NE(body(full)["error"].get<std::string>().find("bound of 1 MiB"), std::string::npos) << full->body;
}

TEST_F(DevBackendE2E, PastTheJobLimitTheOldestFinishedJobsAreForgotten) {
  start({"--job-limit", "2"});
  std::string first = queue("one"), second = queue("two");
  auto full = operatorPost("/operator/jobs", "three");
  EXPECT_EQ(full->status, 507);
  EXPECT_EQ(body(full)["error"],
            "the store holds 2 unprinted jobs, as many jobs as it keeps; wait for jobs to print or cancel some");
  for (const std::string& id : {first, second})
    ASSERT_EQ(operatorPost("/operator/jobs/" + id + "/cancel", "", "text/plain")->status, 200);
  std::string third = queue("three");
  EXPECT_EQ(client_->Get("/operator/jobs/" + first)->status, 404);
  EXPECT_TRUE(backend_->waitForLog("forgot " + first + ", the oldest finished job, to keep the store within 2 jobs"));
  json list = jobs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);
  EXPECT_EQ(list[1]["id"], third);
}

TEST_F(DevBackendE2E, BigAnswersAreSentUncompressed) {
  std::string token = pair();
  std::string bytes(k16MiB, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  queue(bytes);
  auto r = client_->Get("/api/print-agent/jobs",
                        {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "br, gzip, deflate"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Content-Encoding")) << r->get_header_value("Content-Encoding");
  Result<std::string> decoded = decodeBase64(body(r)["escposBase64"].get<std::string>());
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(*decoded == bytes);
  // Small text answers may still be compressed.
  auto small = client_->Get("/operator/agents", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small->get_header_value("Content-Encoding"), "gzip");
}

TEST_F(DevBackendE2E, SigtermEndsItDuringABigAnswer) {
  std::string token = pair();
  queue(std::string(k16MiB, 'z'));
  // A client that asks for the 16 MiB claim and reads none of it.
  Socket s(port());
  ASSERT_TRUE(s.send("GET /api/print-agent/jobs HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                     "\r\nAccept-Encoding: gzip, br\r\n\r\n"));
  ASSERT_TRUE(backend_->waitForLog("job-1 claimed by agent-1"));
  backend_->signal(SIGTERM);
  std::optional<int> status = backend_->wait(5s);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM\n" << backend_->log();
  EXPECT_EQ(*status, 0);
}

TEST_F(DevBackendE2E, SlowClientsDoNotStopOthersBeingAnswered) {
  // More connections than there are workers, each sending a header line every 1.5 s and
  // never the end of its head.
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Socket>(port()));
    ASSERT_TRUE(slow.back()->send("GET /operator/jobs HTTP/1.1\r\nHost: " + host() + "\r\n"));
  }
  std::atomic<int> dripped{0};  // rounds of header lines sent
  PacedSender dripping(1500ms, [&] {
    for (auto& s : slow) (void)s->send("X-Slow: " + std::to_string(dripped) + "\r\n");
    return ++dripped < 10;
  });
  httplib::Client other("127.0.0.1", port());
  other.set_read_timeout(10s);
  // One request before the slow clients' first line, and one after each of their next two.
  for (int i = 0; i < 3; ++i) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (dripped < i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    auto r = other.Get("/operator/agents");
    EXPECT_TRUE(r && r->status == 200) << "request " << i << ": " << (r ? r->body : httplib::to_string(r.error()));
  }
  // A head not whole within its 5 s is answered 408 and its connection closed.
  std::string answer = slow.front()->receive();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
  EXPECT_NE(answer.find(R"({"error":"the request head did not come whole within 5 s"})"), std::string::npos) << answer;
  dripping.stop();
}

// Bodies sent slowly: a small one is read by the front, which holds no worker, until its
// 5 s run out; large ones are read by at most 8 workers at once, and one that finds none
// of those free within 5 s is refused with 503. Other requests are answered meanwhile.
TEST_F(DevBackendE2E, SlowBodiesHoldAtMostTheirShareOfWorkers) {
  auto post = [&](size_t length) {
    return "POST /operator/jobs HTTP/1.1\r\nHost: " + host() +
           "\r\nX-Tarnwick-Operator: 1\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  std::vector<std::unique_ptr<Socket>> small, large;
  for (int i = 0; i < 40; ++i) {
    small.push_back(std::make_unique<Socket>(port()));
    ASSERT_TRUE(small.back()->send(post(60000) + "x"));
  }
  for (int i = 0; i < 12; ++i) {
    large.push_back(std::make_unique<Socket>(port()));
    ASSERT_TRUE(large.back()->send(post(1 << 20) + "x"));
  }
  // A byte each half second: never a pause that the server's reading refuses.
  PacedSender trickle(500ms, [&] {
    for (auto* list : {&small, &large})
      for (auto& s : *list) (void)::send(s->fd, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  });
  auto r = client_->Get("/operator/agents");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
  // The four large bodies past the share are refused; the eight being read are not answered yet.
  std::vector<pollfd> fds;
  for (auto& s : large) fds.push_back({s->fd, POLLIN, 0});
  int answered = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; answered < 4 && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_GE(::poll(fds.data(), fds.size(), 100), 0);
    answered = 0;
    for (const pollfd& p : fds) answered += p.revents != 0;
  }
  ASSERT_EQ(answered, 4);
  for (size_t i = 0; i < large.size(); ++i) {
    if (!fds[i].revents) continue;
    std::string answer = large[i]->receive(4096);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  }
  // The small ones get 408 once their time is up.
  std::string timedOut = small.front()->receive(4096);
  EXPECT_EQ(timedOut.substr(0, 12), "HTTP/1.1 408") << timedOut;
  EXPECT_NE(timedOut.find(R"({"error":"the request body did not come whole within 5 s"})"), std::string::npos) << timedOut;
  trickle.stop();
  // A small body that comes in pieces within its time is a job like any other.
  Socket pieces(port());
  std::string head = post(5);
  head.insert(head.size() - 2, "Connection: close\r\n");
  ASSERT_TRUE(pieces.send(head + "He"));
  ASSERT_TRUE(pieces.send("llo"));
  std::string created = pieces.receive();
  EXPECT_EQ(created.substr(0, 12), "HTTP/1.1 201") << created;
  EXPECT_NE(created.find("\"preview\":\"Hello\\n"), std::string::npos) << created;
}

TEST_F(DevBackendE2E, HeadsOverTheirBoundsGet431) {
  const std::string get = "GET /operator/agents HTTP/1.1\r\nHost: " + host() + "\r\n";
  std::string fields, bigFields;
  for (int i = 0; i < 101; ++i) fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 9; ++i) bigFields += "X-Big-" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
  struct Case {
    std::string head, error;
  } cases[] = {
      {get + fields + "\r\n", "request header fields too large: more than 100 header fields"},
      {get + "Cookie: " + std::string(9000, 'c') + "\r\n\r\n",
       "request header fields too large: a header field line over 8192 bytes"},
      {get + bigFields + "\r\n", "request header fields too large: a request head over 65536 bytes"},
  };
  for (const Case& c : cases) {
    Socket s(port());
    ASSERT_TRUE(s.send(c.head));
    std::string answer = s.receive();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << c.error;
    EXPECT_NE(answer.find(json{{"error", c.error}}.dump()), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Frame-Options: DENY\r\n"), std::string::npos) << answer;
  }
  // A flood of a million header lines: the client, still sending, reads the answer.
  {
    Socket s(port());
    ASSERT_TRUE(s.send(get));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      std::string lines;
      for (int i = 0; i < 1000; ++i) lines += "X-Flood: " + std::to_string(i) + "\r\n";
      for (int i = 0; i < 1000 && sending; ++i)
        if (!s.send(lines)) break;
    });
    std::string answer = s.receive(4096);
    sending = false;
    ::shutdown(s.fd, SHUT_RDWR);
    sender.join();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 200);
  }
  EXPECT_TRUE(backend_->waitForLog("GET /operator/agents → 431 (request header fields too large: more than 100 header fields)"));
  EXPECT_EQ(client_->Get("/operator/agents")->status, 200);
}

TEST_F(DevBackendE2E, RequestsSentTogetherOnOneConnectionAreEachAnswered) {
  // A job's body and the next request in one write, then a kept-alive request later.
  Socket s(port());
  const std::string h = "Host: " + host() + "\r\n";
  ASSERT_TRUE(s.send("POST /operator/jobs HTTP/1.1\r\n" + h +
                     "X-Tarnwick-Operator: 1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nHello"
                     "GET /operator/jobs/job-1 HTTP/1.1\r\n" + h + "\r\n"));
  ASSERT_TRUE(backend_->waitForLog("GET /operator/jobs/job-1 → 200"));
  ASSERT_TRUE(s.send("\r\nGET /operator/agents HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n"));
  std::string answers = s.receive();
  std::vector<std::string> statuses;
  for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
    statuses.push_back(answers.substr(at + 9, 3));
  EXPECT_EQ(statuses, (std::vector<std::string>{"201", "200", "200"})) << answers;
  EXPECT_NE(answers.find("\"preview\":\"Hello\\n"), std::string::npos) << answers;
}

TEST_F(DevBackendE2E, CodesLastAsLongAsTheCommandLineSays) {
  start({"--code-ttl", "5"});
  auto before = std::time(nullptr);
  json code = body(operatorPost("/operator/codes", "{}", "application/json"));
  auto after = std::time(nullptr);
  // The expiry as the backend writes it: local time with its zone offset.
  auto iso = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[40], zone[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    long offset = tm.tm_gmtoff / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
    return std::string(text) + zone;
  };
  std::set<std::string> expected;
  for (std::time_t t = before; t <= after; ++t) expected.insert(iso(t + 5));
  EXPECT_EQ(expected.count(code.value("expiresAt", "")), 1u) << code.dump();
  EXPECT_EQ(code.value("code", "").size(), 8u);
  // The code itself is not logged.
  ASSERT_TRUE(backend_->waitForLog("pairing code issued, valid until " + code.value("expiresAt", "")));
  EXPECT_EQ(backend_->log().find(code.value("code", "?")), std::string::npos);
  CliRun zero = runDevBackendCli({"serve", "--code-ttl", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "--code-ttl: expected a whole number from 1, not 0\n");
}

TEST_F(DevBackendE2E, AClaimNotReportedWithinItsLeaseGoesBackToTheQueue) {
  start({"--lease", "1"});
  std::string first = pair("first till"), second = pair("second till");
  std::string id = queue("lease me");
  ASSERT_EQ(body(claim(first))["id"], id);
  json requeued;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((requeued = job(id))["status"] != "queued" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(requeued["status"], "queued");
  EXPECT_EQ(requeued["leaseExpiries"], 1);
  ASSERT_EQ(body(claim(second))["id"], id);
  EXPECT_EQ(job(id)["agentName"], "second till");
  // The first agent did print it after all: its late report is taken, and the job is not printed twice.
  EXPECT_EQ(report(first, id, {{"status", "done"}}), 204);
  EXPECT_EQ(job(id)["status"], "done");
  EXPECT_EQ(job(id)["agentName"], "first till");
  EXPECT_EQ(report(second, id, {{"status", "done"}}), 409);
  EXPECT_TRUE(backend_->waitForLog(id + " claimed by agent-2 again, after 1 lease(s) ran out"));
}

TEST_F(DevBackendE2E, ReprintAndCancelFromTheCli) {
  std::string token = pair();
  std::string id = queue("\x1b@once more\n");
  std::vector<std::string> server = {"--server", backend_->url()};
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.end(), server.begin(), server.end());
    return runDevBackendCli(args);
  };
  CliRun early = cli({"reprint", id});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err, "reprint: HTTP 409: job-1 is queued: only a finished job is printed again\n");
  ASSERT_EQ(claim(token)->status, 200);
  ASSERT_EQ(report(token, id, {{"status", "failed"}, {"error", "paper out"}}), 204);

  CliRun again = cli({"reprint", id});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "job-2\n");
  json reprint = job("job-2");
  EXPECT_EQ(reprint["status"], "queued");
  EXPECT_EQ(reprint["reprintOf"], id);
  EXPECT_EQ(client_->Get("/operator/jobs/job-2/escpos")->body, "\x1b@once more\n");

  CliRun cancelled = cli({"cancel", "job-2"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, "job-2 cancelled\n");
  EXPECT_EQ(job("job-2")["status"], "cancelled");
  EXPECT_EQ(claim(token)->status, 204);
  EXPECT_EQ(cli({"cancel", id}).err, "cancel: HTTP 409: job-1 is failed: only a queued job can be cancelled\n");
}

TEST_F(DevBackendE2E, LoggedTextsCannotForgeOrHideLines) {
  std::string token = pair("till\n[dev-backend] paired agent-9");
  std::string id = queue("x");
  ASSERT_EQ(claim(token)->status, 200);
  std::string error = "lp failed\n[dev-backend] job-7 done\r\x1b[2J" + std::string("\0", 1) + "\xe2\x80\xae" + "evil";
  ASSERT_EQ(report(token, id, {{"status", "failed"}, {"error", error}}), 204);
  ASSERT_TRUE(backend_->waitForLog(id + " failed: "));
  std::string log = backend_->log();
  EXPECT_NE(log.find(id + " failed: lp failed\\n[dev-backend] job-7 done\\r\\x1b[2J\\x00\\u{202e}evil\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"till\\n[dev-backend] paired agent-9\""), std::string::npos) << log;
  // Every line is the backend's own: none starts with a forged prefix, none holds a raw control.
  // (A line still being written when the log was read has no line end yet, and is left out.)
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start);
    EXPECT_EQ(line.rfind("[dev-backend] 20", 0), 0u) << line;
    EXPECT_EQ(line.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
  }
}

TEST_F(DevBackendE2E, SecurityHeadersOnEveryAnswer) {
  queue("x");
  struct Case {
    const char* name;
    std::function<httplib::Result()> request;
  } cases[] = {
      {"page", [&] { return client_->Get("/"); }},
      {"list", [&] { return client_->Get("/operator/jobs"); }},
      {"receipt", [&] { return client_->Get("/operator/jobs/job-1/receipt.png"); }},
      {"bytes", [&] { return client_->Get("/operator/jobs/job-1/escpos"); }},
      {"unknown path", [&] { return client_->Get("/nothing"); }},
      {"refused", [&] { return client_->Post("/operator/jobs", "x", "text/plain"); }},
      {"foreign host", [&] { return client_->Get("/", {{"Host", "rebind.test"}}); }},
  };
  for (const Case& c : cases) {
    auto r = c.request();
    ASSERT_TRUE(r) << c.name;
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
        << c.name;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(r->get_header_value_count("X-Frame-Options"), 1u) << c.name;
  }
  // The page's script and style are files of its own origin, and its HTML runs nothing inline.
  auto page = client_->Get("/");
  std::string policy = page->get_header_value("Content-Security-Policy");
  for (const char* part : {"default-src 'none'", "script-src 'self'", "style-src 'self'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_TRUE(std::regex_search(page->body, std::regex(R"(<script src="/page\.js" defer>)")));
  EXPECT_FALSE(std::regex_search(page->body, std::regex(R"(<script>|<style|\sstyle=|\son[a-z]+=)"))) << page->body;
}
