#include "printer.hpp"

#include <algorithm>

#include "child.hpp"
#include "text.hpp"

const std::array<std::string_view, 12> thermalKeywords = {
    "thermal", "receipt", "pos",    "tm-",     "tsp",      "star",
    "epson",   "munbyn",  "rongta", "goojprt", "xprinter", "milestone",
};

namespace {

constexpr std::string_view kNoPrinter =
    "no CUPS printer found. Install your thermal printer in System Settings → Printers & "
    "Scanners, then retry.";

// Standard output of `lpstat ARG`, or nullopt when the run failed in any way.
// It runs in the C locale, as only its English lines can be read.
std::optional<std::string> lpstat(const char* arg) {
  ChildOutcome r = runChild("lpstat", {arg},
                            {std::nullopt, ChildOutput::Collect, ChildOutput::Drop,
                             lpstatEnvironment(currentEnvironment(), kThisOs)});
  if (!r.status.ok()) return std::nullopt;
  return std::move(r.out);
}

}  // namespace

std::vector<std::string> lpstatEnvironment(std::vector<std::string> env, Os os) {
  auto named = [](std::string_view name) {
    return [name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    };
  };
  bool software = std::any_of(env.begin(), env.end(), named("SOFTWARE"));
  std::erase_if(env, named("LC_ALL"));
  std::erase_if(env, named("LANG"));
  env.push_back("LC_ALL=C");
  env.push_back("LANG=C");
  if (os == Os::MacOS && !software) env.push_back("SOFTWARE=tarnwick-agent");
  return env;
}

std::vector<std::string> parseQueueList(std::string_view output) {
  std::vector<std::string> queues;
  std::string_view rest = output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.substr(0, 8) != "printer ") continue;
    std::vector<std::string_view> f = fields(line);
    if (f.size() >= 2) queues.emplace_back(f[1]);
  }
  return queues;
}

std::vector<std::string> listCUPSQueues() {
  std::optional<std::string> out = lpstat("-p");
  if (!out) return {};
  return parseQueueList(*out);
}

std::optional<std::string> detectThermalPrinter() {
  for (const std::string& queue : listCUPSQueues()) {
    std::string lower = toLower(queue);
    for (std::string_view keyword : thermalKeywords)
      if (lower.find(keyword) != std::string::npos) return queue;
  }
  return std::nullopt;
}

std::optional<std::string> parseDefaultDestination(std::string_view output) {
  constexpr std::string_view kMarker = "system default destination:";
  std::string_view text = trimSpace(output);
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = trimSpace(text.substr(at + kMarker.size()));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> defaultPrinter() {
  std::optional<std::string> out = lpstat("-d");
  if (!out) return std::nullopt;
  return parseDefaultDestination(*out);
}

Result<std::string> Printer::Resolve() const {
  if (!QueueName.empty()) return QueueName;
  if (std::optional<std::string> q = detectThermalPrinter()) return *q;
  if (std::optional<std::string> q = defaultPrinter()) return *q;
  return Error(std::string(kNoPrinter));
}

Status Printer::Print(std::string_view job) const {
  std::optional<Status> usb = usbWriter ? usbStage(job, usbWriter) : usbStage(job);
  if (usb) return *usb;
  return printViaCups(job);
}

Status Printer::printViaCups(std::string_view job) const {
  Result<std::string> queue = Resolve();
  if (!queue) return queue.error();
  ChildOutcome r = runChild("lp", {"-d", *queue, "-o", "raw", "-"},
                            {job, ChildOutput::Drop, ChildOutput::Collect});
  if (r.status.ok()) return {};
  const Error& cause = r.status.error();
  return Error("lp -d " + clip(*queue) + " -o raw failed: " + cause.text() + " — " + clip(trimSpace(r.err)), cause);
}
