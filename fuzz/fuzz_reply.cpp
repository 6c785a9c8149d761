// The reply reader with arbitrary server bytes cut at arbitrary places: the
// first byte of each piece gives the length of the piece that follows.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "app/session.h"
#include "ftp/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static int commands[] = {vanto::kCmdPASV, vanto::kCmdRETR, vanto::kCmdUSER, vanto::kCmdPASS,
                           vanto::kCmdDELR, vanto::kCmdLIST};
  vanto::ResetReplyReader();
  vanto::Session s;
  s.CurrentCommand.Id = commands[data[0] % 6];
  s.Reader.Extended = (data[0] & 0x80) != 0;
  s.SavedCommandCount = data[0] & 0x40 ? 1 : 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  s.Socket.Control = vanto::Socket::Adopt(fds[0]);
  size_t i = 1;
  while (i < size) {
    size_t len = data[i++] % 64 + 1;
    if (len > size - i) len = size - i;
    if (len == 0) break;
    if (write(fds[1], data + i, len) != static_cast<ssize_t>(len)) break;
    i += len;
    if (vanto::FillControlBuffer(s) != 1) break;
    vanto::CheckFor(s, "227 ", s.ControlBytes);
  }
  close(fds[1]);
  vanto::ResetReplyReader();
  return 0;
}
