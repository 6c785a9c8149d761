// The files a run derives from its script name, and the opens of the run's
// own files at fixed names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "app/startup.h"
#include "platform/files.h"

namespace vanto {
namespace {

namespace fs = std::filesystem;

// Each test runs with the working directory moved into a fresh scratch directory that already
// holds "sub" and "v1.2", so relative script names resolve there; TearDown moves back out before
// deleting it.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of this binary apart, and remove_all clears anything an
    // earlier process with the same id left behind.
    dir_ = fs::temp_directory_path() / ("vanto-local-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    fs::create_directories(dir_ / "v1.2");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // Expectations are absolute strings built here. For "./daily.txt" the expected log is the
  // scratch directory plus "/./daily.log", since the "./" is kept.
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }

  fs::path dir_, old_cwd_;
};

// The log stem and the settings name follow separate rules. "nightlyjob.txt" gives logs under
// "nightlyj" but "nightlyjob.ini", and "my job.txt" keeps its blank in "my job.log" yet drops it
// in "myjob.ini".
TEST_F(LocalFiles, DerivedPathsTable) {
  struct Case {
    std::string name;  // "@" stands for the scratch directory
    const char* log;   // relative to the scratch directory; .err and .tm2 alike
    const char* ini;
  } cases[] = {
      {"@/daily.txt", "daily", "daily.ini"},
      {"@/backup.sh", "backup", "backup.ini"},
      {"@/a.b", "a", "a.ini"},
      {"@/run.conf", "run", "run.ini"},
      {"@/sub/nightly", "sub/nightly", "sub/nightly.ini"},
      {"@/v1.2/job.sh", "v1.2/job", "v1.2/job.ini"},
      {"nightlyjob.txt", "nightlyj", "nightlyjob.ini"},
      {"my job.txt", "my job", "myjob.ini"},
      {"./daily.txt", "./daily", "./daily.ini"},  // "./" kept, as given
      {"nightlybackup.sh", "nightlybackup", "nightlybackup.ini"},
      {"my backup.sh", "my backup", "mybackup.ini"},
      {"sub/backup.sh", "sub/backup", "sub/backup.ini"},
      {"nightlyjob", "nightlyjob", "nightlyjob.ini"},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    if (name[0] == '@') name = dir_.string() + name.substr(1);
    SCOPED_TRACE(name);
    Session s;
    s.ScriptName = name;
    // The logs LoadSettings opened are closed here and deleted below, so no case starts with files
    // another case left.
    ASSERT_EQ(LoadSettings(s), 1);
    s.LogFile.Close();
    s.ErrorLogFile.Close();
    EXPECT_EQ(s.LogPath, P(std::string(c.log) + ".log"));
    EXPECT_EQ(s.ErrorLogPath, P(std::string(c.log) + ".err"));
    EXPECT_EQ(s.TempScriptPath, P(std::string(c.log) + ".tm2"));
    EXPECT_EQ(s.ScriptSettingsPath, P(c.ini));
    fs::remove(s.LogPath);
    fs::remove(s.ErrorLogPath);
  }
}

// Both no-follow opens must fail on the link, the failure text must name it, and the target's
// eight bytes must stay. errno is cleared first so the value read comes from the failed open.
TEST_F(LocalFiles, NoFollowOpensRefuseALinkAndLeaveItsTarget) {
  std::ofstream(P("target")) << "precious";
  fs::create_symlink(P("target"), P("job.tm2"));
  errno = 0;
  EXPECT_FALSE(File::CreateNoFollow(P("job.tm2")).valid());
  EXPECT_EQ(OpenFailureText(P("job.tm2"), errno), P("job.tm2") + " is a symbolic link; not opened");
  EXPECT_FALSE(File::OpenReadWriteNoFollow(P("job.tm2")).valid());
  EXPECT_EQ(fs::file_size(P("target")), 8u);

  File f = File::CreateNoFollow(P("plain.tm2"));
  ASSERT_TRUE(f.valid());
  EXPECT_EQ(f.Write("x"), 1);
}

}  // namespace
}  // namespace vanto
