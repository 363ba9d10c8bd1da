// The dev backend's page at many jobs. Starts the built tarnwick-dev-backend,
// fills it through its own HTTP API (jobs queued, claimed and reported by a
// paired agent), opens the page in headless Chromium over chromedriver, and
// measures what a user waits for. Times are taken from outside the page, by
// polling its DOM; long tasks are recorded by an observer installed before the
// page's own script runs.
#include "page_bench.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "browser.hpp"
#include "dev_backend_api.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kWindowWidth = 1280, kWindowHeight = 900;

// The goals at 10,000 jobs.
constexpr double kShownGoalS = 1.0, kChangeGoalS = 2.0, kIdleCpuGoal = 5.0, kFreezeGoalMs = 100.0;

// Installed before the page's script: keeps every long task and every resource timing.
constexpr const char* kObserverScript = R"JS(
window.__benchLongTasks = [];
performance.setResourceTimingBufferSize(1000000);
try {
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__benchLongTasks.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
} catch (e) { window.__benchLongTasks = null; }
)JS";

// User plus system CPU of a process, in seconds; -1 when it cannot be read.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds from `t0` until `js` gives true in the page; nullopt when `limit` passes first.
std::optional<double> secondsUntil(Browser& browser, const std::string& js, Clock::time_point t0,
                                   std::chrono::seconds limit) {
  for (;;) {
    if (browser.script(js) == true) return std::chrono::duration<double>(Clock::now() - t0).count();
    if (Clock::now() - t0 > limit) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string verdict(double value, double goal) { return value <= goal ? " (goal met)" : " (over the goal)"; }

}  // namespace

bool benchPage(const PageBenchOptions& o) {
  const std::string what = "page at " + std::to_string(o.jobs) + " jobs: ";
  fs::path driver, chromium;
  if (!findBrowserPrograms(driver, chromium)) {
    line(what + "skipped: missing " + std::string(kBrowserPrerequisite));
    return true;
  }
  // A broken page never shows; a slow machine only takes long.
  const std::chrono::seconds limit = o.quick ? 60s : 300s;
  TempDir dir;
  DevBackendRun backend(o.backend, {});
  const int port = backend.port();
  if (!backend.up()) {
    line(what + "FAILED: the dev backend did not start");
    return false;
  }

  // Every job printed, one in ten failed; none left queued, so that the job
  // queued below is the one the agent claims next.
  DevBackendApi api(port);
  auto fillStart = Clock::now();
  const std::string token = api.pair("Counter printer");
  if (token.empty()) {
    line(what + "FAILED: no agent could pair");
    return false;
  }
  // The agent's report of a job: done, or failed with `error`; whether it was taken.
  auto report = [&](const std::string& id, const std::string& error) {
    json outcome = error.empty() ? json{{"status", "done"}} : json{{"status", "failed"}, {"error", error}};
    return api.report(token, id, outcome) == 204;
  };
  for (int i = 1; i <= o.jobs; ++i) {
    std::string id = api.queue({{"text", "Receipt " + std::to_string(i) + "\nTotal " + std::to_string(i % 97) + ".50"}});
    std::string claimed = id.empty() ? "" : api.claim(token);
    if (claimed.empty() || !report(claimed, i % 10 == 0 ? "printer out of paper" : "")) {
      line(what + "FAILED: job " + std::to_string(i) + " could not be queued, claimed and reported");
      return false;
    }
  }
  line(what + format("filled in %.1f s", std::chrono::duration<double>(Clock::now() - fillStart).count()));

  Browser browser;
  if (std::optional<std::string> problem =
          browser.start(driver, chromium, dir.path() / "profile", {kWindowWidth, kWindowHeight})) {
    line(what + "FAILED: " + *problem);
    return false;
  }
  // A frozen page holds a script call until it is free again: let it.
  browser.allowLongCalls(600s);
  bool observed = browser.beforeEachDocument(kObserverScript);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto shown = [](const std::string& id, const std::string& status = "") {
    std::string card = "document.getElementById('" + id + "')";
    return "const c = " + card + "; return c !== null" + (status.empty() ? "" : " && c.dataset.status === '" + status + "'");
  };
  bool ok = true;

  // Opening: until the newest job's card is there.
  auto t0 = Clock::now();
  browser.session("POST", "/url", {{"url", url}});
  std::optional<double> open = secondsUntil(browser, shown("job-" + std::to_string(o.jobs)), t0, limit);
  if (open) {
    line(what + format("jobs shown %.2f s after opening", *open) + verdict(*open, kShownGoalS));
    // Where the time went, as the page itself saw it: its HTML ready, then its first page of jobs.
    json inPage = browser.script(R"JS(
      const nav = performance.getEntriesByType("navigation")[0];
      const page = performance.getEntriesByType("resource").find((e) => e.name.includes("/operator/jobs?limit="));
      return nav && page ? [nav.domContentLoadedEventEnd, page.responseEnd, page.duration] : null;)JS");
    if (inPage.is_array())
      line(what + format("in the page: HTML ready after %.0f ms, ", inPage[0].get<double>()) +
          format("first page of jobs answered after %.0f ms ", inPage[1].get<double>()) +
          format("(its request took %.0f ms)", inPage[2].get<double>()));
  } else {
    line(what + "FAILED: the newest job is not shown after opening");
    ok = false;
  }

  // A new job, then its claim and report by the agent, as the page sees them.
  t0 = Clock::now();
  const std::string fresh = api.queue({{"text", "A new receipt\nTotal 1.00"}});
  std::optional<double> appeared = fresh.empty() ? std::nullopt : secondsUntil(browser, shown(fresh), t0, limit);
  std::optional<double> printing, done;
  if (appeared) {
    t0 = Clock::now();
    printing = api.claim(token) == fresh ? secondsUntil(browser, shown(fresh, "printing"), t0, limit) : std::nullopt;
    t0 = Clock::now();
    done = printing && report(fresh, "") ? secondsUntil(browser, shown(fresh, "done"), t0, limit) : std::nullopt;
  }
  if (appeared && printing && done) {
    line(what + format("a new job shown after %.2f s", *appeared) + verdict(*appeared, kChangeGoalS) +
        format("; claimed after %.2f s", *printing) + format(", done after %.2f s", *done) +
        verdict(std::max(*printing, *done), kChangeGoalS));
  } else {
    line(what + "FAILED: a new job or its state changes do not show without a reload");
    ok = false;
  }

  // With the page open and nothing happening: the backend's CPU.
  std::this_thread::sleep_for(2s);
  const auto window = o.quick ? 5s : 20s;
  double cpu0 = cpuSeconds(backend.pid());
  auto w0 = Clock::now();
  std::this_thread::sleep_for(window);
  double idle = (cpuSeconds(backend.pid()) - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count() * 100;
  line(what + format("backend CPU with the page open and idle %.1f %% of a core", idle) + verdict(idle, kIdleCpuGoal));

  json longest = browser.script(
      "return window.__benchLongTasks ? window.__benchLongTasks.reduce((a, b) => Math.max(a, b), 0) : null");
  if (observed && longest.is_number()) {
    double ms = longest.get<double>();
    line(what + format("longest freeze (long task) %.0f ms", ms) + verdict(ms, kFreezeGoalMs));
  } else {
    line(what + "longest freeze: not measured (this Chromium reports no long tasks)");
  }

  json images = browser.script(R"JS(
    const fetched = performance.getEntriesByType("resource").filter((e) => e.name.includes("/receipt.png")).length;
    const jobs = document.querySelectorAll(".job");
    let inView = 0;
    for (const c of jobs) {
      const r = c.getBoundingClientRect();
      if (r.bottom > 0 && r.top < innerHeight) ++inView;
    }
    return [fetched, jobs.length, inView];)JS");
  if (images.is_array() && images.size() == 3) {
    line(what + "receipt images fetched " + images[0].dump() + " with " + images[2].dump() + " jobs in view (" +
        images[1].dump() + " in the page)");
  }

  // The failed jobs alone (one in ten, the first page of them), then a search for one
  // receipt's text: until the list shows them.
  const std::string failedOnly = "const j = [...document.querySelectorAll('.job')]; return j.length === " +
                                 std::to_string(std::min(50, o.jobs / 10)) +
                                 " && j.every((e) => e.dataset.status === 'failed')";
  t0 = Clock::now();
  browser.click("#states button[data-state=failed]");
  std::optional<double> filtered = secondsUntil(browser, failedOnly, t0, limit);
  const int wanted = o.jobs / 2;
  t0 = Clock::now();
  browser.type("#search", "receipt " + std::to_string(wanted) + " ");
  std::optional<double> found = secondsUntil(
      browser, "const j = document.querySelectorAll('.job'); return j.length === 1 && j[0].id === 'job-" +
                   std::to_string(wanted) + "'", t0, limit);
  if (filtered && found) {
    line(what + format("the failed jobs shown %.2f s after asking", *filtered) + verdict(*filtered, kShownGoalS) +
        format("; a search for one receipt's text %.2f s after typing", *found) + verdict(*found, kShownGoalS));
  } else {
    line(what + "FAILED: a filter or a search does not show its jobs");
    ok = false;
  }
  return ok;
}
