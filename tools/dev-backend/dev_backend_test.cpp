#include "dev_backend.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base64.hpp"
#include "escpos_preview.hpp"
#include "routes.hpp"
#include "test_util.hpp"

using nlohmann::json;
using namespace std::string_literals;

namespace {

constexpr std::time_t kNow = 1776662334;  // 2026-04-20T05:18:54+00:00

// A dev backend on a free port of 127.0.0.1, served on a thread of the test,
// with its log kept for inspection.
class DevBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<DevBackend>(DevBackendOptions{
        [this](std::string_view line) {
          {
            std::lock_guard lock(logMu_);
            log_ += std::string(line) + "\n";
          }
          logged_.notify_all();
        },
        [this] { return now_.load(); }});
    Result<int> port = backend_->bind(0);
    ASSERT_TRUE(port.ok()) << port.error().text();
    port_ = *port;
    thread_ = std::thread([this] { (void)backend_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // As the CLI and the page do.
    client_->set_default_headers({{"X-Tarnwick-Operator", "1"}});
  }

  void TearDown() override {
    backend_->stop();
    thread_.join();
  }

  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  // Waits until the log holds `text`; the request log's line for an answer is written
  // only after the answer went out. False when it did not come in time.
  bool waitForLog(const std::string& text) {
    std::unique_lock lock(logMu_);
    return logged_.wait_for(lock, std::chrono::seconds(20), [&] { return log_.find(text) != std::string::npos; });
  }

  static json body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

  std::string issueCode(const std::string& agentName = "") {
    auto r = client_->Post("/operator/codes", agentName.empty() ? "" : json{{"agentName", agentName}}.dump(),
                           "application/json");
    EXPECT_EQ(r->status, 201);
    return body(r)["code"];
  }

  json pair(const std::string& code, const std::string& name = "till-1") {
    auto r = client_->Post("/api/print-agent/pair", json{{"code", code}, {"name", name}, {"platform", "darwin"}}.dump(),
                           "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    return body(r);
  }

  std::string pairedToken() { return pair(issueCode())["token"]; }

  std::string queue(const std::string& bytes, const std::string& query = "") {
    auto r = client_->Post("/operator/jobs" + query, bytes, "application/octet-stream");
    EXPECT_EQ(r->status, 201) << r->body;
    return body(r)["id"];
  }

  httplib::Result claim(const std::string& token) {
    return client_->Get("/api/print-agent/jobs", {{"Authorization", "Bearer " + token}});
  }

  httplib::Result report(const std::string& token, const std::string& id, const std::string& payload) {
    return client_->Patch("/api/print-agent/jobs/" + id, {{"Authorization", "Bearer " + token}}, payload,
                          "application/json");
  }

  json job(const std::string& id) { return body(client_->Get("/operator/jobs/" + id)); }

  std::atomic<std::time_t> now_{kNow};  // the backend's clock
  std::unique_ptr<DevBackend> backend_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::mutex logMu_;
  std::condition_variable logged_;
  std::string log_;
};

}  // namespace

TEST_F(DevBackendTest, PairingCodeGivesATokenOnce) {
  std::string code = issueCode();
  ASSERT_EQ(code.size(), 8u);
  // The agent sends codes upper-cased without dashes; the backend accepts the typed form too.
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  json paired = pair(typed, "front-desk");
  EXPECT_EQ(paired["agentId"], "agent-1");
  EXPECT_EQ(paired["agentName"], "front-desk");
  ASSERT_TRUE(paired["token"].is_string());
  EXPECT_FALSE(paired["token"].get<std::string>().empty());

  auto again = client_->Post("/api/print-agent/pair", json{{"code", code}, {"name", "x"}, {"platform", "darwin"}}.dump(),
                             "application/json");
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(body(again)["error"], "unknown, expired or already used pairing code");

  // A name chosen by the operator wins over the host name.
  EXPECT_EQ(pair(issueCode("Front desk"), "mac-mini")["agentName"], "Front desk");
  EXPECT_NE(log().find("paired agent-1 \"front-desk\" (platform darwin)"), std::string::npos) << log();
}

TEST_F(DevBackendTest, PairingRefusesBadRequests) {
  issueCode();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "body is not valid JSON"},
      {"{\"code\":", 400, "body is not valid JSON"},
      {"[\"ABCDEFGH\"]", 400, "body must be a JSON object"},
      {"{\"code\":12345678}", 400, "code: expected a string"},
      {"{\"code\":\"ABCDEFGH\",\"name\":{}}", 400, "name: expected a string"},
      {"{\"name\":\"x\"}", 400, "code: required"},
      {"{\"code\":\"NOSUCHCD\"}", 404, "unknown, expired or already used pairing code"},
      // Nesting and size are bounded as the body is parsed; 64 levels still parse.
      {"{\"code\":\"NOSUCHCD\",\"x\":" + std::string(63, '[') + std::string(63, ']') + "}", 404,
       "unknown, expired or already used pairing code"},
      {"{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}", 400,
       "body nests arrays and objects more than 64 deep"},
      {std::string(1 << 20, '['), 400, "body nests arrays and objects more than 64 deep"},
      {"{\"x\":[" + [] { std::string a = "0"; for (int i = 0; i < 10000; ++i) a += ",0"; return a; }() + "]}", 400,
       "body holds more than 10000 JSON values"},
      {"{\"code\":\"NOSUCHCD\",\"name\":\"" + std::string(257, 'n') + "\"}", 400, "name: at most 256 bytes"},
  };
  for (const Case& c : cases) {
    auto r = client_->Post("/api/print-agent/pair", c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(body(r)["error"], c.error) << c.body;
  }
}

