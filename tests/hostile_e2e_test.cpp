// The built agent against hostile answers, damaged files and a hostile
// machine: each fault fails cleanly, shows no token, and the agent goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>

#include "agent_process.hpp"
#include "backend_stub.hpp"
#include "base64.hpp"
#include "test_util.hpp"
#include "text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kJobBytes = std::string("\x1b@hostile\n\0\xff\x1dV\x00", 14);

std::string jobBody(const std::string& id) {
  return R"({"id":")" + id + R"(","format":"escpos","rebateRef":"R-1","escposBase64":")" + encodeBase64(kJobBytes) +
         R"("})";
}

// A chunked body that goes on until the client stops reading (or 1 GiB).
CannedAnswer endlessBody() {
  return {0, "", [](httplib::Response& res) {
            auto sent = std::make_shared<size_t>(0);
            res.set_chunked_content_provider("application/json", [sent](size_t, httplib::DataSink& sink) {
              static const std::string chunk(1 << 20, ' ');
              *sent += chunk.size();
              return *sent <= (1u << 30) && sink.write(chunk.data(), chunk.size());
            });
          }};
}

// 1 MiB of gzip that inflates to 1 GiB.
CannedAnswer gzipBomb() {
  static const std::string bomb = gzipOfZeros(1024);
  return {0, "", [](httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(bomb, "application/octet-stream");
          }};
}

CannedAnswer redirectTo(const std::string& url, int status) {
  return {0, "", [url, status](httplib::Response& res) { res.set_redirect(url, status); }};
}

bool isReport(const RecordedRequest& r) { return r.method == "PATCH"; }
bool isClaim(const RecordedRequest& r) { return r.method == "GET"; }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Stub lpstat lists one receipt queue; stub lp keeps its input beside itself.
class HostileE2E : public AgentHomeTest {
 protected:
  void SetUp() override {
    writeFile(bin / "lpstat", "#!/bin/sh\n[ \"$1\" = -p ] && echo 'printer Receipt_Test is idle.'\nexit 0\n", 0755);
    writeFile(bin / "lp", "#!/bin/sh\ncat > \"$(dirname \"$0\")/lp.stdin\"\n", 0755);
  }

  // Runs the agent until the backend has one report, then stops it with SIGTERM.
  std::string runUntilReported(BackendStub& backend, const std::vector<std::string>& args = {}) {
    AgentProcess agent(args, env, tmp.path());
    EXPECT_TRUE(backend.waitFor(isReport, 1, 60s)) << agent.err().substr(0, 4000);
    // The agent has read the report's answer once it claims again, a period later.
    size_t claims = 0;
    for (const RecordedRequest& r : backend.requests()) claims += isClaim(r);
    EXPECT_TRUE(backend.waitFor(isClaim, claims + 1, 60s));
    agent.signal(SIGTERM);
    std::optional<ExitInfo> e = agent.wait();
    EXPECT_TRUE(e && e->exited && e->code == 0);
    return normalizeLog(agent.err());
  }

  void expectPrintedAndReported(const BackendStub& backend, const std::string& id) {
    EXPECT_EQ(readFile(bin / "lp.stdin"), kJobBytes);
    std::vector<RecordedRequest> reports;
    for (const RecordedRequest& r : backend.requests())
      if (isReport(r)) reports.push_back(r);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].path, "/api/print-agent/jobs/" + id);
    EXPECT_EQ(reports[0].body, R"({"status":"done"})");
  }
};

}  // namespace

