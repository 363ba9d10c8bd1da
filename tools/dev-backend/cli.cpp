#include "cli.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "escpos_preview.hpp"
#include "log.hpp"
#include "receipt_render.hpp"
#include "sample_receipt.hpp"

using nlohmann::json;

bool ParsedArgs::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

std::string ParsedArgs::get(std::string_view name, std::string fallback) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->first == name) return it->second;
  return fallback;
}

Result<ParsedArgs> parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    if (spec == specs.end()) return Error("unknown option --" + name);
    if (spec->kind == OptionSpec::Switch) {
      if (inlineValue) return Error("--" + name + " takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) return Error("--" + name + " needs a value");
      value = args[++i];
    }
    out.options.emplace_back(name, value);
  }
  return out;
}

Result<int> parsePort(const std::string& text) {
  char* end = nullptr;
  long port = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port < 0 || port > 65535) return Error("--port: not a port number: " + text);
  return static_cast<int>(port);
}

Status writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return Error("write " + tmp + ": failed");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Error("rename " + tmp + ": " + ec.message());
  return okStatus();
}

CliIo processIo() {
  CliIo io;
  io.out = writeConsole;
  io.err = writeStderr;
  io.readStdin = []() -> Result<std::string> {
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return data;
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("read stdin", errno);
      }
      data.append(buf, static_cast<size_t>(n));
    }
  };
  const char* env = std::getenv("TARNWICK_DEV_BACKEND");
  io.server = env && *env ? env : std::string(kDefaultServer);
  return io;
}

std::string cliUsage(std::string_view program) {
  std::string p(program);
  return "Usage:\n"
         "  " + p + " [serve] [--port N] [--port-file FILE]\n"
         "  " + p + " code [--name AGENT-NAME]\n"
         "  " + p + " queue [--text] [--rebate REF] [--format NAME] FILE|-\n"
         "  " + p + " jobs [--json]\n"
         "  " + p + " job ID [--escpos | --png | --json]\n"
         "  " + p + " wait ID [--timeout SECONDS]\n"
         "  " + p + " agents [--json] [--tokens]\n"
         "  " + p + " revoke AGENT-ID|TOKEN\n"
         "  " + p + " preview [FILE|-]\n"
         "  " + p + " render [--width 80mm|58mm|DOTS] [FILE|-] > receipt.png\n"
         "  " + p + " sample [--rebate REF] [--store NAME] [--amount TEXT] [--width ...] > receipt.bin\n"
         "serve listens on 127.0.0.1 (port 8787 unless --port is given; 0 picks a free one);\n"
         "its page at / shows the agents and each job's receipt as it would print.\n"
         "The other commands talk to --server URL, else $TARNWICK_DEV_BACKEND, else " +
         std::string(kDefaultServer) + ".\n";
}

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

