#include "transfer/local_side.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "core/log.h"
#include "core/steps.h"
#include "platform/files.h"
#include "platform/text.h"
#include "transfer/progress.h"
#include "transfer/resume.h"

namespace vanto {
namespace {

// The resume record of this upload: the server, the remote name it goes
// to, and the local file with its size and modification time.
ResumeEntry UploadRecord(Session& s) {
  ResumeEntry e;
  e.kind = 'P';
  e.server = ResumeServer(s);
  e.remote = s.Store.Remote;
  e.local = MapLocalPath(s.LocalName, s.SettingsPath);
  struct stat st;
  if (s.LocalFile.valid() && ::fstat(s.LocalFile.fd(), &st) == 0) {
    e.size = static_cast<uint64_t>(st.st_size);
    e.stamp = std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  return e;
}

// A resumed download must come to exactly the server's size: a server
// that took the restart and sent the whole file anyway, or one whose file
// changed under the same size and time, would leave wrong bytes.
bool ResumedWrong(Session& s) {
  const RetrResumeRec& r = s.RetrResume;
  const uint64_t have = s.RestartAt + s.DataPhase.Progress.Bytes;
  if (s.RestartAt == 0 || r.ServerSize < 0 || have == static_cast<uint64_t>(r.ServerSize))
    return false;
  s.ErrorText = Format("Transfer of %s failed: resumed at byte %" PRIu64 ", it came to %" PRIu64
                       " bytes, but the file on the server has %" PRId64
                       "; the part file is removed, so that the next attempt fetches the whole "
                       "file\r\n",
                       s.DataPhase.Progress.StatName.c_str(), s.RestartAt, have, r.ServerSize);
  AbandonPartFile(s);
  return true;
}

// Data that the server announced but that did not arrive is a failed
// transfer, even when the server reports success (image type only: in ASCII
// type the line ends may change the count).
bool Incomplete(Session& s) {
  const TransferProgress& p = s.DataPhase.Progress;
  // A resumed download holds the part file's bytes too.
  const uint64_t have = s.RestartAt + p.Bytes;
  if (s.TransferType != 'I' || s.ExpectedSize == 0 || have >= s.ExpectedSize) return false;
  s.ErrorText = Format("Transfer of %s incomplete: %" PRIu64 " of %" PRIu64 " bytes received\r\n",
                       p.StatName.c_str(), have, s.ExpectedSize);
  return true;
}

}  // namespace

int StartLocalOver(Session& s) {
  s.RestartAt = 0;
  if (s.LocalFile.Seek(0, SEEK_SET) == 0 && ::ftruncate(s.LocalFile.fd(), 0) == 0) return 1;
  NoteWriteFailure(s, s.LocalFile.fd());
  return Fail(s, FailKind::kLocalWrite, "_lwrite() returned HFILE_ERROR in ExecRETR()");
}

int WeighPartFile(Session& s) {
  RetrResumeRec& r = s.RetrResume;
  if (r.Candidate) {
    const bool same = r.ServerSize >= 0 && static_cast<uint64_t>(r.ServerSize) == r.EarlierSize &&
                      r.ServerTime == r.EarlierTime &&
                      s.RestartAt <= static_cast<uint64_t>(r.ServerSize);
    if (!same) {
      // Another file under the same name now: its bytes do not go on from
      // the old ones.
      LogWrite(s, "*** " + MakeVisible(s.RemoteName, Visible::kLogFile) +
                      Format(" is not the file the part file was begun from (size %" PRIu64
                             ", time %s then; size %" PRId64 ", time %s now); it is fetched whole\r\n",
                             r.EarlierSize, r.EarlierTime.empty() ? "-" : r.EarlierTime.c_str(),
                             r.ServerSize, r.ServerTime.empty() ? "-" : r.ServerTime.c_str()));
      if (!StartLocalOver(s)) return 0;
    }
  }
  if (!RecordPartFile(s) && r.ServerSize < 0) {
    if (!StartLocalOver(s)) return 0;
    LogWrite(s, "*** The server gives no size of " + MakeVisible(s.RemoteName, Visible::kLogFile) +
                    "; a cut download of it is not resumed\r\n");
  }
  return 1;
}

bool DownloadFallsShort(Session& s) { return ResumedWrong(s) || Incomplete(s); }

bool UploadMayResume(Session& s) {
  StoreState& st = s.Store;
  const ResumeEntry e = UploadRecord(s);
  ResumeEntry earlier;
  if (FindResumeEntry(s, e, earlier) && earlier.size == e.size && earlier.stamp == e.stamp) {
    st.RecordLocal = e.local;
    return true;
  }
  if (PutResumeEntry(s, e)) st.RecordLocal = e.local;
  return false;
}

void DropUploadRecord(Session& s) {
  if (s.Store.RecordLocal.empty()) return;
  ResumeEntry e;
  e.kind = 'P';
  e.server = ResumeServer(s);
  e.remote = s.Store.Remote;
  e.local = s.Store.RecordLocal;
  DropResumeEntry(s, e);
  s.Store.RecordLocal.clear();
}

// A store succeeds only when the data connection took the whole file: every
// byte read up to the end of the file was sent and we closed the connection.
// A server that closes early, or never connects, and then reports success
// has not got the file.
bool UploadFallsShort(Session& s) {
  if (s.Store.SentAll == 1) return false;
  s.ErrorText = Format("Transfer of %s incomplete: %" PRIu64 " of %" PRIu64 " bytes sent\r\n",
                       s.Store.Progress.StatName.c_str(), s.Store.Progress.Bytes, s.ExpectedSize);
  return true;
}

int CheckResumedUpload(Session& s, uint64_t server_size) {
  if (server_size == s.ExpectedSize) return 1;
  DropUploadRecord(s);
  return CommandFailed(s, Format("Transfer of %s incomplete: the server holds %" PRIu64 " of %" PRIu64
                                 " bytes after resuming at %" PRIu64 "\r\n",
                                 s.Store.Progress.StatName.c_str(), server_size, s.ExpectedSize,
                                 s.Store.ResumeFrom));
}

}  // namespace vanto
