#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/temp_home.h"

namespace orvel {
namespace {

TEST(LoggerFormat, FillsTextAndIntegerPlaceholders) {
  EXPECT_EQ(logger::Format("Found %d certificates.\n", {"3"}), "Found 3 certificates.\n");
  EXPECT_EQ(logger::Format("comparing %s to %s\n", {"a", "b"}), "comparing a to b\n");
  EXPECT_EQ(logger::Format("100%% %s", {"done"}), "100% done");
  EXPECT_EQ(logger::Format("%s and %s", {"one"}), "one and %!s(MISSING)");
}

TEST(LoggerRecord, HasDateTimeFileLineAndOneLineEnd) {
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ws\.cpp:42: hello\n)");
  EXPECT_TRUE(std::regex_match(logger::Record("/src/server/ws/ws.cpp", 42, "hello"), shape));
  EXPECT_TRUE(std::regex_match(logger::Record("ws.cpp", 42, "hello\n"), shape));  // no second line end
}

TEST(LogFile, IsEmptiedAtOpenAndGetsWholeRecordsFromManyThreads) {
  test::TempHome home;
  const auto path = home.path() / ".orvel-client.log";
  std::ofstream(path) << "left from an earlier run\n";
  std::filesystem::permissions(path, std::filesystem::perms(0644));

  logger::OpenLogFile();
  EXPECT_EQ(test::ReadFile(path), "");
  // Private, even where an earlier run's log was readable by others.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logger::Line("thread", t, "record", i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  logger::Printf("cert opening failed %s\n", Error{"exit status 1"});

  std::istringstream lines(test::ReadFile(path));
  const std::regex record(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger_test\.cpp:\d+: thread \d record \d+ x{100})");
  std::string line;
  std::string last;
  int count = 0;
  while (std::getline(lines, line)) {
    if (count < 1600) {
      EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
    last = line;
    ++count;
  }
  EXPECT_EQ(count, 1601);
  EXPECT_NE(last.find("logger_test.cpp:"), std::string::npos);
  EXPECT_TRUE(last.ends_with(": cert opening failed exit status 1")) << last;
}

TEST(LogFileDeathTest, HomeUnsetEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        logger::OpenLogFile();
      },
      testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\$HOME is not defined\n$");
  EXPECT_EXIT(
      {
        ::setenv("HOME", "", 1);
        logger::OpenLogFile();
      },
      testing::ExitedWithCode(1), "HOME is not defined");
}

TEST(LogFileDeathTest, UncreatableFileEndsWithStatusTwo) {
  EXPECT_EXIT(
      {
        ::setenv("HOME", "/nonexistent/home", 1);
        logger::OpenLogFile();
      },
      testing::ExitedWithCode(2), "open /nonexistent/home/.orvel-client.log: No such file or directory");
}

TEST(LogFileDeathTest, FatalLineIsWrittenThenStatusOne) {
  test::TempHome home;
  EXPECT_EXIT(
      {
        logger::OpenLogFile();
        logger::Fatal("listen tcp 127.0.0.1:59001:", "bind: address already in use");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_TRUE(test::ReadFile(home.path() / ".orvel-client.log")
                  .ends_with(": listen tcp 127.0.0.1:59001: bind: address already in use\n"));
}

}  // namespace
}  // namespace orvel