Result<std::string> readInput(const std::string& name, const CliIo& io) {
  if (name == "-") return io.readStdin();
  std::ifstream in(name, std::ios::binary);
  if (!in) return Error::fromErrno("open " + name, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command's one positional argument, when it has exactly one.
std::optional<std::string> onlyArg(const ParsedArgs& a) {
  if (a.positional.size() != 1) return std::nullopt;
  return a.positional[0];
}

Result<ParsedArgs> parse(const std::vector<std::string>& args, std::vector<OptionSpec> specs) {
  specs.push_back({"server", OptionSpec::Value});
  return parseArgs(args, specs);
}

int runCommand(const std::string& cmd, const ParsedArgs& a, const CliIo& io) {
  Server server(a.get("server", io.server));
  auto failed = [&](const Error& e) {
    io.err(cmd + ": " + e.text() + "\n");
    return 1;
  };
  auto usage = [&](std::string_view what) {
    io.err(cmd + ": " + std::string(what) + "\n");
    return 2;
  };

  if (cmd == "code") {
    if (!a.positional.empty()) return usage("takes no arguments");
    json body = json::object();
    if (a.has("name")) body["agentName"] = a.get("name");
    Result<json> r = server.call("POST", "/operator/codes", 201, dump(body, -1), "application/json");
    if (!r) return failed(r.error());
    io.out(text(*r, "code") + "\n");
    return 0;
  }
  if (cmd == "queue") {
    std::optional<std::string> file = onlyArg(a);
    if (!file) return usage("expected one file (or - for standard input)");
    Result<std::string> data = readInput(*file, io);
    if (!data) return failed(data.error());
    httplib::Params params;
    if (a.has("rebate")) params.emplace("rebateRef", a.get("rebate"));
    if (a.has("format")) params.emplace("format", a.get("format"));
    std::string path = httplib::append_query_params("/operator/jobs", params);
    Result<json> r = server.call("POST", path, 201, *data,
                                 a.has("text") ? "text/plain" : "application/octet-stream");
    if (!r) return failed(r.error());
    io.out(text(*r, "id") + "\n");
    return 0;
  }
  if (cmd == "jobs") {
    if (!a.positional.empty()) return usage("takes no arguments");
    Result<json> r = server.call("GET", a.has("json") ? "/operator/jobs" : "/operator/jobs?preview=0", 200);
    if (!r) return failed(r.error());
    if (a.has("json")) {
      io.out(dump(*r));
    } else if (r->empty()) {
      io.out("no jobs\n");
    } else {
      for (const json& j : *r) io.out(formatJob(j, false));
    }
    return 0;
  }
  if (cmd == "job") {
    std::optional<std::string> idArg = onlyArg(a);
    if (!idArg) return usage("expected one job id");
    const std::string& id = *idArg;
    if (a.has("escpos") || a.has("png")) {
      Result<Reply> r = server.send("GET", "/operator/jobs/" + id + (a.has("png") ? "/receipt.png" : "/escpos"));
      if (!r) return failed(r.error());
      if (r->status != 200) return failed(Server::expect(*r, 200).error());
      io.out(r->body);
      return 0;
    }
    Result<json> r = server.call("GET", "/operator/jobs/" + id, 200);
    if (!r) return failed(r.error());
    io.out(a.has("json") ? dump(*r) : formatJob(*r, true));
    return 0;
  }
  if (cmd == "wait") {
    std::optional<std::string> idArg = onlyArg(a);
    if (!idArg) return usage("expected one job id");
    const std::string& id = *idArg;
    std::string timeoutText = a.get("timeout", "60");
    char* end = nullptr;
    double timeout = std::strtod(timeoutText.c_str(), &end);
    if (timeoutText.empty() || *end != '\0' || timeout < 0) return usage("--timeout: not a number of seconds");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
      Result<json> r = server.call("GET", "/operator/jobs/" + id, 200);
      if (!r) return failed(r.error());
      std::string status = text(*r, "status");
      if (status == "done") {
        io.out(id + " done\n");
        return 0;
      }
      if (status == "failed") {
        io.out(id + " failed: " + text(*r, "error") + "\n");
        return 1;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        io.err("wait: " + id + " is still " + status + " after " + timeoutText + " s\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (cmd == "agents") {
    if (!a.positional.empty()) return usage("takes no arguments");
    Result<json> r = server.call("GET", a.has("tokens") ? "/operator/agents?showTokens=1" : "/operator/agents", 200);
    if (!r) return failed(r.error());
    if (a.has("json")) {
      io.out(dump(*r));
    } else if (r->empty()) {
      io.out("no agents\n");
    } else {
      for (const json& ag : *r) {
        bool revoked = ag.contains("revoked") && ag["revoked"].is_boolean() && ag["revoked"].get<bool>();
        io.out(pad(text(ag, "id"), 9) + "  " + pad(revoked ? "revoked" : "active", 7) + "  \"" +
               text(ag, "name") + "\"  " + text(ag, "platform") + "  paired " + text(ag, "pairedAt") +
               "  token " + text(ag, "token") + "\n");
      }
    }
    return 0;
  }
  if (cmd == "revoke") {
    std::optional<std::string> key = onlyArg(a);
    if (!key) return usage("expected one agent id or token");
    Result<json> r = server.call("POST", "/operator/agents/" + *key + "/revoke", 200, "", "application/json");
    if (!r) return failed(r.error());
    io.out("revoked the token of " + text(*r, "id") + "\n");
    return 0;
  }
  if (cmd == "preview") {
    if (a.positional.size() > 1) return usage("expected at most one file");
    Result<std::string> data = readInput(a.positional.empty() ? "-" : a.positional[0], io);
    if (!data) return failed(data.error());
    io.out(previewEscpos(*data));
    return 0;
  }
  if (cmd == "render") {
    if (a.positional.size() > 1) return usage("expected at most one file");
    Result<int> width = parsePaperWidth(a.get("width", "80mm"));
    if (!width) return usage(width.error().text());
    Result<std::string> data = readInput(a.positional.empty() ? "-" : a.positional[0], io);
    if (!data) return failed(data.error());
    ReceiptOptions options;
    options.paperWidth = *width;
    ReceiptPicture picture = renderReceipt(*data, options);
    Result<std::string> png = receiptPng(picture);
    if (!png) return failed(png.error());
    for (const std::string& note : picture.notes) io.err("render: marker: " + note + "\n");
    io.out(*png);
    return 0;
  }
  if (cmd == "sample") {
    if (!a.positional.empty()) return usage("takes no arguments");
    Result<int> width = parsePaperWidth(a.get("width", "80mm"));
    if (!width) return usage(width.error().text());
    SampleReceipt fields;
    fields.rebateRef = a.get("rebate", fields.rebateRef);
    fields.store = a.get("store", fields.store);
    fields.amount = a.get("amount", fields.amount);
    fields.date = a.get("date");
    fields.paperWidth = *width;
    io.out(sampleReceipt(fields));
    return 0;
  }
  io.err("unknown command " + cmd + "\n");
  return 2;
}

std::vector<OptionSpec> specsFor(const std::string& cmd) {
  if (cmd == "code") return {{"name", OptionSpec::Value}};
  if (cmd == "queue")
    return {{"text", OptionSpec::Switch}, {"rebate", OptionSpec::Value}, {"format", OptionSpec::Value}};
  if (cmd == "jobs") return {{"brief", OptionSpec::Switch}, {"json", OptionSpec::Switch}};
  if (cmd == "job") return {{"escpos", OptionSpec::Switch}, {"png", OptionSpec::Switch}, {"json", OptionSpec::Switch}};
  if (cmd == "wait") return {{"timeout", OptionSpec::Value}};
  if (cmd == "agents") return {{"json", OptionSpec::Switch}, {"tokens", OptionSpec::Switch}};
  if (cmd == "render") return {{"width", OptionSpec::Value}};
  if (cmd == "sample")
    return {{"rebate", OptionSpec::Value}, {"store", OptionSpec::Value}, {"amount", OptionSpec::Value},
            {"date", OptionSpec::Value}, {"width", OptionSpec::Value}};
  return {};
}

}  // namespace

int runOperatorCommand(const std::vector<std::string>& args, const CliIo& io) {
  if (args.empty()) {
    io.err("no command given\n");
    return 2;
  }
  const std::string& cmd = args[0];
  Result<ParsedArgs> a = parse({args.begin() + 1, args.end()}, specsFor(cmd));
  if (!a) {
    io.err(cmd + ": " + a.error().text() + "\n");
    return 2;
  }
  return runCommand(cmd, *a, io);
}
