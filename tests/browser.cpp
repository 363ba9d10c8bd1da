#include "browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base64.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

bool findBrowserPrograms(fs::path& driver, fs::path& chromium) {
  driver = onPath("chromedriver");
  chromium = onPath("chromium");
  if (chromium.empty()) chromium = onPath("chromium-browser");
  return !driver.empty() && !chromium.empty();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::optional<std::string> Browser::start(const fs::path& driver, const fs::path& chromium, const fs::path& profile,
                                          BrowserWindow window) {
  port_ = freePort();
  std::string portArg = "--port=" + std::to_string(port_);
  std::string logArg = "--log-path=" + (profile.parent_path() / "chromedriver.log").string();
  // chromedriver's banner goes beside its log, not into the caller's output.
  StartOptions streams;
  streams.stdoutFile = (profile.parent_path() / "chromedriver.out").string();
  streams.stderrFile = (profile.parent_path() / "chromedriver.err").string();
  Result<ChildProcess> started = startChild(driver.string(), {portArg, logArg}, streams);
  if (!started) return "cannot start chromedriver: " + started.error().text();
  driver_ = std::move(*started);
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_read_timeout(120s);
  bool ready = waitFor([&] {
    auto r = client_->Get("/status");
    return r && r->status == 200 && json::parse(r->body, nullptr, false).value("value", json::object()).value("ready", false);
  }, 30s);
  if (!ready) return "chromedriver did not become ready";
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", "chrome"},
                   {"goog:chromeOptions",
                    {{"binary", chromium.string()},
                     {"args",
                      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--disable-dev-shm-usage", "--no-proxy-server",
                       "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
                       "--user-data-dir=" + profile.string()}}}}}}}}};
  json r = call("POST", "/session", caps);
  if (!r.is_object() || !r.contains("sessionId")) return "no WebDriver session: " + r.dump();
  session_ = r["sessionId"];
  return std::nullopt;
}

Browser::~Browser() {
  if (!session_.empty() && client_) client_->Delete("/session/" + session_);
  if (driver_.pid() > 0) (void)driver_.sendSignal(SIGTERM);
}

json Browser::call(const std::string& method, const std::string& path, const json& body) {
  httplib::Result r = method == "GET" ? client_->Get(path) : client_->Post(path, body.dump(), "application/json");
  if (!r) return json{{"error", httplib::to_string(r.error())}};
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("value")) return json{{"error", r->body}};
  return j["value"];
}

json Browser::session(const std::string& method, const std::string& path, const json& body) {
  return call(method, "/session/" + session_ + path, body);
}

json Browser::script(const std::string& js) {
  return session("POST", "/execute/sync", {{"script", js}, {"args", json::array()}});
}

std::string Browser::element(const std::string& css) {
  json e = session("POST", "/element", {{"using", "css selector"}, {"value", css}});
  return e.is_object() && e.contains("element-6066-11e4-a52e-4f735466cecf")
             ? e["element-6066-11e4-a52e-4f735466cecf"].get<std::string>()
             : "";
}

void Browser::click(const std::string& css) { session("POST", "/element/" + element(css) + "/click"); }

void Browser::type(const std::string& css, const std::string& text) {
  std::string e = element(css);
  session("POST", "/element/" + e + "/clear");
  session("POST", "/element/" + e + "/value", {{"text", text}});
}

void Browser::sendKeys(const std::string& css, const std::string& keys) {
  session("POST", "/element/" + element(css) + "/value", {{"text", keys}});
}

std::string Browser::screenshot() {
  json v = session("GET", "/screenshot");
  if (!v.is_string()) return "";
  Result<std::string> png = decodeBase64(v.get<std::string>());
  return png ? *png : "";
}

bool Browser::beforeEachDocument(const std::string& source) {
  json r = session("POST", "/goog/cdp/execute",
                   {{"cmd", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", source}}}});
  return r.is_object() && r.contains("identifier");
}

void Browser::allowLongCalls(std::chrono::seconds limit) {
  client_->set_read_timeout(limit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  session("POST", "/timeouts", {{"script", ms}, {"pageLoad", ms}});
}
