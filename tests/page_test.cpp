// The dev backend's page in headless Chromium, driven over WebDriver: receipts
// queued through the form are printed by the built agent through a real CUPS
// raw queue, turn done on the page, and show their receipt image at its size.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "agent_process.hpp"
#include "browser.hpp"
#include "dev_backend_api.hpp"
#include "cups_fixture.hpp"
#include "dev_backend.hpp"
#include "escpos_preview.hpp"
#include "receipt_render.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class PageTest : public CupsQueueTest {
 protected:
  void SetUp() override {
    if (!findBrowserPrograms(driver_, chromium_)) return missingPrerequisite(kBrowserPrerequisite);
    CupsQueueTest::SetUp();
  }

  void TearDown() override {
    if (HasFailure() && browser_) {
      fs::path shot = fs::path(PAGE_ARTIFACT_DIR) / "page_test.png";
      fs::create_directories(shot.parent_path());
      writeFile(shot, browser_->screenshot());
      std::cerr << "screenshot of the page: " << shot.string() << "\n";
    }
    browser_.reset();
  }

  fs::path driver_, chromium_;
  std::unique_ptr<Browser> browser_;
};

}  // namespace

TEST_F(PageTest, QueuedThroughTheFormPrintedByTheAgentAndDrawn) {
  DevBackend backend(DevBackendOptions{[](std::string_view) {}, nullptr});
  Result<int> port = backend.bind(0);
  ASSERT_TRUE(port.ok()) << port.error().text();
  std::thread server([&] { (void)backend.serve(); });
  struct Stop {
    DevBackend& b;
    std::thread& t;
    ~Stop() {
      b.stop();
      t.join();
    }
  } stop{backend, server};
  std::string url = "http://127.0.0.1:" + std::to_string(*port);
  httplib::Client api("127.0.0.1", *port);
  api.set_default_headers({{"X-Tarnwick-Operator", "1"}});

  // A real agent, paired with the backend, printing into the raw queue.
  TempDir tmp;
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{{"HOME", tmp.str()}, {"PATH", path ? path : "/usr/bin:/bin"},
                                         {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}};
  std::string code = json::parse(api.Post("/operator/codes", "", "application/json")->body)["code"];
  AgentResult paired = runAgent({"-backend", url, "-pair", code}, env, tmp.path());
  ASSERT_EQ(paired.exit.code, 0) << paired.err;
  AgentProcess agent({"-printer", cups.name()}, env, tmp.path());
  ASSERT_TRUE(agent.waitForErr("agent online")) << agent.err();

  browser_ = std::make_unique<Browser>();
  std::optional<std::string> problem = browser_->start(driver_, chromium_, tmp.path() / "chromium-profile");
  ASSERT_FALSE(problem) << *problem;
  browser_->session("POST", "/url", {{"url", url + "/"}});
  ASSERT_EQ(browser_->script("return document.title"), "Tarnwick dev backend");

  // A text receipt on 58 mm paper: typed into the form and queued with the button.
  const std::string text = "Paper test\nTotal 4.20";
  browser_->type("#text", text);
  browser_->type("#rebate", "R-77");
  browser_->session("POST", "/element/" + browser_->element("#paper option[value='384']") + "/click");
  browser_->click("#queue");
  ASSERT_TRUE(waitFor([&] { return browser_->script("return document.getElementById('job-1') !== null") == true; }, 30s));
  // Then the sample receipt on 80 mm paper.
  browser_->click("input[name=kind][value=sample]");
  browser_->session("POST", "/element/" + browser_->element("#paper option[value='576']") + "/click");
  browser_->click("#queue");

  auto statusOf = [&](const std::string& id) {
    json s = browser_->script("const c = document.getElementById('" + id + "'); return c ? c.dataset.status : null");
    return s.is_string() ? s.get<std::string>() : "";
  };
  for (const char* id : {"job-1", "job-2"}) {
    std::string last;
    bool done = waitFor([&] { return (last = statusOf(id)) == "done" || last == "failed"; }, 90s);
    ASSERT_TRUE(done && last == "done") << id << " is " << (last.empty() ? "not on the page" : last) << "\n" << agent.err();
  }

  // The printer got what was queued; each job opens with its receipt at its drawn size, dot for pixel.
  std::string textBytes = textReceipt(text);
  std::string sampleBytes = api.Get("/operator/jobs/job-2/escpos")->body;
  std::string received = cups.waitForBytes(textBytes.size() + sampleBytes.size(), 30s);
  EXPECT_TRUE(received == textBytes + sampleBytes) << "the printer received other bytes than were queued";
  ReceiptOptions at58;
  at58.paperWidth = kPaper58mm;
  struct Expected {
    const char* id;
    int width, height;
  } expected[] = {{"job-1", 384, renderReceipt(textBytes, at58).height},
                  {"job-2", 576, renderReceipt(sampleBytes).height}};
  for (const Expected& e : expected) {
    browser_->click("#" + std::string(e.id) + " .line");
    std::optional<json> size = waitFor([&]() -> std::optional<json> {
      json v = browser_->script("const i = document.querySelector('#" + std::string(e.id) +
                                " img.receipt'); return i && i.complete && i.naturalWidth && i.width === i.naturalWidth ?"
                                " [i.naturalWidth, i.naturalHeight] : null");
      if (v.is_array()) return v;
      return std::nullopt;
    }, 30s);
    ASSERT_TRUE(size) << e.id << ": no receipt image";
    EXPECT_EQ((*size)[0], e.width) << e.id;
    EXPECT_EQ((*size)[1], e.height) << e.id;
  }
  EXPECT_EQ(browser_->script("return document.querySelector('#job-1 .line').textContent.includes('R-77')"), true);
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait().has_value());
}


