// What the file transfers share: splitting a transfer argument, the progress
// display, the bar, and the statistics file.
#pragma once

#include <cstdint>
#include <string>

#include "core/session.h"

namespace vanto {

// TransferProgress, the record of one kind of transfer, is in core/session.h.

// Milliseconds of a monotonic process clock.
uint64_t ProcessClockMs();

// Splits a transfer argument `a` into the remote name and the local path;
// false when there is no valid split. A drive-letter local path wins, except
// that a drive colon not followed by a separator ("C:name", or the colon of
// a remote name such as "a:b /tmp/x") gives way to a POSIX local path when
// the argument has one. One name alone stands for both.
bool SplitNames(const std::string& a, std::string& remote, std::string& local);

// Splits CurrentCommand.Text into RemoteName and LocalName and, for RETR,
// creates the local file (the part file beside the target, see PartPath), for STOR/APPE opens it for reading (LocalFile).
// False with ErrorText set when the file cannot be made/opened or the
// argument has no valid split. For STOR/APPE with NoStoreFileError 1 and a
// missing file: true with CommandBusy and WaitingForResponseCode cleared.
bool SplitTransferArgument(Session& s);

// The part file of a download to `target`: ".NAME.vanto-part" beside it.
std::string PartFileName(const std::string& target);
// The same for an upload's remote name ("StoreTempName"), kept in the
// target's remote directory.
std::string RemoteTempName(const std::string& name);
// Whether a download to `target` goes through a part file: a regular file
// that may be written, or none yet. Devices, pipes and links are written
// in place.
bool TakesPartFile(const std::string& target);
// The download is complete: its part file takes the target's name. False
// (ErrorText set, the part file removed) when the rename fails. True when
// the target was written in place.
bool KeepDownload(Session& s);
// The download failed or was cut off: its part file goes, the target stays
// as it was ("Resume" keeps a part file that has its record).
void DiscardDownload(Session& s);
// The part file can never be gone on from: it goes, with its record.
void AbandonPartFile(Session& s);
// "Resume": records what the part file is part of (the server's size and
// time in RetrResume), so that a later attempt can go on from it. False
// when it cannot be recorded (the part file then goes when cut).
bool RecordPartFile(Session& s);

// A problem with a local file that the documented error text does not
// name: a "*** " line in the log, and on stderr unless "Silent".
void NoteLocalProblem(Session& s, const std::string& text);

// The progress update after each block (byte count in p.Bytes; the record
// is TransferProgress of core/session.h).
void ProgressUpdate(Session& s, TransferProgress& p);

// `n` more bytes moved: the count, its text and the panel's byte fields.
void CountBytes(Session& s, TransferProgress& p, uint64_t n);

// The bar: one bullet per 1.57 per cent (63 at most).
void ShowProgressBar(Session& s, int percent);

// One statistics row (and the heading, the first time in a run).
bool WriteStatLine(Session& s, uint64_t start_ms, uint64_t end_ms, uint64_t bytes,
                   const std::string& name);
// Forgets that the heading was written and numbers the next row 1 again.
void ResetStatistics(Session& s);

// Display helpers.
std::string FormatRate(uint64_t bytes_per_second);      // "999 bps", "12.34 kbps"
std::string FormatRemaining(uint64_t seconds);          // ":16", "1:06:40"
// One statistics row; `name` is cut after its last '/' or '\\'.
std::string FormatStatRow(int row, const std::string& name, uint64_t bytes,
                          uint64_t elapsed_seconds);
// The statistics heading for a run that starts at local time `asctime`.
std::string FormatStatHeading(const std::string& asctime);
// Whole if at most `max` characters, else ".." and the last `keep`.
std::string ShortenName(const std::string& name, size_t max, size_t keep);

}  // namespace vanto
