#include "cli.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli_local.hpp"

using nlohmann::json;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// One operator request to the server.
class Server {
 public:
  explicit Server(std::string url) : url_(std::move(url)), client_(url_) {
    client_.set_connection_timeout(std::chrono::seconds(5));
    client_.set_read_timeout(std::chrono::seconds(30));
    // The server takes state changes only from the operator's tools, which say so.
    client_.set_default_headers({{"X-Tarnwick-Operator", "1"}});
  }

  Result<Reply> send(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& type = "") {
    if (!client_.is_valid()) return Error("not a usable server URL: " + url_);
    httplib::Result r = method == "GET" ? client_.Get(path) : client_.Post(path, body, type);
    if (!r) {
      return Error(method + " " + url_ + path + ": " + httplib::to_string(r.error()) +
                   " (is the dev backend running?)");
    }
    return Reply{r->status, r->body};
  }

  // The answer's JSON when its status is `expected`; else the server's error text.
  Result<json> call(const std::string& method, const std::string& path, int expected,
                    const std::string& body = "", const std::string& type = "") {
    Result<Reply> r = send(method, path, body, type);
    if (!r) return r.error();
    return expect(*r, expected);
  }

  static Result<json> expect(const Reply& r, int expected) {
    json j = json::parse(r.body, nullptr, false);
    if (r.status != expected) {
      std::string what = j.is_object() && j.contains("error") && j["error"].is_string()
                             ? j["error"].get<std::string>()
                             : r.body;
      return Error("HTTP " + std::to_string(r.status) + ": " + what);
    }
    if (j.is_discarded()) return Error("the server's answer is not JSON: " + r.body);
    return j;
  }

 private:
  std::string url_;
  httplib::Client client_;
};

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string dump(const json& j, int indent = 2) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// A job as the operator reads it: one summary line (with the failure), then the preview.
std::string formatJob(const json& j, bool withPreview) {
  std::string out = pad(text(j, "id"), 8) + "  " + pad(text(j, "status"), 8) + "  " + text(j, "format");
  if (!text(j, "rebateRef").empty()) out += "  rebate " + text(j, "rebateRef");
  if (j.contains("size") && j["size"].is_number()) out += "  " + std::to_string(j["size"].get<long long>()) + " bytes";
  if (!text(j, "agentId").empty()) out += "  " + text(j, "agentId");
  out += "  queued " + text(j, "createdAt");
  if (text(j, "status") == "failed") out += "  error: " + text(j, "error");
  out += "\n";
  if (withPreview) {
    std::istringstream lines(text(j, "preview"));
    for (std::string line; std::getline(lines, line);) out += "    | " + line + "\n";
  }
  return out;
}

// The command's one positional argument, when it has exactly one.
std::optional<std::string> onlyArg(const ParsedArgs& a) {
  if (a.positional.size() != 1) return std::nullopt;
  return a.positional[0];
}

// What a command's handler gets: its parsed arguments, the streams, and the server.
struct Invocation : CommandContext {
  Server& server;
};

int codeCommand(const Invocation& c) {
  if (!c.args.positional.empty()) return c.usage("takes no arguments");
  json body = json::object();
  if (c.args.has("name")) body["agentName"] = c.args.get("name");
  Result<json> r = c.server.call("POST", "/operator/codes", 201, dump(body, -1), "application/json");
  if (!r) return c.failed(r.error());
  c.io.out(text(*r, "code") + "\n");
  return 0;
}

int queueCommand(const Invocation& c) {
  std::optional<std::string> file = onlyArg(c.args);
  if (!file) return c.usage("expected one file (or - for standard input)");
  Result<std::optional<receipt::PrinterModel>> model = modelOption(c);
  if (!model) return c.usage(model.error().text());
  Result<std::string> data = readInput(*file, c.io);
  if (!data) return c.failed(data.error());
  httplib::Params params;
  if (c.args.has("rebate")) params.emplace("rebateRef", c.args.get("rebate"));
  if (c.args.has("format")) params.emplace("format", c.args.get("format"));
  if (*model) params.emplace("model", receipt::modelName(**model));
  std::string path = httplib::append_query_params("/operator/jobs", params);
  Result<json> r =
      c.server.call("POST", path, 201, *data, c.args.has("text") ? "text/plain" : "application/octet-stream");
  if (!r) return c.failed(r.error());
  c.io.out(text(*r, "id") + "\n");
  return 0;
}

