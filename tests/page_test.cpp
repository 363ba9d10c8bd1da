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

  // The printer got what was queued; the page shows each receipt at its drawn size.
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
    std::optional<json> size = waitFor([&]() -> std::optional<json> {
      json v = browser_->script("const i = document.querySelector('#" + std::string(e.id) +
                                " img.receipt'); return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null");
      if (v.is_array()) return v;
      return std::nullopt;
    }, 30s);
    ASSERT_TRUE(size) << e.id << ": no receipt image";
    EXPECT_EQ((*size)[0], e.width) << e.id;
    EXPECT_EQ((*size)[1], e.height) << e.id;
  }
  EXPECT_EQ(browser_->script("return document.querySelector('#job-1 .facts').textContent.includes('rebate R-77')"), true);

  // Where asked for, the page as it now looks (the README's pictures), and on a phone at its jobs.
  if (const char* shot = std::getenv("PAGE_SCREENSHOT"); shot && *shot) writeFile(shot, browser_->screenshot());
  if (const char* shot = std::getenv("PAGE_SCREENSHOT_PHONE"); shot && *shot) {
    browser_->session("POST", "/goog/cdp/execute",
                      {{"cmd", "Emulation.setDeviceMetricsOverride"},
                       {"params", {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}}}});
    browser_->script("document.querySelector('#jobs').parentNode.scrollIntoView()");
    EXPECT_TRUE(waitFor([&] { return browser_->script("return innerWidth === 390") == true; }, 30s));
    writeFile(shot, browser_->screenshot());
  }
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait().has_value());
}

namespace {

// The page without a printer: the test plays the agent through its HTTP requests.
class OwnerPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path driver, chromium;
    if (!findBrowserPrograms(driver, chromium)) return missingPrerequisite(kBrowserPrerequisite);
    Result<int> port = backend_.bind(0);
    ASSERT_TRUE(port.ok()) << port.error().text();
    port_ = *port;
    server_ = std::thread([this] { (void)backend_.serve(); });
    browser_ = std::make_unique<Browser>();
    std::optional<std::string> problem = browser_->start(driver, chromium, tmp_.path() / "chromium-profile");
    ASSERT_FALSE(problem) << *problem;
  }

  void TearDown() override {
    if (HasFailure() && browser_) {
      fs::path shot = fs::path(PAGE_ARTIFACT_DIR) / "page_owner_test.png";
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

  // The page's value of `js` once it is truthy, or null after `limit`.
  json until(const std::string& js, std::chrono::seconds limit = 30s) {
    std::optional<json> v = waitFor([&]() -> std::optional<json> {
      json r = browser_->script(js);
      if (r.is_null() || r == false || r == "" || (r.is_object() && r.contains("error"))) return std::nullopt;
      return r;
    }, limit);
    return v ? *v : json();
  }

  // The ids of the job cards, top to bottom.
  json order() { return browser_->script("return [...document.querySelectorAll('.job')].map((c) => c.id)"); }

  // A request as the page's operator sends it, or as the paired agent does.
  httplib::Result operatorPost(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(path, {{"X-Tarnwick-Operator", "1"}}, body, "application/json");
  }
  httplib::Result agentRequest(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers auth{{"Authorization", "Bearer " + token_}};
    return method == "GET" ? c.Get(path, auth) : c.Patch(path, auth, body, "application/json");
  }

  TempDir tmp_;
  DevBackend backend_{DevBackendOptions{[](std::string_view) {}, nullptr}};
  std::thread server_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Browser> browser_;
};

}  // namespace

