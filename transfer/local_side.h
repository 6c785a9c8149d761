// What a read or a write does on this machine, whatever protocol moves the
// bytes: a kept part file weighed against the remote file as it is now, the
// local target started over, and the checks that every byte was moved.
// FTP's read and write (retr.cpp, stor.cpp) learn the remote facts with
// SIZE, MDTM and REST; another protocol learns them its own way and hands
// the same facts in, so the part files, the resume records and the size
// checks are the same for every protocol.
#pragma once

#include <cstdint>

#include "core/session.h"

namespace vanto {

// Download side.

// The kept part file goes on only when it is part of the remote file as it
// is now (RetrResume.ServerSize and ServerTime: -1 and "" where the server
// does not say); otherwise the file is fetched whole. The part file is
// recorded with the facts. 1, or 0 with the failure set when the local file
// cannot be started over.
int WeighPartFile(Session& s);

// The local target from its first byte again (RestartAt 0), as when the
// server will not start where it ends. 1, or 0 with the failure set.
int StartLocalOver(Session& s);

// A download that is not whole sets its failure text and is true: a resumed
// one must come to exactly the server's size (its part file goes, so that
// the next attempt fetches the whole file), and in image type the size the
// server announced must have arrived.
bool DownloadFallsShort(Session& s);

// Upload side (the store's own record in Session::Store).

// Whether an earlier attempt of this very upload may be gone on from: its
// record names the same local file, unchanged. When not, this attempt is
// recorded, and anything under the remote name is replaced whole.
bool UploadMayResume(Session& s);

// The upload is whole on the server: its record has done its work.
void DropUploadRecord(Session& s);

// An upload whose data connection did not take the whole file sets its
// failure text and is true.
bool UploadFallsShort(Session& s);

// After a resumed upload the server's copy must have the local file's size;
// when it has not, the record goes (the next attempt sends the file whole)
// and the command fails. 1, or the failure.
int CheckResumedUpload(Session& s, uint64_t server_size);

}  // namespace vanto
