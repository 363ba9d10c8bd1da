#include "queue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "json.hpp"
#include "log.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "text.hpp"

using namespace std::chrono_literals;

namespace {

constexpr std::time_t kNow = 1776662334;
const std::string kAuthError =
    "auth rejected (HTTP 401) — token invalid or revoked. Delete config.json and re-pair.";

std::string logLine(std::string_view message) { return formatLogLine("[tarnwick-agent] ", kNow, message); }
// What the USB stage logs before a job goes to CUPS.
const std::string kUsbFallBack = "no USB printer-class device found — falling back to CUPS";
// The message of a captured log line, without prefix, time stamp and line feed.
std::string messageOf(const std::string& line) {
  size_t head = logLine("").size() - 1;
  return line.size() > head ? line.substr(head, line.size() - head - 1) : "";
}

// A canned answer of the backend.
struct Answer {
  int status = 204;
  std::string body;
};

// A backend on 127.0.0.1 that records the job requests it gets and answers
// them with what the test sets; a stub `lp` on PATH that keeps what it prints.
class PollerTest : public testing::Test {
 protected:
  void SetUp() override {
    processLogger().setPrefix("[tarnwick-agent] ");
    processLogger().setClock([] { return kNow; });
    processLogger().setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
    });
    server.http().Get("/api/print-agent/jobs", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> before;
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        claims_.push_back(req);
        claimTimes_.push_back(SteadyClock::now());
        answer = claimAnswer_;
        before = beforeClaimAnswer_;
      }
      if (before) before();
      respond(res, answer);
    });
    server.http().Patch(R"(/api/print-agent/jobs/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(req);
        answer = reportAnswer_;
      }
      respond(res, answer);
    });
    setLp("cat > \"$0.job\"\n");
    printer.QueueName = "receipts";
    // No USB printer takes a job, so every job goes on to the stub lp.
    printer.usbWriter = [](std::string_view) { return UsbAnswer{}; };
  }

  void TearDown() override {
    server.stop();
    processLogger().setSink([](std::string_view line) { writeStderr(line); });
    processLogger().setClock([] { return std::time(nullptr); });
    processLogger().setPrefix("");
  }

  static void respond(httplib::Response& res, const Answer& answer) {
    res.status = answer.status;
    if (!answer.body.empty()) res.set_content(answer.body, "application/json");
  }

  // Starts the backend and points the configuration at it.
  void serve(std::string trailing = "") {
    server.start();
    config.Backend = server.url() + trailing;
  }

  // Replaces the stub `lp` with a script that runs `body`; "$0.job" is where
  // the printed bytes go.
  void setLp(const std::string& body) {
    writeFile(bin.path() / "lp", "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$0.args\"\n" + body, 0755);
  }
  std::filesystem::path lpJob() const { return bin.path() / "lp.job"; }
  std::optional<std::string> printed() const {
    if (!std::filesystem::exists(lpJob())) return std::nullopt;
    return readFile(lpJob());
  }

  void setClaim(int status, std::string body = "") {
    std::lock_guard lock(mutex_);
    claimAnswer_ = {status, std::move(body)};
  }
  void setReport(int status, std::string body = "") {
    std::lock_guard lock(mutex_);
    reportAnswer_ = {status, std::move(body)};
  }
  void beforeClaimAnswer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeClaimAnswer_ = std::move(hook);
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<httplib::Request> claims() {
    std::lock_guard lock(mutex_);
    return claims_;
  }
  std::vector<httplib::Request> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<SteadyClock::time_point> claimTimes() {
    std::lock_guard lock(mutex_);
    return claimTimes_;
  }
  // Forgets what was logged, requested and printed so far.
  void clear() {
    std::lock_guard lock(mutex_);
    logs_.clear();
    claims_.clear();
    reports_.clear();
    std::filesystem::remove(lpJob());
  }

  TempDir bin;
  EnvGuard path{"PATH", bin.str() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  EnvGuard proxies[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                         {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                         {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                         {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  LocalServer server;
  Config config{"TOKEN", "", "", ""};
  Printer printer;

 private:
  std::mutex mutex_;
  std::vector<std::string> logs_;
  std::vector<httplib::Request> claims_;
  std::vector<httplib::Request> reports_;
  std::vector<SteadyClock::time_point> claimTimes_;
  Answer claimAnswer_;
  Answer reportAnswer_;
  std::function<void()> beforeClaimAnswer_;
};

TEST_F(PollerTest, ClaimsPrintsAndReportsAJob) {
  serve();
  setClaim(200, R"({"id":"job-1","format":"escpos","rebateRef":"R-9","escposBase64":"G2QD\r\nAP8=",)"
                R"("createdAt":"2026-04-20T05:18:54Z","extra":[1,2]})");
  Poller poller(config, printer);
  Context ctx;
  poller.tickOnce(ctx);

  EXPECT_EQ(logs(), (std::vector<std::string>{logLine("printing job job-1 (format=escpos, rebate=R-9)"),
                                              logLine(kUsbFallBack)}));
  EXPECT_EQ(printed(), std::string("\x1b" "d\x03\x00\xff", 5));
  EXPECT_EQ(readFile(bin.path() / "lp.args"), "-d receipts -o raw -\n");

  ASSERT_EQ(claims().size(), 1u);
  const httplib::Request claim = claims()[0];
  EXPECT_EQ(claim.method, "GET");
  EXPECT_EQ(claim.target, "/api/print-agent/jobs");
  EXPECT_EQ(claim.get_header_value("Authorization"), "Bearer TOKEN");
  EXPECT_EQ(claim.body, "");
  EXPECT_FALSE(claim.has_header("Content-Length"));
  EXPECT_FALSE(claim.has_header("Content-Type"));

  ASSERT_EQ(reports().size(), 1u);
  const httplib::Request report = reports()[0];
  EXPECT_EQ(report.method, "PATCH");
  EXPECT_EQ(report.target, "/api/print-agent/jobs/job-1");
  EXPECT_EQ(report.get_header_value("Authorization"), "Bearer TOKEN");
  EXPECT_EQ(report.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(report.body, R"({"status":"done"})");
  EXPECT_EQ(report.get_header_value("Content-Length"), "17");
}

TEST_F(PollerTest, ClaimAnswersThatGiveNoJob) {
  serve();
  std::string exact(200, 'e');
  std::string cutInCharacter = std::string(199, 'c') + "→";  // the arrow's first byte is byte 200
  std::string numberId = R"({"id":5,"note":")" + std::string(300, 'n') + R"("})";
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> logs;
  } cases[] = {
      {204, "", {}},
      {204, R"({"id":"ignored"})", {}},
      {401, "nope", {logLine("claim: " + kAuthError)}},
      {500, "oops\nwith a second line", {logLine("claim: HTTP 500: oops\nwith a second line")}},
      {404, exact, {logLine("claim: HTTP 404: " + exact)}},
      {503, exact + "x", {logLine("claim: HTTP 503: " + exact + "…")}},
      {502, cutInCharacter, {logLine("claim: HTTP 502: " + cutInCharacter.substr(0, 200) + "…")}},
      {201, R"({"id":"j"})", {logLine(R"(claim: HTTP 201: {"id":"j"})")}},
  };
  Poller poller(config, printer);
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    clear();
    setClaim(c.status, c.body);
    poller.tickOnce(ctx);
    EXPECT_EQ(logs(), c.logs);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(printed().has_value());
  }

  // A body that is no job is quoted after the reader's error, up to 16 KiB.
  const std::string page = "<html>" + std::string(1 << 20, 'p');
  for (const std::string& body : {numberId, std::string("[1]"), std::string("{"), page}) {
    SCOPED_TRACE(body.substr(0, 20));
    clear();
    setClaim(200, body);
    poller.tickOnce(ctx);
    std::vector<std::string> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    std::string message = messageOf(lines[0]);
    const std::string tail = " — body=" + (body == page ? page.substr(0, 16384) + "…" : body);
    EXPECT_EQ(message.rfind("claim: parse: ", 0), 0u) << message;
    ASSERT_GT(message.size(), std::string("claim: parse: ").size() + tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(printed().has_value());
  }
}

TEST_F(PollerTest, EmptyJobPrintsNothingAndReportsToTheBarePath) {
  serve();
  Poller poller(config, printer);
  Context ctx;
  for (const char* body : {"{}", "null", R"({"id":null,"escposBase64":""})"}) {
    SCOPED_TRACE(body);
    clear();
    setClaim(200, body);
    poller.tickOnce(ctx);
    EXPECT_EQ(logs(), (std::vector<std::string>{logLine("printing job  (format=, rebate=)"),
                                                logLine(kUsbFallBack)}));
    EXPECT_EQ(printed(), "");
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].target, "/api/print-agent/jobs/");
    EXPECT_EQ(reports()[0].body, R"({"status":"done"})");
  }
}

TEST_F(PollerTest, FailedJobsAreReportedWithTheirCause) {
  serve();
  Poller poller(config, printer);
  Context ctx;

  // Bad base64: a failed report, and nothing logged but the job itself.
  setClaim(200, R"({"id":"b64","escposBase64":"G2QDAP8"})");
  poller.tickOnce(ctx);
  EXPECT_EQ(logs(), std::vector<std::string>{logLine("printing job b64 (format=, rebate=)")});
  EXPECT_FALSE(printed().has_value());
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].target, "/api/print-agent/jobs/b64");
  EXPECT_EQ(reports()[0].body, R"({"error":"base64 decode: illegal base64 data at input byte 4","status":"failed"})");

  // lp fails: the print error is logged and becomes the report's text.
  clear();
  setLp("cat >/dev/null\necho 'lp: Printer \"receipts\" <off>' >&2\nexit 1\n");
  setClaim(200, R"({"id":"p1","format":"escpos","rebateRef":"R","escposBase64":"AA=="})");
  poller.tickOnce(ctx);
  std::vector<std::string> lines = logs();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], logLine("printing job p1 (format=escpos, rebate=R)"));
  EXPECT_EQ(lines[1], logLine(kUsbFallBack));
  std::string message = messageOf(lines[2]);
  ASSERT_EQ(message.rfind("print failed: ", 0), 0u) << message;
  std::string failure = message.substr(std::string("print failed: ").size());
  EXPECT_EQ(failure.rfind("lp -d receipts -o raw failed: ", 0), 0u) << failure;
  const std::string lpSaid = " — lp: Printer \"receipts\" <off>";
  ASSERT_GT(failure.size(), lpSaid.size());
  EXPECT_EQ(failure.substr(failure.size() - lpSaid.size()), lpSaid);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].body, R"({"error":)" + jsonQuote(failure) + R"(,"status":"failed"})");
}

