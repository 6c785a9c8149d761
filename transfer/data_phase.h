// The transfer/ folder owns the data connections and the transfers on them:
// retrieve, store, listing, resume, progress and statistics. It may use
// ftp/ and the folders beneath.
//
// The receiving side of a transfer's data connection, shared by the
// retrieve, the listing and the name list. Each block read goes into the
// command's sink; the server's close is confirmed by empty peeks, so that
// data still queued behind it is read first; and the command ends once both
// the accepted final reply and the confirmed close are in, in either order.
// The state of the running transfer is Session::DataPhase.
#pragma once

#include <functional>
#include <string_view>

#include "core/session.h"

namespace vanto {

// Where the received bytes go: the local file, the listing file, the
// name-list engine.
struct DataSink {
  // Takes one block (already counted in DataPhase.Progress.Bytes and shown);
  // false with ErrorText set when it cannot.
  std::function<bool(Session&, std::string_view block)> take;
  // A failed receive ends the transfer: let go of the target, which keeps
  // what it has received.
  std::function<void(Session&)> abandon;
  // The file that received bytes may go to straight from the socket, without
  // passing through the program (splice): a descriptor, or -1 when they
  // must pass through `take`. Empty: always through `take`.
  std::function<int(Session&)> direct_fd = nullptr;
};

// What one command's data phase does differently.
struct DataPhase {
  const char* recv_error;  // ErrorText of a failed receive, "%d" = error number
  int close_peeks;         // empty peeks in a row that confirm the close (1 or 2)
  bool traced;             // the retrieve's trace lines (receive error, close check)
  const char* zero_trace;  // trace of a receive of 0 bytes; nullptr = none
  const char* write_error = nullptr;  // ErrorText (and trace) when direct_fd's file fails
  DataSink sink;
  // The command's own end, by whichever of the final reply and the confirmed
  // close comes second; its result is the routine's.
  std::function<int(Session&)> finish;
  // The confirmed close also ends the data connection's readiness to send
  // (ClearToSendData 0): the name list's close does.
  bool close_clears_send = false;
};

// The command starts: byte count, progress and close state from 0.
void StartDataPhase(Session& s);

// FD_READ on the data socket: what is waiting, up to kReadEventLimit bytes,
// into the sink. 1 = go on, 0 = failed.
int DataPhaseRead(Session& s, const DataPhase& p);

// FD_CLOSE on the data socket: while data is waiting, or until enough empty
// peeks have confirmed the close, the event is posted again behind the
// events already queued. On the confirmed close the data socket is closed
// and, when the final reply is in too, the command finishes.
int DataPhaseClose(Session& s, const DataPhase& p);

// The final reply has been accepted: finishes when the close is in too.
int DataPhaseReplyIn(Session& s, const DataPhase& p);

// A listing (NLST, LIST) is receiving.
bool ListingRuns(const Session& s);

// The data connection of a listing that the server closed, or reset, before
// its TLS handshake was done, with nothing received: nothing can have been
// sent on it, so it ends an empty listing, which the final reply confirms or
// refuses. A retrieve's data connection cut so fails instead.
bool ListingCutInHandshake(const Session& s);

// Room asked for in the pipe of straight-to-file receives.
constexpr size_t kSplicePipeSize = 1024 * 1024;

// The most that one read event takes from the data connection.
constexpr size_t kReadEventLimit = 4 * 1024 * 1024;

// Close checks in a row that may find data waiting, with no block read in
// between, before the close check reads the block itself.
constexpr int kStalledCloseLimit = 16;

}  // namespace vanto
