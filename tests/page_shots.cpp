// Screenshots of the dev backend's page in each of its states, at 1280 and
// 390 px, for a look by eye and for the README's pictures:
//   page_shots DIR
// writes DIR/STATE-1280.png and DIR/STATE-390.png. The page is filled through
// the backend's HTTP API, the test playing the agents; each picture is taken
// once the page shows what it is about.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "browser.hpp"
#include "dev_backend_api.hpp"
#include "dev_backend.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs a real backend on a server thread and walks one browser page through a fixed chain of
// states, photographing each. Shots holds the browser and the API client: take() sets each width,
// scrolls, waits through until() and saves the picture, while fill() creates jobs whose number and
// statuses the later conditions in main() count on. The states build on one another, since each
// click or script starts from what the previous step left open, filtered or zoomed. The backend is
// stopped just before the last picture, so nothing that needs its API can come after it.
struct Width {
  const char* name;
  int width, height;
  bool mobile;
};
constexpr Width kWidths[] = {{"1280", 1280, 900, false}, {"390", 390, 844, true}};

class Shots {
 public:
  Shots(Browser& browser, fs::path dir, int port) : api(port), browser_(browser), dir_(std::move(dir)) {}

  // The page's value of `js` once it is truthy; false after 30 s.
  bool until(const std::string& js) {
    // Null, false, an empty string and an object with an "error" key all mean "not yet", so a
    // script that reports an error, say on an element still missing, is tried again. A DOM element
    // comes back as an object and counts as true.
    return waitFor([&] {
      json r = browser_.script(js);
      return !(r.is_null() || r == false || r == "" || (r.is_object() && r.contains("error")));
    }, 30s);
  }

  // Both widths of one state: `ready` (JS) must hold at each, `scroll` (JS) runs first.
  void take(const std::string& state, const std::string& ready, const std::string& scroll = "") {
    for (const Width& w : kWidths) {
      // The override outlasts the loop: after take() the page stays 390 wide, so the clicks
      // between two pictures happen on the narrow layout.
      browser_.session("POST", "/goog/cdp/execute",
                       {{"cmd", "Emulation.setDeviceMetricsOverride"},
                        {"params", {{"width", w.width}, {"height", w.height}, {"deviceScaleFactor", 1}, {"mobile", w.mobile}}}});
      // The new size may not be in force when the command returns, and the scroll script may
      // branch on innerWidth.
      until("return innerWidth === " + std::to_string(w.width));
      if (!scroll.empty()) browser_.script(scroll);
      // A state that never becomes ready is still photographed; only the printed line tells, and
      // the exit status does not change.
      bool ok = until(ready.empty() ? "return true" : ready);
      // Two frames, so that what the last change drew is on the screen.
      browser_.session("POST", "/execute/async",
                       {{"script", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));"},
                        {"args", json::array()}});
      fs::path file = dir_ / (state + "-" + w.name + ".png");
      writeFile(file, browser_.screenshot());
      std::printf("%s%s\n", file.c_str(), ok ? "" : " (not ready: the page did not show it in time)");
    }
  }

  // The backend's API, the test playing the operator and the agents.
  DevBackendApi api;

 private:
  // Borrowed: the browser must outlive this object.
  Browser& browser_;
  fs::path dir_;
};

// A receipt that draws a marker: a logo kept in the printer (FS p), then text and a cut.
std::string markerReceipt() {
  // The explicit lengths keep the zero bytes inside the commands. Built from the bare literal, the
  // four-byte logo command would end before its final 00.
  return std::string("\x1b@\x1b\x61\x01", 5) + "COFFEE CORNER\n" + std::string("\x1cp\x01\x00", 4) +
         std::string("\x1b\x61\x00", 3) + "Flat white        3.40\nCroissant         2.80\n" + std::string("\x1b\x64\x03\x1dV\x01", 6);
}

