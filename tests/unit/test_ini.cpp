/*
 * Exercises the INI functions against real files in a private temporary directory that the fixture
 * creates before each test and removes after it. Put writes raw bytes so line ends, NULs and
 * overlong lines reach the reader unchanged, Slurp reads files back for byte-exact checks, and
 * Entries lists the directory so each write can be shown to leave no extra file. Reading tests fix
 * lookup and integer rules, writing tests fix what is kept, added or refused, and forked writers
 * check that readers see only whole files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ini.h"

namespace fs = std::filesystem;
using vanto::IniGetInt;
using vanto::IniGetString;
using vanto::IniLookup;
using vanto::IniWriteString;

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vanto_ini_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer, so tmpl then holds the created directory's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string Put(const std::string& name, const std::string& bytes) const {
    // Binary mode keeps CR LF and NULs as given; the temporary stream closes at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> Entries() const {
    // Sorted so tests can compare with an exact list and catch temporary or backup files left by a
    // write.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

std::string Lf(std::string s) {
  // Removes each CR that a LF follows, turning CR LF into LF while a lone CR stays: a CR LF b CR
  // becomes a LF b CR.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Each line probes one reader rule; Orphan comes before any section, a second section named
// settings follows, and the last line has no line end.
const std::string kSample =
    "Orphan=before any section\r\n"
    "; a comment\r\n"
    "[Settings]\r\n"
    "Name=plain\r\n"
    "  Spaced  =   value with blanks   \r\n"
    "\tTabbed\t=\tx\t\r\n"
    "Quoted=\"  kept  \"\r\n"
    "Single='x'\r\n"
    "Mismatch=\"x'\r\n"
    "Lone=\"\r\n"
    "Empty=\r\n"
    ";Commented=yes\r\n"
    "Dup=first\r\n"
    "DUP=second\r\n"
    "NoEquals\r\n"
    "Eq=a=b\r\n"
    "Num1=120abc\r\n"
    "Num2=abc\r\n"
    "Num3=  -42\r\n"
    "Num4=+7\r\n"
    "Num5=99999999999\r\n"
    "Num6=\"15\"\r\n"
    "Num7=-99999999999\r\n"
    "Num8=-\r\n"
    "\r\n"
    "[ Other Section ] trailing text\r\n"
    "Name=other\r\n"
    "[settings]\r\n"
    "Late=second section of the same name\r\n"
    "[Trailing]\r\n"
    "Last=no line end";

// The same cases run on the CR LF, LF and BOM-prefixed copies: names match without case and after
// trimming, only the first section of a name and the first of duplicate keys count, one pair of
// matching quotes is stripped while mismatched or lone quotes stay, and a missing entry is nullopt
// while an empty value is "".
TEST_F(IniTest, IniReadTable) {
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Settings", "Name", "plain"},
      {"SETTINGS", "nAmE", "plain"},
      {" Settings ", " Name ", "plain"},
      {"Settings", "Spaced", "value with blanks"},
      {"Settings", "Tabbed", "x"},
      {"Settings", "Quoted", "  kept  "},
      {"Settings", "Single", "x"},
      {"Settings", "Mismatch", "\"x'"},
      {"Settings", "Lone", "\""},
      {"Settings", "Empty", ""},
      {"Settings", "Commented", std::nullopt},
      {"Settings", ";Commented", std::nullopt},
      {"Settings", "Dup", "first"},
      {"Settings", "NoEquals", std::nullopt},
      {"Settings", "Eq", "a=b"},
      {"Settings", "Orphan", std::nullopt},
      {"Other Section", "NAME", "other"},
      {"Settings", "Late", std::nullopt},
      {"Trailing", "Last", "no line end"},
      {"Missing", "Name", std::nullopt},
      {"Settings", "Missing", std::nullopt},
      {"Settings", "", std::nullopt},
  };
  const std::pair<const char*, std::string> files[] = {
      {"crlf.ini", kSample}, {"lf.ini", Lf(kSample)}, {"bom.ini", "\xEF\xBB\xBF" + kSample}};
  for (const auto& [name, bytes] : files) {
    std::string file = Put(name, bytes);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " [" + c.section + "] " + c.key);
      EXPECT_EQ(IniLookup(c.section, c.key, file), c.want);
      EXPECT_EQ(IniGetString(c.section, c.key, "DEF", file), c.want.value_or("DEF"));
    }
  }
}

// Leading digits count (120abc gives 120), no digits give 0 rather than the default, blanks and a
// sign may lead, quotes are stripped first, and overflow clamps to INT_MAX or INT_MIN; only a
// missing key or file gives 55.
TEST_F(IniTest, IniGetIntTable) {
  std::string file = Put("int.ini", kSample);
  struct Case {
    const char* key;
    int want;
  };
  const Case cases[] = {
      {"Num1", 120},   {"Num2", 0},      {"Num3", -42}, {"Num4", 7},
      {"Num5", INT_MAX}, {"Num6", 15},   {"Num7", INT_MIN}, {"Num8", 0},
      {"Empty", 0},    {"Missing", 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IniGetInt("Settings", c.key, 55, file), c.want);
  }
  EXPECT_EQ(IniGetInt("Settings", "Num1", 55, Path("absent.ini")), 55);
}

TEST_F(IniTest, IniMissingOrUnusableFileReadsAsMissing) {
  EXPECT_EQ(IniLookup("Settings", "Name", Path("absent.ini")), std::nullopt);
  EXPECT_EQ(IniGetString("Settings", "Name", "d", Path("absent.ini")), "d");
  EXPECT_EQ(IniLookup("Settings", "Name", dir_.string()), std::nullopt);  // a directory
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // A FIFO with no writer would hold an ordinary open for reading, so the lookup has to return
  // instead of waiting there.
  EXPECT_EQ(IniLookup("Settings", "Name", Path("fifo")), std::nullopt);  // must not block
}

// Deterministic binary noise with NULs, brackets and '=' but no line ends
// unless asked for.
std::string Noise(size_t n, bool with_newlines) {
  std::string s;
  s.reserve(n);
  // A fixed seed and a 32-bit multiply-and-add that wraps give the same bytes on every run; the
  // top byte becomes the character.
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    char c = static_cast<char>(x >> 24);
    // Without line ends the whole buffer forms a single line.
    if (!with_newlines && (c == '\n' || c == '\r')) c = '[';
    s += c;
  }
  return s;
}

TEST_F(IniTest, IniGarbageFileIsMissing) {
  std::string small = Put("small.bin", Noise(4096, true));
  std::string huge = Put("huge.bin", Noise(3 * 1024 * 1024, false));
  // The length 20 is given so the embedded NULs stay in the string.
  std::string brackets = Put("brackets.bin", std::string("[Settings\0x]\n=\n[\n\0=\0", 20));
  for (const std::string& f : {small, huge, brackets}) {
    EXPECT_EQ(IniLookup("Settings", "Name", f), std::nullopt);
    EXPECT_EQ(IniGetInt("Settings", "Name", -3, f), -3);
  }
}

TEST_F(IniTest, IniOverlongLineIsPassedOverAndKeptOnWrite) {
  // A line of several megabytes is neither a section nor a key; the lines
  // after it still count, and a write keeps it byte for byte.
  std::string noise = Noise(3 * 1024 * 1024 + 7, false) + "\r";
  // The long line ends in a lone CR before CR LF; the expected file repeats those bytes exactly
  // and changes only k's value.
  std::string bytes = noise + "\r\n[S]\r\nk=v\r\n";
  std::string file = Put("long.ini", bytes);
  EXPECT_EQ(IniLookup("S", "k", file), "v");
  ASSERT_TRUE(IniWriteString("S", "k", "w", file));
  EXPECT_EQ(Slurp(file), noise + "\r\n[S]\r\nk=w\r\n");
}

TEST_F(IniTest, IniLargeFileReadAndWrite) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    bytes += "[Section" + std::to_string(i) + "]\r\n";
    for (int k = 0; k < 5; ++k)
      bytes += "Key" + std::to_string(k) + "=value " + std::to_string(i * 10 + k) + "\r\n";
  }
  std::string file = Put("large.ini", bytes);
  EXPECT_EQ(IniLookup("Section19999", "Key4", file), "value 199994");
  ASSERT_TRUE(IniWriteString("Section19999", "Key4", "changed", file));
  std::string want = bytes;
  // rfind picks the last occurrence, the one in Section19999 (19999 * 10 + 4 = 199994), and 12 is
  // the length of "value 199994".
  want.replace(want.rfind("value 199994"), 12, "changed");
  EXPECT_EQ(Slurp(file), want);
}

// Each case starts from a fresh w.ini: a replaced key keeps its spelling and leading blanks up to
// '=', a new key goes after the section's last non-blank line, new lines follow the file's line
// end or fall back to CR LF, and values with edge blanks or surrounding quotes are double-quoted.
TEST_F(IniTest, IniWriteTable) {
  struct Case {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  const Case cases[] = {
      {"replace keeps everything else and the key's own spelling",
       "; top\r\n[A]\r\n  x = 1 \r\n[Status]\r\n; note\r\n  ExitCode = Success  \r\nOther=1\r\n",
       "STATUS", "exitcode", "Failure",
       "; top\r\n[A]\r\n  x = 1 \r\n[Status]\r\n; note\r\n  ExitCode =Failure\r\nOther=1\r\n"},
      {"only the first occurrence in the first matching section",
       "[A]\nk=1\nk=2\n[a]\nk=3\n", "A", "K", "new", "[A]\nk=new\nk=2\n[a]\nk=3\n"},
      {"a commented key is not the key", "[A]\n;k=1\n", "A", "k", "v", "[A]\n;k=1\nk=v\n"},
      {"new key goes before the blank lines ending the section",
       "[A]\r\nx=1\r\n\r\n  \r\n[B]\r\ny=2\r\n", "A", "k", "v",
       "[A]\r\nx=1\r\nk=v\r\n\r\n  \r\n[B]\r\ny=2\r\n"},
      {"new key in the last section, blank lines at the end", "[A]\nx=1\n\n", "A", "k", "v",
       "[A]\nx=1\nk=v\n\n"},
      {"new key after a last line without line end", "[A]\r\nx=1", "A", "k", "v",
       "[A]\r\nx=1\r\nk=v\r\n"},
      {"new section at the end keeps LF", "[A]\nx=1\n", "STATUS", "ExitCode", "",
       "[A]\nx=1\n[STATUS]\nExitCode=\n"},
      {"new section after a last line without line end", "[A]\r\nx=1", "B", "k", "v",
       "[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
      {"empty file gets CR LF", "", "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"no line end anywhere gets CR LF", "[A]", "A", "k", "v", "[A]\r\nk=v\r\n"},
      {"garbage before is kept", std::string("\x01\x02=\0zz\n", 7), "S", "k", "v",
       std::string("\x01\x02=\0zz\n[S]\nk=v\n", 15)},
      {"names are trimmed", "", " S ", " k ", "v", "[S]\r\nk=v\r\n"},
      {"value with edge blanks is quoted", "[S]\r\nk=old\r\n", "S", "k", " v ",
       "[S]\r\nk=\" v \"\r\n"},
      {"quoted-looking value is quoted again", "", "S", "k", "'v'", "[S]\r\nk=\"'v'\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = Put("w.ini", c.before);
    ASSERT_TRUE(IniWriteString(c.section, c.key, c.value, file));
    EXPECT_EQ(Slurp(file), c.after);
    // Every write must read back as exactly the value given and leave no other file in the
    // directory.
    EXPECT_EQ(IniLookup(c.section, c.key, file), c.value);
    EXPECT_EQ(Entries(), std::vector<std::string>{"w.ini"});
  }
}

TEST_F(IniTest, IniWriteCreatesFileAndRoundTrips) {
  std::string file = Path("new.ini");
  const char* values[] = {"", "Success", " padded ", "\"dq\"", "'sq'", "a=b;c", "\"half"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(IniWriteString("STATUS", "ExitCode", v, file));
    EXPECT_EQ(IniLookup("status", "exitcode", file), v);
  }
  ASSERT_TRUE(IniWriteString("Settings", "Other", "1", file));
  EXPECT_EQ(IniGetInt("Settings", "Other", 0, file), 1);
  // Only the last value stays, written bare since a lone leading quote reads back as itself, and
  // the newly created file uses CR LF.
  EXPECT_EQ(Slurp(file), "[STATUS]\r\nExitCode=\"half\r\n[Settings]\r\nOther=1\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"new.ini"});
}

// The write keeps the file's mode bits, and a write through a symlink changes the target while the
// link stays a link.
TEST_F(IniTest, IniWriteKeepsPermissionBitsAndSymlink) {
  std::string file = Put("perm.ini", "[S]\nk=1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(IniWriteString("S", "k", "2", file));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::symlink("perm.ini", Path("link.ini").c_str()), 0);
  ASSERT_TRUE(IniWriteString("S", "k", "3", Path("link.ini")));
  EXPECT_TRUE(fs::is_symlink(Path("link.ini")));
  EXPECT_EQ(Slurp(file), "[S]\nk=3\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.ini", "perm.ini"}));
}

TEST_F(IniTest, IniWriteFailuresChangeNothing) {
  EXPECT_FALSE(IniWriteString("S", "k", "v", Path("no/such/dir/x.ini")));
  EXPECT_FALSE(IniWriteString("S", "k", "v", dir_.string()));

  const std::string before = "[S]\r\nk=1\r\n";
  std::string file = Put("x.ini", before);
  // Line breaks or separators in names or values would change the file's
  // structure (or could not be read back), so they are refused.
  EXPECT_FALSE(IniWriteString("S", "k", "v\r\n[T]\r\nz=1", file));
  EXPECT_FALSE(IniWriteString("S", "a=b", "v", file));
  EXPECT_FALSE(IniWriteString("S", ";k", "v", file));
  EXPECT_FALSE(IniWriteString("S", "[k", "v", file));
  EXPECT_FALSE(IniWriteString("S]x", "k", "v", file));
  EXPECT_FALSE(IniWriteString("S\nT", "k", "v", file));
  EXPECT_FALSE(IniWriteString("S", " ", "v", file));
  EXPECT_FALSE(IniWriteString("", "k", "v", file));
  EXPECT_EQ(Slurp(file), before);

  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(IniWriteString("S", "k", "v", Path("fifo")));
  // The refused FIFO must still be a FIFO afterwards, not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));

  // Root ignores permission bits, so the read-only and unreadable cases run only for other users.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_FALSE(IniWriteString("S", "k", "2", file));  // read-only file
    ASSERT_EQ(::chmod(file.c_str(), 0000), 0);
    // An unreadable file cannot supply the lines to keep, so the write must fail instead of
    // producing a file without them.
    EXPECT_FALSE(IniWriteString("S", "k", "2", file));  // unreadable: never clobbered
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(Slurp(file), before);
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"fifo", "x.ini"}));
}

// Four forked children each write ExitCode 100 times, alternating Success and Failure, while the
// parent reads 300 times; each read must see a whole file, so ExitCode is empty or one of the two
// values, never the default, and the 20000-byte Pad arrives intact.
TEST_F(IniTest, IniConcurrentWritersNeverExposeAPartialFile) {
  std::string pad(20000, 'p');
  std::string file = Put("run.ini", "[Settings]\r\nPad=" + pad + "\r\n[STATUS]\r\nExitCode=\r\n");
  std::vector<pid_t> kids;
  for (int w = 0; w < 4; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // ok records whether every write succeeded; the child leaves through _exit, which skips
      // atexit handlers and stdio buffers inherited from the parent.
      bool ok = true;
      for (int i = 0; i < 100; ++i)
        ok = IniWriteString("STATUS", "ExitCode", (i + w) % 2 ? "Success" : "Failure", file) && ok;
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < 300; ++i) {
    std::string v = IniGetString("STATUS", "ExitCode", "MISSING", file);
    EXPECT_TRUE(v.empty() || v == "Success" || v == "Failure") << v;
    EXPECT_EQ(IniGetString("Settings", "Pad", "", file), pad);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 0 shows that each of that child's 100 writes returned true.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"run.ini"});
}

}  // namespace

namespace {

// Lines as IniForEach hands them out: "number kind name=value".
std::vector<std::string> Walk(const std::string& file) {
  // Each line the walk reports becomes one string; a false result from IniForEach adds
  // "unreadable".
  std::vector<std::string> seen;
  const bool read = vanto::IniForEach(file, [&](const vanto::IniLine& l) {
    const char* kind = l.kind == vanto::IniLine::Kind::kSection ? "section"
                       : l.kind == vanto::IniLine::Kind::kKey   ? "key"
                                                                 : "other";
    seen.push_back(std::to_string(l.number) + " " + kind + " " + l.name + "=" + l.value);
    return true;
  });
  if (!read) seen.push_back("unreadable");
  return seen;
}

}  // namespace

// Numbers start at 1 with the BOM line and count every line, but the remark on 2 and the blank on
// 3 are not handed out; names and values come trimmed and unquoted, the megabyte line and the line
// without '=' come as other, and the last line counts without a line end.
TEST_F(IniTest, IniForEachNumbersTheLinesAsTheReaderSeesThem) {
  // A BOM, CR LF and LF, remarks and blank lines, quotes, a line without
  // '=' and a line of megabytes: each handed out once, with its number.
  const std::string huge(3 * 1024 * 1024, 'x');
  const std::string file = Put("walk.ini", "\xEF\xBB\xBF[Settings]\r\n; remark\r\n\r\n Debug = 1 \n"
                                           "Name=\"a b\"\n" + huge + "\nno key here\n[STATUS]\nExitCode=");
  EXPECT_EQ(Walk(file), (std::vector<std::string>{
                            "1 section Settings=", "4 key Debug=1", "5 key Name=a b", "6 other =",
                            "7 other =", "8 section STATUS=", "9 key ExitCode="}));
  EXPECT_EQ(Walk(Path("missing.ini")), std::vector<std::string>{"unreadable"});
  // A missing file makes IniForEach return false with errno set to ENOENT.
  EXPECT_EQ(errno, ENOENT);
}
