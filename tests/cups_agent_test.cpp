// The built agent printing a claimed job through a real cupsd into a raw queue.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "agent_process.hpp"
#include "backend_stub.hpp"
#include "base64.hpp"
#include "config.hpp"
#include "cups_fixture.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using CupsAgentTest = CupsQueueTest;

TEST_F(CupsAgentTest, ClaimedJobReachesTheDeviceUnchanged) {
  // 3 KiB of every byte value.
  std::string job;
  for (int i = 0; i < 3072; ++i) job.push_back(static_cast<char>((i * 7 + i / 256) % 256));
  std::string b64 = encodeBase64(job);

  BackendStub backend;
  backend.queueClaimAnswer({200, R"({"id":"cups-1","format":"escpos","rebateRef":"R","escposBase64":")" + b64 + "\"}"});
  TempDir tmp;
  fs::path configFile = *configFileFor(tmp.str(), "");
  fs::create_directories(configFile.parent_path());
  writeFile(configFile, R"({"agentToken":"t","backend":")" + backend.url() + "\"}", 0600);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{{"HOME", tmp.str()}, {"PATH", path ? path : "/usr/bin:/bin"}};

  AgentProcess agent({"-printer", cups.name()}, env, tmp.path());
  ASSERT_TRUE(backend.waitFor([](const RecordedRequest& r) { return r.method == "PATCH"; }, 1, 60s))
      << agent.err();
  std::string got = cups.waitForBytes(job.size(), 60s);
  agent.signal(SIGTERM);
  std::optional<ExitInfo> e = agent.wait();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 0);
  EXPECT_EQ(backend.requests().back().body, R"({"status":"done"})") << agent.err();
  EXPECT_EQ(got.size(), job.size());
  EXPECT_TRUE(got == job) << "the device received other bytes than the job";
}