TEST_F(PollerTest, ReportAnswers) {
  serve();
  Poller poller(config, printer);
  Context ctx;
  struct Case {
    int status;
    std::string body;
    std::string log;  // empty: success, nothing logged
  } cases[] = {
      {200, "", ""},
      {201, "{}", ""},
      {204, "", ""},
      {299, "", ""},
      {500, "nope", "report done: HTTP 500: nope"},
      {404, std::string(201, 'z'), "report done: HTTP 404: " + std::string(200, 'z') + "…"},
      {304, "", "report done: HTTP 304: "},
  };
  setClaim(200, R"({"id":"r","escposBase64":""})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    clear();
    setReport(c.status, c.body);
    poller.tickOnce(ctx);
    std::vector<std::string> expected{logLine("printing job r (format=, rebate=)"), logLine(kUsbFallBack)};
    if (!c.log.empty()) expected.push_back(logLine(c.log));
    EXPECT_EQ(logs(), expected);
    EXPECT_EQ(reports().size(), 1u);  // never repeated
  }

  clear();
  setReport(500, "down");
  EXPECT_FALSE(poller.patch(ctx, "x", {{"status", "done"}}).ok());
  poller.reportFailed(ctx, "x", "paper out");
  EXPECT_EQ(logs(), std::vector<std::string>{logLine("report failed: HTTP 500: down")});
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1].body, R"({"error":"paper out","status":"failed"})");
}