int jobsCommand(const Invocation& c) {
  if (!c.args.positional.empty()) return c.usage("takes no arguments");
  bool asJson = c.args.has("json");
  Result<json> r = c.server.call("GET", asJson ? "/operator/jobs" : "/operator/jobs?preview=0", 200);
  if (!r) return c.failed(r.error());
  if (asJson) {
    c.io.out(dump(*r));
  } else if (r->empty()) {
    c.io.out("no jobs\n");
  } else {
    for (const json& j : *r) c.io.out(formatJob(j, false));
  }
  return 0;
}

// One job: its summary and preview, or its JSON.
int jobCommand(const Invocation& c) {
  std::optional<std::string> id = onlyArg(c.args);
  if (!id) return c.usage("expected one job id");
  Result<json> r = c.server.call("GET", "/operator/jobs/" + *id, 200);
  if (!r) return c.failed(r.error());
  c.io.out(c.args.has("json") ? dump(*r) : formatJob(*r, true));
  return 0;
}

// One job's raw bytes (--escpos) or its receipt drawn as PNG (--png), as they are.
int jobFileCommand(const Invocation& c) {
  std::optional<std::string> id = onlyArg(c.args);
  if (!id) return c.usage("expected one job id");
  Result<Reply> r = c.server.send("GET", "/operator/jobs/" + *id + (c.args.has("png") ? "/receipt.png" : "/escpos"));
  if (!r) return c.failed(r.error());
  if (r->status != 200) return c.failed(Server::expect(*r, 200).error());
  c.io.out(r->body);
  return 0;
}

// `job ID` shows the job; with --escpos or --png it writes the job's bytes or picture.
int jobOrFileCommand(const Invocation& c) {
  return c.args.has("escpos") || c.args.has("png") ? jobFileCommand(c) : jobCommand(c);
}

int waitCommand(const Invocation& c) {
  std::optional<std::string> idArg = onlyArg(c.args);
  if (!idArg) return c.usage("expected one job id");
  const std::string& id = *idArg;
  std::string timeoutText = c.args.get("timeout", "60");
  char* end = nullptr;
  double timeout = std::strtod(timeoutText.c_str(), &end);
  if (timeoutText.empty() || *end != '\0' || timeout < 0) return c.usage("--timeout: not a number of seconds");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    Result<json> r = c.server.call("GET", "/operator/jobs/" + id, 200);
    if (!r) return c.failed(r.error());
    std::string status = text(*r, "status");
    if (status == "done") {
      c.io.out(id + " done\n");
      return 0;
    }
    if (status == "failed" || status == "cancelled") {
      c.io.out(id + " " + status + (status == "failed" ? ": " + text(*r, "error") : "") + "\n");
      return 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      c.io.err("wait: " + id + " is still " + status + " after " + timeoutText + " s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int agentsCommand(const Invocation& c) {
  if (!c.args.positional.empty()) return c.usage("takes no arguments");
  Result<json> r = c.server.call("GET", c.args.has("tokens") ? "/operator/agents?showTokens=1" : "/operator/agents", 200);
  if (!r) return c.failed(r.error());
  if (c.args.has("json")) {
    c.io.out(dump(*r));
  } else if (r->empty()) {
    c.io.out("no agents\n");
  } else {
    for (const json& ag : *r) {
      bool revoked = ag.contains("revoked") && ag["revoked"].is_boolean() && ag["revoked"].get<bool>();
      c.io.out(pad(text(ag, "id"), 9) + "  " + pad(revoked ? "revoked" : "active", 7) + "  \"" + text(ag, "name") +
               "\"  " + text(ag, "platform") + "  paired " + text(ag, "pairedAt") + "  token " + text(ag, "token") +
               "\n");
    }
  }
  return 0;
}

int revokeCommand(const Invocation& c) {
  std::optional<std::string> key = onlyArg(c.args);
  if (!key) return c.usage("expected one agent id or token");
  Result<json> r = c.server.call("POST", "/operator/agents/" + *key + "/revoke", 200, "", "application/json");
  if (!r) return c.failed(r.error());
  c.io.out("revoked the token of " + text(*r, "id") + "\n");
  return 0;
}

int reprintCommand(const Invocation& c) {
  std::optional<std::string> id = onlyArg(c.args);
  if (!id) return c.usage("expected one job id");
  Result<json> r = c.server.call("POST", "/operator/jobs/" + *id + "/reprint", 201, "", "application/json");
  if (!r) return c.failed(r.error());
  c.io.out(text(*r, "id") + "\n");
  return 0;
}

int cancelCommand(const Invocation& c) {
  std::optional<std::string> id = onlyArg(c.args);
  if (!id) return c.usage("expected one job id");
  Result<json> r = c.server.call("POST", "/operator/jobs/" + *id + "/cancel", 200, "", "application/json");
  if (!r) return c.failed(r.error());
  c.io.out(text(*r, "id") + " cancelled\n");
  return 0;
}

struct Command {
  std::string_view name;
  std::vector<OptionSpec> options;
  std::string_view usage;  // the arguments, as the usage text shows them
  int (*run)(const Invocation&);
};

constexpr OptionSpec::Kind kSwitch = OptionSpec::Switch, kValue = OptionSpec::Value;

// Every command of the CLI that talks to the server, in the order the usage shows
// them; the local commands (cli_local.cpp) follow them, and `serve` is main.cpp's.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"code", {{"name", kValue}}, "[--name AGENT-NAME]", codeCommand},
      {"queue", {{"text", kSwitch}, {"rebate", kValue}, {"format", kValue}, {"model", kValue}},
       "[--text] [--rebate REF] [--format NAME] [--model MODEL] FILE|-", queueCommand},
      {"jobs", {{"json", kSwitch}}, "[--json]", jobsCommand},
      {"job", {{"escpos", kSwitch}, {"png", kSwitch}, {"json", kSwitch}}, "ID [--escpos | --png | --json]",
       jobOrFileCommand},
      {"wait", {{"timeout", kValue}}, "ID [--timeout SECONDS]", waitCommand},
      {"reprint", {}, "ID", reprintCommand},
      {"cancel", {}, "ID", cancelCommand},
      {"agents", {{"json", kSwitch}, {"tokens", kSwitch}}, "[--json] [--tokens]", agentsCommand},
      {"revoke", {}, "AGENT-ID|TOKEN", revokeCommand},
  };
  return table;
}

}  // namespace

