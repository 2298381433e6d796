#include "server/ws/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "orvel/config.h"

namespace orvel::ws {
namespace {

Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/opt/orvel/orvel-client");
  return ParseCommandLine(static_cast<int>(args.size()), args.data(), "127.0.0.1", 59001);
}

TEST(CommandLine, AddrDefaultsAndForms) {
  EXPECT_EQ(Parse({}).addr, "127.0.0.1:59001");
  EXPECT_EQ(Parse({"-addr", "127.0.0.1:60000"}).addr, "127.0.0.1:60000");
  EXPECT_EQ(Parse({"-addr=127.0.0.1:60001"}).addr, "127.0.0.1:60001");
  EXPECT_EQ(Parse({"--addr", "127.0.0.1:60002"}).addr, "127.0.0.1:60002");
  // Parsing stops at the first argument that is no option.
  EXPECT_EQ(Parse({"file.pdf", "-addr", "x:1"}).addr, "127.0.0.1:59001");
}

TEST(CommandLine, OriginsAreExactItems) {
  EXPECT_EQ(Parse({"-origins", "https://a.mn, http://localhost:3000,,"}).origins,
            (std::vector<std::string>{"https://a.mn", "http://localhost:3000"}));
}

TEST(CommandLine, TimeStampAuthorityDefaultsToTheBuildSetting) {
  EXPECT_EQ(Parse({}).tsa, ORVEL_TSA_URL);
  EXPECT_EQ(Parse({"-tsa", "https://tsa.example.mn/tsr"}).tsa, "https://tsa.example.mn/tsr");
  EXPECT_EQ(Parse({"-tsa="}).tsa, "");
}

TEST(CommandLine, PadesLevelIsChosenOrFollowsTheAuthority) {
  using pdf::PadesLevel;
  const struct {
    std::vector<const char*> args;
    PadesLevel level;
  } cases[] = {
      {{"-tsa="}, PadesLevel::BB},
      {{"-tsa", "https://tsa.example.mn/tsr"}, PadesLevel::BLT},
      {{"-tsa", "https://tsa.example.mn/tsr", "-pades="}, PadesLevel::BLT},
      {{"-tsa=", "-pades", "B-B"}, PadesLevel::BB},
      {{"-tsa", "https://tsa.example.mn/tsr", "-pades", "B-B"}, PadesLevel::BB},
      {{"-tsa", "https://tsa.example.mn/tsr", "-pades", "B-T"}, PadesLevel::BT},
      {{"-tsa", "https://tsa.example.mn/tsr", "-pades=B-LT"}, PadesLevel::BLT},
      {{"-pades", "B-LTA", "-tsa", "https://tsa.example.mn/tsr"}, PadesLevel::BLTA},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.args).pades, c.level) << testing::PrintToString(c.args);
}

TEST(CommandLine, CertificateCommandsAreSwitches) {
  const struct {
    std::vector<const char*> args;
    CertificateCommand command;
  } cases[] = {
      {{}, CertificateCommand::None},
      {{"-local-certificate"}, CertificateCommand::Print},
      {{"--trust-local-certificate", "-addr", "127.0.0.1:1"}, CertificateCommand::Trust},
      {{"-untrust-local-certificate=true"}, CertificateCommand::Untrust},
      {{"-local-certificate=false"}, CertificateCommand::None},
      // A switch takes no value from the next argument.
      {{"-local-certificate", "-origins", "https://a.mn"}, CertificateCommand::Print},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.args).certificateCommand, c.command) << testing::PrintToString(c.args);
  EXPECT_EQ(Parse({"-local-certificate", "-origins", "https://a.mn"}).origins, std::vector<std::string>{"https://a.mn"});
}

TEST(CommandLineDeathTest, HelpAndRejections) {
  EXPECT_EXIT(Parse({"-h"}), testing::ExitedWithCode(0),
              "Usage of orvel-client:\n  -addr string\n.*ws service address \\(default \"127.0.0.1:59001\"\\)");
  EXPECT_EXIT(Parse({"-help"}), testing::ExitedWithCode(0), "-addr");
  EXPECT_EXIT(Parse({"-port", "1"}), testing::ExitedWithCode(2), "flag provided but not defined: -port\nUsage of");
  EXPECT_EXIT(Parse({"-addr"}), testing::ExitedWithCode(2), "flag needs an argument: -addr");
  EXPECT_EXIT(Parse({"---addr", "x"}), testing::ExitedWithCode(2), "bad flag syntax");
  EXPECT_EXIT(Parse({"-h"}), testing::ExitedWithCode(0), "\n  -trust-local-certificate\n    \ttrust ");
  EXPECT_EXIT(Parse({"-local-certificate=yes"}), testing::ExitedWithCode(2),
              "invalid boolean value \"yes\" for -local-certificate");
  EXPECT_EXIT(Parse({"-trust-local-certificate", "-untrust-local-certificate"}), testing::ExitedWithCode(2),
              "only one of -local-certificate, -trust-local-certificate and -untrust-local-certificate");
  // A time-stamped level without an authority ends the program before anything starts.
  for (const char* level : {"B-T", "B-LT", "B-LTA"}) {
    EXPECT_EXIT(Parse({"-tsa=", "-pades", level}), testing::ExitedWithCode(2),
                std::string("^-pades ") + level + " needs a time-stamp authority: name one with -tsa\nUsage of");
  }
  EXPECT_EXIT(Parse({"-tsa", "https://tsa.example.mn/tsr", "-pades", "B-X"}), testing::ExitedWithCode(2),
              "invalid value \"B-X\" for -pades: B-B, B-T, B-LT or B-LTA");
  EXPECT_EXIT(Parse({"-pades", "b-lt"}), testing::ExitedWithCode(2), "invalid value \"b-lt\" for -pades");
}

// -version ends the process at once, whatever else the line asks for, with nothing on standard
// error: the version goes to standard output (the program's test reads it there).
TEST(CommandLineDeathTest, VersionPrintsAndEnds) {
  EXPECT_EXIT(Parse({"-version"}), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(Parse({"-trust-local-certificate", "--version", "-addr", "127.0.0.1:1"}), testing::ExitedWithCode(0),
              "^$");
  EXPECT_EXIT(Parse({"-version", "-port", "1"}), testing::ExitedWithCode(2), "flag provided but not defined: -port");
  EXPECT_EXIT(Parse({"-h"}), testing::ExitedWithCode(0), "\n  -version\n    \tprint the program's version and exit\n");
  EXPECT_EQ(Parse({"-version=false"}).certificateCommand, CertificateCommand::None);
}

}  // namespace
}  // namespace orvel::ws
