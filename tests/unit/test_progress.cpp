/*
 * Tests the transfer progress code: the rate, remaining-time and name formatters, the bullet bar
 * that redraws only when its count changes, and the panel update driven by a progress record and
 * the session's expected size. They also cover the statistics heading and rows written to a file,
 * and the split of a transfer argument into remote and local names, with the local file opened
 * according to the command. Tests that touch the disk work in a private directory under the system
 * temp path, made by TempDir and deleted when it goes out of scope. The bar and panel tests read
 * fields back through PanelGetText, so each case first writes a marker or empty text into the
 * field it checks.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "core/log.h"
#include "core/session.h"
#include "platform/ini.h"
#include "platform/terminal.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file in binary. A file that cannot be opened yields an empty string, because
  // the stream iterator already equals the end iterator.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vanto_progress_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the string's buffer. When it fails, path_ stays
    // empty; tests check for that before use, and the destructor treats it as nothing to remove.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------- formats

TEST(ProgressFormat, RateAndRemaining) {
  struct Case {
    uint64_t rate;
    const char* text;
  };
  // Below 1000 the plain count is shown in bps. From 1000 on, the value is divided by 1000 and
  // shown with two decimals that are cut, not rounded, so 1005 gives 1.00 and 12345 gives 12.34.
  const Case rates[] = {
      {1, "1 bps"},
      {999, "999 bps"},
      {1000, "1.00 kbps"},
      {1005, "1.00 kbps"},
      {1010, "1.01 kbps"},
      {12345, "12.34 kbps"},
      {5'000'000'000'123ULL, "5000000000.12 kbps"},  // 64-bit rates are not cut
  };
  for (const auto& c : rates) EXPECT_EQ(FormatRate(c.rate), c.text) << c.rate;

  struct Rem {
    uint64_t seconds;
    const char* text;
  };
  // Under a minute the text is :SS, under an hour M:SS, then H:MM:SS. Hours above 9 show as 9
  // while minutes and seconds are kept, so 40000 s, which is 11 h 6 min 40 s, shows 9:06:40.
  const Rem remaining[] = {
      {0, ":00"},           {16, ":16"},          {59, ":59"},
      {60, "1:00"},         {3599, "59:59"},      {3600, "1:00:00"},
      {4000, "1:06:40"},    {35999, "9:59:59"},   {36000, "9:00:00"},
      {40000, "9:06:40"},  // 11 hours shows hour 9
      {std::numeric_limits<uint64_t>::max(), "9:00:15"},
  };
  for (const auto& c : remaining) EXPECT_EQ(FormatRemaining(c.seconds), c.text) << c.seconds;
}

TEST(ProgressFormat, ShortenName) {
  // A name that fits the width is returned unchanged. Otherwise two dots come before as many
  // trailing characters as the third argument allows: five gives ..e.txt, and a short name stays
  // whole after the dots even at width 2.
  EXPECT_EQ(ShortenName("readme.txt", 10, 5), "readme.txt");
  EXPECT_EQ(ShortenName("readme.txt", 9, 5), "..e.txt");
  EXPECT_EQ(ShortenName("abc", 2, 10), "..abc");
}

// ---------------------------------------------------------------- bar

TEST(ProgressBar, BulletsAndRedrawOnlyOnChange) {
  // Steps run in order: the bar remembers the count it drew last. Before
  // each step the field holds a marker; -1 means the bar must not redraw.
  struct Step {
    int percent;
    int bullets;
  };
  // The expected bullet counts are 19 at 30%, 31 at 50%, 1 at 2% and 63 at 99%. Percent 1 gives
  // the same 0 as the step before it. Values below 0 or above 100 are held to the counts of 0 and
  // 100.
  const Step steps[] = {
      {50, 31}, {0, 0},   {1, -1},  {2, 1},    {99, 63},
      {100, -1},  // same count as 99: not redrawn
      {250, -1},  // above 100 stays at 63
      {-5, 0},    {0, -1},
  };
  Session s;
  ShowProgressBar(s, 30);  // a known starting count (19) for the first step
  for (const auto& st : steps) {
    // The marker shows whether the call wrote the field: a redraw replaces it, a skipped redraw
    // leaves it.
    PanelSetText(kFieldBar, "marker");
    ShowProgressBar(s, st.percent);
    std::string want = st.bullets < 0 ? "marker" : std::string(st.bullets, '\x95');
    EXPECT_EQ(PanelGetText(kFieldBar), want) << "percent " << st.percent;
  }
}

// ---------------------------------------------------------------- update

class ProgressUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started subtracts 16500 ms from the process clock, so the test needs a reading well past
    // that; otherwise it is skipped rather than given a start time before the clock's zero.
    if (ProcessClockMs() < 100'000) GTEST_SKIP() << "process clock too young";
    // Clearing the four fields and drawing the bar at 0 gives every test the same empty panel and
    // a known last bullet count.
    for (int f : {kFieldRemaining, kFieldRate, kFieldPercent, kFieldBar}) PanelSetText(f, "");
    ShowProgressBar(s, 0);
  }
  // A progress record whose transfer started 16.5 seconds ago.
  TransferProgress Started(uint64_t bytes) {
    TransferProgress p;
    p.Reset();
    // 16.5 s back counts as 16 whole seconds, so 80000 bytes give 5000 B/s and 8 bytes give under
    // 1 B/s.
    p.StartTime = ProcessClockMs() - 16'500;
    p.Bytes = bytes;
    return p;
  }
  Session s;
};

TEST_F(ProgressUpdateTest, SizedTransferShowsAllFields) {
  s.ExpectedSize = 160'000;
  TransferProgress p = Started(80'000);  // 5000 B/s, 80000 bytes to go
  // With 160000 expected and 80000 sent, the rate is 80000/16 = 5000, shown as 5.00 kbps. The time
  // left is 80000/5000 = 16 s, shown as :16. The percent is 80000*100/160000 = 50, and the bar at
  // 50% has 31 bullets.
  ProgressUpdate(s, p);
  EXPECT_EQ(PanelGetText(kFieldRate), "5.00 kbps");
  EXPECT_EQ(PanelGetText(kFieldRemaining), ":16");
  EXPECT_EQ(PanelGetText(kFieldPercent), "50%");
  EXPECT_EQ(PanelGetText(kFieldBar), std::string(31, '\x95'));
  // The record keeps the second and percentage it last drew; the next call compares against them
  // to decide what to redraw.
  EXPECT_EQ(p.LastSecond, 16u);
  EXPECT_EQ(p.LastPercent, 50u);

  // Within the same second and at the same percentage nothing is redrawn.
  for (int f : {kFieldRemaining, kFieldRate, kFieldPercent}) PanelSetText(f, "kept");
  // 80100 bytes is still 50% of 160000 and still second 16, so none of the three text fields may
  // change.
  p.Bytes = 80'100;
  ProgressUpdate(s, p);
  EXPECT_EQ(PanelGetText(kFieldRate), "kept");
  EXPECT_EQ(PanelGetText(kFieldRemaining), "kept");
  EXPECT_EQ(PanelGetText(kFieldPercent), "kept");
}

TEST_F(ProgressUpdateTest, WithoutSizeOnlyTheRate) {
  s.ExpectedSize = 0;
  TransferProgress p = Started(8);  // under 1 B/s counts as 1
  ProgressUpdate(s, p);
  EXPECT_EQ(PanelGetText(kFieldRate), "1 bps");
  // With no expected size only the rate is drawn. The remaining time, percentage and bar keep the
  // empty text SetUp gave them.
  EXPECT_EQ(PanelGetText(kFieldRemaining), "");
  EXPECT_EQ(PanelGetText(kFieldPercent), "");
  EXPECT_EQ(PanelGetText(kFieldBar), "");
}

TEST_F(ProgressUpdateTest, PercentageStopsAt99AndDoesNotOverflow) {
  struct Case {
    uint64_t size, bytes;
    const char* percent;  // "" = not shown
  };
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  // A percent is shown only while the size is over 100 bytes and the byte count is below it, and
  // it is cut, not rounded: 50 of 101 is 49.5 and shows 49%. The cases at the 64-bit maximum need
  // a computation that never forms bytes times 100.
  const Case cases[] = {
      {1000, 999, "99%"},
      {1000, 1000, ""},  // the transfer has reached its size: no 100%
      {1000, 5000, ""},  // more than announced
      {100, 50, ""},     // sizes up to 100 bytes show no percentage
      {101, 50, "49%"},
      {big, big - 1, "99%"},   // B x 100 would overflow 64 bits
      {big, big / 2 + 1, "50%"},
      {6'000'000'000ULL, 3'000'000'000ULL, "50%"},  // over 4 GiB
  };
  for (const auto& c : cases) {
    PanelSetText(kFieldPercent, "");
    s.ExpectedSize = c.size;
    TransferProgress p = Started(c.bytes);
    ProgressUpdate(s, p);
    EXPECT_EQ(PanelGetText(kFieldPercent), c.percent) << c.size << " " << c.bytes;
  }
}

TEST_F(ProgressUpdateTest, NothingBeforeTheFirstSecond) {
  s.ExpectedSize = 0;
  TransferProgress p;
  // A start time of now means zero whole seconds have passed, so the update draws nothing and
  // LastSecond stays 0.
  p.StartTime = ProcessClockMs();
  p.Bytes = 5000;
  ProgressUpdate(s, p);
  EXPECT_EQ(PanelGetText(kFieldRate), "");
  EXPECT_EQ(p.LastSecond, 0u);
}

// ---------------------------------------------------------------- statistics

const char kColumns[] =
    "#     Filename          Bytes Transmitted       Bytes/sec       Elapsed Time(HH:MM:SS)\r\n";

TEST(ProgressStatistics, Rows) {
  struct Case {
    int row;
    const char* name;
    uint64_t bytes, seconds;
    const char* line;
  };
  // Columns are padded to 6, 18, 24 and 16 characters, followed by the elapsed time as H:MM:SS.
  // The name keeps only the text after the last backslash or slash, so a path ending in a
  // backslash gives an empty name. The rate is bytes over whole seconds: 1234/2 = 617, and 10/3725
  // = 0. A name longer than its column is not cut and pushes the next column right, and 360000 s
  // shows as 100 hours.
  const Case cases[] = {
      {1, "readme.txt", 1234, 2,
       "1     readme.txt        1234                    617             0:00:02\r\n"},
      {2, "C:\\in\\readme.txt", 1234, 2,
       "2     readme.txt        1234                    617             0:00:02\r\n"},
      {3, "/pub/dir/readme.txt", 1234, 2,
       "3     readme.txt        1234                    617             0:00:02\r\n"},
      {4, "C:\\in\\", 10, 3725,
       "4                       10                      0               1:02:05\r\n"},
      {5, "a.bin", 500, 0,  // under one second: the rate is the byte count
       "5     a.bin             500                     500             0:00:00\r\n"},
      {6, "a_name_longer_than_eighteen.bin", 6'000'000'000ULL, 1,
       "6     a_name_longer_than_eighteen.bin6000000000              6000000000      0:00:01\r\n"},
      {7, "x", 0, 360000, "7     x                 0                       0               100:00:00\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatStatRow(c.row, c.name, c.bytes, c.seconds), c.line) << c.name;
}

TEST(ProgressStatistics, FileGetsHeadingOnceAndNumberedRows) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::path stat = dir.path() / "stat.txt";
  Session s;
  s.StatFile = File::Create(stat.string());
  ASSERT_TRUE(s.StatFile.valid());
  // ResetStatistics starts the row numbering afresh, so the first row written is number 1.
  ResetStatistics(s);

  // Not open: nothing written, and no row number used up.
  s.StatFileOpen = 0;
  EXPECT_TRUE(WriteStatLine(s, 0, 9000, 1, "skipped"));
  EXPECT_EQ(ReadAll(stat), "");

  s.StatFileOpen = 1;
  // Times are in milliseconds, and whole seconds are subtracted: 3700 gives 3 and 1500 gives 1, so
  // the row shows 2 s and 1234/2 = 617 B/s. This first written row also brings the heading into
  // the file.
  EXPECT_TRUE(WriteStatLine(s, 1500, 3700, 1234, "readme.txt"));
  // 999 ms to 1000 ms counts as one second: whole seconds are subtracted.
  EXPECT_TRUE(WriteStatLine(s, 999, 1000, 50, "D:\\out\\b.bin"));

  const std::string text = ReadAll(stat);
  const std::string prefix = "\r\nVANTO v1.5.0 ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // The local time in the asctime form, e.g. "Fri Aug 15 09:30:00 1997".
  const std::string shape = "AAA AAA 99 99:99:99 9999";
  // The 24 characters after the prefix are the time stamp. Each must match the shape position by
  // position: A for a letter, 9 for a digit, and any other character exactly.
  const std::string when = text.substr(prefix.size(), shape.size());
  ASSERT_EQ(when.size(), shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(when[i]);
    const bool fits = shape[i] == 'A' ? std::isalpha(c) != 0
                      : shape[i] == '9' ? std::isdigit(c) != 0
                                        : when[i] == shape[i];
    EXPECT_TRUE(fits) << "asctime " << when;
  }
  // After the time come a blank line, the column heading, then rows numbered 1 and 2. This shows
  // that the call made while the file was closed used no number, and that the second name lost its
  // drive and directory.
  EXPECT_EQ(text.substr(prefix.size() + shape.size()),
            std::string("\r\n\r\n") + kColumns +
                "1     readme.txt        1234                    617             0:00:02\r\n"
                "2     b.bin             50                      50              0:00:01\r\n");
  // Given the same time text, FormatStatHeading must rebuild the file's heading byte for byte:
  // prefix, time, two line ends and the column line.
  EXPECT_EQ(FormatStatHeading(when), text.substr(0, prefix.size() + shape.size() + 4) + kColumns);
  ResetStatistics(s);
}

// ---------------------------------------------------------------- split

TEST(ProgressSplit, Names) {
  const std::string long_remote(300, 'r');
  const std::string long_local = "/data/" + std::string(300, 'l');
  struct Case {
    std::string arg, remote, local;
  };
  // A colon or blank before a drive letter, or the last blank before a slash, starts the local
  // path. A lone local path becomes both names, and an argument beginning with a blank leaves the
  // remote name empty. Nothing is trimmed or cut, even at 300 characters.
  const Case cases[] = {
      {"readme.txt:C:\\in\\readme.txt", "readme.txt", "C:\\in\\readme.txt"},
      {"readme.txt C:\\in\\readme.txt", "readme.txt", "C:\\in\\readme.txt"},
      {"a:b C:\\x", "a:b", "C:\\x"},
      {"C:\\x", "C:\\x", "C:\\x"},                  // local path alone (MPUT)
      {"readme.txt C:\\in\\x  ", "readme.txt", "C:\\in\\x  "},  // trailing blanks kept
      {"readme.txt C:readme.txt", "readme.txt", "C:readme.txt"},
      {"my file C:/in/my file", "my file", "C:/in/my file"},
      {"/pub/readme.txt /data/in/readme.txt", "/pub/readme.txt", "/data/in/readme.txt"},
      {"readme.txt /tmp/x", "readme.txt", "/tmp/x"},
      {"a b /x /y", "a b /x", "/y"},                // the last " /" starts the local path
      {"a:b /tmp/x", "a:b", "/tmp/x"},              // a colon in the remote name
      {"readme.txt /tmp/a b:c", "readme.txt", "/tmp/a b:c"},
      {"/tmp/x", "/tmp/x", "/tmp/x"},               // POSIX local path alone
      {"/tmp/my file", "/tmp/my file", "/tmp/my file"},
      {" /tmp/list.txt", "", "/tmp/list.txt"},  // a listing of the current directory
      {" C:\\list.txt", "", "C:\\list.txt"},
      {long_remote + " " + long_local, long_remote, long_local},  // nothing cut
  };
  for (const auto& c : cases) {
    Session s;
    // kCmdNONE opens no local file, so only the split is checked, and the old names must be
    // overwritten.
    s.CurrentCommand.Id = kCmdNONE;
    s.CurrentCommand.Text = c.arg;
    s.RemoteName = s.LocalName = "old";
    ASSERT_TRUE(SplitTransferArgument(s)) << c.arg << " -> " << s.ErrorText;
    EXPECT_EQ(s.RemoteName, c.remote) << c.arg;
    EXPECT_EQ(s.LocalName, c.local) << c.arg;
    EXPECT_FALSE(s.LocalFile.valid());
  }
}

TEST(ProgressSplit, RefusedArguments) {
  // Refused are arguments with no local path, a drive that is not a single letter, or an empty
  // name before a colon, and, for RETR, an argument with no remote name at all.
  const char* const refused[] = {
      "",  "readme.txt", "remote local", ":readme.txt", "1:\\x", "ab:\\x",
      " C:\\x",  // a file transfer names its remote file
      " /tmp/x",
  };
  for (const char* arg : refused) {
    Session s;
    s.CurrentCommand.Id = kCmdRETR;
    s.CurrentCommand.Text = arg;
    s.RemoteName = s.LocalName = "old";
    EXPECT_FALSE(SplitTransferArgument(s)) << arg;
    EXPECT_EQ(s.ErrorText,
              std::string("Invalid transfer argument (expected a remote name and a local path): ") +
                  arg + "\r\n");
    // A refused split leaves both names empty, not holding their old values, and opens no file.
    EXPECT_EQ(s.RemoteName, "");
    EXPECT_EQ(s.LocalName, "");
    EXPECT_FALSE(s.LocalFile.valid());
  }
}

TEST(ProgressSplit, OpensTheLocalFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path().string();
  fs::create_directory(dir.path() / "sub");
  WriteText(dir.path() / "old.txt", "old content");
  WriteText(dir.path() / "up.txt", "to send");

  enum Check { kCreated, kReadable, kNone };
  struct Case {
    int id;
    std::string local;  // as written in the argument
    int no_store_error;
    bool ok;
    const char* error;  // format with %s for the local name, or ""
    Check check;
    std::string path;   // the Linux file expected (kCreated / kReadable)
  };
  // For RETR the local name keeps its trailing blanks, but the file opened drops them and reads
  // backslashes as slashes; a missing directory or a directory as the target fails with the create
  // message. STOR opens an existing file for reading, and with NoStoreFileError at 1 a missing
  // file ends the command without error.
  const Case cases[] = {
      {kCmdRETR, d + "/old.txt  ", 0, true, "", kCreated, d + "/old.txt"},  // truncated
      {kCmdRETR, d + "/sub\\new.txt", 0, true, "", kCreated, d + "/sub/new.txt"},
      {kCmdRETR, d + "/missing/x.txt", 0, false, "_lcreat()=HFILE_ERROR with Filename=%s\r\n",
       kNone, ""},
      {kCmdRETR, d + "/sub", 0, false, "_lcreat()=HFILE_ERROR with Filename=%s\r\n", kNone, ""},
      {kCmdSTOR, d + "/up.txt ", 0, true, "", kReadable, d + "/up.txt"},
      {kCmdSTOR, d + "/absent.txt", 0, false, "_open()=HFILE_ERROR with Filename=%s\r\n", kNone,
       ""},
      {kCmdSTOR, d + "/sub", 0, false, "_open()=HFILE_ERROR with Filename=%s\r\n", kNone, ""},
      {kCmdSTOR, d + "/absent.txt", 1, true, "", kNone, ""},  // ends the command quietly
      {kCmdLIST, d + "/absent.txt", 0, true, "", kNone, ""},  // other commands open nothing
  };
  for (const auto& c : cases) {
    Session s;
    s.CurrentCommand.Id = c.id;
    s.CurrentCommand.Text = "remote.txt " + c.local;
    s.NoStoreFileError = c.no_store_error;
    // Busy and waiting are set so the test can see which case clears them: only STOR with
    // NoStoreFileError at 1.
    s.CommandBusy = 1;
    s.CurrentState.WaitingForResponseCode = 1;
    const std::string what = std::to_string(c.id) + " " + c.local;

    EXPECT_EQ(SplitTransferArgument(s), c.ok) << what;
    EXPECT_EQ(s.LocalName, c.local) << what;
    EXPECT_EQ(s.ErrorText, c.ok ? std::string() : Format(c.error, c.local.c_str())) << what;
    const bool ended = c.id == kCmdSTOR && c.no_store_error == 1;
    EXPECT_EQ(s.CommandBusy, ended ? 0 : 1) << what;
    EXPECT_EQ(s.CurrentState.WaitingForResponseCode, ended ? 0 : 1) << what;
    EXPECT_EQ(s.LocalFile.valid(), c.check != kNone) << what;
    if (c.check == kCreated) {
      // The download goes into a part file beside the target, which takes
      // the target's name only when kept: until then the target is as it was.
      const std::string before = fs::exists(c.path) ? ReadAll(c.path) : "(none)";
      EXPECT_EQ(s.PartTarget, c.path) << what;
      // Writing goes to the part file, so the target keeps its earlier content, or stays absent,
      // until KeepDownload moves the part file onto it and clears PartPath.
      EXPECT_EQ(s.LocalFile.Write("new"), 3);
      EXPECT_EQ(fs::exists(c.path) ? ReadAll(c.path) : "(none)", before) << what;
      s.LocalFile.Close();
      EXPECT_TRUE(KeepDownload(s)) << what << s.ErrorText;
      EXPECT_EQ(ReadAll(c.path), "new") << what;
      EXPECT_TRUE(s.PartPath.empty()) << what;
    } else if (c.check == kReadable) {
      char buf[16] = {};
      EXPECT_EQ(s.LocalFile.Read(buf, sizeof buf), 7);
      EXPECT_EQ(std::string(buf), "to send");
    }
  }
}

TEST(ProgressSplit, DriveLetterMapsThroughSettings) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string ini = (dir.path() / "vanto.ini").string();
  WriteText(ini, "[Drives]\r\nC=" + dir.path().string() + "\r\n");
  // The case needs the settings reader to return the drive mapping and is skipped without it.
  if (IniGetString("Drives", "C", "", ini).empty())
    GTEST_SKIP() << "the settings reader does not read files yet";

  Session s;
  s.SettingsPath = ini;
  s.CurrentCommand.Id = kCmdRETR;
  s.CurrentCommand.Text = "readme.txt:C:\\in.txt ";
  ASSERT_TRUE(SplitTransferArgument(s)) << s.ErrorText;
  EXPECT_EQ(s.LocalName, "C:\\in.txt ");
  // C maps to the temp directory, so the part target is that directory's in.txt with the trailing
  // blank dropped. The part file is created beside it under a dot-prefixed name with the
  // .vanto-part suffix.
  EXPECT_EQ(s.PartTarget, (dir.path() / "in.txt").string());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / ".in.txt.vanto-part"));
}

}  // namespace
}  // namespace vanto