// Leaves nine jobs: four done (one of them a reprint), one failed, one printing, one cancelled and
// two queued. Changing that breaks the counts of 9, 1 and 8 awaited in main().
void fill(Shots& s, const std::string& till, const std::string& other) {
  // claim() hands out the oldest queued job, so each call must directly follow the queueing of the
  // job it is to finish, while no other waits.
  auto done = [&](const std::string& token) { s.api.report(token, s.api.claim(token), {{"status", "done"}}); };
  s.api.queue({{"text", "Coffee 2.50\nTotal 2.50"}, {"rebateRef", "R-2041"}});
  done(till);
  s.api.queue({{"sample", true}, {"rebateRef", "R-2042"}});
  done(till);
  s.api.queue({{"text", "Tea 1.80"}, {"rebateRef", "R-2043"}});
  std::string jam = s.api.claim(other);
  // Grown past 6000 characters so the page has something to shorten; the running size makes each
  // repeated piece differ.
  std::string longError = "printer reported an error: paper jam at the cutter. ";
  while (longError.size() < 6000) longError += "lp: the CUPS queue Receipt answered status 0x" + std::to_string(longError.size()) + "; ";
  s.api.report(other, jam, {{"status", "failed"}, {"error", longError}});
  s.api.operatorPost("/operator/jobs/" + jam + "/reprint", "");
  done(till);
  s.api.operatorPost("/operator/jobs?rebateRef=R-2045", markerReceipt(), "application/octet-stream");
  done(till);
  // This reference holds no "R-204", so the search for it finds eight of the nine jobs.
  s.api.queue({{"text", "Refund 4.00"}, {"rebateRef", std::string(300, 'R')}});
  s.api.queue({{"text", "Scone 3.10"}, {"rebateRef", "R-2047"}});
  // Takes the job with the 300-character reference and never reports on it, which leaves it
  // printing.
  s.api.claim(till);
  std::string cancelled = s.api.queue({{"text", "Muffin 2.20"}, {"rebateRef", "R-2048"}});
  s.api.operatorPost("/operator/jobs/" + cancelled + "/cancel", "");
  s.api.queue({{"text", "Bagel 2.90"}, {"rebateRef", "R-2049"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_shots DIR\n");
    return 2;
  }
  fs::path dir = argv[1], driver, chromium;
  fs::create_directories(dir);
  if (!findBrowserPrograms(driver, chromium)) {
    std::fprintf(stderr, "page_shots: missing %s\n", kBrowserPrerequisite);
    return 1;
  }
  DevBackend backend(DevBackendOptions{[](std::string_view) {}, nullptr});
  // Port 0 lets the system pick a free one; the real number is needed for the URL and the API
  // client.
  Result<int> port = backend.bind(0);
  if (!port) {
    std::fprintf(stderr, "page_shots: %s\n", port.error().text().c_str());
    return 1;
  }
  std::thread server([&] { (void)backend.serve(); });
  TempDir tmp;
  // Kept in a variable because returning early would destroy a thread still joinable, which ends
  // the program.
  int status = 0;
  {
    // The inner scope closes the browser before the temporary directory holding its profile is
    // removed.
    Browser browser;
    if (std::optional<std::string> problem = browser.start(driver, chromium, tmp.path() / "profile")) {
      std::fprintf(stderr, "page_shots: %s\n", problem->c_str());
      status = 1;
    } else {
      Shots s(browser, dir, *port);
      std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/";
      browser.session("POST", "/url", {{"url", url}});
      s.take("empty", "return !document.getElementById('no-jobs').hidden && !document.getElementById('pairing').hidden");
      browser.click("#new-code");
      s.take("pairing", "return /-pair [A-Z0-9]{8}$/.test(document.getElementById('pair-command').textContent)");
      json command = browser.script("return document.getElementById('pair-command').textContent");
      // The code is the last eight characters, the part the pattern above waits for.
      std::string code = command.is_string() ? command.get<std::string>().substr(command.get<std::string>().size() - 8) : "";
      std::string till = s.api.pairWithCode(code, "Counter 1", "linux");
      // The right-to-left overrides show whether such a name disturbs the text around it.
      std::string other = s.api.pair("Till \u202E2", "\u202Edarwin 24.1");
      fill(s, till, other);
      s.take("jobs", "return document.querySelectorAll('.job').length === 9", "scrollTo(0, 0)");
      browser.click("#states button[data-state=failed]");
      s.take("filter-failed", "return document.querySelectorAll('.job').length === 1");
      browser.click("#states button[data-state='']");
      browser.type("#search", "r-204");
      s.take("search", "return location.hash.includes('q=r-204') && document.querySelectorAll('.job').length === 8");
      browser.click("#clear-filter");
      // Setting the value from a script fires no event, so the input event is sent by hand.
      browser.script("document.getElementById('search').value = ''; document.getElementById('search').dispatchEvent(new Event('input'))");
      // The next script looks for R-2045 in the list and would fail if its line were not back yet.
      s.until("return !location.hash && document.querySelectorAll('.job').length === 9");
      browser.script("[...document.querySelectorAll('.job')].find((j) => j.textContent.includes('R-2045')).querySelector('.line').click()");
      // A picture that failed to load is also "complete"; only a natural width above 0 shows that
      // it was decoded.
      const std::string receiptShown = "const i = document.querySelector('.job.open img.receipt'); return i && i.complete && i.naturalWidth > 0";
      // From the top where the whole of it fits, else scrolled to it; no focus ring from the search.
      s.take("receipt", receiptShown,
             "document.activeElement.blur(); if (innerWidth > 800) scrollTo(0, 0); "
             "else document.querySelector('.job.open').scrollIntoView()");
      browser.script("const z = document.querySelector('.job.open .zoom button[aria-label^=\"Zoom in\"]'); z.click(); z.click();");
      s.take("zoom", receiptShown, "document.querySelector('.job.open .zoom').scrollIntoView()");
      browser.script("document.querySelector('.job.open .zoom button[aria-label^=\"Fit\"]').click()");
      s.take("fit", receiptShown, "document.querySelector('.job.open .zoom').scrollIntoView()");
      // The receipt's job is closed first: it stands above the failed one, and ".job.open" takes
      // the first match.
      browser.script("document.querySelector('.job.open .line').click();"
                     "document.querySelector('.job[data-status=failed] .line').click()");
      s.take("error", "return document.querySelector('.job.open .error')", "document.querySelector('.job.open').scrollIntoView()");
      browser.script("document.querySelector('.job.open .error button').click()");
      s.take("error-whole", "return document.querySelector('.job.open .error.whole')",
             "document.querySelector('.job.open').scrollIntoView()");
      // Joining makes sure the server has ended before the page is expected to notice.
      backend.stop();
      server.join();
      s.take("offline", "return !document.getElementById('offline').hidden", "scrollTo(0, document.body.scrollHeight)");
    }
  }
  backend.stop();
  // Already joined if the pictures were taken; still running if the browser did not start.
  if (server.joinable()) server.join();
  return status;
}
