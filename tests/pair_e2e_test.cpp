// Pairing with the built agent: -pair, and the first-run dialogue on a pipe and a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent_process.hpp"
#include "backend_stub.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kBanner =
    "\n"
    "  Tarnwick Print Agent \xE2\x80\x94 first-run setup\n"
    "  ---------------------------------------\n"
    "  1. Open the Tarnwick app on your phone.\n"
    "  2. Tap the \xE2\x9A\x99 gear (top-right of Home) \xE2\x86\x92 PRINT AGENT.\n"
    "  3. Tap GENERATE CODE.\n"
    "\n";
const std::string kPrompt = "  Enter pairing code (8 characters): ";
const std::string kRetry = "  ! Codes are 8 characters. Try again.\n";

std::string successLines(const std::string& name) {
  return "\n  \xE2\x9C\x93 Paired as \"" + name +
         "\"\n"
         "  The agent will now poll for print jobs every 5 seconds.\n"
         "  Press Ctrl-C to stop.\n"
         "\n";
}

std::string host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf[0] ? buf : "Print Agent";
}

class PairE2E : public AgentHomeTest {
 protected:
  BackendStub backend;

  void SetUp() override {
    forbidInAgentOutput("tok-new");  // the stub's pairing answer
    writeFile(bin / "lpstat", "#!/bin/sh\n[ \"$1\" = -p ] && echo 'printer POS_1 is idle.'\nexit 0\n", 0755);
    writeFile(bin / "lp", "#!/bin/sh\ncat >/dev/null\n", 0755);
  }

  static bool isPair(const RecordedRequest& r) { return r.path == "/api/print-agent/pair"; }
  static bool isClaim(const RecordedRequest& r) { return r.method == "GET"; }
};

}  // namespace

TEST_F(PairE2E, PairOptionStoresANewConfiguration) {
  ::umask(022);
  writeConfig(R"({"agentToken":"old","backend":"x","printerName":"Kitchen"})");
  fs::permissions(configDir, fs::perms(0700));
  AgentResult r = runAgent({"-pair", " ab 12-cd 34\n", "-backend", backend.url() + "//"}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Paired as \"Front Desk\"\n");
  EXPECT_EQ(r.err, "");

  std::vector<RecordedRequest> reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/print-agent/pair");
  EXPECT_EQ(reqs[0].body, R"({"code":"AB12CD34","name":")" + host() + R"(","platform":"darwin"})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);

  // The old printer name is gone; the backend is stored as resolved.
  EXPECT_EQ(readFile(configFile), "{\n  \"agentToken\": \"tok-new\",\n  \"backend\": \"" + backend.url() +
                                      "\",\n  \"agentName\": \"Front Desk\"\n}");
  EXPECT_EQ(fileMode(configFile), 0600);
  EXPECT_EQ(fileMode(configDir), 0700);
}

TEST_F(PairE2E, PairOptionFailuresLeaveTheStoredFileAlone) {
  const std::string stored = R"({"agentToken":"keep","backend":"b"})";
  const std::string long201(201, 'x');
  const std::string long200(200, 'y');
  struct Case {
    std::string code;
    CannedAnswer answer;
    std::string log;  // after "LOG pairing failed: "
    bool requested;
  } cases[] = {
      {"ab-12 c", {200, ""}, "pairing code too short (expected 8 characters)", false},
      {"ABCDEFGH", {403, "nope"}, "pairing failed: HTTP 403 \xE2\x80\x94 nope", true},
      {"ABCDEFGH", {201, R"({"token":"t"})"}, "pairing failed: HTTP 201 \xE2\x80\x94 {\"token\":\"***\"}", true},
      {"ABCDEFGH", {500, ""}, "pairing failed: HTTP 500 \xE2\x80\x94 ", true},
      {"ABCDEFGH", {500, long200}, "pairing failed: HTTP 500 \xE2\x80\x94 " + long200, true},
      {"ABCDEFGH", {500, long201}, "pairing failed: HTTP 500 \xE2\x80\x94 " + long201.substr(0, 200) + "\xE2\x80\xA6", true},
      {"ABCDEFGH", {200, R"({"token":"","agentName":"x"})"}, "pairing response missing token", true},
      {"ABCDEFGH", {200, "null"}, "pairing response missing token", true},
  };
  for (const Case& c : cases) {
    writeConfig(stored);
    backend.setPairAnswer(c.answer);
    size_t before = backend.requests().size();
    AgentResult r = runAgent({"-pair", c.code, "-backend", backend.url()}, env, tmp.path());
    EXPECT_EQ(r.exit.code, 1) << c.log;
    EXPECT_EQ(normalizeLog(r.err), "LOG pairing failed: " + c.log + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(backend.requests().size() - before, c.requested ? 1u : 0u) << c.log;
    EXPECT_EQ(readFile(configFile), stored);
  }

  // A page that is not JSON is quoted whole, however long.
  std::string page = "<html>" + std::string(300, 'p') + "</html>\n";
  backend.setPairAnswer({200, page});
  AgentResult r = runAgent({"-pair", "ABCDEFGH", "-backend", backend.url()}, env, tmp.path());
  std::string log = normalizeLog(r.err);
  EXPECT_EQ(log.rfind("LOG pairing failed: parse response: ", 0), 0u) << log;
  EXPECT_NE(log.find(" \xE2\x80\x94 body=" + page), std::string::npos) << log;

  // No server listening, and a backend that is not a URL.
  r = runAgent({"-pair", "ABCDEFGH", "-backend", "http://127.0.0.1:1"}, env, tmp.path());
  EXPECT_EQ(normalizeLog(r.err).rfind("LOG pairing failed: POST /pair: ", 0), 0u) << r.err;
  r = runAgent({"-pair", "ABCDEFGH", "-backend", "::not a url"}, env, tmp.path());
  EXPECT_EQ(normalizeLog(r.err).rfind("LOG pairing failed: build request: ", 0), 0u) << r.err;
  EXPECT_EQ(readFile(configFile), stored);
}

TEST_F(PairE2E, PairOptionWithoutHomeFailsAfterTheRequest) {
  env.erase("HOME");
  AgentResult r = runAgent({"-pair", "ABCDEFGH", "-backend", backend.url()}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err), "LOG pairing failed: save config: UserConfigDir: $HOME is not defined\n");
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(PairE2E, FirstRunDialogueRetriesThenPairsAndPolls) {
  writeConfig(R"({"agentToken":"","backend":"b","printerName":"Kitchen"})");
  AgentProcess agent({"-backend", backend.url()}, env, tmp.path(), AgentProcess::Stdin::Pipe);
  ASSERT_TRUE(agent.waitForOut(kPrompt));
  agent.writeStdin("abc\n");
  agent.writeStdin("  - - \n\n12-3 45\n");
  agent.writeStdin("  ab\tcd-ef gh \r\n");
  ASSERT_TRUE(backend.waitFor(isClaim));
  agent.signal(SIGTERM);
  std::optional<ExitInfo> e = agent.wait();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 0);
  std::string retry = kPrompt + kRetry;
  EXPECT_EQ(agent.out(), kBanner + retry + retry + retry + retry + kPrompt + successLines("Front Desk"));
  std::vector<RecordedRequest> reqs = backend.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "{\"code\":\"AB\\tCDEFGH\",\"name\":\"" + host() + "\",\"platform\":\"darwin\"}");
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer tok-new");
  EXPECT_EQ(readFile(configFile),
            "{\n  \"agentToken\": \"tok-new\",\n  \"backend\": \"" + backend.url() + "\",\n  \"agentName\": \"Front Desk\"\n}");
  std::string log = normalizeLog(agent.err());
  EXPECT_EQ(log.rfind("LOG printer ready: POS_1\nLOG agent online", 0), 0u) << log;
}