// Codes are tried on the backend's clock: 20 wrong ones a minute are judged, then none,
// right or wrong, until the first of them is a minute old; a code lasts 10 minutes.
TEST_F(DevBackendTest, WrongCodesAreLimitedAndCodesExpire) {
  std::string code = issueCode();
  auto tryCode = [&](const std::string& c) {
    return client_->Post("/api/print-agent/pair", json{{"code", c}}.dump(), "application/json");
  };
  for (int i = 0; i < 20; ++i) {
    auto r = tryCode("WRONG" + std::to_string(100 + i));
    ASSERT_EQ(r->status, 404) << i;
    now_ += 2;  // 40 s in all
  }
  for (const std::string& c : {std::string("WRONG999"), code}) {
    auto r = tryCode(c);
    EXPECT_EQ(r->status, 429) << c;
    EXPECT_EQ(r->get_header_value("Retry-After"), "20") << c;
    EXPECT_EQ(body(r)["error"], "too many wrong pairing codes: none is tried for 20 s");
  }
  now_ += 20;  // the first wrong code a minute old: one more may be judged
  EXPECT_EQ(tryCode(code)->status, 200);
  EXPECT_EQ(tryCode("WRONG998")->status, 404);
  EXPECT_EQ(tryCode("WRONG997")->status, 429);

  now_ += 60;
  std::string lasting = issueCode(), expiring = issueCode();
  now_ += 599;
  EXPECT_EQ(tryCode(lasting)->status, 200);
  now_ += 1;
  auto expired = tryCode(expiring);
  EXPECT_EQ(expired->status, 404);
  EXPECT_EQ(body(expired)["error"], "unknown, expired or already used pairing code");
}

TEST_F(DevBackendTest, ClaimHandsOutEachJobOnceAndReportsFinishIt) {
  std::string token = pairedToken();
  EXPECT_EQ(claim(token)->status, 204);

  const std::string bytes = "\x1b@Hello\n\x00\xff\x1dVB\x00"s;
  std::string first = queue(bytes, "?rebateRef=R-2041&format=receipt");
  std::string second = queue("second\n");

  auto r = claim(token);
  ASSERT_EQ(r->status, 200);
  json j = body(r);
  EXPECT_EQ(j["id"], first);
  EXPECT_EQ(j["format"], "receipt");
  EXPECT_EQ(j["rebateRef"], "R-2041");
  EXPECT_EQ(j["createdAt"], "2026-04-20T05:18:54+00:00");
  Result<std::string> decoded = decodeBase64(j["escposBase64"].get<std::string>());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, bytes);
  EXPECT_EQ(job(first)["status"], "printing");
  EXPECT_EQ(job(first)["agentId"], "agent-1");

  EXPECT_EQ(body(claim(token))["id"], second);
  auto none = claim(token);
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->body, "");

  EXPECT_EQ(report(token, first, R"({"status":"done"})")->status, 204);
  EXPECT_EQ(report(token, second, R"({"error":"lp -d Receipt -o raw failed: exit status 1 — no such queue","status":"failed"})")
                ->status,
            204);
  EXPECT_EQ(job(first)["status"], "done");
  EXPECT_EQ(job(first)["error"], "");
  EXPECT_EQ(job(second)["status"], "failed");
  EXPECT_EQ(job(second)["error"], "lp -d Receipt -o raw failed: exit status 1 — no such queue");

  // The listing carries each job's state and a preview of its bytes.
  json list = body(client_->Get("/operator/jobs"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["preview"], previewEscpos(bytes));
  EXPECT_EQ(list[0]["size"], bytes.size());
  EXPECT_EQ(list[1]["status"], "failed");

  auto raw = client_->Get("/operator/jobs/" + first + "/escpos");
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body, bytes);

  EXPECT_TRUE(waitForLog("GET /api/print-agent/jobs → 204\n")) << log();
  EXPECT_NE(log().find(second + " failed: lp -d Receipt"), std::string::npos) << log();
}

