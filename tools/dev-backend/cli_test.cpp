#include "cli.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "dev_backend.hpp"
#include "escpos_preview.hpp"
#include "test_util.hpp"

using nlohmann::json;

namespace {

// The operator commands against a dev backend on a free port.
class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<int> port = backend_.bind(0);
    ASSERT_TRUE(port.ok()) << port.error().text();
    url_ = "http://127.0.0.1:" + std::to_string(*port);
    thread_ = std::thread([this] { (void)backend_.serve(); });
  }
  void TearDown() override {
    backend_.stop();
    thread_.join();
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run run(std::vector<std::string> args, std::string stdinText = "") {
    Run r{0, "", ""};
    CliIo io;
    io.out = [&](std::string_view s) { r.out += s; };
    io.err = [&](std::string_view s) { r.err += s; };
    io.readStdin = [&]() -> Result<std::string> { return stdinText; };
    io.server = url_;
    r.status = runOperatorCommand(args, io);
    return r;
  }

  // What the agent does with a job: claim it, then report it.
  void agentTakes(const std::string& token, const std::string& report) {
    httplib::Client c(url_);
    auto j = c.Get("/api/print-agent/jobs", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(j->status, 200);
    std::string id = json::parse(j->body)["id"];
    auto p = c.Patch("/api/print-agent/jobs/" + id, {{"Authorization", "Bearer " + token}}, report, "application/json");
    ASSERT_EQ(p->status, 204);
  }

  std::string pairWith(const std::string& code) {
    httplib::Client c(url_);
    auto r = c.Post("/api/print-agent/pair", json{{"code", code}, {"name", "till"}, {"platform", "darwin"}}.dump(),
                    "application/json");
    EXPECT_EQ(r->status, 200);
    return json::parse(r->body)["token"];
  }

  DevBackend backend_{DevBackendOptions{[](std::string_view) {}, nullptr}};
  std::thread thread_;
  std::string url_;
};

}  // namespace

