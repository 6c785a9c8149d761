// Settings files: INI text read and written with the profile semantics that
// scripts and the programs that start us rely on.
//  - section and key names match without regard to case;
//  - blanks around names and values are trimmed, surrounding quotes removed;
//  - integers are read from their leading digits (an optional sign first);
//  - a write keeps every other line, creates the file or section when
//    missing, and replaces the file atomically (temporary file + rename);
//    temporary files that a killed writer left behind are removed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// The key's value, or nothing when the file, section or key is missing.
std::optional<std::string> IniLookup(const std::string& section, const std::string& key,
                                     const std::string& file);

// The key's value, or `def` when the file, section or key is missing.
std::string IniGetString(const std::string& section, const std::string& key,
                         const std::string& def, const std::string& file);

// The key's value as a whole number, or `def` when missing. A value without
// leading digits reads as 0.
int IniGetInt(const std::string& section, const std::string& key, int def,
              const std::string& file);

// A value read as a whole number, as IniGetInt reads it: its leading
// digits after an optional sign; 0 when it has none (`has_digits` false).
int IniIntValue(std::string_view value, bool* has_digits = nullptr);

// One line of a settings file as the reader sees it.
struct IniLine {
  enum class Kind { kSection, kKey, kOther };  // kOther: neither, nor a remark
  Kind kind = Kind::kOther;
  uint64_t number = 0;  // from 1
  std::string name;     // the section or key name, trimmed
  std::string value;    // a key's value, trimmed and unquoted as a read returns it
};

// Hands every section, key and unreadable line of `file` to `take`, in
// order (blank and remark lines are left out); `take` returns false to
// stop. False with errno set when the file cannot be read (ENOENT when it
// does not exist).
bool IniForEach(const std::string& file, const std::function<bool(const IniLine&)>& take);

// Sets the key; returns false when the file could not be written, with the
// reason in `error` when given. When the directory takes no new files but
// the file itself may be written, the file is rewritten in place instead.
bool IniWriteString(const std::string& section, const std::string& key,
                    const std::string& value, const std::string& file,
                    std::string* error = nullptr);

}  // namespace vanto