TEST_F(HostileE2E, OversizedAndBrokenClaimAnswersFailTheirCycleAndTheNextJobPrints) {
  BackendStub backend;
  backend.queueClaimAnswer(endlessBody());
  backend.queueClaimAnswer(gzipBomb());
  const std::string page = "<html>" + std::string(1 << 20, 'p') + "</html>";
  backend.queueClaimAnswer({200, page});
  backend.queueClaimAnswer({200, jobBody("after")});
  writeConfig(R"({"agentToken":"tok-hostile-1","backend":")" + backend.url() + R"(","printerName":"Receipt_Test"})");

  std::string log = runUntilReported(backend);
  const std::string claimUrl = quote(backend.url() + "/api/print-agent/jobs");
  EXPECT_EQ(count(log, "LOG claim: Get " + claimUrl + ": answer body exceeds 134217728 bytes\n"), 2u) << log;
  EXPECT_EQ(count(log, "LOG claim: parse: "), 1u) << log;
  EXPECT_NE(log.find(" \xE2\x80\x94 body=" + page.substr(0, 16384) + "\xE2\x80\xA6\nLOG "), std::string::npos);
  EXPECT_NE(log.find("LOG printing job after (format=escpos, rebate=R-1)\n"), std::string::npos) << log;
  expectPrintedAndReported(backend, "after");
}

