#include "flags.hpp"

#include <optional>
#include <utility>

#include "text.hpp"

namespace {

// The accepted spellings of a switch's value; nullopt for anything else.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::stringFlag(std::string name, std::string help, std::string* target) {
  flags_.insert_or_assign(std::move(name), Flag{Kind::Text, std::move(help), target, nullptr});
}

void FlagSet::boolFlag(std::string name, std::string help, bool* target) {
  flags_.insert_or_assign(std::move(name), Flag{Kind::Switch, std::move(help), nullptr, target});
}

FlagSet::ParseResult FlagSet::fail(std::string_view line) const {
  std::string text(line);
  text += '\n';
  text += usage();
  return {Outcome::Failed, std::move(text)};
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or a word that is not an option ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));

    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return {Outcome::Help, usage()};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::Switch) {
      // A switch never takes the next argument as its value.
      std::optional<bool> on = value ? parseBool(*value) : true;
      if (!on) return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
      *flag.on = *on;
      continue;
    }
    // A text option without "=" takes the next argument, whatever it is.
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    flag.text->assign(*value);
  }
  return {Outcome::Parsed, {}};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Kind::Text) out += " string";
    out += "\n    \t" + flag.help + "\n";
  }
  return out;
}