TEST_F(CliTest, PairQueueWaitAndList) {
  Run code = run({"code", "--name", "Front desk"});
  ASSERT_EQ(code.status, 0) << code.err;
  ASSERT_EQ(code.out.size(), 9u);  // eight characters and a line feed
  std::string token = pairWith(code.out.substr(0, 8));

  TempDir tmp;
  writeFile(tmp.path() / "r.bin", "\x1b@Thanks\n\x1dV\x01");
  Run q1 = run({"queue", "--rebate=R-2041", (tmp.path() / "r.bin").string()});
  ASSERT_EQ(q1.status, 0) << q1.err;
  EXPECT_EQ(q1.out, "job-1\n");
  Run q2 = run({"queue", "--text", "-"}, "Total 9.90\n");
  EXPECT_EQ(q2.out, "job-2\n");

  Run pending = run({"wait", "job-1", "--timeout", "0"});
  EXPECT_EQ(pending.status, 1);
  EXPECT_EQ(pending.err, "wait: job-1 is still queued after 0 s\n");

  agentTakes(token, R"({"status":"done"})");
  agentTakes(token, R"({"error":"printer on fire","status":"failed"})");
  EXPECT_EQ(run({"wait", "job-1"}).out, "job-1 done\n");
  Run failed = run({"wait", "job-2", "--timeout=5"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "job-2 failed: printer on fire\n");

  // One line per job; the preview is shown for one job at a time.
  Run jobs = run({"jobs"});
  ASSERT_EQ(jobs.status, 0);
  EXPECT_EQ(std::count(jobs.out.begin(), jobs.out.end(), '\n'), 2) << jobs.out;
  EXPECT_EQ(jobs.out.find("job-1     done      escpos  rebate R-2041  12 bytes  agent-1  queued "), 0u) << jobs.out;
  EXPECT_NE(jobs.out.find("\njob-2     failed    escpos  17 bytes"), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.out.find("  error: printer on fire\n"), std::string::npos) << jobs.out;
  Run one = run({"job", "job-2"});
  EXPECT_NE(one.out.find("  error: printer on fire\n    | Total 9.90\n"), std::string::npos) << one.out;
  EXPECT_NE(run({"job", "job-1"}).out.find("    | Thanks\n    | " + std::string(kCutLine) + "\n"), std::string::npos);

  EXPECT_EQ(run({"job", "job-1", "--escpos"}).out, "\x1b@Thanks\n\x1dV\x01");
  EXPECT_EQ(run({"preview", (tmp.path() / "r.bin").string()}).out, "Thanks\n" + std::string(kCutLine) + "\n");

  // Tokens are masked unless asked for.
  Run agents = run({"agents"});
  EXPECT_NE(agents.out.find("agent-1    active   \"Front desk\"  darwin  paired "), std::string::npos) << agents.out;
  EXPECT_EQ(agents.out.find(token), std::string::npos) << agents.out;
  EXPECT_NE(agents.out.find("token " + token.substr(0, 8) + "…" + token.substr(token.size() - 4) + "\n"),
            std::string::npos)
      << agents.out;
  EXPECT_NE(run({"agents", "--tokens"}).out.find("token " + token + "\n"), std::string::npos);
  Run revoke = run({"revoke", "agent-1"});
  EXPECT_EQ(revoke.out, "revoked the token of agent-1\n");
  EXPECT_NE(run({"agents"}).out.find("revoked"), std::string::npos);
}

TEST_F(CliTest, FailuresAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"job", "job-9"}, 1, "job: HTTP 404: no job job-9\n"},
      {{"revoke", "agent-4"}, 1, "revoke: HTTP 404: no agent with the id agent-4\n"},
      {{"queue", "/nonexistent/r.bin"}, 1, "queue: open /nonexistent/r.bin: no such file or directory\n"},
      {{"queue"}, 2, "queue: expected one file (or - for standard input)\n"},
      {{"wait", "job-1", "--timeout", "soon"}, 2, "wait: --timeout: not a number of seconds\n"},
      {{"jobs", "--colour"}, 2, "jobs: unknown option --colour\n"},
      {{"code", "--name"}, 2, "code: --name needs a value\n"},
      {{"print"}, 2, "unknown command print\n"},
      {{"render", "--width", "72mm"}, 2,
       "render: paper width: expected 80mm, 58mm or 64 to 2048 dots, not \"72mm\"\n"},
      {{"sample", "extra"}, 2, "sample: takes no arguments\n"},
      {{"render", "--model", "martian"}, 2,
       "render: --model: expected one of japanese, simplified-chinese, traditional-chinese, korean, thai, "
       "south-asian\n"},
  };
  for (const Case& c : cases) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }

  Run down = run({"jobs", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("jobs: GET http://127.0.0.1:1/operator/jobs?preview=0: "), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("(is the dev backend running?)"), std::string::npos) << down.err;
}

TEST_F(CliTest, SampleAndRenderWorkWithoutAServer) {
  Run sample = run({"sample", "--rebate", "R-7", "--date", "2026-04-20 05:18", "--width", "58mm", "--server",
                    "http://127.0.0.1:1"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  std::string preview = previewEscpos(sample.out);
  EXPECT_NE(preview.find("TARNWICK\n"), std::string::npos) << preview;
  EXPECT_NE(preview.find("[barcode *R-7*]"), std::string::npos) << preview;
  EXPECT_NE(preview.find("[QR code tarnwick:rebate/R-7]"), std::string::npos) << preview;
  EXPECT_NE(preview.find(std::string(32, '-') + "\n"), std::string::npos) << preview;  // rules span 58 mm paper

  Run png = run({"render", "--width", "58mm", "-"}, sample.out);
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(png.err, "");
  ASSERT_GT(png.out.size(), 24u);
  EXPECT_EQ(png.out.substr(1, 3), "PNG");
  EXPECT_EQ(png.out.substr(16, 4), std::string("\0\0\x01\x80", 4));  // 384 dots wide

  Run marked = run({"render", "-"}, "A\x1b~B");
  EXPECT_EQ(marked.status, 0);
  EXPECT_EQ(marked.err, "render: marker: unknown ESC ~\n");

  // The model reads double-byte text its own way: KS X 1001 bytes are Korean on a Korean model.
  const std::string hangul = "\x1c&\xC7\xD1\xB1\xB9\n";
  Run korean = run({"render", "--model", "korean", "-"}, hangul), chinese = run({"render", "-"}, hangul);
  ASSERT_EQ(korean.status, 0) << korean.err;
  EXPECT_NE(korean.out, chinese.out);
}
