// The option parser on any argument vector (the input split at NUL bytes).
#include <cstdint>
#include <string>
#include <vector>

#include "flags.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  std::string backend, printer, pair;
  bool reset = false;
  FlagSet flags("tarnwick-agent");
  flags.stringFlag("backend", "override backend URL", &backend);
  flags.stringFlag("printer", "CUPS queue name", &printer);
  flags.boolFlag("reset", "delete stored config (unpair) and exit", &reset);
  flags.stringFlag("pair", "pair non-interactively with the given 8-char code and exit", &pair);
  FlagSet::ParseResult r = flags.parse(args);
  const std::string usage = flags.usage();
  switch (r.outcome) {
    case FlagSet::Outcome::Parsed:
      FUZZ_CHECK(r.stderrText.empty());
      break;
    case FlagSet::Outcome::Help:
      FUZZ_CHECK(r.stderrText == usage);
      break;
    case FlagSet::Outcome::Failed:
      // One error line, then the usage text.
      FUZZ_CHECK(r.stderrText.size() > usage.size());
      FUZZ_CHECK(r.stderrText.compare(r.stderrText.size() - usage.size(), usage.size(), usage) == 0);
      break;
  }
  return 0;
}
