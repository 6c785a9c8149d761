#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/event_loop.h"

namespace vanto {

int WinsockErrorFromErrno(int err) {
  switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: return 10035;  // EWOULDBLOCK
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return err == 0 ? 0 : 10000 + err;
  }
}

int WinsockErrorFromGai(int gai) {
  switch (gai) {
    case EAI_NONAME: return 11001;  // host not found
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_SYSTEM: return WinsockErrorFromErrno(errno);
    default: return 11003;
  }
}

socklen_t SockAddr::ToSockaddr(sockaddr_storage& out) const {
  out = sockaddr_storage{};
  if (IsV6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = addr6;
    return sizeof(sockaddr_in6);
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(&out);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr.s_addr = addr;
  return sizeof(sockaddr_in);
}

SockAddr SockAddr::From(const sockaddr* sa) {
  SockAddr a;
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AF_INET6;
    a.addr6 = sin6->sin6_addr;
    a.port = ntohs(sin6->sin6_port);
  } else {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a.addr = sin->sin_addr.s_addr;
    a.port = ntohs(sin->sin_port);
  }
  return a;
}

bool SockAddr::Parse(const std::string& text, SockAddr& out) {
  SockAddr a;
  if (inet_pton(AF_INET, text.c_str(), &a.addr) == 1) {
    out = a;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a.addr6) == 1) {
    a.family = AF_INET6;
    out = a;
    return true;
  }
  return false;
}

std::string SockAddr::Dotted() const {
  if (IsV6()) {
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &addr6, buf, sizeof buf);
    return buf;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

bool SockAddr::SameHost(const SockAddr& o) const {
  if (family != o.family) return false;
  if (IsV6()) return std::memcmp(&addr6, &o.addr6, sizeof addr6) == 0;
  return addr == o.addr;
}

namespace {

class PlainStream final : public ByteStream {
 public:
  int64_t Send(int fd, const void* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  int64_t Recv(int fd, void* buf, size_t len, bool peek) override {
    for (;;) {
      ssize_t n = ::recv(fd, buf, len, peek ? MSG_PEEK : 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
};

PlainStream& Plain() {
  static PlainStream plain;
  return plain;
}

void MakeNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

Socket::Socket(Socket&& o) noexcept
    : fd_(o.fd_), last_error_(o.last_error_), stream_(std::move(o.stream_)) {
  o.fd_ = -1;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    last_error_ = o.last_error_;
    stream_ = std::move(o.stream_);
    o.fd_ = -1;
  }
  return *this;
}

int Socket::Fail() {
  last_error_ = WinsockErrorFromErrno(errno);
  return SOCKET_ERROR;
}

Socket Socket::Tcp(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  Socket s(fd);
  if (fd < 0) s.last_error_ = WinsockErrorFromErrno(errno);
  return s;
}

Socket Socket::Adopt(int fd) {
  MakeNonBlocking(fd);
  return Socket(fd);
}

int Socket::Connect(const SockAddr& to) {
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(ss);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    Loop().NoteConnectedAtOnce(fd_);
    return 0;
  }
  if (errno == EINPROGRESS) {
    Loop().NoteConnectStarted(fd_);
    last_error_ = WSAEWOULDBLOCK;
    return SOCKET_ERROR;
  }
  return Fail();
}

int Socket::BindAny() {
  // The port is chosen by the connect that follows: the kernel's search for
  // a free port at bind time grows with the connections in TIME_WAIT (about
  // a millisecond each after a few thousand transfers), while connect may
  // share a local port among different peers.
  int one = 1;
  setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  SockAddr any;
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) == 0 && mine.ss_family == AF_INET6)
    any.family = AF_INET6;  // in6addr_any
  else
    any.addr = htonl(INADDR_ANY);
  return BindTo(any);
}

int Socket::BindTo(const SockAddr& local) {
  // No SO_REUSEADDR: with it, the kernel's search for a free port weighs
  // every connection in TIME_WAIT on each candidate port (about a
  // millisecond per bind after a few thousand transfers), and a port that
  // the system picks never needs it.
  SockAddr where = local;
  where.port = 0;
  sockaddr_storage ss;
  socklen_t len = where.ToSockaddr(ss);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail();
  return 0;
}

namespace {

// The system's ephemeral port range and its reserved ports, read once.
struct PortRange {
  uint32_t low = 32768;
  uint32_t high = 60999;
  std::vector<std::pair<uint32_t, uint32_t>> reserved;
  bool Reserved(uint32_t port) const {
    for (const auto& [a, b] : reserved)
      if (port >= a && port <= b) return true;
    return false;
  }
};

const PortRange& EphemeralPorts() {
  static const PortRange range = [] {
    PortRange r;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
      unsigned a = 0, b = 0;
      if (std::fscanf(f, "%u %u", &a, &b) == 2 && a >= 1024 && a <= b && b <= 65535) {
        r.low = a;
        r.high = b;
      }
      std::fclose(f);
    }
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_reserved_ports", "re")) {
      char line[4096];
      if (std::fgets(line, sizeof line, f) != nullptr) {
        for (char* tok = std::strtok(line, ",\n"); tok != nullptr; tok = std::strtok(nullptr, ",\n")) {
          unsigned a = 0, b = 0;
          int got = std::sscanf(tok, "%u-%u", &a, &b);
          if (got == 1) b = a;
          if (got >= 1 && a <= b) r.reserved.emplace_back(a, b);
        }
      }
      std::fclose(f);
    }
    return r;
  }();
  return range;
}

}  // namespace

