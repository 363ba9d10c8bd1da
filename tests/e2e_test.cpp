// The built agent end to end: a temporary HOME, a local backend, stub CUPS tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_process.hpp"
#include "backend_stub.hpp"
#include "build_config.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kUsage =
    std::string("Usage of ") + AGENT_BINARY +
    ":\n"
    "  -backend string\n"
    "    \toverride backend URL (default from env TARNWICK_BACKEND or " TARNWICK_DEFAULT_BACKEND ")\n"
    "  -pair string\n"
    "    \tpair non-interactively with the given 8-char code and exit\n"
    "  -printer string\n"
    "    \tCUPS queue name (default: auto-detect thermal printer, else system default)\n"
    "  -reset\n"
    "    \tdelete stored config (unpair) and exit\n";

const std::string kJobBytes = std::string("\x1b@Hello \xE2\x9C\x93\n\0\xff\x1dV\x00", 17);
// base64 of kJobBytes.
const std::string kJobBase64 = "G0BIZWxsbyDinJMKAP8dVgA=";

// Stub lpstat lists one receipt queue; stub lp keeps its arguments and its input.
class AgentE2E : public AgentHomeTest {
 protected:
  void SetUp() override {
    writeFile(bin / "lpstat",
              "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  -p) echo 'printer Receipt_Test is idle.  enabled since today' ;;\n"
              "  -d) echo 'no system default destination' ;;\n"
              "esac\n",
              0755);
    writeFile(bin / "lp",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/lp.args\"\n"
              "cat > \"$(dirname \"$0\")/lp.stdin\"\n",
              0755);
  }

  static bool isReport(const RecordedRequest& r) { return r.method == "PATCH"; }
  static bool isClaim(const RecordedRequest& r) { return r.method == "GET"; }
  // The agent has taken the report's answer once it claims again, a period later.
  static bool claimsAfterTheReport(const BackendStub& backend) { return backend.waitFor(isClaim, 2); }
};

}  // namespace

TEST_F(AgentE2E, HelpPrintsTheUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    AgentResult r = runAgent({flag}, env, tmp.path());
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.code, 0) << flag;
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(configDir.parent_path()));  // the user's configuration directory
}

TEST_F(AgentE2E, OptionErrorsPrintOneLineAndTheUsageAndDoNothingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-reset", "--printer"}, "flag needs an argument: -printer"},
      {{"-reset=maybe"}, "invalid boolean value \"maybe\" for -reset: parse error"},
      {{"---reset"}, "bad flag syntax: ---reset"},
  };
  for (const Case& c : cases) {
    AgentResult r = runAgent(c.args, env, tmp.path());
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.code, 2) << c.line;
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(configDir.parent_path()));  // the user's configuration directory
}

TEST_F(AgentE2E, ResetDeletesTheFileAndCreatesTheDirectory) {
  ::umask(022);
  AgentResult r = runAgent({"-reset"}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "config cleared. Next run will start fresh pairing.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fileMode(configDir), 0700);

  BackendStub backend;
  writeConfig(R"({"agentToken":"t","backend":"b"})");
  // With -pair too, only the reset happens.
  r = runAgent({"-reset", "-pair", "ABCDEFGH", "-backend", backend.url()}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_FALSE(fs::exists(configFile));
  EXPECT_TRUE(fs::is_directory(configDir));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AgentE2E, MissingHomeIsFatalInEveryMode) {
  env.erase("HOME");
  AgentResult r = runAgent({"-reset"}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err), "LOG reset failed: UserConfigDir: $HOME is not defined\n");
  EXPECT_EQ(r.out, "");

  env["HOME"] = "";
  r = runAgent({}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err), "LOG load config: UserConfigDir: $HOME is not defined\n");
}

TEST_F(AgentE2E, BrokenConfigurationIsFatal) {
  for (const char* content : {"", "{\"agentToken\": ", "{\"agentToken\": 42}"}) {
    writeConfig(content);
    AgentResult r = runAgent({}, env, tmp.path());
    EXPECT_EQ(r.exit.code, 1);
    std::string log = normalizeLog(r.err);
    EXPECT_EQ(log.rfind("LOG load config: parse \"" + configFile.string() + "\": ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(readFile(configFile), content);
  }
}

TEST_F(AgentE2E, NoPrinterIsFatal) {
  fs::remove(bin / "lpstat");
  writeConfig(R"({"agentToken":"t","backend":"http://127.0.0.1:9"})");
  AgentResult r = runAgent({}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err),
            "LOG printer: no CUPS printer found. Install your thermal printer in System Settings "
            "\xE2\x86\x92 Printers & Scanners, then retry.\n");
}

TEST_F(AgentE2E, AGermanDeskFindsTheThermalQueue) {
  writeFile(bin / "lpstat", germanDeskLpstat(Os::Other), 0755);
  BackendStub backend;
  writeConfig(R"({"agentToken":"tok-de","backend":")" + backend.url() + "\"}");
  env["LANG"] = "de_DE.UTF-8";
  AgentProcess agent({}, env, tmp.path());
  ASSERT_TRUE(agent.waitForErr("printer")) << agent.err();
  std::string log = normalizeLog(agent.err());
  ASSERT_EQ(log.rfind("LOG printer ready: Thermal_Bar\n", 0), 0u) << log;
  ASSERT_TRUE(backend.waitFor(isClaim)) << agent.err();
  agent.signal(SIGTERM);
  std::optional<ExitInfo> e = agent.wait();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 0);
}