TEST_F(PollerTest, ReportPathHoldsTheIdAsOneEscapedSegment) {
  serve();
  Poller poller(config, printer);
  Context ctx;
  struct Case {
    std::string id, path;
  } cases[] = {
      {"job-1._~Z9", "/api/print-agent/jobs/job-1._~Z9"},
      {"a/b c?d#e%f", "/api/print-agent/jobs/a%2Fb%20c%3Fd%23e%25f"},
      {"é", "/api/print-agent/jobs/%C3%A9"},
      {".", "/api/print-agent/jobs/%2E"},
      {"..", "/api/print-agent/jobs/%2E%2E"},
      {"...", "/api/print-agent/jobs/..."},
      {"", "/api/print-agent/jobs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    clear();
    EXPECT_TRUE(poller.patch(ctx, c.id, {{"status", "done"}}).ok());
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].target, c.path);
  }
}

TEST_F(PollerTest, TrailingSlashesOfTheBackendStayOutOfRequests) {
  serve("///");
  Poller poller(config, printer);
  EXPECT_EQ(poller.backendURL("/api/x"), server.url() + "/api/x");
  Context ctx;
  poller.tickOnce(ctx);
  ASSERT_EQ(claims().size(), 1u);
  EXPECT_EQ(claims()[0].target, "/api/print-agent/jobs");

  // The start line shows the stored text; a cancelled context ends Run after
  // one cycle whose claim fails without reaching the backend.
  clear();
  Poller standard = NewPoller(config, printer);
  ctx.cancel();
  Status st = standard.Run(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().same(canceledError()));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        logLine("agent online → polling " + server.url() + "/// every 5s"),
                        logLine("claim: Get " + quote(server.url() + "/api/print-agent/jobs") + ": context canceled"),
                    }));
  EXPECT_TRUE(claims().empty());
}

