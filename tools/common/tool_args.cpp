#include "tool_args.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
