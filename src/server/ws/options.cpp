#include "server/ws/options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "orvel/config.h"
#include "orvel/version.h"

namespace orvel::ws {
namespace {

struct Flag {
  const char* name;
  const char* usage;
  std::string value;
  bool isSwitch = false;  // set by its name alone ("true"), or "-name=false"
};

std::string Usage(const std::string& program, const std::vector<Flag>& flags) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& f : flags) {
    text += "  -" + std::string(f.name) + (f.isSwitch ? "" : " string") + "\n    \t" + f.usage;
    if (!f.value.empty()) text += " (default \"" + f.value + "\")";
    text += "\n";
  }
  return text;
}

// "15" as 15 seconds; none for anything but a whole number from 1 to a day.
std::optional<std::chrono::seconds> PositiveSeconds(const std::string& text) {
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86'400) return std::nullopt;
  return std::chrono::seconds(seconds);
}

[[noreturn]] void Reject(const std::string& fault, const std::string& usage) {
  std::fprintf(stderr, "%s\n%s", fault.c_str(), usage.c_str());
  std::exit(2);
}

// The level `name` gives ("": the default for the authority or its absence); a time-stamped
// level needs an authority.
pdf::PadesLevel PadesLevelOf(const std::string& name, const std::string& tsa, const std::string& usage) {
  std::optional<pdf::PadesLevel> chosen;
  if (!name.empty()) {
    chosen = pdf::ParsePadesLevel(name);
    if (!chosen) Reject("invalid value \"" + name + "\" for -pades: B-B, B-T, B-LT or B-LTA", usage);
  }
  const pdf::PadesLevel level = pdf::LevelFor(chosen, !tsa.empty());
  if (pdf::IsTimeStamped(level) && tsa.empty()) {
    Reject("-pades " + name + " needs a time-stamp authority: name one with -tsa", usage);
  }
  return level;
}

}  // namespace

std::vector<std::string> SplitOrigins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Options ParseCommandLine(int argc, const char* const* argv, std::string_view host, int port) {
  std::string program = argc > 0 ? argv[0] : "orvel-client";
  if (const auto slash = program.find_last_of('/'); slash != std::string::npos) program.erase(0, slash + 1);

  std::vector<Flag> flags = {
      {"addr", "ws service address", std::string(host) + ":" + std::to_string(port)},
      {"origins", "comma-separated web origins allowed to use the ws service", ORVEL_ALLOWED_ORIGINS},
      {"tsa", "RFC 3161 time-stamp authority URL for PDF signatures", ORVEL_TSA_URL},
      {"tsa-timeout", "seconds one exchange with the time-stamp authority may take",
       std::to_string(ORVEL_TSA_TIMEOUT_SECONDS)},
      {"pades",
       "PAdES baseline level of PDF signatures: B-B, B-T, B-LT or B-LTA; unset: B-LT with a time-stamp authority, "
       "B-B without",
       ORVEL_PADES_LEVEL},
      {"local-certificate", "print the path of the service's loopback TLS certificate (made if needed) and exit", "",
       true},
      {"trust-local-certificate", "trust the loopback TLS certificate in this user's browsers and exit", "", true},
      {"untrust-local-certificate", "remove the loopback TLS certificate from where it was trusted and exit", "",
       true},
      {"version", "print the program's version and exit", "", true},
  };
  const std::string usage = Usage(program, flags);

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg.empty() || arg[0] == '-' || arg[0] == '=') Reject("bad flag syntax: " + std::string(argv[i]), usage);

    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      std::fputs(usage.c_str(), stderr);
      std::exit(0);
    }
    Flag* flag = nullptr;
    for (auto& f : flags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) Reject("flag provided but not defined: -" + std::string(name), usage);
    if (flag->isSwitch) {
      if (!hasValue) value = "true";
      if (value != "true" && value != "false") {
        Reject("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name), usage);
      }
    } else if (!hasValue) {
      if (i + 1 >= argc) Reject("flag needs an argument: -" + std::string(name), usage);
      value = argv[++i];
    }
    flag->value = std::string(value);
  }
  const auto value = [&flags](std::string_view name) -> const std::string& {
    return std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return name == f.name; })->value;
  };
  if (value("version") == "true") {
    std::printf("%s\n", ORVEL_VERSION);
    std::exit(0);
  }
  Options options{value("addr"), SplitOrigins(value("origins"))};
  options.tsa = value("tsa");
  const auto seconds = PositiveSeconds(value("tsa-timeout"));
  if (!seconds) Reject("invalid value \"" + value("tsa-timeout") + "\" for -tsa-timeout: a whole number of seconds, 1 or more", usage);
  options.tsaTimeout = *seconds;
  options.pades = PadesLevelOf(value("pades"), options.tsa, usage);
  constexpr std::pair<const char*, CertificateCommand> kCommands[] = {
      {"local-certificate", CertificateCommand::Print},
      {"trust-local-certificate", CertificateCommand::Trust},
      {"untrust-local-certificate", CertificateCommand::Untrust}};
  for (const auto& [name, command] : kCommands) {
    if (value(name) != "true") continue;
    if (options.certificateCommand != CertificateCommand::None) {
      Reject("only one of -local-certificate, -trust-local-certificate and -untrust-local-certificate at a time",
             usage);
    }
    options.certificateCommand = command;
  }
  return options;
}

}  // namespace orvel::ws
