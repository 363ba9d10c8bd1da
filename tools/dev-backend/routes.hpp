// The dev backend's HTTP interface: the agent's requests (pairing, claim,
// report), the operator's JSON API and the page, over a JobStore.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class JobStore;
class RenderCache;
namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class Routes {
 public:
  using Log = std::function<void(std::string_view)>;
  Routes(JobStore& store, RenderCache& renders, Log log) : store_(store), renders_(renders), log_(std::move(log)) {}

  // Installs the handlers, the error answers and the request log on `server`.
  void install(httplib::Server& server);

 private:
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  // The agent's requests.
  void pair(Req req, Res res);
  void claim(Req req, Res res);
  void report(Req req, Res res);
  // The operator's requests.
  void issueCode(Req req, Res res);
  void queueJob(Req req, Res res);
  void listJobs(Req req, Res res);
  void showJob(Req req, Res res);
  void jobBytes(Req req, Res res);
  void receiptImage(Req req, Res res);
  void listAgents(Req req, Res res);
  void revoke(Req req, Res res);

  void log(const std::string& line) { log_(line); }

  JobStore& store_;
  RenderCache& renders_;
  Log log_;
};