namespace {

// Kept by the page before its own script runs: every Content-Security-Policy violation.
constexpr const char* kViolationWatch = R"JS(
window.__violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
)JS";

// The page without a printer: the test plays the agents through their HTTP requests.
class OwnerPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path driver, chromium;
    if (!findBrowserPrograms(driver, chromium)) return missingPrerequisite(kBrowserPrerequisite);
    Result<int> port = backend_.bind(0);
    ASSERT_TRUE(port.ok()) << port.error().text();
    port_ = *port;
    api_ = DevBackendApi(port_);
    server_ = std::thread([this] { (void)backend_.serve(); });
    browser_ = std::make_unique<Browser>();
    std::optional<std::string> problem = browser_->start(driver, chromium, tmp_.path() / "chromium-profile");
    ASSERT_FALSE(problem) << *problem;
    ASSERT_TRUE(browser_->beforeEachDocument(kViolationWatch));
  }

  void TearDown() override {
    if (browser_ && browser_->element("body") != "") {
      EXPECT_EQ(browser_->script("return window.__violations"), json::array()) << "the policy refused something";
    }
    if (HasFailure() && browser_) {
      fs::path shot = fs::path(PAGE_ARTIFACT_DIR) / (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png");
      fs::create_directories(shot.parent_path());
      writeFile(shot, browser_->screenshot());
      std::cerr << "screenshot of the page: " << shot.string() << "\n";
    }
    browser_.reset();
    stopBackend();
  }

  void stopBackend() {
    backend_.stop();
    if (server_.joinable()) server_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void open() { browser_->session("POST", "/url", {{"url", url() + "/"}}); }
  void phone() {
    browser_->session("POST", "/goog/cdp/execute",
                      {{"cmd", "Emulation.setDeviceMetricsOverride"},
                       {"params", {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}}}});
    ASSERT_EQ(until("return innerWidth === 390"), true);
  }

  // The page's value of `js` once it is truthy, or null after `limit`.
  json until(const std::string& js, std::chrono::seconds limit = 30s) {
    std::optional<json> v = waitFor([&]() -> std::optional<json> {
      json r = browser_->script(js);
      if (r.is_null() || r == false || r == "" || (r.is_object() && r.contains("error"))) return std::nullopt;
      return r;
    }, limit);
    return v ? *v : json();
  }

  // The ids of the job lines, top to bottom.
  json order() { return browser_->script("return [...document.querySelectorAll('.job')].map((c) => c.id)"); }

  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // Requests as the page's operator sends them, and as a paired agent does.
  DevBackendApi api_;

  TempDir tmp_;
  std::mutex logMu_;
  std::string log_;
  DevBackend backend_{DevBackendOptions{[this](std::string_view line) {
                                          std::lock_guard lock(logMu_);
                                          log_.append(line).append("\n");
                                        },
                                        nullptr}};
  std::thread server_;
  int port_ = 0;
  std::unique_ptr<Browser> browser_;
};

}  // namespace