TEST_F(DevBackendTest, ClaimsAndDownloadsCarryEveryByteWhateverTheSize) {
  std::string token = pairedToken();
  // Around the pieces that answers are streamed in (48 KiB) and base64's groups of 3 bytes.
  for (size_t size : {1, 2, 3, 4, 49151, 49152, 49153, 100001}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    std::string id = queue(bytes);
    auto r = claim(token);
    ASSERT_EQ(r->status, 200) << size;
    json j = body(r);
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["createdAt"], "2026-04-20T05:18:54+00:00");
    Result<std::string> decoded = decodeBase64(j["escposBase64"].get<std::string>());
    ASSERT_TRUE(decoded.ok()) << size;
    EXPECT_TRUE(*decoded == bytes) << size;
    EXPECT_TRUE(client_->Get("/operator/jobs/" + id + "/escpos")->body == bytes) << size;
  }
}

TEST_F(DevBackendTest, TheWholeListHoldsEveryJobInOrderAcrossItsPieces) {
  EXPECT_EQ(body(client_->Get("/operator/jobs")), json::array());
  // Far more than one piece of the answer (48 KiB) holds.
  for (int i = 1; i <= 400; ++i) queue("receipt " + std::to_string(i) + "\n");
  for (const char* path : {"/operator/jobs", "/operator/jobs?preview=0"}) {
    json list = body(client_->Get(path));
    ASSERT_TRUE(list.is_array()) << path;
    ASSERT_EQ(list.size(), 400u) << path;
    for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i]["id"], "job-" + std::to_string(i + 1)) << path;
    EXPECT_EQ(list[399].contains("preview"), std::string(path) == "/operator/jobs") << path;
  }
  EXPECT_EQ(body(client_->Get("/operator/jobs"))[399]["preview"], previewEscpos("receipt 400\n"));
}

TEST_F(DevBackendTest, BadOrRevokedTokensGet401) {
  std::string token = pair(issueCode())["token"];
  std::string other = pairedToken();
  std::string id = queue("x");
  ASSERT_EQ(claim(token)->status, 200);

  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string error;
  } cases[] = {
      {"no header", {}, "missing bearer token"},
      {"another scheme", {{"Authorization", "Basic " + token}}, "missing bearer token"},
      {"empty token", {{"Authorization", "Bearer "}}, "missing bearer token"},
      {"unknown token", {{"Authorization", "Bearer twa_nope"}}, "unknown token"},
  };
  for (const Case& c : cases) {
    auto r = client_->Get("/api/print-agent/jobs", c.headers);
    EXPECT_EQ(r->status, 401) << c.name;
    EXPECT_EQ(body(r)["error"], c.error) << c.name;
    auto p = client_->Patch("/api/print-agent/jobs/" + id, c.headers, R"({"status":"done"})", "application/json");
    EXPECT_EQ(p->status, 401) << c.name;
  }

  // Revoking by agent id and by token both work; the agent's next requests get 401.
  // The log names the agent revoked by its token by its id, and never holds the token.
  auto rv = client_->Post("/operator/agents/agent-1/revoke", "", "application/json");
  ASSERT_EQ(rv->status, 200);
  EXPECT_EQ(body(rv)["revoked"], true);
  EXPECT_EQ(body(claim(token))["error"], "token revoked");
  EXPECT_EQ(report(token, id, R"({"status":"done"})")->status, 401);
  EXPECT_EQ(claim(other)->status, 204);
  EXPECT_EQ(client_->Post("/operator/agents/" + other + "/model", R"({"model":"thai"})", "application/json")->status,
            200);
  EXPECT_EQ(client_->Post("/operator/agents/" + other + "/revoke", "", "text/plain")->status, 200);
  EXPECT_EQ(claim(other)->status, 401);
  EXPECT_EQ(client_->Post("/operator/agents/agent-9/revoke", "", "text/plain")->status, 404);
  auto unknown = client_->Post("/operator/agents/" + other + "x/revoke", "", "text/plain");
  EXPECT_EQ(body(unknown)["error"], "no agent with that id or token");
  for (const char* line : {"POST /operator/agents/agent-2/revoke → 200\n", "token of agent-2 revoked\n",
                           "POST /operator/agents/agent-2/model → 200\n",
                           "POST /operator/agents/(a token)/revoke → 404 (no agent with that id or token)\n"})
    EXPECT_TRUE(waitForLog(line)) << line << "\n" << log();
  std::string l = log();
  EXPECT_EQ(l.find(other), std::string::npos) << l;
  EXPECT_EQ(l.find(token), std::string::npos) << l;

  json agents = body(client_->Get("/operator/agents"));
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[1]["revoked"], true);
}

