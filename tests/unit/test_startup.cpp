// Settings read at start-up: the script's own file wins over vanto.ini, which
// fills in over the built-in defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/startup.h"

namespace vanto {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(StartupSettings, TimeOutPrecedence) {
  struct Case {
    const char* script_ini;
    const char* global_ini;
    int timeout;
  } cases[] = {
      {"[Settings]\nTimeOut=120\n", "[Settings]\nTimeOut=30\n", 120},
      {nullptr, "[Settings]\nTimeOut=30\n", 30},
      {"[Settings]\nDebug=1\n", nullptr, 60},
      {nullptr, nullptr, 60},
  };
  for (const auto& c : cases) {
    fs::path dir = fs::temp_directory_path() / ("vanto-startup-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.script_ini) Write(dir / "daily.ini", c.script_ini);
    if (c.global_ini) Write(dir / "vanto.ini", c.global_ini);
    Session s;
    s.ScriptName = (dir / "daily.txt").string();
    ASSERT_EQ(LoadSettings(s), 1);
    EXPECT_EQ(s.TimeOut, c.timeout);
    EXPECT_EQ(s.LogPath, (dir / "daily.log").string());
    EXPECT_EQ(s.ErrorLogPath, (dir / "daily.err").string());
    EXPECT_EQ(s.TempScriptPath, (dir / "daily.tm2").string());
    EXPECT_EQ(s.SettingsPath, (dir / "vanto.ini").string());
    EXPECT_EQ(s.ScriptSettingsPath, (dir / "daily.ini").string());
    s.LogFile.Close();
    s.ErrorLogFile.Close();
    fs::remove_all(dir);
  }
}

TEST(StartupSettings, EmptyNameGoesNowhere) {
  Session s;
  EXPECT_EQ(LoadSettings(s), 0);
  EXPECT_FALSE(s.LogFile.valid());
}

}  // namespace
}  // namespace vanto
