// Settings files: INI text read and written with the profile semantics that
// scripts and the programs that start us rely on.
//  - section and key names match without regard to case;
//  - blanks around names and values are trimmed, surrounding quotes removed;
//  - integers are read from their leading digits (an optional sign first);
//  - a write keeps every other line, creates the file or section when
//    missing, and replaces the file atomically (temporary file + rename);
//    temporary files that a killed writer left behind are removed.
#pragma once

#include <optional>
#include <string>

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

// Sets the key; returns false when the file could not be written, with the
// reason in `error` when given. When the directory takes no new files but
// the file itself may be written, the file is rewritten in place instead.
bool IniWriteString(const std::string& section, const std::string& key,
                    const std::string& value, const std::string& file,
                    std::string* error = nullptr);

}  // namespace vanto