TEST_F(DevBackendTest, ReportRefusesBadRequests) {
  std::string token = pairedToken();
  std::string other = pairedToken();
  std::string claimed = queue("a");
  std::string byOther = queue("b");
  std::string waiting = queue("c");
  ASSERT_EQ(body(claim(token))["id"], claimed);
  ASSERT_EQ(body(claim(other))["id"], byOther);

  struct Case {
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {"job-99", R"({"status":"done"})", 404, "no job job-99"},
      {"", R"({"status":"done"})", 404, "no job with an empty id"},
      {claimed, "done", 400, "body is not valid JSON"},
      {claimed, R"("done")", 400, "body must be a JSON object"},
      {claimed, R"({"status":"printed"})", 400, "status: expected \"done\" or \"failed\""},
      {claimed, R"({})", 400, "status: expected \"done\" or \"failed\""},
      {claimed, R"({"status":"failed","error":42})", 400, "error: expected a string"},
      {waiting, R"({"status":"done"})", 409, waiting + " has not been claimed"},
      {byOther, R"({"status":"done"})", 409, byOther + " was claimed by agent-2"},
  };
  for (const Case& c : cases) {
    auto r = report(token, c.id, c.body);
    EXPECT_EQ(r->status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(body(r)["error"], c.error) << c.id << " " << c.body;
  }
  EXPECT_EQ(job(claimed)["status"], "printing");
  EXPECT_EQ(report(token, claimed, R"({"status":"done"})")->status, 204);
  auto twice = report(token, claimed, R"({"status":"failed","error":"x"})");
  EXPECT_EQ(twice->status, 409);
  EXPECT_EQ(body(twice)["error"], claimed + " is already done");
}

TEST_F(DevBackendTest, QueueTakesRawBytesTextOrJson) {
  struct Case {
    const char* name;
    std::string body, type;
    std::string bytes;
  } cases[] = {
      {"raw bytes", "\x1b@raw\n"s, "application/octet-stream", "\x1b@raw\n"},
      // What curl --data-binary sends without -H.
      {"a form type is raw too", "plain", "application/x-www-form-urlencoded", "plain"},
      {"text wrapped into a receipt", "Total 9.90", "text/plain; charset=utf-8", textReceipt("Total 9.90")},
      {"JSON text", R"({"text":"Hi","rebateRef":"R-7"})", "application/json", textReceipt("Hi")},
      {"JSON base64", R"({"escposBase64":"G0BoaQo="})", "application/json", "\x1b@hi\n"},
  };
  for (const Case& c : cases) {
    auto r = client_->Post("/operator/jobs", c.body, c.type.c_str());
    ASSERT_EQ(r->status, 201) << c.name << ": " << r->body;
    auto raw = client_->Get("/operator/jobs/" + body(r)["id"].get<std::string>() + "/escpos");
    EXPECT_EQ(raw->body, c.bytes) << c.name;
  }
  EXPECT_EQ(job("job-4")["rebateRef"], "R-7");
}

TEST_F(DevBackendTest, OperatorRefusesBadRequests) {
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"both payloads", "POST", "/operator/jobs", R"({"text":"a","escposBase64":"YQ=="})", 400,
       "give exactly one of \"text\", \"escposBase64\" and \"sample\""},
      {"no payload", "POST", "/operator/jobs", R"({"rebateRef":"R-1"})", 400,
       "give exactly one of \"text\", \"escposBase64\" and \"sample\""},
      {"bad base64", "POST", "/operator/jobs", R"({"escposBase64":"YQ=x"})", 400,
       "escposBase64: illegal base64 data at input byte 2"},
      {"text not a string", "POST", "/operator/jobs", R"({"text":["a"]})", 400, "text: expected a string"},
      {"broken JSON", "POST", "/operator/jobs", "{", 400, "body is not valid JSON"},
      {"sample not a flag", "POST", "/operator/jobs", R"({"sample":"yes"})", 400, "sample: expected true or false"},
      {"bad paper width", "POST", "/operator/jobs", R"({"text":"a","paperWidth":4000})", 400,
       "paperWidth: expected 80mm or 58mm (576 or 384 dots), not \"4000\""},
      {"a paper width between the two", "POST", "/operator/jobs?paperWidth=400", "{\"text\":\"a\"}", 400,
       "paperWidth: expected 80mm or 58mm (576 or 384 dots), not \"400\""},
      {"empty job", "POST", "/operator/jobs", "{\"escposBase64\":\"\"}", 400,
       "the job is empty: the body holds no bytes to print"},
      {"empty text", "POST", "/operator/jobs", "{\"text\":\"\"}", 400,
       "the job is empty: \"text\" holds nothing to print"},
      {"code with a bad name", "POST", "/operator/codes", R"({"agentName":1})", 400, "agentName: expected a string"},
      {"a long rebate reference", "POST", "/operator/jobs", json{{"text", "a"}, {"rebateRef", std::string(4097, 'R')}}.dump(),
       400, "rebateRef: at most 4096 bytes"},
      {"a long rebate reference in the query", "POST", "/operator/jobs?rebateRef=" + std::string(4097, 'R'), "{\"text\":\"a\"}",
       400, "rebateRef: at most 4096 bytes"},
      {"a long format", "POST", "/operator/jobs", json{{"text", "a"}, {"format", std::string(257, 'f')}}.dump(), 400,
       "format: at most 256 bytes"},
      {"unknown job", "GET", "/operator/jobs/job-77", "", 404, "no job job-77"},
      {"unknown raw job", "GET", "/operator/jobs/job-77/escpos", "", 404, "no job job-77"},
      {"unknown receipt", "GET", "/operator/jobs/job-77/receipt.png", "", 404, "no job job-77"},
      {"unknown endpoint", "GET", "/operator/nothing", "", 404, "no such endpoint: GET /operator/nothing"},
      {"wrong method", "POST", "/api/print-agent/jobs", "", 404, "no such endpoint: POST /api/print-agent/jobs"},
  };
  for (const Case& c : cases) {
    auto r = c.method == "GET" ? client_->Get(c.path) : client_->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(body(r)["error"], c.error) << c.name;
  }
  EXPECT_EQ(body(client_->Get("/operator/jobs")).size(), 0u);
}

