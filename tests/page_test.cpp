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
    driver_ = onPath("chromedriver");
    chromium_ = onPath("chromium");
    if (chromium_.empty()) chromium_ = onPath("chromium-browser");
    if (driver_.empty() || chromium_.empty())
      return missingPrerequisite("chromium and chromedriver (scripts/install-deps --test installs them)");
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

  // Where asked for, the page as it now looks (the README's picture).
  if (const char* shot = std::getenv("PAGE_SCREENSHOT"); shot && *shot) writeFile(shot, browser_->screenshot());
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait().has_value());
}
