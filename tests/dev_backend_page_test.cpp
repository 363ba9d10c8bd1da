// The built dev backend with a browser and a real agent: a page of another
// origin, open in headless Chromium, changes nothing; a 16 MiB job is claimed
// and printed by the built agent through a real CUPS raw queue in time.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_process.hpp"
#include "browser.hpp"
#include "cups_fixture.hpp"
#include "dev_backend_process.hpp"
#include "test_util.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A paired agent of the backend at `url`: its token.
std::string pairAgent(httplib::Client& api) {
  std::string code = json::parse(api.Post("/operator/codes", "{}", "application/json")->body)["code"];
  auto r = api.Post("/api/print-agent/pair", json{{"code", code}, {"name", "till"}}.dump(), "application/json");
  return json::parse(r->body)["token"];
}

// Another site's page that tries what a page can do without the backend's consent: a
// no-cors fetch with a text body (a cash-drawer kick) and two forms that submit themselves.
std::string attackerPage(const std::string& backend) {
  return R"(<!doctype html><title>attacker</title>
<iframe name="sink1"></iframe><iframe name="sink2"></iframe>
<form id="revoke" method="POST" action=")" + backend + R"(/operator/agents/agent-1/revoke" target="sink1"></form>
<form id="code" method="POST" enctype="text/plain" action=")" + backend + R"(/operator/codes" target="sink2">
<input name='{"agentName":"x","a":"' value='"}'></form>
<script>
fetch(")" + backend + R"(/operator/jobs", { method: "POST", mode: "no-cors",
  headers: { "Content-Type": "text/plain" }, body: "\x1bp\x00\x19\xfa" }).catch(() => {});
document.getElementById("revoke").submit();
document.getElementById("code").submit();
</script>)";
}

}  // namespace

class DevBackendCrossOrigin : public testing::Test {
 protected:
  void SetUp() override {
    if (!findBrowserPrograms(driver_, chromium_)) return missingPrerequisite(kBrowserPrerequisite);
  }
  std::filesystem::path driver_, chromium_;
};

TEST_F(DevBackendCrossOrigin, APageOfAnotherOriginChangesNothing) {
  if (driver_.empty()) return;
  DevBackendProcess backend;
  ASSERT_GT(backend.port(), 0);
  httplib::Client api("127.0.0.1", backend.port());
  api.set_default_headers({{"X-Tarnwick-Operator", "1"}});
  std::string token = pairAgent(api);

  // The other origin: a second HTTP server on another port of this machine.
  httplib::Server attacker;
  std::string page = attackerPage(backend.url());
  attacker.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  int attackerPort = attacker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(attackerPort, 0);
  std::thread serving([&] { attacker.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{attacker, serving};

  TempDir tmp;
  Browser browser;
  std::optional<std::string> problem = browser.start(driver_, chromium_, tmp.path() / "chromium-profile");
  ASSERT_FALSE(problem) << *problem;
  browser.session("POST", "/url", {{"url", "http://127.0.0.1:" + std::to_string(attackerPort) + "/"}});

  // Each attempt reached the backend and was refused.
  for (const char* line : {"POST /operator/jobs → 403", "POST /operator/agents/agent-1/revoke → 403",
                           "POST /operator/codes → 403"})
    EXPECT_TRUE(backend.waitForLog(line, 60s)) << line << "\n" << backend.log();
  EXPECT_EQ(json::parse(api.Get("/operator/jobs")->body).size(), 0u);
  EXPECT_EQ(json::parse(api.Get("/operator/agents")->body)[0]["revoked"], false);
  EXPECT_EQ(backend.log().find("pairing code"), backend.log().rfind("pairing code")) << "a second code was issued";
  EXPECT_EQ(api.Get("/api/print-agent/jobs", {{"Authorization", "Bearer " + token}})->status, 204);
}

class DevBackendBigJob : public CupsQueueTest {};

TEST_F(DevBackendBigJob, A16MiBJobIsClaimedAndPrintedByTheAgent) {
  DevBackendProcess backend;
  ASSERT_GT(backend.port(), 0);
  httplib::Client api("127.0.0.1", backend.port());
  api.set_default_headers({{"X-Tarnwick-Operator", "1"}});
  api.set_read_timeout(60s);

  TempDir tmp;
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{{"HOME", tmp.str()}, {"PATH", path ? path : "/usr/bin:/bin"},
                                         {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}};
  std::string code = json::parse(api.Post("/operator/codes", "{}", "application/json")->body)["code"];
  AgentResult paired = runAgent({"-backend", backend.url(), "-pair", code}, env, tmp.path());
  ASSERT_EQ(paired.exit.code, 0) << paired.err;

  std::string bytes(16 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + (i * 7919) % 26);
  auto queued = api.Post("/operator/jobs", bytes, "application/octet-stream");
  ASSERT_EQ(queued->status, 201) << queued->body;

  AgentProcess agent({"-printer", cups.name()}, env, tmp.path());
  // The agent's own 20-second limit covers the claim; a failed claim shows in its log.
  std::string status;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    status = json::parse(api.Get("/operator/jobs/job-1")->body)["status"];
    if (status == "done" || status == "failed") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, "done") << agent.err() << "\n" << backend.log();
  EXPECT_EQ(agent.err().find("claim: "), std::string::npos) << agent.err();
  std::string received = cups.waitForBytes(bytes.size(), 60s);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes) << "the printer received other bytes than were queued";
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait().has_value());
}
