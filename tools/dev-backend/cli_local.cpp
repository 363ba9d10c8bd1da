#include "cli_local.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "escpos_preview.hpp"
#include "log.hpp"
#include "receipt_render.hpp"
#include "sample_receipt.hpp"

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

int CommandContext::failed(const Error& e) const {
  io.err(name + ": " + e.text() + "\n");
  return 1;
}

int CommandContext::usage(std::string_view what) const {
  io.err(name + ": " + std::string(what) + "\n");
  return 2;
}

Result<std::string> readInput(const std::string& name, const CliIo& io) {
  if (name == "-") return io.readStdin();
  std::ifstream in(name, std::ios::binary);
  if (!in) return Error::fromErrno("open " + name, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::optional<receipt::PrinterModel>> modelOption(const CommandContext& c) {
  if (!c.args.has("model")) return std::optional<receipt::PrinterModel>();
  if (std::optional<receipt::PrinterModel> m = receipt::parseModel(c.args.get("model"))) return m;
  std::string names;
  for (receipt::PrinterModel m : receipt::kAllModels) names += (names.empty() ? "" : ", ") + std::string(receipt::modelName(m));
  return Error("--model: expected one of " + names);
}

namespace {

int previewCommand(const CommandContext& c) {
  if (c.args.positional.size() > 1) return c.usage("expected at most one file");
  Result<std::string> data = readInput(c.args.positional.empty() ? "-" : c.args.positional[0], c.io);
  if (!data) return c.failed(data.error());
  c.io.out(previewEscpos(*data));
  return 0;
}

int renderCommand(const CommandContext& c) {
  if (c.args.positional.size() > 1) return c.usage("expected at most one file");
  Result<int> width = parsePaperWidth(c.args.get("width", "80mm"));
  if (!width) return c.usage(width.error().text());
  Result<std::optional<receipt::PrinterModel>> model = modelOption(c);
  if (!model) return c.usage(model.error().text());
  Result<std::string> data = readInput(c.args.positional.empty() ? "-" : c.args.positional[0], c.io);
  if (!data) return c.failed(data.error());
  ReceiptOptions options;
  options.paperWidth = *width;
  options.model = *model;
  ReceiptPicture picture = renderReceipt(*data, options);
  Result<std::string> png = receiptPng(picture);
  if (!png) return c.failed(png.error());
  for (const std::string& note : picture.notes) c.io.err("render: marker: " + note + "\n");
  c.io.out(*png);
  return 0;
}

int sampleCommand(const CommandContext& c) {
  if (!c.args.positional.empty()) return c.usage("takes no arguments");
  Result<int> width = parsePaperWidth(c.args.get("width", "80mm"));
  if (!width) return c.usage(width.error().text());
  SampleReceipt fields;
  fields.rebateRef = c.args.get("rebate", fields.rebateRef);
  fields.store = c.args.get("store", fields.store);
  fields.amount = c.args.get("amount", fields.amount);
  fields.date = c.args.get("date");
  fields.paperWidth = *width;
  c.io.out(sampleReceipt(fields));
  return 0;
}

constexpr OptionSpec::Kind kValue = OptionSpec::Value;

}  // namespace

const std::vector<LocalCommand>& localCommands() {
  static const std::vector<LocalCommand> table = {
      {"preview", {}, "[FILE|-]", previewCommand},
      {"render", {{"width", kValue}, {"model", kValue}},
       "[--width 80mm|58mm|DOTS] [--model MODEL] [FILE|-] > receipt.png", renderCommand},
      {"sample", {{"rebate", kValue}, {"store", kValue}, {"amount", kValue}, {"date", kValue}, {"width", kValue}},
       "[--rebate REF] [--store NAME] [--amount TEXT] [--width ...] > receipt.bin", sampleCommand},
  };
  return table;
}

std::optional<ParsedArgs> commandArgs(const std::vector<std::string>& args, std::vector<OptionSpec> options,
                                      const CliIo& io) {
  options.push_back({"server", OptionSpec::Value});
  Result<ParsedArgs> a = parseArgs({args.begin() + 1, args.end()}, options);
  if (!a) {
    io.err(args[0] + ": " + a.error().text() + "\n");
    return std::nullopt;
  }
  return std::move(*a);
}

std::optional<int> runLocalCommand(const std::vector<std::string>& args, const CliIo& io) {
  if (args.empty()) return std::nullopt;
  const std::string& name = args[0];
  const std::vector<LocalCommand>& table = localCommands();
  auto command = std::find_if(table.begin(), table.end(), [&](const LocalCommand& c) { return c.name == name; });
  if (command == table.end()) return std::nullopt;
  std::optional<ParsedArgs> a = commandArgs(args, command->options, io);
  if (!a) return 2;
  return command->run(CommandContext{name, *a, io});
}
