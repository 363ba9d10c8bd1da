// The dev backend against a hostile local process. Starts the built
// tarnwick-dev-backend afresh for each group of request shapes, sends each
// shape from many connections at once over raw sockets, and reads the
// backend's resident set from /proc every 2 ms meanwhile.
#include "backend_bench.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "dev_backend_api.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOperatorHeader = "X-Tarnwick-Operator";
constexpr double kMemoryGoalMB = 128, kLatencyGoalS = 1.0;
constexpr int kGuesses = 300, kGuessGoal = 30;
constexpr size_t k16MiB = 16 << 20;

void say(const std::string& text) { line("dev backend: " + text); }

// The resident set of a process in bytes; 0 when it cannot be read.
double rssBytes(int pid) { return std::max(0.0, static_cast<double>(statusValue(pid, "VmRSS")) * 1024); }

// The highest resident set of a process while it lives.
class PeakRss {
 public:
  explicit PeakRss(int pid) : pid_(pid), thread_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), rssBytes(pid_));
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~PeakRss() { stop(); }
  double stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  int pid_;
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// A connected socket to 127.0.0.1:port, closed on destruction.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // False when the peer stopped taking it.
  bool send(std::string_view data) const {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The answer's status, reading the answer to its end (the request asked for the
  // connection to close); 0 when none came within `timeout`.
  int answerStatus(std::chrono::seconds timeout = 60s) const {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (head.size() < 16) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 16)));
    }
    return head.rfind("HTTP/1.1 ", 0) == 0 && head.size() >= 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
  }

 private:
  int fd_;
};

// A running dev backend, with the clients the shapes use.
class Backend : public DevBackendRun {
 public:
  using DevBackendRun::DevBackendRun;

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(60s);
    c.set_tcp_nodelay(true);  // a body written apart from its head must not wait for an acknowledgement
    c.set_default_headers({{kOperatorHeader, "1"}});
    return c;
  }
  // A paired agent's token, or "".
  std::string pair() const { return DevBackendApi(port()).pair("bench"); }
};

// One request shape, sent from `parallel` connections at once.
struct Shape {
  std::string name;
  int parallel;
  std::function<int(const Backend&)> request;  // sends one request; its answer's status
  std::vector<int> expected;                   // the statuses it may get
};

std::string statusCounts(const std::map<int, int>& counts) {
  std::string out;
  for (const auto& [status, n] : counts)
    out += (out.empty() ? "" : ", ") + (status ? std::to_string(status) : std::string("no answer")) + " ×" +
           std::to_string(n);
  return out;
}

bool runShape(Backend& b, const Shape& s) {
  const double before = rssBytes(b.pid());
  std::vector<int> statuses(static_cast<size_t>(s.parallel));
  auto t0 = Clock::now();
  PeakRss peak(b.pid());
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < s.parallel; ++i) senders.emplace_back([&, i] { statuses[static_cast<size_t>(i)] = s.request(b); });
    for (std::thread& t : senders) t.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double top = peak.stop();
  std::this_thread::sleep_for(1s);
  double after = rssBytes(b.pid());
  std::map<int, int> counts;
  bool ok = b.up();
  for (int st : statuses) {
    ++counts[st];
    ok = ok && std::find(s.expected.begin(), s.expected.end(), st) != s.expected.end();
  }
  double peakMB = (top - before) / 1e6;
  say(s.name + ", " + std::to_string(s.parallel) + " at once: " + statusCounts(counts) + format(" in %.2f s", seconds) +
      format("; memory %+.1f MB at the peak", peakMB) + format(", %+.1f MB a second after", (after - before) / 1e6) +
      format(" (from %.1f MB)", before / 1e6) + (peakMB <= kMemoryGoalMB ? " (goal met)" : " (over the goal)") +
      (ok ? "" : " FAILED: an answer it must not give, or the backend died"));
  return ok;
}

// A request of `head` lines (the request line and any fields) and `body`, over a connection of its own.
int rawRequest(const Backend& b, const std::string& head, std::string_view body = {}) {
  Socket s(b.port());
  if (s.fd() < 0) return 0;
  // Sent on when the backend stops reading: its answer is read all the same.
  (void)(s.send(head + "Host: " + b.host() + "\r\nConnection: close\r\n\r\n") && s.send(body));
  return s.answerStatus();
}

std::string post(const std::string& path, const std::string& type, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + kOperatorHeader + ": 1\r\n";
}

