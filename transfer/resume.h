// The resume records of a script: what a download's part file is part of,
// and which remote file an upload began, so that "Resume" only ever goes on
// with the same file. They are kept in one small file beside the script's
// settings file ("job.ini.resume"), private to the job's user, and the file
// goes when no record is left in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.h"

namespace vanto {

struct ResumeEntry {
  // 'G': a download's part file; 'P': an upload this program began.
  char kind = 'G';
  std::string server;  // "host:port" of the control connection
  std::string remote;  // the remote file's name as it was requested
  std::string local;   // the download's target, or the upload's local file
  // 'G': the part file (its path and identity); 'P': unused.
  std::string part;
  uint64_t dev = 0;
  uint64_t ino = 0;
  // 'G': the remote file's size and modification time (MDTM text, empty
  // when the server has none) when the download began.
  // 'P': the local file's size and modification time (nanoseconds).
  uint64_t size = 0;
  std::string stamp;

  bool SameKey(const ResumeEntry& o) const {
    return kind == o.kind && server == o.server && remote == o.remote && local == o.local;
  }
  bool operator==(const ResumeEntry&) const = default;
};

// The text of a records file and back. Lines that cannot be read are left
// out; at most kMaxResumeEntries are read.
std::vector<ResumeEntry> ParseResumeRecords(std::string_view text);
std::string FormatResumeRecords(const std::vector<ResumeEntry>& entries);

constexpr size_t kMaxResumeEntries = 4096;
constexpr size_t kMaxResumeFile = 1 << 20;

// Where the run keeps its records: beside the script's settings file, or,
// when that folder takes no new files, in the user's private runtime folder.
std::string ResumeRecordsPath(Session& s);

// The record with the key of `want` (kind, server, remote, local), if any.
bool FindResumeEntry(Session& s, const ResumeEntry& want, ResumeEntry& found);
// Stores `e`, replacing the record of its key (and, for a download, any
// other record of the same target). False (with a log line) when the
// records cannot be written.
bool PutResumeEntry(Session& s, const ResumeEntry& e);
// Removes the record with the key of `e`, if there is one.
void DropResumeEntry(Session& s, const ResumeEntry& e);

// "host:port" of the run's control connection, as the records name it.
std::string ResumeServer(const Session& s);

}  // namespace vanto