TEST_F(PairE2E, EndOfInputFailsEvenAfterAValidLastLine) {
  backend.setPairAnswer({200, R"({"token":"t"})"});
  AgentProcess agent({"-backend", backend.url()}, env, tmp.path(), AgentProcess::Stdin::Pipe);
  agent.writeStdin("ABCDEFGH");
  agent.closeStdin();
  std::optional<ExitInfo> e = agent.wait();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(agent.out(), kBanner + kPrompt);
  EXPECT_EQ(normalizeLog(agent.err()), "LOG pairing failed: read stdin: EOF\n");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(fs::exists(configFile));
}

TEST_F(PairE2E, PromptShowsOnATerminalBeforeAnythingIsTyped) {
  // A pseudo-terminal through POSIX's own calls: openpty's header differs on Linux and macOS.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  std::string errPath = (tmp.path() / "agent.err").string();
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&fa, master);
  std::vector<std::string> args{AGENT_BINARY, "-backend", backend.url()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, AGENT_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);

  auto readUntil = [&](const std::string& text) {
    std::string seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 100) == 1) {
        char buf[512];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
      }
    }
    return seen;
  };
  // Nothing has been typed yet: the prompt must already be on the terminal.
  std::string shown = readUntil(kPrompt);
  EXPECT_NE(shown.find(kPrompt), std::string::npos) << shown;
  ASSERT_TRUE(::write(master, "abcd-1234\n", 10) == 10);
  shown = readUntil("Press Ctrl-C to stop.");
  EXPECT_NE(shown.find("Paired as \"Front Desk\""), std::string::npos) << shown;
  ASSERT_TRUE(backend.waitFor(isClaim));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(master);
  EXPECT_EQ(backend.requests()[0].body.substr(0, 19), R"({"code":"ABCD1234",)");
}

TEST_F(PairE2E, InterruptAtThePromptEndsTheProcessAtOnce) {
  AgentProcess agent({"-backend", backend.url()}, env, tmp.path(), AgentProcess::Stdin::Pipe);
  ASSERT_TRUE(agent.waitForOut(kPrompt));
  agent.signal(SIGINT);
  std::optional<ExitInfo> e = agent.wait(std::chrono::seconds(5));
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->exited);
  EXPECT_EQ(e->code, SIGINT);
  EXPECT_EQ(agent.err(), "");
  EXPECT_FALSE(fs::exists(configFile));
}
