#pragma once
// The process's command line. Its options belong to the signing service: `addr` (where it
// listens), `origins` (which web origins may open it), and the commands on the service's
// loopback certificate, which do their work and end the process instead of starting it; to
// PDF signing: `tsa` (the time-stamp authority), `tsa-timeout` (how long one exchange with it
// may take, in seconds) and `pades` (the signatures' level); and to the process: `version`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/config.h"
#include "pdf/writer/evidence.h"

namespace orvel::ws {

enum class CertificateCommand {
  None,
  Print,    // -local-certificate: the certificate's PEM path
  Trust,    // -trust-local-certificate
  Untrust,  // -untrust-local-certificate
};

struct Options {
  std::string addr;                  // "host:port"
  std::vector<std::string> origins;  // exact origins, e.g. "https://sign.example.mn"
  CertificateCommand certificateCommand = CertificateCommand::None;
  std::string tsa;  // RFC 3161 authority for PDF signatures; empty: none
  std::chrono::seconds tsaTimeout{ORVEL_TSA_TIMEOUT_SECONDS};  // one exchange with it
  // The PAdES level of PDF signatures; nothing: as pdf::LevelFor says. The command line always
  // gives one, and never one from B-T on without `tsa`.
  std::optional<pdf::PadesLevel> pades;
};

// Parses every argument after the program name, "-name value", "-name=value" or with "--";
// a switch (the certificate commands, -version) takes no value. At most one certificate
// command. Parsing stops at the first argument that is not an option. "-h"/"-help" print the
// usage and end the process with status 0, as -version does after printing the version on
// standard output, whatever else the line asks; a rejected command line prints the fault and
// the usage to standard error and ends it with status 2: so does a level from B-T on without a
// time-stamp authority, before anything of the program starts.
Options ParseCommandLine(int argc, const char* const* argv, std::string_view host, int port);

// Splits "a,b , c" into exact origins, dropping empty items.
std::vector<std::string> SplitOrigins(std::string_view list);

}  // namespace orvel::ws
