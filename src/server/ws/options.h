#pragma once
// The process's command line. Its options belong to the signing service: `addr` (where it
// listens) and `origins` (which web origins may open it); and to PDF signing: `tsa` (the
// time-stamp authority).
#include <string>
#include <string_view>
#include <vector>

namespace orvel::ws {

struct Options {
  std::string addr;                  // "host:port"
  std::vector<std::string> origins;  // exact origins, e.g. "https://sign.example.mn"
  std::string tsa;                   // RFC 3161 authority for PDF signatures; empty: none
};

// Parses every argument after the program name, "-name value", "-name=value" or with "--".
// Parsing stops at the first argument that is not an option. "-h"/"-help" print the usage
// and end the process with status 0; a rejected command line prints the fault and the usage
// to standard error and ends it with status 2.
Options ParseCommandLine(int argc, const char* const* argv, std::string_view host, int port);

// Splits "a,b , c" into exact origins, dropping empty items.
std::vector<std::string> SplitOrigins(std::string_view list);

}  // namespace orvel::ws