int Socket::BindListener(const SockAddr& local, uint32_t& next) {
  // The kernel's own choice of a free port (bind to port 0) searches the
  // whole range and checks every connection in TIME_WAIT on each candidate:
  // after a few thousand transfers in active mode that costs a millisecond
  // or more per bind. The program walks the range itself from a random
  // start instead; with SO_REUSEADDR a port whose only users are
  // connections in TIME_WAIT can be listened on again, and a port that is
  // truly in use (another listener) refuses the bind and the next is tried.
  const PortRange& range = EphemeralPorts();
  const uint32_t span = range.high - range.low + 1;
  if (next < range.low || next > range.high) {
    uint32_t seed = 0;
    if (FILE* f = std::fopen("/dev/urandom", "re")) {
      if (std::fread(&seed, sizeof seed, 1, f) != 1) seed = static_cast<uint32_t>(getpid());
      std::fclose(f);
    }
    next = range.low + seed % span;
  }
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SockAddr where = local;
  sockaddr_storage ss;
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t port = next;
    next = next >= range.high ? range.low : next + 1;
    if (range.Reserved(port)) continue;
    where.port = static_cast<uint16_t>(port);
    socklen_t len = where.ToSockaddr(ss);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
    if (errno != EADDRINUSE) return Fail();
  }
  // A crowded range: the kernel's own search.
  int zero = 0;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero);
  where.port = 0;
  socklen_t len = where.ToSockaddr(ss);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail();
  return 0;
}

int Socket::Listen(int backlog) {
  // A backlog of 0 still takes one connection on Linux.
  if (::listen(fd_, backlog) != 0) return Fail();
  return 0;
}

Socket Socket::Accept(SockAddr* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  Loop().NoteAccept(fd_);
  if (fd >= 0 && peer != nullptr) *peer = SockAddr::From(reinterpret_cast<sockaddr*>(&ss));
  if (fd < 0) {
    last_error_ = WinsockErrorFromErrno(errno);
    Socket bad;
    bad.last_error_ = last_error_;
    return bad;
  }
  return Socket(fd);
}

bool Socket::LocalAddress(SockAddr& out) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  out = SockAddr::From(reinterpret_cast<sockaddr*>(&ss));
  return true;
}

bool Socket::PeerAddress(SockAddr& out) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  out = SockAddr::From(reinterpret_cast<sockaddr*>(&ss));
  return true;
}

ByteStream* Socket::Stream() {
  if (fd_ < 0) {
    last_error_ = 10038;  // not a socket
    return nullptr;
  }
  return stream_ ? stream_.get() : &Plain();
}

int64_t Socket::Send(const void* buf, size_t len) {
  ByteStream* st = Stream();
  if (st == nullptr) return SOCKET_ERROR;
  int64_t n = st->Send(fd_, buf, len);
  if (n < 0) {
    Fail();
    if (last_error_ == WSAEWOULDBLOCK) WaitFor(st->Wants(), ByteStream::kWantWrite);
    return SOCKET_ERROR;
  }
  return n;
}

// A call that would block waits for the readiness its stream names; a
// write that must first read is told through FD_WRITE, a read that must
// first write through FD_READ.
void Socket::WaitFor(ByteStream::Want want, ByteStream::Want own) {
  if (want == ByteStream::kWantNone) want = own;
  if (own == ByteStream::kWantWrite)
    want == ByteStream::kWantRead ? Loop().NoteWriteWantsRead(fd_) : Loop().NoteSendWouldBlock(fd_);
  else if (want == ByteStream::kWantWrite)
    Loop().NoteReadWantsWrite(fd_);
}