std::string cliUsage(std::string_view program) {
  std::string p(program);
  std::string out = "Usage:\n  " + p +
                    " [serve] [--port N] [--port-file FILE] [--lease SECONDS] [--store-limit MIB] [--job-limit N]\n"
                    "      [--code-ttl SECONDS]\n";
  for (const Command& c : commands()) out += "  " + p + " " + std::string(c.name) + " " + std::string(c.usage) + "\n";
  for (const LocalCommand& c : localCommands())
    out += "  " + p + " " + std::string(c.name) + " " + std::string(c.usage) + "\n";
  return out +
         "serve listens on 127.0.0.1 (port 8787 unless --port is given; 0 picks a free one);\n"
         "its page at / shows the agents and each job's receipt as it would print. A claimed job\n"
         "goes back to the queue when it is not reported within the lease (600 s unless --lease\n"
         "is given); the jobs keep at most --store-limit MiB (256) of bytes and texts, the oldest\n"
         "finished jobs' bytes dropped first, and at most --job-limit jobs (100000), the oldest\n"
         "finished jobs forgotten first. A pairing code is valid for --code-ttl seconds (600).\n"
         "The other commands talk to --server URL, else $TARNWICK_DEV_BACKEND, else " +
         std::string(kDefaultServer) + ".\n";
}

int runOperatorCommand(const std::vector<std::string>& args, const CliIo& io) {
  if (args.empty()) {
    io.err("no command given\n");
    return 2;
  }
  if (std::optional<int> status = runLocalCommand(args, io)) return *status;
  const std::string& name = args[0];
  auto command = std::find_if(commands().begin(), commands().end(), [&](const Command& c) { return c.name == name; });
  if (command == commands().end()) {
    io.err("unknown command " + name + "\n");
    return 2;
  }
  std::optional<ParsedArgs> a = commandArgs(args, command->options, io);
  if (!a) return 2;
  Server server(a->get("server", io.server));
  return command->run(Invocation{{name, *a, io}, server});
}
