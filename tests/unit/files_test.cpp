#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/files.h"
#include "support/temp_home.h"
#include "utils/app.h"
#include "utils/fd.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A process killed while it writes a signed copy leaves nothing behind: the copy has no name
// until it is complete.
TEST(ReplacementFile, AProcessKilledWhileWritingLeavesNothing) {
  test::TempHome home;
  const fs::path target = home.path() / "contract.signed.pdf";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto file = ReplacementFile::Create(target, 0644);
    if (!file || !WriteAll(file->fd(), std::string(1 << 20, 'x'))) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_TRUE(NamesIn(home.path()).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(NamesIn(home.path()).empty());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(ReplacementFile, TakesTheTargetsPlaceOnlyWhenCommitted) {
  test::TempHome home;
  const fs::path target = home.path() / "copy.pdf";
  test::WriteFile(target, "old");
  {
    auto file = ReplacementFile::Create(target, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(WriteAll(file->fd(), "abandoned"));
  }
  EXPECT_EQ(test::ReadFile(target), "old");
  EXPECT_EQ(NamesIn(home.path()), std::set<std::string>{"copy.pdf"});
  for (const auto keep : {ReplacementFile::Keep::ForNow, ReplacementFile::Keep::Durably}) {
    auto file = ReplacementFile::Create(target, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(WriteAll(file->fd(), "new"));
    ASSERT_TRUE(file->Commit(keep));
    EXPECT_EQ(test::ReadFile(target), "new");
    EXPECT_EQ(NamesIn(home.path()), std::set<std::string>{"copy.pdf"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(target);  // the second time round the target is new
  }
  EXPECT_FALSE(ReplacementFile::Create(home.path() / "missing" / "copy.pdf", 0600));
}

// What a killed run's requests left in the home directory goes at the next start, and nothing
// else does.
TEST(RemoveStaleTmpFiles, RemovesOnlyWhatRequestsMake) {
  test::TempHome home;
  const std::string id = "3f2a9c1e-7b4d-4e8f-9a01-23456789abcd";
  const std::set<std::string> left = {
      id + ".pdf", id + ".signed.pdf", id + ".pdf.stamp.png", id + ".pdf.stamped.pdf",
      "." + id + ".signed.pdf.0123456789ab.tmp",
  };
  const std::set<std::string> kept = {
      "report.pdf",
      "3F2A9C1E-7B4D-4E8F-9A01-23456789ABCD.pdf",  // upper case: not a name this program makes
      "3f2a9c1e-7b4d-1e8f-9a01-23456789abcd.pdf",  // version 1
      "3f2a9c1e-7b4d-4e8f-7a01-23456789abcd.pdf",  // not the RFC 4122 variant
      id + ".pdf.txt",
      id + ".txt",
      "." + id + ".signed.pdf.tmp",
      ".orvel-client.log",
  };
  for (const auto& name : left) test::WriteFile(home.path() / name, "x");
  for (const auto& name : kept) test::WriteFile(home.path() / name, "x");
  // A link and a directory by such names are not the program's files either.
  const std::string link = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.pdf", dir = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff.pdf";
  fs::create_symlink(home.path() / "report.pdf", home.path() / link);
  fs::create_directory(home.path() / dir);

  EXPECT_EQ(RemoveStaleTmpFiles(), static_cast<int>(left.size()));
  std::set<std::string> expected = kept;
  expected.insert({link, dir});
  EXPECT_EQ(NamesIn(home.path()), expected);
}

}  // namespace
}  // namespace orvel
