/*
 * Sending requests and reading replies on the control connection. SendRequest loops until every
 * byte is out or the socket fails; ReadAndCheck fills the reply buffer, then judges it against an
 * expected reply code.
 */
#include "ftp/control.h"

#include "core/log.h"
#include "ftp/reply.h"
#include "platform/ini.h"

namespace vanto {

bool SendRequest(Session& s, const std::string& request, const char* fail_fmt) {
  // A run that has already failed sends nothing but reports true, so callers go on without a
  // second failure.
  if (s.Failed == 1) return true;
  size_t done = 0;
  // A request is sent whole; a send that would block counts as sent.
  while (done < request.size()) {
    int64_t n = s.Socket.Control.Send(request.data() + done, request.size() - done);
    if (n == SOCKET_ERROR) {
      s.LastWinsockError = s.Socket.Control.LastError();
      if (s.LastWinsockError == WSAEWOULDBLOCK) return true;
      FailSocket(s, FailKind::kSocketCall, SocketRole::kControl, s.LastWinsockError,
                 Format(fail_fmt, s.LastWinsockError));
      return false;
    }
    // A partial send moves the offset on, and the loop sends the rest.
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LogAndConfirm(Session& s, const std::string& request, const std::string& shown) {
  DebugLine(s, shown);
  return DebugPrompt(s, request);
}

int ReadAndCheck(Session& s, const char* expected) {
  s.IdleSeconds = 0;
  // Cleared first so the check below sees only an error set by this reply.
  s.ErrorText.clear();
  int filled = FillControlBuffer(s);
  if (filled == 2) return 0;  // nothing yet
  if (filled != 1) return -1;
  bool ok = CheckFor(s, expected, s.ControlBytes);
  // An error text from CheckFor wins over its verdict.
  if (!s.ErrorText.empty()) return -1;
  return ok ? 1 : 0;
}


}  // namespace vanto