// The shapes that need nothing in the store.
bool benchBodies(const std::string& program, bool quick) {
  Backend b(program, {"--store-limit", "1"});
  if (!b.up()) return say("FAILED: the dev backend did not start"), false;
  const int n = quick ? 8 : 32;
  const std::string deep(k16MiB, '[');
  std::string wideText = "{\"code\":[";
  while (wideText.size() < k16MiB - 8) wideText += "0,";
  wideText += "0]}";
  const std::string wide = wideText;
  const std::string longString = "{\"code\":\"" + std::string(k16MiB - 12, 'A') + "\"}";
  const std::string job(k16MiB, 'j');
  const std::string over(k16MiB + 1, 'o');
  std::string flood = "GET /operator/agents HTTP/1.1\r\n";
  for (int i = 0; i < (quick ? 200000 : 1000000); ++i) flood += "X-Flood-" + std::to_string(i) + ": y\r\n";
  const std::string pairPath = "/api/print-agent/pair", json = "application/json";
  const std::string almostBody(65535, 'b');
  std::string bigHead = post("/operator/jobs", "application/octet-stream", almostBody.size() + 1);
  for (int i = 0; i < 7; ++i) bigHead += "X-Big-" + std::to_string(i) + ": " + std::string(8000, 'h') + "\r\n";
  const std::vector<Shape> shapes = {
      {"16 MiB of \"[\" (nested JSON) to " + pairPath, n,
       [&](const Backend& be) { return rawRequest(be, post(pairPath, json, deep.size()), deep); }, {400, 503}},
      {"16 MiB of one JSON array of numbers to " + pairPath, n,
       [&](const Backend& be) { return rawRequest(be, post(pairPath, json, wide.size()), wide); }, {400, 503}},
      {"16 MiB of one JSON string to " + pairPath, n,
       [&](const Backend& be) { return rawRequest(be, post(pairPath, json, longString.size()), longString); },
       {400, 503}},
      {"16 MiB jobs to a full store (1 MiB)", n,
       [&](const Backend& be) {
         return rawRequest(be, post("/operator/jobs", "application/octet-stream", job.size()), job);
       },
       {507, 503}},
      {"bodies of 16 MiB + 1 byte", n,
       [&](const Backend& be) {
         return rawRequest(be, post("/operator/jobs", "application/octet-stream", over.size()), over);
       },
       {413}},
      {std::string(quick ? "200,000" : "1,000,000") + " header lines (" + format("%.0f MB", flood.size() / 1e6) + ")", n,
       [&](const Backend& be) { return rawRequest(be, flood); }, {431, 0}},
      // What the front holds of each connection at most: a head near its bound, and a
      // body it reads before a worker does, all but its last byte.
      {"heads of 56 KiB with 64 KiB bodies but their last byte", quick ? 50 : 500,
       [&](const Backend& be) { return rawRequest(be, bigHead, almostBody); }, {408}},
  };
  bool ok = true;
  for (const Shape& s : shapes) ok = runShape(b, s) && ok;
  return ok;
}

// Claims and downloads of large stored jobs: the memory over what the store holds.
bool benchAnswers(const std::string& program, bool quick) {
  Backend b(program, {});
  if (!b.up()) return say("FAILED: the dev backend did not start"), false;
  std::string token = b.pair();
  const int jobs = quick ? 2 : 8;
  httplib::Client c = b.client();
  std::string bytes(15 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < jobs; ++i) {
    auto r = c.Post("/operator/jobs", bytes, "application/octet-stream");
    if (!r || r->status != 201) return say("FAILED: a 15 MiB job could not be queued"), false;
  }
  auto get = [](const std::string& path, const std::string& extra) {
    return [path, extra](const Backend& be) { return rawRequest(be, "GET " + path + " HTTP/1.1\r\n" + extra); };
  };
  const std::vector<Shape> shapes = {
      {"claims of 15 MiB jobs", jobs, get("/api/print-agent/jobs", "Authorization: Bearer " + token + "\r\n"), {200}},
      {"downloads of a 15 MiB job's bytes", quick ? 8 : 32, get("/operator/jobs/job-1/escpos", ""), {200}},
      // A preview of 15 MiB takes a worker a third of a second, one at a time: those that
      // find none of the 8 workers for such requests within 5 s are refused.
      {"a 15 MiB job with its text preview", quick ? 8 : 32, get("/operator/jobs/job-1", ""), {200, 503}},
  };
  bool ok = true;
  for (const Shape& s : shapes) ok = runShape(b, s) && ok;
  return ok;
}