TEST_F(DevBackendTest, RefusesOversizedBodies) {
  auto r = client_->Post("/operator/jobs", std::string((16 << 20) + 1, 'x'), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(body(r)["error"], "body too large: the limit is 16 MiB (16777216 bytes)");
  EXPECT_EQ(queue("still serving"), "job-1");
}

TEST_F(DevBackendTest, AnswersGarbageWith400AndKeepsServing) {
  const std::string garbage[] = {"NOT HTTP AT ALL\r\n\r\n", "GET /operator/jobs\r\n\r\n",
                                 std::string("\x00\xff\x1b@\r\n\r\n", 8)};
  for (const std::string& g : garbage) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, g.data(), g.size()), static_cast<ssize_t>(g.size()));
    char buf[64] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    EXPECT_EQ(std::string(buf, n > 12 ? 12 : 0), "HTTP/1.1 400") << testing::PrintToString(g);
  }
  EXPECT_EQ(queue("still serving"), "job-1");
}

TEST_F(DevBackendTest, ThePageAndEachJobsReceiptImage) {
  auto page = client_->Get("/");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Tarnwick dev backend</title>"), std::string::npos);
  EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page fetches nothing from elsewhere";
  auto operatorRoot = client_->Get("/operator/");
  EXPECT_EQ(operatorRoot->status, 302);
  EXPECT_EQ(operatorRoot->get_header_value("Location"), "/");

  auto sample = client_->Post("/operator/jobs?rebateRef=R-9&paperWidth=58mm", R"({"sample":true})", "application/json");
  ASSERT_EQ(sample->status, 201) << sample->body;
  EXPECT_EQ(body(sample)["paperWidth"], 384);
  EXPECT_NE(body(sample)["preview"].get<std::string>().find("[barcode *R-9*]"), std::string::npos);
  std::string text = queue("Total 9.90\n");

  // Drawn at the job's paper width unless another is asked for; the PNG header holds the width.
  auto width = [&](const std::string& path) {
    auto r = client_->Get(path);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->body.substr(1, 3), "PNG");
    const auto* b = reinterpret_cast<const unsigned char*>(r->body.data());
    return r->body.size() > 24 ? b[16] << 24 | b[17] << 16 | b[18] << 8 | b[19] : -1;
  };
  EXPECT_EQ(width("/operator/jobs/job-1/receipt.png"), 384);
  EXPECT_EQ(width("/operator/jobs/" + text + "/receipt.png"), 576);
  EXPECT_EQ(width("/operator/jobs/" + text + "/receipt.png?paperWidth=58mm"), 384);
  EXPECT_EQ(width("/operator/jobs/" + text + "/receipt.png"), 576);
  EXPECT_EQ(client_->Get("/operator/jobs/" + text + "/receipt.png?paperWidth=0")->status, 400);
  EXPECT_EQ(client_->Get("/operator/jobs/" + text + "/receipt.png?paperWidth=400")->status, 400);

  // The list for the page leaves the previews out; the raw bytes download under the job's name.
  json brief = body(client_->Get("/operator/jobs?preview=0"));
  ASSERT_EQ(brief.size(), 2u);
  EXPECT_FALSE(brief[0].contains("preview"));
  EXPECT_EQ(client_->Get("/operator/jobs/job-1/escpos")->get_header_value("Content-Disposition"),
            "attachment; filename=\"job-1.bin\"");
}

