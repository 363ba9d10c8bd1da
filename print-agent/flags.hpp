// Command-line options: text options and switches, written with one or two dashes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// A set of named options and the parser for them. It writes nothing itself:
// parse() returns the text that belongs on standard error, and the caller
// writes it and picks the exit status.
class FlagSet {
 public:
  enum class Outcome {
    Parsed,  // the options were read; the caller goes on
    Help,    // -h or -help was given; stderrText holds the usage text
    Failed,  // an option error; stderrText holds the error line and the usage text
  };
  struct ParseResult {
    Outcome outcome;
    std::string stderrText;
  };

  // program is the first process argument, shown in the usage text.
  explicit FlagSet(std::string program);

  // Defines an option that takes a text value. Names are unique.
  void stringFlag(std::string name, std::string help, std::string* target);
  // Defines a switch: on when given alone, or set by "=value".
  void boolFlag(std::string name, std::string help, bool* target);

  // Reads the arguments after the program name, storing values into the
  // targets as they come; stops at the first error.
  [[nodiscard]] ParseResult parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and two lines per option, in order of names.
  std::string usage() const;

 private:
  enum class Kind { Text, Switch };
  struct Flag {
    Kind kind;
    std::string help;
    std::string* text = nullptr;
    bool* on = nullptr;
  };

  ParseResult fail(std::string_view line) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};