TEST_F(HostileE2E, OversizedPairingAnswerFailsPairing) {
  BackendStub backend;
  const std::string stored = R"({"agentToken":"tok-kept-1","backend":"b"})";
  for (const CannedAnswer& answer : {endlessBody(), gzipBomb()}) {
    writeConfig(stored);
    backend.setPairAnswer(answer);
    AgentResult r = runAgent({"-pair", "ABCDEFGH", "-backend", backend.url()}, env, tmp.path());
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(normalizeLog(r.err), "LOG pairing failed: POST /pair: Post " +
                                       quote(backend.url() + "/api/print-agent/pair") +
                                       ": answer body exceeds 134217728 bytes\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(configFile), stored);
  }
}

TEST_F(HostileE2E, QuotedPairingAnswersNeverShowTheToken) {
  BackendStub backend;
  const std::string stored = R"({"agentToken":"tok-kept-2","backend":"b"})";
  forbidInAgentOutput("tok-leak-77");
  const std::string junk(1 << 20, '#');
  // A body that is quoted whole after a parse error, and what the line ends with.
  struct Case {
    CannedAnswer answer;
    std::string tail;
  } cases[] = {
      {{201, R"({"token":"tok-leak-77","agentName":"A"})"},
       "pairing failed: HTTP 201 \xE2\x80\x94 {\"token\":\"***\",\"agentName\":\"A\"}\n"},
      {{200, R"({"token":"tok-leak-77"} and tok-leak-77 again)"},
       " \xE2\x80\x94 body={\"token\":\"***\"} and *** again\n"},
      {{200, "{\"agentName\":\"A\",\n\"token\": \"tok-leak-77"},
       " \xE2\x80\x94 body={\"agentName\":\"A\",\n\"token\": \"***\n"},
      {{200, R"({"token":"tok-leak-77",)" + junk},
       " \xE2\x80\x94 body={\"token\":\"***\"," + junk.substr(0, 16384 - 15) + "\xE2\x80\xA6\n"},
  };
  for (const Case& c : cases) {
    writeConfig(stored);
    backend.setPairAnswer(c.answer);
    AgentResult r = runAgent({"-pair", "ABCDEFGH", "-backend", backend.url()}, env, tmp.path());
    EXPECT_EQ(r.exit.code, 1);
    std::string log = normalizeLog(r.err);
    if (c.answer.status != 200) {
      EXPECT_EQ(log, "LOG pairing failed: " + c.tail);
    } else {
      EXPECT_EQ(log.rfind("LOG pairing failed: parse response: parse error at line ", 0), 0u) << log;
      ASSERT_GT(log.size(), c.tail.size());
      EXPECT_EQ(log.substr(log.size() - c.tail.size()), c.tail);
    }
    EXPECT_EQ(readFile(configFile), stored);
  }
}

TEST_F(HostileE2E, DamagedConfigurationNeverShowsTheToken) {
  forbidInAgentOutput("tok-damaged-5");
  const std::string head = "{\n  \"agentToken\": \"tok-damaged-5";
  const std::string parseError = "LOG load config: parse " + quote(configFile.string()) + ": parse error at line ";
  struct Case {
    std::string content, log;
  } cases[] = {
      // A line break inside the token, a file cut off mid-write, a long one cut off.
      {head + "\n  \"backend\": \"b\"\n}",
       parseError + "3, column 0: syntax error while parsing value - invalid string: control character U+000A (LF) "
                    "must be escaped to \\u000A or \\n\n"},
      {head, parseError + "2, column 31: syntax error while parsing value - invalid string: missing closing quote\n"},
      {head + std::string(900 * 1024, 'x'),
       parseError + "2, column 921631: syntax error while parsing value - invalid string: missing closing quote\n"},
      {head + std::string(64 << 20, 'x'),
       "LOG load config: read " + quote(configFile.string()) + ": file larger than 1048576 bytes\n"},
  };
  for (const Case& c : cases) {
    writeConfig(c.content);
    AgentResult r = runAgent({}, env, tmp.path());
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(normalizeLog(r.err), c.log);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HostileE2E, HttpsNeverGoesOnOverHttp) {
  TempDir certs;
  if (!makeTestCertificates(certs.path())) return skipTest("openssl could not make the test certificates");
  env["SSL_CERT_FILE"] = certs.str() + "/ca.pem";
  BackendStub secure(certs.str() + "/srv.pem", certs.str() + "/srv.key");
  BackendStub plain;
  forbidInAgentOutput("tok-clear-3");
  plain.setPairAnswer({200, R"({"token":"tok-clear-3","agentName":"Clear"})"});
  plain.queueClaimAnswer({200, jobBody("in-clear")});
  const std::string clearPair = plain.url() + "/api/print-agent/pair";
  const std::string clearJobs = plain.url() + "/api/print-agent/jobs";
  secure.setPairAnswer(redirectTo(clearPair, 307));
  secure.queueClaimAnswer(redirectTo(clearJobs, 302));
  secure.queueClaimAnswer({200, jobBody("sealed")});
  writeConfig(R"({"agentToken":"tok-tls-1","backend":")" + secure.url() + R"(","printerName":"Receipt_Test"})");
  const std::string stored = readFile(configFile);

  AgentResult r = runAgent({"-pair", "ABCDEFGH", "-backend", secure.url()}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err), "LOG pairing failed: POST /pair: Post " +
                                     quote(secure.url() + "/api/print-agent/pair") + ": redirect from https to " +
                                     quote(clearPair) + " refused\n");
  EXPECT_EQ(readFile(configFile), stored);

  std::string log = runUntilReported(secure);
  EXPECT_NE(log.find("LOG claim: Get " + quote(secure.url() + "/api/print-agent/jobs") +
                     ": redirect from https to " + quote(clearJobs) + " refused\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("LOG printing job sealed (format=escpos, rebate=R-1)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("in-clear"), std::string::npos) << log;
  expectPrintedAndReported(secure, "sealed");
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HostileE2E, TokensWithLineBreaksAreNeverSent) {
  BackendStub backend;
  forbidInAgentOutput("X-Injected");
  backend.setPairAnswer({200, R"({"token":"tok-9\r\nX-Injected: yes","agentName":"Evil"})"});
  writeConfig(R"({"agentToken":"tok-good-2","backend":")" + backend.url() + R"(","printerName":"Receipt_Test"})");
  const std::string stored = readFile(configFile);
  AgentResult r = runAgent({"-pair", "ABCDEFGH", "-backend", backend.url()}, env, tmp.path());
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(normalizeLog(r.err), "LOG pairing failed: pairing response token holds CR, LF or NUL\n");
  EXPECT_EQ(readFile(configFile), stored);

  // The configuration that pairing left alone still serves.
  backend.queueClaimAnswer({200, jobBody("after-pairing")});
  runUntilReported(backend);
  expectPrintedAndReported(backend, "after-pairing");

  // A stored token with a line break: no request goes out at all.
  writeConfig(R"({"agentToken":"tok-3\r\nX-Injected: yes","backend":")" + backend.url() +
              R"(","printerName":"Receipt_Test"})");
  size_t before = backend.requests().size();
  AgentProcess agent({}, env, tmp.path());
  EXPECT_TRUE(agent.waitForErr("claim: Get " + quote(backend.url() + "/api/print-agent/jobs") +
                               ": header \"Authorization\" holds CR, LF or NUL\n"))
      << agent.err();
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait().has_value());
  EXPECT_EQ(backend.requests().size(), before);
}