TEST_F(PollerTest, UnusableBackendFailsEachClaim) {
  Poller poller(config, printer);  // Backend is empty
  Context ctx;
  poller.tickOnce(ctx);
  std::vector<std::string> lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]).rfind("claim: parse \"/api/print-agent/jobs\": ", 0), 0u) << lines[0];
  EXPECT_TRUE(claims().empty());
}

TEST_F(PollerTest, CyclesReuseOneConnection) {
  serve();
  setClaim(200, R"({"id":"k","escposBase64":""})");
  Poller poller(config, printer);
  Context ctx;
  for (int i = 0; i < 4; ++i) poller.tickOnce(ctx);
  EXPECT_EQ(claims().size(), 4u);
  EXPECT_EQ(reports().size(), 4u);
  EXPECT_EQ(server.connections(), 1u);
}

// Time that moves only when the poll loop waits (a wait ends at once, at its
// end) or when a test advances it, so that the grid is checked to the millisecond.
class FakeClock final : public Clock {
 public:
  SteadyClock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool waitUntil(const Context& ctx, SteadyClock::time_point until) const override {
    if (ctx.done()) return true;
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, until);
    return false;
  }
  void advance(SteadyClock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  long long elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - SteadyClock::time_point{}).count();
  }

 private:
  mutable std::mutex mutex_;
  mutable SteadyClock::time_point now_{};
};

TEST_F(PollerTest, TicksKeepAFixedGridAndHoldOnePendingTick) {
  serve();
  FakeClock clock;
  Context ctx;
  std::mutex mutex;
  std::vector<long long> at;  // the clock's time of each claim, in ms
  beforeClaimAnswer([&] {
    std::lock_guard lock(mutex);
    at.push_back(clock.elapsedMs());
    // The second cycle takes more than three periods.
    if (at.size() == 2) clock.advance(700ms);
    if (at.size() == 4) ctx.cancel();
  });
  Poller poller(config, printer, 200ms, kPollRequestLimit, clock);
  Status st = poller.Run(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().same(canceledError()));
  EXPECT_EQ(logs().front(), logLine("agent online → polling " + server.url() + " every 200ms"));

  // Claims at 0 (at once), 200, 900 (right after the long one: the one held
  // tick) and 1000 (back on the grid counted from the start; the ticks of 600
  // and 800 were dropped).
  std::lock_guard lock(mutex);
  EXPECT_EQ(at, (std::vector<long long>{0, 200, 900, 1000}));
}

TEST_F(PollerTest, AuthRejectionIsLoggedEveryCycle) {
  serve();
  setClaim(401, "revoked");
  Poller poller(config, printer, 40ms);
  Context ctx;
  std::thread stopper([&] {
    while (claimTimes().size() < 4) std::this_thread::sleep_for(5ms);  // three cycles are done
    ctx.cancel();
  });
  Status st = poller.Run(ctx);
  stopper.join();
  EXPECT_TRUE(is(st.error(), canceledError()));
  std::vector<std::string> lines = logs();
  ASSERT_GE(lines.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(lines[i], logLine("claim: " + kAuthError));
}

TEST_F(PollerTest, StopDuringAClaimEndsRunPromptly) {
  serve();
  beforeClaimAnswer([this] { server.hold(10s); });
  Poller poller(config, printer);
  Context ctx;
  SteadyClock::time_point cancelledAt;
  std::thread stopper([&] {
    while (claimTimes().empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    cancelledAt = SteadyClock::now();
    ctx.cancel();
  });
  Status st = poller.Run(ctx);
  auto returnedAt = SteadyClock::now();
  stopper.join();
  EXPECT_LT(returnedAt - cancelledAt, 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().same(canceledError()));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        logLine("agent online → polling " + server.url() + " every 5s"),
                        logLine("claim: Get " + quote(server.url() + "/api/print-agent/jobs") + ": context canceled"),
                    }));
}

TEST_F(PollerTest, StopDuringPrintingFinishesThePrintAndLogsTheCancelledReport) {
  serve();
  setLp("touch \"$0.started\"\nsleep 0.2\ncat > \"$0.job\"\n");
  setClaim(200, R"({"id":"late","escposBase64":"aGk="})");
  Poller poller(config, printer);
  Context ctx;
  std::thread stopper([&] {
    while (!std::filesystem::exists(bin.path() / "lp.started")) std::this_thread::sleep_for(5ms);
    ctx.cancel();
  });
  Status st = poller.Run(ctx);
  stopper.join();
  EXPECT_TRUE(st.error().same(canceledError()));
  EXPECT_EQ(printed(), "hi");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        logLine("agent online → polling " + server.url() + " every 5s"),
                        logLine("printing job late (format=, rebate=)"),
                        logLine(kUsbFallBack),
                        logLine("report done: Patch " + quote(server.url() + "/api/print-agent/jobs/late") +
                                ": context canceled"),
                    }));
}

}  // namespace