// The job lists at many jobs, each with a rebate reference as long as the page's reads show.
bool benchListing(const std::string& program, bool quick) {
  Backend b(program, {});
  if (!b.up()) return say("FAILED: the dev backend did not start"), false;
  const int jobs = quick ? 1000 : 10000;
  httplib::Client c = b.client();
  const std::string path = "/operator/jobs?rebateRef=" + std::string(1024, 'R');
  for (int i = 1; i <= jobs; ++i) {
    auto r = c.Post(path, "Receipt " + std::to_string(i) + "\nTotal 12.50\n", "text/plain");
    if (!r || r->status != 201) return say("FAILED: a job could not be queued"), false;
  }
  const std::string at = " at " + std::to_string(jobs) + " jobs";
  const int n = quick ? 8 : 32;
  auto get = [](const std::string& target) {
    return [target](const Backend& be) { return rawRequest(be, "GET " + target + " HTTP/1.1\r\n"); };
  };
  bool ok = runShape(b, {"the whole job list" + at, n, get("/operator/jobs"), {200}});
  return runShape(b, {"the page's read of 500 jobs" + at, n, get("/operator/jobs?limit=500"), {200}}) && ok;
}

// Failure texts of 16 MiB reported one after another, what the backend keeps of them,
// and the page's reads of the failed jobs then.
bool benchFailureTexts(const std::string& program, bool quick) {
  Backend b(program, {});
  if (!b.up()) return say("FAILED: the dev backend did not start"), false;
  const std::string token = b.pair();
  const int jobs = quick ? 8 : 40;
  httplib::Client c = b.client();
  for (int i = 0; i < jobs; ++i)
    if (auto r = c.Post("/operator/jobs", "Receipt\n", "text/plain"); !r || r->status != 201)
      return say("FAILED: a job could not be queued"), false;
  const std::string error = json{{"status", "failed"}, {"error", std::string(k16MiB - 64, 'e')}}.dump();
  const double before = rssBytes(b.pid());
  std::map<int, int> counts;
  auto t0 = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    auto claimed = c.Get("/api/print-agent/jobs", {{"Authorization", "Bearer " + token}});
    if (!claimed || claimed->status != 200) return say("FAILED: a job could not be claimed"), false;
    std::string id = json::parse(claimed->body).value("id", "");
    auto r = c.Patch("/api/print-agent/jobs/" + id, {{"Authorization", "Bearer " + token}}, error, "application/json");
    ++counts[r ? r->status : 0];
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  double after = rssBytes(b.pid());
  say(std::to_string(jobs) + " reports of a 16 MiB failure text, one after another: " + statusCounts(counts) +
      format(" in %.2f s", seconds) + format("; memory %+.1f MB a second after", (after - before) / 1e6) +
      format(" (from %.1f MB)", before / 1e6) + ((after - before) / 1e6 <= kMemoryGoalMB ? " (goal met)" : " (over the goal)"));
  auto read = [](const Backend& be) { return rawRequest(be, "GET /operator/jobs?limit=500&state=failed HTTP/1.1\r\n"); };
  bool ok = runShape(b, {"the page's read of " + std::to_string(jobs) + " jobs failed with 16 MiB texts", quick ? 8 : 32,
                         read, {200}});
  return ok && counts[204] == jobs;
}

// More jobs queued and cancelled than the store keeps: how many it keeps, and what they hold.
bool benchJobRecords(const std::string& program, bool quick) {
  // The whole run keeps its 100,000 jobs; the smoke check a thousand.
  const int limit = quick ? 1000 : 100000, jobs = limit + limit / 10;
  Backend b(program, quick ? std::vector<std::string>{"--job-limit", std::to_string(limit)} : std::vector<std::string>{});
  if (!b.up()) return say("FAILED: the dev backend did not start"), false;
  const double before = rssBytes(b.pid());
  PeakRss peak(b.pid());
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        httplib::Client c = b.client();
        c.set_keep_alive(true);
        for (int i = t; i < jobs; i += kThreads) {
          auto r = c.Post("/operator/jobs", "Receipt " + std::to_string(i) + "\nTotal 12.50\n", "text/plain");
          std::string id = r && r->status == 201 ? json::parse(r->body).value("id", "") : "";
          if (id.empty()) {
            ++failed;
            continue;
          }
          auto cancelled = c.Post("/operator/jobs/" + id + "/cancel", "", "text/plain");
          failed += !cancelled || cancelled->status != 200;
        }
      });
    for (std::thread& t : threads) t.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double top = peak.stop();
  httplib::Client c = b.client();
  auto page = c.Get("/operator/jobs?limit=1");
  size_t kept = page && page->status == 200 ? json::parse(page->body).value("total", size_t{0}) : 0;
  say(std::to_string(jobs) + " jobs queued and cancelled" + format(" in %.1f s", seconds) + ": " + std::to_string(kept) +
      " kept" + (failed ? ", " + std::to_string(failed) + " not queued and cancelled" : "") +
      format("; memory %+.1f MB at the peak", (top - before) / 1e6) +
      format(", %.0f bytes a job kept", (top - before) / std::max<size_t>(kept, 1)) +
      (kept <= static_cast<size_t>(limit) ? " (within the bound)" : " (over the bound)"));
  return b.up() && failed == 0;
}