TEST_F(AgentE2E, PollsPrintsReportsAndStopsOnSigterm) {
  BackendStub backend;
  backend.queueClaimAnswer({200, R"({"id":"job-1","format":"escpos","rebateRef":"R-7","escposBase64":")" +
                                     kJobBase64 + R"(","createdAt":"2026-12-15T10:00:00Z"})"});
  // A stored token without a backend: the resolved one (trailing slashes cut) is filled in and kept.
  writeConfig(R"({"agentToken":"tok-1","printerName":"Receipt_Test"})");
  AgentProcess agent({"-backend", backend.url() + "///"}, env, tmp.path());
  ASSERT_TRUE(backend.waitFor(isReport));
  ASSERT_TRUE(claimsAfterTheReport(backend));
  agent.signal(SIGTERM);
  std::optional<ExitInfo> e = agent.wait();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->exited);
  EXPECT_EQ(e->code, 0);

  EXPECT_EQ(readFile(configFile), "{\n  \"agentToken\": \"tok-1\",\n  \"backend\": \"" + backend.url() +
                                      "\",\n  \"printerName\": \"Receipt_Test\"\n}");
  EXPECT_EQ(readFile(bin / "lp.args"), "-d\nReceipt_Test\n-o\nraw\n-\n");
  EXPECT_EQ(readFile(bin / "lp.stdin"), kJobBytes);

  std::vector<RecordedRequest> reqs = backend.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/print-agent/jobs");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].path, "/api/print-agent/jobs/job-1");
  EXPECT_EQ(reqs[1].body, R"({"status":"done"})");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");

  std::string log = normalizeLog(agent.err());
  std::string head = "LOG printer ready: Receipt_Test\nLOG agent online \xE2\x86\x92 polling " + backend.url() +
                     " every 5s\nLOG printing job job-1 (format=escpos, rebate=R-7)\n";
  EXPECT_EQ(log.substr(0, head.size()), head) << log;
  EXPECT_NE(log.find("falling back to CUPS\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("report"), std::string::npos) << log;
  EXPECT_EQ(agent.out(), "");
}

TEST_F(AgentE2E, StoredBackendWinsAndFailuresAreReported) {
  BackendStub stored, other;
  stored.queueClaimAnswer({200, R"({"id":"j/2?x","escposBase64":"QUJD"})"});
  writeConfig(R"({"agentToken":"tok-2","backend":")" + stored.url() + R"(/"})");
  writeFile(bin / "lp", "#!/bin/sh\ncat >/dev/null\necho 'lp: printer on fire' >&2\nexit 3\n", 0755);
  env["TARNWICK_BACKEND"] = other.url();
  AgentProcess agent({"-printer", "Front Desk"}, env, tmp.path());
  ASSERT_TRUE(stored.waitFor(isReport));
  ASSERT_TRUE(claimsAfterTheReport(stored));
  agent.signal(SIGINT);
  std::optional<ExitInfo> e = agent.wait();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 0);
  EXPECT_TRUE(other.requests().empty());

  const std::string failure = "lp -d Front Desk -o raw failed: exit status 3 \xE2\x80\x94 lp: printer on fire";
  std::vector<RecordedRequest> reqs = stored.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The identifier is one path segment, whatever it holds.
  EXPECT_EQ(reqs[1].path, "/api/print-agent/jobs/j%2F2%3Fx");
  EXPECT_EQ(reqs[1].body, "{\"error\":\"" + failure + "\",\"status\":\"failed\"}");
  std::string log = normalizeLog(agent.err());
  EXPECT_NE(log.find("LOG agent online \xE2\x86\x92 polling " + stored.url() + "/ every 5s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("LOG printer ready: Front Desk\n"), std::string::npos) << log;
  EXPECT_NE(log.find("LOG print failed: " + failure + "\n"), std::string::npos) << log;
}

TEST_F(AgentE2E, AnOptionAfterAWordIsNotRead) {
  // "extra" stops option parsing, so this is a normal run: no configuration,
  // so the first-run dialogue starts and meets the end of standard input.
  AgentResult r = runAgent({"extra", "-reset"}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err), "LOG pairing failed: read stdin: EOF\n");
  // An empty -pair counts as not given.
  r = runAgent({"-pair="}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err), "LOG pairing failed: read stdin: EOF\n");
}
