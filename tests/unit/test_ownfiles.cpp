// The run's own files are recognised under every spelling a listed name or
// a local folder can give them: ".", "..", doubled slashes, a linked folder,
// a hard or symbolic link to the file, and a file that does not exist yet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/ownfiles.h"

namespace vanto {
namespace {

struct SpellingCase {
  const char* path;  // under the run's directory, "{D}"
  const char* want;  // what OwnFileAt tells, "" for none
};

class OwnFilesTest : public ::testing::TestWithParam<SpellingCase> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vanto-own-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    for (const char* name : {"job.txt", "job.ini", "job.log", "other/plain"}) {
      if (std::string(name).rfind("other/", 0) == 0) ::mkdir((dir_ + "/other").c_str(), 0700);
      std::ofstream(dir_ + "/" + name) << "x";
    }
    ::mkdir((dir_ + "/sub").c_str(), 0700);
    ASSERT_EQ(::symlink(dir_.c_str(), (dir_ + "/alias").c_str()), 0);
    ASSERT_EQ(::link((dir_ + "/job.log").c_str(), (dir_ + "/other/hard").c_str()), 0);
    ASSERT_EQ(::symlink("../job.log", (dir_ + "/other/soft").c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static std::string dir_;
};
std::string OwnFilesTest::dir_;

TEST_P(OwnFilesTest, SameFileUnderAnotherSpelling) {
  Session s;
  s.ScriptPath = dir_ + "/job.txt";
  s.ScriptSettingsPath = dir_ + "/job.ini";
  s.SettingsPath = dir_ + "/vanto.ini";  // not there (yet)
  s.LogPath = dir_ + "/job.log";
  s.TempScriptPath = dir_ + "/job.tm2";
  const OwnFiles own = RunOwnFiles(s);
  std::string path = GetParam().path;
  path.replace(path.find("{D}"), 3, dir_);
  EXPECT_EQ(OwnFileAt(own, path), GetParam().want) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, OwnFilesTest,
    ::testing::Values(SpellingCase{"{D}/job.log", "the log"},
                      SpellingCase{"{D}//./sub/../job.log", "the log"},
                      SpellingCase{"{D}/alias/job.ini", "the script's settings file"},
                      SpellingCase{"{D}/other/hard", "the log"},
                      SpellingCase{"{D}/other/soft", "the log"},
                      SpellingCase{"{D}/alias/vanto.ini", "vanto.ini"},
                      SpellingCase{"{D}/sub/../job.tm2", "the temporary script"},
                      SpellingCase{"{D}/job.ini.lock", "the run marker"},
                      SpellingCase{"{D}/alias/job.txt", "the script"},
                      SpellingCase{"{D}/other/plain", ""},
                      SpellingCase{"{D}/sub/job.log", ""},
                      SpellingCase{"{D}/job.log.1", ""}));

}  // namespace
}  // namespace vanto