TEST_F(OwnerPageTest, PairsInTwoStepsFollowsChangesAndActsWhereTheFocusIs) {
  open();
  // No agent: both steps, with the real commands; a code only once asked for.
  EXPECT_EQ(until("return !document.getElementById('pairing').hidden && document.getElementById('run-command').textContent"),
            "tarnwick-agent -printer Receipt");
  const std::string prefix = "tarnwick-agent -backend " + url() + " -pair ";
  EXPECT_EQ(browser_->script("return document.getElementById('pair-command').textContent"), prefix + "CODE");
  EXPECT_EQ(until("return !document.getElementById('no-jobs').hidden"), true);
  EXPECT_EQ(log().find("pairing code"), std::string::npos) << "a code was issued on load";
  browser_->click("#new-code");
  json command = until("const c = document.getElementById('pair-command').textContent;"
                       "return /-pair [A-Z0-9]{8}$/.test(c) ? c : null");
  ASSERT_TRUE(command.is_string()) << "no pairing command on the page";
  ASSERT_EQ(command.get<std::string>().substr(0, prefix.size()), prefix);
  EXPECT_EQ(until("return /works once, until \\d/.test(document.getElementById('code-msg').textContent)"), true)
      << "the code's expiry is not shown";

  // That code pairs; the name and platform, right-to-left overrides and all, stay isolated.
  const std::string name = "Till \u202E2", platform = "\u202Edarwin";
  json pairing = {{"code", command.get<std::string>().substr(prefix.size())}, {"name", name}, {"platform", platform}};
  httplib::Client api("127.0.0.1", port_);
  auto paired = api.Post("/api/print-agent/pair", pairing.dump(), "application/json");
  ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no answer");
  std::string token = json::parse(paired->body)["token"];
  EXPECT_EQ(until("const a = document.querySelector('#agents li[data-state=online] .user');"
                  "return a && document.getElementById('pairing').hidden ? a.textContent : null"), name);
  EXPECT_EQ(browser_->script("return [...document.querySelectorAll('#agents bdi')].map((b) => b.textContent)"),
            json({platform}));
  EXPECT_EQ(browser_->script("return getComputedStyle(document.querySelector('#agents .user')).unicodeBidi"), "isolate");

  // Jobs queued elsewhere appear without a reload, newest first, one line each.
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(api_.queue({{"text", "Receipt " + std::to_string(i)}}).empty());
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 3"), true);
  EXPECT_EQ(order(), json({"job-3", "job-2", "job-1"}));
  // Text selected on the page stays selected while other jobs change.
  browser_->script("const r = document.createRange(); r.selectNodeContents(document.querySelector('#job-3 .id'));"
                   "getSelection().removeAllRanges(); getSelection().addRange(r);");

  // The agent fails job-1: the line and a screen reader say so; the job opens with its error.
  ASSERT_EQ(api_.claim(token), "job-1");
  EXPECT_EQ(until("return document.querySelector('#job-1').dataset.status === 'printing'"), true);
  ASSERT_EQ(api_.report(token, "job-1", {{"status", "failed"}, {"error", "paper jam"}}), 204);
  EXPECT_EQ(until("return document.getElementById('announce').textContent.includes('job-1 failed: paper jam')"), true);
  EXPECT_EQ(browser_->script("return getSelection().toString()"), "job-3");
  EXPECT_EQ(browser_->script("return document.querySelector('#job-1 .line').getAttribute('aria-expanded')"), "false");
  browser_->click("#job-1 .line");
  EXPECT_EQ(browser_->script("const d = document.getElementById('job-1-details');"
                             "return [document.querySelector('#job-1 .line').getAttribute('aria-expanded'), d.hidden,"
                             " d.querySelector('.error .text').textContent]"),
            json({"true", false, "paper jam"}));
  json stamp = browser_->script("return document.querySelector('#job-1-details time').textContent");
  EXPECT_TRUE(stamp.is_string() && std::regex_search(stamp.get<std::string>(), std::regex(R"(\b20\d\d\b.*\d\d:\d\d:\d\d.*(UTC|GMT))")))
      << stamp;

  // Reprint it by keyboard: the page says which job that made, and the list says whose reprint it is.
  ASSERT_EQ(browser_->script("return document.querySelector('#job-1-details [aria-label=\"Reprint job-1\"]') !== null"), true);
  browser_->sendKeys("#job-1-details [aria-label='Reprint job-1']", "\uE007");
  EXPECT_EQ(until("return document.querySelector('#job-1-details .msg').textContent"), "Reprinted as job-4.show job-4");
  EXPECT_EQ(until("const l = document.querySelector('#job-4 .line'); return l && l.textContent.includes('reprint of job-1')"), true);
  EXPECT_EQ(browser_->script("return document.activeElement.getAttribute('aria-label')"), "Reprint job-1");

  // Cancel job-2 by keyboard: its Cancel goes, and the focus stays on its line, not the page's body.
  browser_->click("#job-2 .line");
  browser_->sendKeys("#job-2-details [aria-label='Cancel job-2']", "\uE007");
  EXPECT_EQ(until("return document.querySelector('#job-2').dataset.status === 'cancelled'"), true);
  EXPECT_EQ(until("return document.activeElement === document.querySelector('#job-2 .line')"), true);
  // A cancelled job never printed: nothing to print again.
  EXPECT_EQ(browser_->script("const d = document.getElementById('job-2-details');"
                             "return [d.querySelector('[aria-label=\"Reprint job-2\"]').hidden, d.querySelector('[aria-label=\"Cancel job-2\"]').hidden]"),
            json({true, true}));

  // After a reload the order is the same.
  open();
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 4"), true);
  EXPECT_EQ(order(), json({"job-4", "job-3", "job-2", "job-1"}));

  // With the backend gone: a banner in view however far down the page is, and the controls off.
  phone();
  browser_->script("scrollTo(0, document.body.scrollHeight)");
  stopBackend();
  EXPECT_EQ(until("const b = document.getElementById('offline'), r = b.getBoundingClientRect();"
                  "return !b.hidden && r.top >= 0 && r.bottom <= innerHeight && scrollY > 0 && b.textContent.includes('cannot be reached')"),
            true);
  EXPECT_EQ(browser_->script("return [...document.querySelectorAll('#queue, #new-code, #search, #states button, #job-1-details button, #job-1-details select')]"
                             ".every((c) => c.disabled)"),
            true);
  EXPECT_EQ(browser_->script("return document.getElementById('retry').disabled"), false);
  // The page's icon is its own: no request of the page went unanswered.
  EXPECT_EQ(log().find("→ 404"), std::string::npos) << log();
}