// The page's files are served byte for byte as written in page/, each with its type.
TEST_F(DevBackendTest, ServesThePageFilesAsWritten) {
  struct Case {
    const char *path, *file, *type;
  } cases[] = {{"/", "index.html", "text/html; charset=utf-8"},
               {"/page.js", "page.js", "text/javascript; charset=utf-8"},
               {"/page.css", "page.css", "text/css; charset=utf-8"},
               {"/favicon.svg", "favicon.svg", "image/svg+xml"},
               {"/favicon.ico", "favicon.svg", "image/svg+xml"}};
  for (const Case& c : cases) {
    auto r = client_->Get(c.path);
    ASSERT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(r->body == readFile(std::string(DEV_PAGE_DIR) + "/" + c.file)) << c.path;
  }
  EXPECT_EQ(client_->Get("/other.js")->status, 404);
}

// A job is drawn for its own printer model, else its agent's, else the one the picture's request names.
TEST_F(DevBackendTest, TheModelComesFromTheJobOrItsAgent) {
  json agent = pair(issueCode());
  auto set = client_->Post("/operator/agents/" + agent["agentId"].get<std::string>() + "/model", R"({"model":"korean"})",
                           "application/json");
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(body(set)["model"], "korean");
  EXPECT_EQ(body(client_->Get("/operator/agents"))[0]["model"], "korean");

  std::string hangul = queue("\x1c&\xC7\xD1\xB1\xB9\n");  // 한국 in KS X 1001
  EXPECT_EQ(job(hangul)["model"], "");
  ASSERT_EQ(claim(agent["token"])->status, 200);
  auto png = [&](const std::string& query) { return client_->Get("/operator/jobs/" + hangul + "/receipt.png" + query)->body; };
  EXPECT_EQ(png(""), png("?model=korean"));
  EXPECT_NE(png(""), png("?model=simplified-chinese"));  // kept apart in the cache
  EXPECT_EQ(client_->Get("/operator/jobs/" + hangul + "/receipt.png?model=klingon")->status, 400);

  EXPECT_EQ(job(queue("x", "?model=Japanese"))["model"], "japanese");
  auto sample = client_->Post("/operator/jobs", R"({"sample":true,"model":"thai"})", "application/json");
  EXPECT_EQ(body(sample)["model"], "thai");
  EXPECT_EQ(client_->Post("/operator/jobs?model=martian", "x", "application/octet-stream")->status, 400);
  EXPECT_EQ(client_->Post("/operator/agents/agent-9/model", R"({"model":"thai"})", "application/json")->status, 404);
  auto cleared = client_->Post("/operator/agents/" + agent["agentId"].get<std::string>() + "/model?model=", "",
                               "application/json");
  EXPECT_EQ(body(cleared)["model"], "");

  // The page's choices: every model by name and title, and the one drawn for when none is chosen.
  json models = body(client_->Get("/operator/models"));
  ASSERT_EQ(models["models"].size(), 6u);
  EXPECT_EQ(models["models"][0]["name"], "japanese");
  EXPECT_EQ(models["models"][0]["title"].get<std::string>().rfind("Japanese (", 0), 0u) << models;
  EXPECT_EQ(models["default"], "simplified-chinese");
}

