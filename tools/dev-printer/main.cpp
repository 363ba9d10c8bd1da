// tarnwick-dev-printer: a network receipt printer stand-in that keeps what it receives.
#include <string>
#include <thread>
#include <vector>

#include "ctx.hpp"
#include "escpos_preview.hpp"
#include "log.hpp"
#include "socket_printer.hpp"
#include "tool_args.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tarnwick-dev-printer --dir DIR [--port N] [--port-file FILE]\n"
    "Listens on 127.0.0.1 (port 9100 unless --port is given; 0 picks a free one) as an\n"
    "AppSocket printer and writes the bytes of each connection to DIR/job-N.prn.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    writeConsole(kUsage);
    return 0;
  }
  Result<ParsedArgs> a = parseArgs(
      args, {{"dir", OptionSpec::Value}, {"port", OptionSpec::Value}, {"port-file", OptionSpec::Value}});
  if (!a || !a->positional.empty() || !a->has("dir")) {
    writeStderr((a ? std::string(a->has("dir") ? "no arguments expected" : "--dir is required") : a.error().text()) +
                "\n" + kUsage);
    return 2;
  }
  Result<int> port = parsePort(a->get("port", "9100"));
  if (!port) {
    writeStderr(port.error().text() + "\n");
    return 2;
  }

  processLogger().setPrefix("[dev-printer] ");
  Context stopped;
  StopSignals signals(stopped);
  Result<SocketPrinter> printer = SocketPrinter::listen(*port, a->get("dir"));
  if (!printer) logFatal(printer.error().text());
  if (a->has("port-file")) {
    if (Status s = writePortFile(a->get("port-file"), printer->port()); !s) logFatal(s.error().text());
  }
  logPrint("listening on 127.0.0.1:" + std::to_string(printer->port()) + " (AppSocket)");
  Status served = printer->serve(stopped, [](const std::filesystem::path& file, std::string_view bytes) {
    logPrint("received " + file.filename().string() + " (" + std::to_string(bytes.size()) + " bytes):\n" +
             previewEscpos(bytes));
  });
  if (!served) logFatal(served.error().text());
  logPrint("stopped");
  return 0;
}