int Socket::Handshake() {
  ByteStream* st = Stream();
  if (st == nullptr) return SOCKET_ERROR;
  int r = st->Handshake(fd_);
  if (r < 0) {
    last_error_ = WSAECONNABORTED;
    return SOCKET_ERROR;
  }
  if (r == 0) {
    // Either readiness goes on with the handshake.
    if (st->Wants() == ByteStream::kWantWrite)
      Loop().NoteSendWouldBlock(fd_);
    else
      Loop().NoteRecv(fd_);
    return 0;
  }
  Loop().NoteRecv(fd_);
  if (st->Buffered()) Loop().NoteBuffered(fd_);
  return 1;
}

int Socket::Shutdown() {
  if (fd_ < 0 || !stream_) return 0;
  if (stream_->Shutdown(fd_) != 0) {
    Fail();
    if (last_error_ == WSAEWOULDBLOCK) WaitFor(stream_->Wants(), ByteStream::kWantWrite);
    return SOCKET_ERROR;
  }
  // The peer sees the end of the stream now; the socket stays open for what
  // the peer still sends until it has taken everything.
  ::shutdown(fd_, SHUT_WR);
  return 0;
}

bool ZeroCopyEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VANTO_ZEROCOPY");
    return v == nullptr || std::strcmp(v, "0") != 0;
  }();
  return enabled;
}

int64_t Socket::Recv(void* buf, size_t len) {
  ByteStream* st = Stream();
  if (st == nullptr) return SOCKET_ERROR;
  return Received(st->Recv(fd_, buf, len, false));
}

int64_t Socket::RecvToPipe(int pipe_wr, size_t len) {
  if (fd_ < 0) {
    last_error_ = 10038;  // not a socket
    return SOCKET_ERROR;
  }
  if (stream_) return kZeroCopyUnsupported;  // the bytes must pass through the stream
  ssize_t n;
  do {
    n = ::splice(fd_, nullptr, pipe_wr, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return kZeroCopyUnsupported;
  return Received(n);
}

// The outcome of a receive (n bytes, 0 at the end, -1 with errno): FD_READ
// may be reported again, or the end of the stream was seen.
int64_t Socket::Received(int64_t n) {
  int saved = errno;
  if (n == 0)
    Loop().NoteEof(fd_);
  else
    Loop().NoteRecv(fd_);
  if (n < 0) {
    errno = saved;
    Fail();
    if (last_error_ == WSAEWOULDBLOCK && stream_) WaitFor(stream_->Wants(), ByteStream::kWantRead);
    return SOCKET_ERROR;
  }
  // Bytes the stream holds already are reported as a read of their own.
  if (n > 0 && stream_ && stream_->Buffered()) Loop().NoteBuffered(fd_);
  return n;
}

int64_t Socket::Peek(void* buf, size_t len) {
  ByteStream* st = Stream();
  if (st == nullptr) return SOCKET_ERROR;
  int64_t n = st->Recv(fd_, buf, len, true);
  int saved = errno;
  // A peek is a receive too: it lets FD_READ be reported again, so that
  // data found waiting is read even when an earlier FD_READ went unanswered.
  Loop().NoteRecv(fd_);
  if (n < 0) {
    errno = saved;
    Fail();
    if (last_error_ == WSAEWOULDBLOCK && stream_) WaitFor(stream_->Wants(), ByteStream::kWantRead);
    return SOCKET_ERROR;
  }
  if (stream_ && stream_->Buffered()) Loop().NoteBuffered(fd_);
  return n;
}

int Socket::Close() {
  if (fd_ < 0) return 0;
  Loop().Forget(fd_);
  // An encrypted stream says goodbye if the socket takes it now; a close
  // that must tell the peer the data is complete calls Shutdown first.
  // What the peer sent and nobody read (session tickets, its own goodbye)
  // is taken first: a close over unread bytes would reset the connection,
  // and the peer could lose data it has not read yet.
  if (stream_) {
    stream_->Finish(fd_);
    char sink[16384];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
  }
  int rc = ::close(fd_);
  fd_ = -1;
  stream_.reset();
  if (rc != 0) return Fail();
  return 0;
}

}  // namespace vanto
