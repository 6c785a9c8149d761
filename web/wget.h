// The web/ folder owns WGET. It may use multi/ (the wildcards) and the
// folders beneath, never dialup/, script/ or app/.
//
// WGET: a file, or the files a page refers to, fetched over HTTP by a
// worker thread. The worker owns the command until it ends; it copies what
// it needs when it starts and hands its log lines, progress and end back to
// the loop's thread as posted work.
#pragma once

#include "core/session.h"

namespace vanto {

// Tells a running worker to stop at its next block or reference; its end
// still comes as posted work (WorkerBusy falls then). Loop's thread only.
void StopWebWorker(Session& s);

}  // namespace vanto