TEST_F(OwnerPageTest, FiltersSearchesCountsAndLoadsOlderToTheEnd) {
  std::string token = api_.pair("Counter");
  // 120 jobs: every tenth one failed, the rest printed; then two queued.
  for (int i = 1; i <= 120; ++i) {
    std::string id = api_.queue({{"text", "Receipt " + std::to_string(i) + (i % 10 ? "" : "\nEspresso 2.10")}, {"rebateRef", "R-" + std::to_string(i)}});
    ASSERT_EQ(api_.claim(token), id);
    ASSERT_EQ(api_.report(token, id, i % 10 ? json{{"status", "done"}} : json{{"status", "failed"}, {"error", "out of paper"}}), 204);
  }
  api_.queue({{"text", "Espresso 2.10"}});
  api_.queue({{"text", "Tea"}});
  open();
  auto count = [&](const char* state) {
    return browser_->script(std::string("return document.querySelector('#states [data-state=\"") + state + "\"] .n').textContent");
  };
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 50"), true);
  EXPECT_EQ(count(""), "122");
  EXPECT_EQ(count("done"), "108");
  EXPECT_EQ(count("failed"), "12");
  EXPECT_EQ(count("queued"), "2");

  // "Load older" loads to the end, then is gone.
  const std::string olderShown = "getComputedStyle(document.getElementById('older')).display !== 'none'";
  EXPECT_EQ(browser_->script("return " + olderShown), true);
  for (int shown : {100, 122}) {
    browser_->script("document.getElementById('older').click()");
    EXPECT_EQ(until("return document.querySelectorAll('.job').length === " + std::to_string(shown)), true) << shown;
  }
  EXPECT_EQ(until("return !(" + olderShown + ")"), true);
  EXPECT_EQ(order().back(), "job-1");

  // Failed only, then the words as well: the server filters, the counts follow the words.
  browser_->click("#states button[data-state=failed]");
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 12 && location.hash === '#state=failed'"), true);
  EXPECT_EQ(browser_->script("return document.querySelector('#states [aria-pressed=true]').dataset.state"), "failed");
  browser_->type("#search", "espresso");
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 12 && " + std::string("location.hash.includes('q=espresso')")), true);
  EXPECT_EQ(until("return document.querySelector('#states [data-state=\"\"] .n').textContent === '13'"), true);
  EXPECT_EQ(count("queued"), "1");

  // While filtered, changes still come: a new failure shows, a job that leaves the filter goes.
  std::string fresh = api_.queue({{"text", "Espresso 2.10"}, {"rebateRef", "R-NEW"}});
  // The two queued jobs come first: the agent claims the oldest.
  ASSERT_EQ(api_.claim(token), "job-121");
  ASSERT_EQ(api_.report(token, "job-121", {{"status", "failed"}, {"error", "cutter jam"}}), 204);
  EXPECT_EQ(until("return document.querySelector('.job').id === 'job-121'"), true);
  browser_->click("#states button[data-state=queued]");
  EXPECT_EQ(until("return JSON.stringify([...document.querySelectorAll('.job')].map((j) => j.id)) === '[\"" + fresh + "\"]'"), true);
  ASSERT_EQ(api_.operatorPost("/operator/jobs/" + fresh + "/cancel", "")->status, 200);
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 0 && !document.getElementById('no-match').hidden"), true);
  EXPECT_EQ(browser_->script("return document.getElementById('no-match-text').textContent"), "No queued jobs holding “espresso”.");

  // Back to all: the hash goes, and the search is empty again.
  browser_->click("#clear-filter");
  EXPECT_EQ(until("return location.hash === '' && document.querySelectorAll('.job').length === 50"), true);
  EXPECT_EQ(browser_->script("return document.getElementById('search').value"), "");
}