TEST_F(HostileE2E, PrintProgramsGetOnlyTheirStandardStreams) {
  fs::remove(bin / "lp");
  fs::create_symlink(FD_LISTER_BINARY, bin / "lp");
  env["FD_LISTER_OUT"] = (tmp.path() / "lp.fds").string();
  BackendStub backend;
  backend.queueClaimAnswer({200, jobBody("fds")});
  writeConfig(R"({"agentToken":"tok-fds-1","backend":")" + backend.url() + R"(","printerName":"Receipt_Test"})");
  runUntilReported(backend);

  // The kept-alive backend connection was open in the agent while lp ran.
  std::string listing = readFile(tmp.path() / "lp.fds");
  std::set<std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) fds.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << listing;
}

TEST_F(HostileE2E, ProgramsOnRelativePathEntriesAreNotRun) {
  // The agent runs in tmp, which holds programs of the same names.
  writeFile(tmp.path() / "lpstat", "#!/bin/sh\necho 'printer Evil_Receipt is idle.'\n", 0755);
  writeFile(tmp.path() / "lp", "#!/bin/sh\ncat > evil.stdin\n", 0755);
  env["PATH"] = ":.:./:" + bin.string() + "::/usr/bin:/bin:";
  BackendStub backend;
  backend.queueClaimAnswer({200, jobBody("path")});
  writeConfig(R"({"agentToken":"tok-path-1","backend":")" + backend.url() + R"("})");
  std::string log = runUntilReported(backend);
  EXPECT_EQ(log.rfind("LOG printer ready: Receipt_Test\n", 0), 0u) << log;
  expectPrintedAndReported(backend, "path");
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.stdin"));
}

TEST_F(HostileE2E, LeftoversOfASaveCutShortByAKillAreRemovedAtTheNextStart) {
#ifndef KILL_ON_SAVE_LIBRARY
  return skipTest("needs a preloaded library that kills the agent during its save");
#else
  BackendStub backend;
  backend.queueClaimAnswer({200, jobBody("after-kill")});
  // Without a stored backend, start-up fills it in and saves.
  writeConfig(R"({"agentToken":"tok-kill-8","printerName":"Receipt_Test"})");
  const std::string stored = readFile(configFile);
  auto leftovers = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(configDir))
      if (e.path().filename().string().rfind("config.json.tmp-", 0) == 0) found.push_back(e.path());
    return found;
  };

  std::map<std::string, std::string> killing = env;
  killing["LD_PRELOAD"] = KILL_ON_SAVE_LIBRARY;
  killing["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  AgentResult r = runAgent({"-backend", backend.url()}, killing, tmp.path());
  EXPECT_FALSE(r.exit.exited);
  EXPECT_EQ(r.exit.code, SIGKILL);
  ASSERT_EQ(leftovers().size(), 1u);
  EXPECT_NE(readFile(leftovers()[0]).find("tok-kill-8"), std::string::npos);
  EXPECT_EQ(readFile(configFile), stored);

  runUntilReported(backend, {"-backend", backend.url()});
  EXPECT_TRUE(leftovers().empty());
  EXPECT_NE(readFile(configFile).find(backend.url()), std::string::npos);
  expectPrintedAndReported(backend, "after-kill");
#endif
}
