// The name list cut into arbitrary blocks: the first byte chooses MGET or
// DELR, each piece's first byte the length of the piece that follows. The
// line splitter alone must give the same lines whatever the cut. The engine,
// which needs the run's settings and temporary script for what a line
// means, must write no control character into the temporary script but the
// line ends of its own lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session.h"
#include "parse/name_lines.h"
#include "multi/nlst.h"
#include "multi/tempscript.h"

namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

void Collect(vanto::NameListLines& splitter, std::string_view block, Lines& out) {
  splitter.Take(block, [&out](std::string_view line, bool overlong) {
    if (line.size() > vanto::kMaxNameLine || line.find('\r') != std::string_view::npos) __builtin_trap();
    out.emplace_back(line, overlong);
  });
}

// The splitter over the pieces and over the whole text.
void CheckSplitter(const uint8_t* data, size_t size) {
  vanto::NameListLines cut, whole;
  Lines by_piece, at_once;
  std::string text;
  size_t i = 1;
  while (i < size) {
    size_t len = data[i++] % 128 + 1;
    if (len > size - i) len = size - i;
    if (len == 0) break;
    const std::string_view piece(reinterpret_cast<const char*>(data + i), len);
    Collect(cut, piece, by_piece);
    text.append(piece);
    i += len;
  }
  Collect(whole, text, at_once);
  if (by_piece != at_once || cut.total() != text.size() || cut.carrying() != whole.carrying())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CheckSplitter(data, size);
  static const std::string path = "fuzz-nlst-" + std::to_string(getpid()) + ".tm2";
  vanto::Session s;
  s.TempScriptPath = path;
  if (!vanto::CreateTempScript(s)) return 0;
  s.MultiCommand = data[0] & 1 ? vanto::kCmdDELR : vanto::kCmdMGET;
  s.SkipExistingLocal = 0;
  s.NlstPattern = data[0] & 2 ? "*" : "*.t?t";
  s.RemoteName = "pub/";
  s.LocalName = "/tmp/vanto-fuzz-none";
  s.DataPhase.NameList.Start();
  size_t i = 1;
  while (i < size) {
    size_t len = data[i++] % 128 + 1;
    if (len > size - i) len = size - i;
    if (len == 0) break;
    if (!vanto::TakeNameList(s, std::string_view(reinterpret_cast<const char*>(data + i), len))) break;
    i += len;
  }
  // No line of the temporary script may hold a control character other
  // than its own CR LF end.
  std::string text(1 << 16, '\0');
  s.TempScriptFile.Seek(0, SEEK_SET);
  int64_t n = s.TempScriptFile.Read(text.data(), text.size());
  for (int64_t k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(text[static_cast<size_t>(k)]);
    if (c < 0x20 && c != '\r' && c != '\n') __builtin_trap();
  }
  return 0;
}
