// The line splitter of a name list: the server's names arrive over the data
// connection in blocks of any size and are cut into lines here. Text in,
// lines out; what a line means (a name to fetch or delete) is the name-list
// engine's (multi/nlst.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vanto {

// Longest name-list line taken; a longer one is skipped whole.
constexpr size_t kMaxNameLine = 4096;

// Lines end with CR; an LF right after it, in the same block or the next,
// belongs to that line end. A line that has not ended yet is carried over to
// the next block; a list whose last line never ends leaves it unread.
class NameListLines {
 public:
  // A name list starts: no carried-over line, no line end pending. The
  // count of bytes received goes on over the whole run.
  void Start() {
    line_.clear();
    after_cr_ = false;
    overlong_ = false;
  }

  // One block: `each(line, overlong)` is called for every line that ends in
  // it, in order. A line that outgrew kMaxNameLine comes as its first
  // kMaxNameLine bytes with `overlong` true.
  template <class Each>
  void Take(std::string_view block, Each&& each) {
    total_ += block.size();
    for (char c : block) {
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        each(std::string_view(line_), overlong_);
        line_.clear();
        overlong_ = false;
        after_cr_ = true;
        continue;
      }
      if (line_.size() < kMaxNameLine)
        line_.push_back(c);
      else
        overlong_ = true;
    }
  }

  // A line is carried over from the last block.
  bool carrying() const { return !line_.empty(); }
  // Name-list bytes received in this run.
  uint64_t total() const { return total_; }

 private:
  std::string line_;  // the line not yet ended
  bool after_cr_ = false;  // the last byte taken was a CR: an LF now belongs to it
  bool overlong_ = false;  // the current line outgrew kMaxNameLine
  uint64_t total_ = 0;
};

}  // namespace vanto