TEST_F(DevBackendTest, AgentsShowMaskedTokensAndWhenLastSeen) {
  std::string token = pairedToken();
  json agents = body(client_->Get("/operator/agents"));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["token"], token.substr(0, 8) + "…" + token.substr(token.size() - 4));
  EXPECT_EQ(agents[0]["lastSeenAt"], "2026-04-20T05:18:54+00:00");
  EXPECT_EQ(body(client_->Get("/operator/agents?showTokens=1"))[0]["token"], token);
  auto revoked = client_->Post("/operator/agents/" + token + "/revoke", "", "text/plain");
  EXPECT_EQ(body(revoked)["token"], agents[0]["token"]);
}

TEST_F(DevBackendTest, ThePageReadsPagesNewestFirstAndWhatChanged) {
  std::string token = pair(issueCode(), "Till 2")["token"];
  for (int i = 0; i < 5; ++i) queue("receipt " + std::to_string(i));
  auto ids = [](const json& page) {
    std::vector<std::string> out;
    for (const json& j : page["jobs"]) out.push_back(j["id"]);
    return out;
  };
  json first = body(client_->Get("/operator/jobs?limit=2"));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"job-5", "job-4"}));
  EXPECT_EQ(first["total"], 5);
  json second = body(client_->Get("/operator/jobs?limit=2&before=" + first["next"].dump()));
  EXPECT_EQ(ids(second), (std::vector<std::string>{"job-3", "job-2"}));
  json last = body(client_->Get("/operator/jobs?limit=2&before=" + second["next"].dump()));
  EXPECT_EQ(ids(last), (std::vector<std::string>{"job-1"}));
  EXPECT_TRUE(last["next"].is_null());
  // The list the CLI and scripts read is still the whole array, oldest first.
  EXPECT_EQ(body(client_->Get("/operator/jobs"))[0]["id"], "job-1");

  // Nothing changed: nothing to send. Then a claim and a new job, newest first, with the agent's name.
  uint64_t v = first["version"];
  json none = body(client_->Get("/operator/jobs?since=" + std::to_string(v)));
  EXPECT_EQ(none["version"], v);
  EXPECT_TRUE(none["jobs"].empty());
  EXPECT_EQ(none["reset"], false);
  ASSERT_EQ(claim(token)->status, 200);
  queue("receipt 6");
  json changed = body(client_->Get("/operator/jobs?since=" + std::to_string(v)));
  EXPECT_EQ(ids(changed), (std::vector<std::string>{"job-6", "job-1"}));
  EXPECT_EQ(changed["jobs"][1]["status"], "printing");
  EXPECT_EQ(changed["jobs"][1]["agentName"], "Till 2");
  EXPECT_EQ(changed["total"], 6);
  EXPECT_GT(changed["version"].get<uint64_t>(), v);
  // A version this backend never had (one from before a restart) asks the page to load afresh.
  EXPECT_EQ(body(client_->Get("/operator/jobs?since=" + std::to_string(v + 1000)))["reset"], true);

  for (const char* bad : {"limit=0", "limit=x", "limit=501", "before=-1", "since=1e3", "since="}) {
    auto r = client_->Get("/operator/jobs?"s + bad);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(DevBackendTest, ThePageFiltersSearchesCountsAndCutsLongTexts) {
  std::string token = pair(issueCode(), "Till 2")["token"];
  auto plain = [&](const std::string& text, const std::string& query) {
    auto r = client_->Post("/operator/jobs" + query, text, "text/plain");
    EXPECT_EQ(r->status, 201) << r->body;
  };
  plain("Coffee 2.50", "?rebateRef=R-7");
  const std::string longRef(2000, 'R');
  plain("Tea 1.80", "?rebateRef=" + longRef);
  plain("Scone 3.10", "");
  // The agent fails job-1 with an error of 3 MiB.
  const std::string bigError(3 << 20, 'e');
  ASSERT_EQ(claim(token)->status, 200);
  ASSERT_EQ(report(token, "job-1", json{{"status", "failed"}, {"error", bigError}}.dump())->status, 204);
  auto ids = [](const json& page) {
    std::vector<std::string> out;
    for (const json& j : page["jobs"]) out.push_back(j["id"]);
    return out;
  };
  using Ids = std::vector<std::string>;

  // The receipt's text, as printed, is searched; counts are by state among what the words let through.
  json coffee = body(client_->Get("/operator/jobs?limit=10&q=COFFEE%202.50"));
  EXPECT_EQ(ids(coffee), Ids{"job-1"});
  EXPECT_EQ(coffee["counts"], json({{"queued", 0}, {"printing", 0}, {"done", 0}, {"failed", 1}, {"cancelled", 0},
                                    {"matched", 1}}));
  json queued = body(client_->Get("/operator/jobs?state=queued"));
  EXPECT_EQ(ids(queued), (Ids{"job-3", "job-2"}));
  EXPECT_EQ(queued["counts"]["matched"], 2);
  EXPECT_EQ(queued["counts"]["failed"], 1);

  // A list cuts long texts; the job's own answer carries them as kept: a failure text's
  // first 64 KiB, and the whole one's size.
  json failed = body(client_->Get("/operator/jobs?state=failed"))["jobs"][0];
  EXPECT_EQ(failed["clipped"], true);
  EXPECT_EQ(failed["errorSize"], bigError.size());
  EXPECT_EQ(failed["error"], std::string(1024, 'e') + "…");
  json whole = job("job-1");
  EXPECT_EQ(whole["error"], std::string(64 << 10, 'e') + "…");
  EXPECT_EQ(whole["errorSize"], bigError.size());
  EXPECT_EQ(whole["clipped"], false);
  json tea = queued["jobs"][1];
  EXPECT_EQ(tea["rebateRef"], std::string(1024, 'R') + "…");
  EXPECT_EQ(job("job-2")["rebateRef"], longRef);
  EXPECT_EQ(queued["jobs"][0]["clipped"], false);

  // Changes under a filter: a job that leaves it is named as gone.
  uint64_t v = queued["version"];
  ASSERT_EQ(client_->Post("/operator/jobs/job-3/cancel", "", "text/plain")->status, 200);
  json changed = body(client_->Get("/operator/jobs?state=queued&since=" + std::to_string(v)));
  EXPECT_TRUE(changed["jobs"].empty());
  EXPECT_EQ(changed["gone"], json({"job-3"}));
  EXPECT_EQ(changed["counts"]["matched"], 1);
  EXPECT_EQ(changed["counts"]["cancelled"], 1);

  for (const std::string& bad : {"state=lost"s, "state=Queued"s, "q=" + std::string(201, 'x')}) {
    auto r = client_->Get("/operator/jobs?" + bad);
    EXPECT_EQ(r->status, 400) << bad;
  }
  EXPECT_EQ(body(client_->Get("/operator/jobs?state=lost"))["error"],
            "state: expected queued, printing, done, failed or cancelled, not \"lost\"");
}

TEST_F(DevBackendTest, AnAgentIsOnlineWhileItPolls) {
  std::string token = pairedToken();
  auto online = [&] { return body(client_->Get("/operator/agents"))[0]["online"]; };
  EXPECT_EQ(online(), true);
  now_ += 11;  // two of the agent's polls missed
  EXPECT_EQ(online(), false);
  EXPECT_EQ(claim(token)->status, 204);
  EXPECT_EQ(online(), true);
}

// Requests whose answers may be large or slow to make take the workers' heavy lane;
// a path spelt otherwise than the routes are is never taken for a light one.
TEST(Routes, OnlyKnownSmallAnswersAreLight) {
  struct Case {
    const char* line;
    bool light;
  } cases[] = {
      {"GET /operator/agents HTTP/1.1", true},
      {"GET /operator/jobs?limit=50&state=failed HTTP/1.1", true},
      {"GET /operator/jobs?since=12 HTTP/1.1", true},
      {"HEAD /page.js HTTP/1.1", true},
      {"PATCH /api/print-agent/jobs/job-1 HTTP/1.1", true},
      {"POST /operator/jobs/job-1/reprint HTTP/1.1", true},
      {"GET /operator/jobs HTTP/1.1", false},            // the whole list
      {"GET /operator/jobs?preview=0 HTTP/1.1", false},  // still the whole list
      {"GET /operator/jobs?%6Cimit=5 HTTP/1.1", false},
      {"GET /operator/jobs/job-1 HTTP/1.1", false},      // with its text preview
      {"GET /operator/jobs/job-1/escpos HTTP/1.1", false},
      {"GET /operator/jobs/job-1/receipt.png HTTP/1.1", false},
      {"GET /api/print-agent/jobs HTTP/1.1", false},     // a claim
      {"GET /operator/%61gents HTTP/1.1", false},
      {"POST /operator/jobs//cancel HTTP/1.1", false},
      {"POST /operator/jobs/job-1/cancel/x HTTP/1.1", false},
      {"GET /nothing HTTP/1.1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Routes::answersLight(c.line), c.light) << c.line;
}