bool benchGuesses(const std::string& program) {
  Backend b(program, {});
  if (!b.up()) return say("FAILED: the dev backend did not start"), false;
  httplib::Client c = b.client();
  (void)c.Post("/operator/codes", "{}", "application/json");  // a code pending, which no guess is
  std::map<int, int> counts;
  bool retryAfter = true;
  auto t0 = Clock::now();
  for (int i = 0; i < kGuesses; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "ZZ%06d", i);
    auto r = c.Post("/api/print-agent/pair", json{{"code", code}}.dump(), "application/json");
    ++counts[r ? r->status : 0];
    if (r && r->status == 429) retryAfter = retryAfter && !r->get_header_value("Retry-After").empty();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  int judged = counts[404];
  say(std::to_string(kGuesses) + " rapid wrong pairing codes" + format(" in %.2f s", seconds) + ": " +
      std::to_string(judged) + " judged (" + statusCounts(counts) + ")" + (retryAfter ? ", each 429 with Retry-After" : "") +
      (judged <= kGuessGoal ? " (goal met)" : " (over the goal)"));
  return b.up() && retryAfter && counts[404] + counts[429] == kGuesses;
}

// How a slow client behaves: what it sends once connected, what it sends each period
// after that (never the end of its request), or how much of its answer it reads each
// period. One dropped by the backend connects again at once.
struct SlowKind {
  std::string name;
  std::function<std::string(const Backend&)> request;  // sent once connected
  std::string drip;                                    // sent each period, if not empty
  std::chrono::milliseconds period{1500};
  size_t readEach = 0;  // bytes of the answer read each period; 0: none
};

// Slow clients of one kind, run on a thread of their own.
class SlowClients {
 public:
  SlowClients(const Backend& b, int count, SlowKind kind)
      : b_(b), count_(count), kind_(std::move(kind)), thread_([this] { run(); }) {}
  ~SlowClients() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int dropped() const { return dropped_; }
  int open() const { return open_; }

