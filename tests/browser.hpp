// Headless Chromium driven over WebDriver (chromedriver), for the tests of the
// dev backend's page; and the small helpers those tests share.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "child.hpp"

// The first executable of that name on PATH, or an empty path.
std::filesystem::path onPath(const std::string& name);

// What the browser tests need on PATH, as a skip names it.
inline constexpr const char* kBrowserPrerequisite =
    "chromium and chromedriver (scripts/install-deps --test installs them)";
// Finds chromedriver and Chromium on PATH; false when either is missing.
bool findBrowserPrograms(std::filesystem::path& driver, std::filesystem::path& chromium);

// A TCP port of 127.0.0.1 that was free a moment ago.
int freePort();

// Polls `probe` until it gives a value or the deadline passes.
template <typename F>
auto waitFor(F probe, std::chrono::seconds limit) -> decltype(probe()) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = probe();
    if (v || std::chrono::steady_clock::now() >= deadline) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The size of the browser's window in CSS pixels.
struct BrowserWindow {
  int width = 1280, height = 1500;
};

// A WebDriver session with headless Chromium through chromedriver.
class Browser {
 public:
  using json = nlohmann::json;
  // Starts chromedriver and a session; gives what went wrong, if anything.
  std::optional<std::string> start(const std::filesystem::path& driver, const std::filesystem::path& chromium,
                                   const std::filesystem::path& profile, BrowserWindow window = {});
  ~Browser();

  // A WebDriver command; gives the answer's "value" (or the whole answer for a new session).
  json call(const std::string& method, const std::string& path, const json& body = json::object());
  json session(const std::string& method, const std::string& path, const json& body = json::object());
  json script(const std::string& js);
  std::string element(const std::string& css);
  void click(const std::string& css);
  void type(const std::string& css, const std::string& text);
  // Keys typed into the element, as a keyboard would (WebDriver key codes such as "\uE007", Enter).
  void sendKeys(const std::string& css, const std::string& keys);
  // A screenshot of the window as PNG bytes, or empty.
  std::string screenshot();
  // Runs `source` in every document before its own scripts (a Chromium DevTools command).
  bool beforeEachDocument(const std::string& source);
  // Lets a script call or a page load take up to `limit`, as a frozen page may.
  void allowLongCalls(std::chrono::seconds limit);

 private:
  int port_ = 0;
  ChildProcess driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};
