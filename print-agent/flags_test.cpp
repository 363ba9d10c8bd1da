#include "flags.hpp"

#include <gtest/gtest.h>

namespace {

struct AgentOptions {
  std::string backend, pair, printer;
  bool reset = false;
};

// The agent's four options, defined out of alphabetical order on purpose.
FlagSet agentFlags(AgentOptions& o) {
  FlagSet set("./tarnwick-agent");
  set.stringFlag("backend",
                 "override backend URL (default from env TARNWICK_BACKEND or https://api.tarnwick.app)",
                 &o.backend);
  set.stringFlag("printer", "CUPS queue name (default: auto-detect thermal printer, else system default)",
                 &o.printer);
  set.boolFlag("reset", "delete stored config (unpair) and exit", &o.reset);
  set.stringFlag("pair", "pair non-interactively with the given 8-char code and exit", &o.pair);
  return set;
}

const char kUsage[] =
    "Usage of ./tarnwick-agent:\n"
    "  -backend string\n"
    "    \toverride backend URL (default from env TARNWICK_BACKEND or https://api.tarnwick.app)\n"
    "  -pair string\n"
    "    \tpair non-interactively with the given 8-char code and exit\n"
    "  -printer string\n"
    "    \tCUPS queue name (default: auto-detect thermal printer, else system default)\n"
    "  -reset\n"
    "    \tdelete stored config (unpair) and exit\n";

using Args = std::vector<std::string>;

}  // namespace

TEST(Flags, UsageText) {
  AgentOptions o;
  EXPECT_EQ(agentFlags(o).usage(), kUsage);
}

TEST(Flags, ParsedValues) {
  struct Case {
    Args args;
    AgentOptions want;  // backend, pair, printer, reset
  } cases[] = {
      {{}, {"", "", "", false}},
      {{"-backend", "http://x/"}, {"http://x/", "", "", false}},
      {{"--backend=http://x", "--printer", "Q"}, {"http://x", "", "Q", false}},
      {{"-pair=a=b"}, {"", "a=b", "", false}},
      // Given twice: the later value wins, an empty one included.
      {{"-pair", "ABCD1234", "-pair="}, {"", "", "", false}},
      {{"-printer", "A", "--printer=B"}, {"", "", "B", false}},
      // A text option takes the next argument even when it looks like an option.
      {{"-printer", "-reset"}, {"", "", "-reset", false}},
      {{"-printer", "--", "-reset"}, {"", "", "--", true}},
      {{"-reset"}, {"", "", "", true}},
      {{"--reset", "-reset=false"}, {"", "", "", false}},
      // A switch never takes the next argument; "false" is a word and ends parsing.
      {{"-reset", "false", "-pair", "X"}, {"", "", "", true}},
      // Parsing stops at a word, a lone "-", an empty argument and after "--";
      // what follows is ignored, undefined options included.
      {{"word", "-reset"}, {"", "", "", false}},
      {{"-", "-reset"}, {"", "", "", false}},
      {{"", "-reset"}, {"", "", "", false}},
      {{"--", "-reset"}, {"", "", "", false}},
      {{"-reset", "--", "-nope"}, {"", "", "", true}},
      {{"-pair", "X", "extra", "-nope", "-backend"}, {"", "X", "", false}},
  };
  for (const Case& c : cases) {
    AgentOptions o;
    FlagSet set = agentFlags(o);
    FlagSet::ParseResult r = set.parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Parsed) << label << "\n" << r.stderrText;
    EXPECT_EQ(r.stderrText, "") << label;
    EXPECT_EQ(o.backend, c.want.backend) << label;
    EXPECT_EQ(o.pair, c.want.pair) << label;
    EXPECT_EQ(o.printer, c.want.printer) << label;
    EXPECT_EQ(o.reset, c.want.reset) << label;
  }
}

TEST(Flags, SwitchValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    AgentOptions o;
    EXPECT_EQ(agentFlags(o).parse({std::string("-reset=") + v}).outcome, FlagSet::Outcome::Parsed) << v;
    EXPECT_TRUE(o.reset) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    AgentOptions o{"", "", "", true};
    EXPECT_EQ(agentFlags(o).parse({std::string("--reset=") + v}).outcome, FlagSet::Outcome::Parsed) << v;
    EXPECT_FALSE(o.reset) << v;
  }
}

TEST(Flags, Help) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"-help=x"},
                           Args{"-reset", "-h", "-nope"}}) {
    AgentOptions o;
    FlagSet::ParseResult r = agentFlags(o).parse(args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Help) << ::testing::PrintToString(args);
    EXPECT_EQ(r.stderrText, kUsage) << ::testing::PrintToString(args);
  }
}

TEST(Flags, Errors) {
  struct Case {
    Args args;
    std::string line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-Reset"}, "flag provided but not defined: -Reset"},
      {{"-helpme"}, "flag provided but not defined: -helpme"},
      {{"-reset", "-nope", "-pair"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"-pair"}, "flag needs an argument: -pair"},
      {{"-backend", "x", "--printer"}, "flag needs an argument: -printer"},
      {{"-reset="}, "invalid boolean value \"\" for -reset: parse error"},
      {{"--reset=yes"}, "invalid boolean value \"yes\" for -reset: parse error"},
      {{"-reset=on\t\"x\""}, "invalid boolean value \"on\\t\\\"x\\\"\" for -reset: parse error"},
  };
  for (const Case& c : cases) {
    AgentOptions o;
    FlagSet::ParseResult r = agentFlags(o).parse(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Failed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.stderrText, c.line + "\n" + kUsage) << ::testing::PrintToString(c.args);
  }
}