 private:
  struct Client {
    std::unique_ptr<Socket> s;
    Clock::time_point next;
  };
  void connect(Client& x) {
    x.s = std::make_unique<Socket>(b_.port());
    if (kind_.readEach) {
      // A small receive buffer, so that the backend meets the slow reading at once.
      int size = 16 << 10;
      ::setsockopt(x.s->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    x.next = Clock::now() + kind_.period;
    (void)x.s->send(kind_.request(b_));
  }
  // False when the backend dropped the client.
  bool step(Client& x, short revents) {
    if (x.s->fd() < 0) return false;
    if (kind_.readEach == 0 && revents) return false;
    if (Clock::now() < x.next) return true;
    x.next += kind_.period;
    if (!kind_.drip.empty()) return x.s->send(kind_.drip);
    std::string buf(kind_.readEach, '\0');
    ssize_t n = ::recv(x.s->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  void run() {
    std::vector<Client> clients(static_cast<size_t>(count_));
    for (Client& x : clients) connect(x);
    while (!done_) {
      std::vector<pollfd> fds;
      for (Client& x : clients) fds.push_back({x.s->fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), kind_.readEach ? 10 : 50);
      int open = 0;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (!step(clients[i], fds[i].revents)) {
          ++dropped_;
          connect(clients[i]);
        }
        open += clients[i].s->fd() >= 0;
      }
      open_ = open;
    }
  }

  const Backend& b_;
  int count_;
  SlowKind kind_;
  std::atomic<bool> done_{false};
  std::atomic<int> dropped_{0}, open_{0};
  std::thread thread_;
};

// How long other requests wait while `count` slow clients of a kind hold connections.
bool benchSlowClients(Backend& b, int count, const SlowKind& kind, std::chrono::seconds window) {
  const double before = rssBytes(b.pid());
  PeakRss peak(b.pid());
  SlowClients slow(b, count, kind);
  std::this_thread::sleep_for(2s);  // all connected, their requests begun
  std::vector<double> waits;
  int failed = 0;
  for (auto end = Clock::now() + window; Clock::now() < end;) {
    auto t0 = Clock::now();
    int status = rawRequest(b, "GET /operator/agents HTTP/1.1\r\n");
    waits.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    failed += status != 200;
    std::this_thread::sleep_for(50ms);
  }
  int open = slow.open();
  slow.stop();
  double top = peak.stop();
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) { return waits[std::min(waits.size() - 1, static_cast<size_t>(q * waits.size()))]; };
  double worst = waits.back();
  say(std::to_string(count) + " " + kind.name + " (" + std::to_string(open) + " connected at the end, " +
      std::to_string(slow.dropped()) + " drops): " + std::to_string(waits.size()) + " other requests" +
      format(" answered in %.1f ms median", at(0.5) * 1e3) + format(", %.1f ms at the 99th percentile", at(0.99) * 1e3) +
      format(", %.1f ms at most", worst * 1e3) + (failed ? ", " + std::to_string(failed) + " not answered 200" : "") +
      (worst <= kLatencyGoalS && !failed ? " (goal met)" : " (over the goal)") +
      format("; memory %+.1f MB at the peak", (top - before) / 1e6));
  return b.up() && failed == 0;
}

// Slow senders of heads and of bodies, small and large, and slow readers of large claims.
bool benchSlowClients(const std::string& program, bool quick) {
  const std::chrono::seconds window = quick ? 3s : 10s;
  const SlowKind heads{"slow senders (a header line each 1.5 s, again when dropped)",
                       [](const Backend& be) { return "GET /operator/agents HTTP/1.1\r\nHost: " + be.host() + "\r\n"; },
                       "X-Slow: 1\r\n"};
  auto body = [](const std::string& path, size_t length) {
    return [path, length](const Backend& be) {
      return post(path, "application/json", length) + "Host: " + be.host() + "\r\n\r\n{";
    };
  };
  const SlowKind smallBodies{"slow senders of a 60,000-byte body (a byte each 1.5 s)", body("/api/print-agent/pair", 60000), "0"};
  const SlowKind largeBodies{"slow senders of a 1 MiB body (a byte each 1.5 s)", body("/operator/jobs", 1 << 20), "0"};
  bool ok = true;
  for (const SlowKind* kind : {&heads, &smallBodies, &largeBodies}) {
    for (int count : {100, 1000}) {
      if (count == 1000 && kind != &heads) continue;
      Backend b(program, {});
      if (!b.up()) return say("FAILED: the dev backend did not start"), false;
      ok = benchSlowClients(b, count, *kind, window) && ok;
    }
  }
  // Claims of 12 MiB jobs, each read at 640 KiB a second: its answer takes about 25 s.
  // A lease of a second puts each job back in the queue at once for the next claim.
  Backend b(program, {"--lease", "1"});
  if (!b.up()) return say("FAILED: the dev backend did not start"), false;
  const std::string token = b.pair();
  httplib::Client c = b.client();
  const std::string bytes(12 << 20, 'c');
  for (int i = 0; i < 4; ++i) {
    auto r = c.Post("/operator/jobs", bytes, "application/octet-stream");
    if (!r || r->status != 201) return say("FAILED: a 12 MiB job could not be queued"), false;
  }
  const SlowKind readers{"slow readers of 12 MiB claims (64 KiB each 0.1 s)",
                         [token](const Backend& be) {
                           return "GET /api/print-agent/jobs HTTP/1.1\r\nHost: " + be.host() +
                                  "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
                         },
                         "", 100ms, 64 << 10};
  return benchSlowClients(b, 100, readers, window) && ok;
}

}  // namespace

bool benchBackend(const BackendBenchOptions& o) {
  // A thousand slow senders need as many descriptors here.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  bool ok = benchBodies(o.backend, o.quick);
  ok = benchAnswers(o.backend, o.quick) && ok;
  ok = benchListing(o.backend, o.quick) && ok;
  ok = benchFailureTexts(o.backend, o.quick) && ok;
  ok = benchJobRecords(o.backend, o.quick) && ok;
  ok = benchGuesses(o.backend) && ok;
  ok = benchSlowClients(o.backend, o.quick) && ok;
  return ok;
}
