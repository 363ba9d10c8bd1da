// The dev backend's HTTP interface: the agent's requests (pairing, claim,
// report), the operator's JSON API and the page, over a JobStore.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "byte_budget.hpp"
#include "guess_limit.hpp"

class JobStore;
class RenderCache;
struct AgentRecord;
namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

class Routes {
 public:
  using Log = std::function<void(std::string_view)>;
  Routes(JobStore& store, RenderCache& renders, Log log) : store_(store), renders_(renders), log_(std::move(log)) {}

  // Installs the handlers, the checks made before them, the error answers and
  // the request log on `server`.
  void install(httplib::Server& server);
  // The port the server listens on: requests must name it in Host (and Origin).
  void setPort(int port) { port_ = port; }
  // The whole answer, as bytes to send, to a request refused before the server read
  // it (a head too large or too slow); logged under the head's first line.
  std::string earlyAnswer(std::string_view requestLine, int status, std::string_view message);

  // Whether the request of this request line has a small answer, quick to make: all but
  // the claims, a job's own answer (with its text preview), its bytes and its picture,
  // and the whole job list. A line it does not know, or spelt otherwise than the routes
  // are (%-escapes), counts as not.
  static bool answersLight(std::string_view requestLine);

  // What requests with bodies over 64 KiB may hold at once as they are read and worked
  // on, 64 MiB: a 16 MiB JSON body takes it all, a 16 MiB job half of it.
  static constexpr size_t kBodiesInFlight = 64 << 20;

 private:
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using Body = std::string&;  // the request body, the handler's to keep
  // Refuses requests from elsewhere (Host, Origin, Sec-Fetch-Site, the operator
  // header) before any handler or body is read; true when it answered.
  bool refused(Req req, Res res) const;
  // The agent's requests.
  void pair(Req req, Res res, Body body);
  std::optional<AgentRecord> judgeCode(const std::string& code, const std::string& name, const std::string& platform,
                                       Res res);
  void claim(Req req, Res res);
  void report(Req req, Res res, Body body);
  // The operator's requests.
  void issueCode(Req req, Res res, Body body);
  void queueJob(Req req, Res res, Body body);
  void reprint(Req req, Res res, Body body);
  void cancel(Req req, Res res, Body body);
  void listJobs(Req req, Res res);
  void jobFeed(Req req, Res res);
  void showJob(Req req, Res res);
  void jobBytes(Req req, Res res);
  void receiptImage(Req req, Res res);
  void listAgents(Req req, Res res);
  void revoke(Req req, Res res, Body body);
  void agentModel(Req req, Res res, Body body);
  void listModels(Req req, Res res);

  bool readBody(Req req, Res res, const httplib::ContentReader& reader, ByteBudget::Share& share, Body body);
  // The path as the request log shows it: no token in it.
  static std::string loggedPath(const std::string& path, const httplib::Response& res);
  // Logs a line with its control and direction characters escaped and its length bounded.
  void log(const std::string& line);

  JobStore& store_;
  RenderCache& renders_;
  Log log_;
  std::atomic<int> port_{0};
  ByteBudget bodies_{kBodiesInFlight};
  std::mutex guessMu_;  // held while a pairing code is judged
  std::mutex feedMu_;   // held while a page of jobs is read
  GuessLimit guesses_;
};