TEST_F(OwnerPageTest, PairsFollowsChangesReprintsCancelsAndKeepsTheOrder) {
  browser_->session("POST", "/url", {{"url", url() + "/"}});

  // No agent yet: the page says how to pair one, with a code it had issued.
  json command = until("const c = document.getElementById('pair-command');"
                       "return c && c.offsetParent && /-pair [A-Z0-9]{8}$/.test(c.textContent) ? c.textContent : null");
  ASSERT_TRUE(command.is_string()) << "no pairing command on the page";
  std::string prefix = "tarnwick-agent -backend " + url() + " -pair ";
  ASSERT_EQ(command.get<std::string>().substr(0, prefix.size()), prefix);
  EXPECT_EQ(browser_->script("return document.getElementById('no-jobs').hidden"), false);

  // That code pairs; the agent's name, right-to-left override and all, shows isolated and online.
  const std::string name = "Till \u202E2";
  json pairing = {{"code", command.get<std::string>().substr(prefix.size())}, {"name", name}, {"platform", "linux"}};
  httplib::Client api("127.0.0.1", port_);
  auto paired = api.Post("/api/print-agent/pair", pairing.dump(), "application/json");
  ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no answer");
  token_ = json::parse(paired->body)["token"];
  EXPECT_EQ(until("const a = document.querySelector('#agents li[data-state=online] .user');"
                  "return a && document.getElementById('pairing').hidden ? a.textContent : null"), name);
  EXPECT_EQ(browser_->script("return getComputedStyle(document.querySelector('#agents .user')).unicodeBidi"), "isolate");

  // Jobs queued elsewhere appear without a reload, newest first.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(operatorPost("/operator/jobs", json{{"text", "Receipt " + std::to_string(i)}}.dump())->status, 201);
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 3"), true);
  EXPECT_EQ(order(), json({"job-3", "job-2", "job-1"}));

  // Text selected on the page stays selected while other jobs change.
  browser_->script("const r = document.createRange(); r.selectNodeContents(document.querySelector('#job-3 h3 span'));"
                   "getSelection().removeAllRanges(); getSelection().addRange(r);");

  // The agent fails job-1: its error, the agent's name, a dated time with its zone; a screen reader hears it.
  auto claimed = agentRequest("GET", "/api/print-agent/jobs");
  ASSERT_TRUE(claimed && claimed->status == 200);
  ASSERT_EQ(json::parse(claimed->body)["id"], "job-1");
  EXPECT_EQ(until("return document.querySelector('#job-1').dataset.status === 'printing'"), true);
  ASSERT_EQ(agentRequest("PATCH", "/api/print-agent/jobs/job-1", R"({"status":"failed","error":"paper jam"})")->status, 204);
  EXPECT_EQ(until("const c = document.querySelector('#job-1'); return c.dataset.status === 'failed' ? "
                  "c.querySelector('.error').textContent : null"), "paper jam");
  EXPECT_EQ(browser_->script("return document.querySelector('#job-1 .facts').textContent.includes('Till')"), true);
  json stamp = browser_->script("return document.querySelector('#job-1 time').textContent");
  EXPECT_TRUE(stamp.is_string() && std::regex_search(stamp.get<std::string>(), std::regex(R"(\b20\d\d\b.*\d\d:\d\d:\d\d.*(UTC|GMT))")))
      << stamp;
  EXPECT_EQ(until("return document.getElementById('announce').textContent.includes('job-1 failed: paper jam')"), true);
  EXPECT_EQ(browser_->script("return getSelection().toString()"), "job-3");

  // Reprint the failed job: a new job on top. Cancel a queued one.
  browser_->click("#job-1 .actions button:not([hidden])");
  EXPECT_EQ(until("return document.querySelector('.job').id === 'job-4' && "
                  "document.querySelector('#job-4').dataset.status === 'queued'"), true);
  browser_->click("#job-2 .actions button:not([hidden])");
  EXPECT_EQ(until("return document.querySelector('#job-2').dataset.status === 'cancelled'"), true);
  EXPECT_EQ(json::parse(api.Get("/operator/jobs/job-2")->body)["status"], "cancelled");

  // After a reload the order is the same.
  browser_->session("POST", "/url", {{"url", url() + "/"}});
  EXPECT_EQ(until("return document.querySelectorAll('.job').length === 4"), true);
  EXPECT_EQ(order(), json({"job-4", "job-3", "job-2", "job-1"}));

  // On a phone 390 px wide: nothing scrolls sideways, and the receipt scales down to fit.
  browser_->session("POST", "/goog/cdp/execute",
                    {{"cmd", "Emulation.setDeviceMetricsOverride"},
                     {"params", {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}}}});
  json fits = until(
      "const i = document.querySelector('.job img.receipt');"
      "if (innerWidth > 400 || !i.complete || !i.naturalWidth) return null;"
      "return [document.documentElement.scrollWidth <= innerWidth, i.getBoundingClientRect().right <= innerWidth,"
      "        i.clientWidth < i.naturalWidth]");
  EXPECT_EQ(fits, json({true, true, true}));

  // With the backend gone, a banner says so.
  stopBackend();
  EXPECT_EQ(until("const b = document.getElementById('offline'); return !b.hidden && b.textContent.includes('cannot be reached')"), true);
}