TEST_F(OwnerPageTest, AReceiptOpensAtItsOwnSizeBesideItsMarkersAndLongTextsStayClamped) {
  std::string token = api_.pair("Counter");
  // A logo kept in the printer cannot be drawn: a marker beside the paper.
  std::string marked = json::parse(api_.operatorPost("/operator/jobs?paperWidth=58mm",
                                                std::string("\x1b@Logo:\n\x1cp\x01\x00Thanks\n", 15),
                                                "application/octet-stream")->body)["id"];
  // A 300-character rebate reference, and a failure text of 3 MiB.
  std::string failed = api_.queue({{"text", "Refund 4.00"}, {"rebateRef", std::string(300, 'R')}});
  ASSERT_EQ(api_.claim(token), marked);
  ASSERT_EQ(api_.report(token, marked, {{"status", "done"}}), 204);
  ASSERT_EQ(api_.claim(token), failed);
  const std::string bigError = "printer jam " + std::string(3 << 20, 'x');
  ASSERT_EQ(api_.report(token, failed, {{"status", "failed"}, {"error", bigError}}), 204);
  open();
  ASSERT_EQ(until("return document.querySelectorAll('.job').length === 2"), true);

  // No receipt is fetched until its job opens; then at one dot a pixel, the marker strip beside the paper.
  EXPECT_EQ(browser_->script("return performance.getEntriesByType('resource').some((e) => e.name.includes('receipt.png'))"), false);
  browser_->click("#" + marked + " .line");
  const std::string img = "document.querySelector('#" + marked + " img.receipt')";
  json size = until("const i = " + img + "; return i.complete && i.naturalWidth && i.width === i.naturalWidth ?"
                    " [i.naturalWidth, i.clientWidth, i.clientHeight === i.naturalHeight] : null");
  ASSERT_TRUE(size.is_array()) << "the receipt is not shown at its own size";
  EXPECT_GT(size[0].get<int>(), 384) << "no marker strip beside the 58 mm paper";
  EXPECT_EQ(size[1], size[0]);
  EXPECT_EQ(size[2], true);

  // Zoom in, and back to its own size; on a phone the page does not scroll sideways, the box does.
  browser_->click("#" + marked + " .zoom button[aria-label^='Zoom in']");
  EXPECT_EQ(until("const i = " + img + "; return i.width === Math.round(i.naturalWidth * 1.5)"), true);
  browser_->click("#" + marked + " .zoom button[aria-label^='Show at its own size']");
  phone();
  EXPECT_EQ(until("const i = " + img + ", box = i.parentNode; return i.width === i.naturalWidth &&"
                  " box.scrollWidth > box.clientWidth && document.documentElement.scrollWidth <= innerWidth"), true);
  browser_->click("#" + marked + " .zoom button[aria-label^='Fit']");
  EXPECT_EQ(until("const i = " + img + "; return i.width < i.naturalWidth && i.getBoundingClientRect().right <= innerWidth"), true);

  // The 300-character reference and the 3 MiB text are clamped on the phone, and on demand
  // whole, or as much as the backend keeps (its first 64 KiB, then "…").
  browser_->click("#" + failed + " .line");
  const std::string error = "document.querySelector('#" + failed + " .error')";
  EXPECT_EQ(until("const e = " + error + "; return e && !e.hidden && e.querySelector('.text').clientHeight < 80 &&"
                  " document.documentElement.scrollWidth <= innerWidth"), true);
  EXPECT_EQ(browser_->script("return " + error + ".querySelector('button').textContent"),
            "show the first 64.0 KiB (of 3.0 MiB)");
  browser_->click("#" + failed + " .error button");
  EXPECT_EQ(until("const t = " + error + ".querySelector('.text').textContent;"
                  " return t.length === 65537 && t.startsWith('printer jam xxx') && t.endsWith('x…')"), true);
  EXPECT_EQ(browser_->script("return [" + error + ".querySelector('button').getAttribute('aria-expanded'),"
                             " document.documentElement.scrollWidth <= innerWidth]"), json({"true", true}));
}

TEST_F(OwnerPageTest, ThePrinterModelIsChosenForAJobAndForAnAgent) {
  api_.pair("Counter");
  open();
  // The choice fills from the backend's list once it answers.
  EXPECT_EQ(until("return !document.getElementById('model-field').hidden && document.querySelectorAll('#model option').length"), 7);
  browser_->script("document.getElementById('model').value = 'korean'");
  browser_->click("#queue");
  EXPECT_EQ(until("return document.getElementById('job-1') !== null"), true);
  httplib::Client api("127.0.0.1", port_);
  EXPECT_EQ(json::parse(api.Get("/operator/jobs/job-1")->body)["model"], "korean");

  // An agent's model, chosen on its line, is the backend's.
  browser_->script("const s = document.getElementById('agent-agent-1-model'); s.value = 'japanese';"
                   "s.dispatchEvent(new Event('change'))");
  EXPECT_EQ(until("return document.querySelector('#agent-agent-1 .msg').textContent.startsWith('Its jobs are now drawn for Japanese')"), true);
  EXPECT_EQ(json::parse(api.Get("/operator/agents")->body)[0]["model"], "japanese");
}
