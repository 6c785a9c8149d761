// Sockets in the WinSock manner: non-blocking, their readiness delivered by
// the event loop as FD_READ, FD_WRITE, FD_ACCEPT, FD_CONNECT and FD_CLOSE
// messages, their errors numbered as WinSock numbers them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vanto {

// WinSock event bits.
constexpr int FD_READ = 1;
constexpr int FD_WRITE = 2;
constexpr int FD_OOB = 4;
constexpr int FD_ACCEPT = 8;
constexpr int FD_CONNECT = 16;
constexpr int FD_CLOSE = 32;

// WinSock error numbers that the program tests.
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAHOST_NOT_FOUND = 11001;

constexpr int SOCKET_ERROR = -1;
constexpr int64_t kZeroCopyUnsupported = -2;

// A download moves its bytes from the socket to the file without copying
// them through the program (splice) where it can; the environment variable
// VANTO_ZEROCOPY=0 turns that off, leaving the plain receive/write path.
bool ZeroCopyEnabled();

// errno as the WinSock error number (EWOULDBLOCK 10035, ECONNREFUSED 10061...).
int WinsockErrorFromErrno(int err);
// A getaddrinfo failure as a WinSock resolver error (11001 host not found...).
int WinsockErrorFromGai(int gai);

// How bytes cross a connected socket. The plain stream is TCP; an encrypted
// stream can stand in for it without the command routines noticing.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Each returns the byte count, or -1 with errno set.
  virtual int64_t Send(int fd, const void* buf, size_t len) = 0;
  virtual int64_t Recv(int fd, void* buf, size_t len, bool peek) = 0;

  // An encrypted stream's own steps; the plain stream has none of them.
  // The handshake: 1 done, 0 waiting for the readiness Wants() names, -1
  // failed (Problem() says why).
  virtual int Handshake(int /*fd*/) { return 1; }
  // Tells the peer that nothing more comes (its close_notify): 0 done,
  // -1 with errno EAGAIN when the socket takes nothing now.
  virtual int Shutdown(int /*fd*/) { return 0; }
  // The connection is closing: what the peer has sent is taken in (an
  // encrypted stream's session tickets), and the stream's end is sent if
  // the socket takes it now. Never waits.
  virtual void Finish(int /*fd*/) {}
  // Something already taken from the socket waits in the stream (bytes, or
  // the peer's end met behind the bytes a receive returned): the socket
  // will not report it as readable.
  virtual bool Buffered() const { return false; }
  // After a call that failed with EAGAIN: the readiness it waits for.
  enum Want { kWantNone = 0, kWantRead = 1, kWantWrite = 2 };
  virtual Want Wants() const { return kWantNone; }
  // Why the last call failed when the stream itself failed (a handshake
  // refused, a certificate not trusted), else empty.
  virtual std::string Problem() const { return {}; }
  virtual bool Encrypted() const { return false; }
  // An encrypted stream whose handshake has not ended yet.
  virtual bool Handshaking() const { return false; }
  // The peer closed or reset the connection before the encrypted stream's
  // handshake was done (no alert, no refused certificate): nothing can have
  // been sent on it.
  virtual bool CutInHandshake() const { return false; }
  // The protocol and cipher in use ("TLSv1.3 TLS_AES_256_GCM_SHA384").
  virtual std::string Summary() const { return {}; }
};

// A socket address in the form the session keeps: IPv4 (the form the
// program began with) or IPv6.
struct SockAddr {
  int family = AF_INET;
  uint32_t addr = 0;  // IPv4, network byte order
  in6_addr addr6{};   // IPv6
  uint16_t port = 0;  // host byte order
  bool IsV6() const { return family == AF_INET6; }
  // The system's form; returns its length.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  static SockAddr From(const sockaddr* sa);
  // Parses a numeric address ("192.0.2.1", "::1"); false when it is none.
  static bool Parse(const std::string& text, SockAddr& out);
  std::string Dotted() const;  // "%d.%d.%d.%d", or the IPv6 text form
  // The same host, whatever the ports.
  bool SameHost(const SockAddr& o) const;
};

// One owned, non-blocking socket. Every failing call returns SOCKET_ERROR
// (or an invalid socket) and leaves its WinSock error in LastError().
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  ~Socket() { Close(); }

  // socket(family, SOCK_STREAM); check valid()
  static Socket Tcp(int family = AF_INET);
  // Takes ownership of an existing descriptor (made non-blocking).
  static Socket Adopt(int fd);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int LastError() const { return last_error_; }

  // Connect: 0, or SOCKET_ERROR with WSAEWOULDBLOCK while in progress.
  int Connect(const SockAddr& to);
  int BindAny();
  // Binds to one local address with a port the system picks.
  int BindTo(const SockAddr& local);
  // Binds a listening socket to one local address with a port of the
  // system's ephemeral range that the program picks (see net.cpp), walking
  // on from where `ports` stopped (0: a random start).
  int BindListener(const SockAddr& local, uint32_t& ports);
  int BindListener(const SockAddr& local) {
    uint32_t fresh = 0;
    return BindListener(local, fresh);
  }
  int Listen(int backlog);
  // The next pending connection; its peer's address in *peer when asked.
  Socket Accept(SockAddr* peer = nullptr);
  bool LocalAddress(SockAddr& out) const;
  bool PeerAddress(SockAddr& out) const;

  int64_t Send(const void* buf, size_t len);
  int64_t Recv(void* buf, size_t len);
  // A receive into a pipe instead of a buffer (splice): the bytes stay in
  // the kernel. Returns as Recv does, or kZeroCopyUnsupported when this
  // socket cannot be served so and the caller must receive.
  int64_t RecvToPipe(int pipe_wr, size_t len);
  int64_t Peek(void* buf, size_t len);

  // closesocket: stops its events, closes it. 0 or SOCKET_ERROR.
  int Close();

  void SetStream(std::unique_ptr<ByteStream> stream) { stream_ = std::move(stream); }
  bool Encrypted() const { return stream_ && stream_->Encrypted(); }
  bool Handshaking() const { return stream_ && stream_->Handshaking(); }
  bool CutInHandshake() const { return stream_ && stream_->CutInHandshake(); }
  // The encrypted stream's handshake step: 1 done, 0 waiting (the loop
  // reports FD_READ or FD_WRITE when it may go on), SOCKET_ERROR failed.
  int Handshake();
  // The end of an encrypted upload: the stream's end (close_notify) is sent
  // and the sending side shut (0), or SOCKET_ERROR with WSAEWOULDBLOCK until
  // FD_WRITE. The socket stays open: closing it before the peer has read
  // everything could reset the connection under the peer's unread data.
  // 0 and nothing done when plain.
  int Shutdown();
  // Why the encrypted stream failed, or empty.
  std::string StreamProblem() const { return stream_ ? stream_->Problem() : std::string(); }
  std::string StreamSummary() const { return stream_ ? stream_->Summary() : std::string(); }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int Fail();
  int64_t Received(int64_t n);
  void WaitFor(ByteStream::Want want, ByteStream::Want own);
  // The stream bytes cross, or nullptr (LastError set) when closed.
  ByteStream* Stream();
  int fd_ = -1;
  int last_error_ = 0;
  std::unique_ptr<ByteStream> stream_;
};

}  // namespace vanto
