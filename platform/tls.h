// TLS for the control and data connections (FTPS), on OpenSSL. The
// encrypted stream stands in for the plain one inside the Socket, so the
// command routines send and receive as before; the loop stays non-blocking:
// a read that must first write (or a write that must first read) waits for
// that readiness through the loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace vanto {

// The client side of one run: trust settings, and the control connection's
// session, which every data connection resumes (many servers insist on it,
// so that nobody else can take over a data connection).
class TlsClient {
 public:
  // `verify`: the server's certificate must chain to a trusted CA (the
  // system's, or those in `ca_file` when it is not empty) and name the host.
  // nullptr with `error` set when the trust store cannot be loaded.
  static std::unique_ptr<TlsClient> Create(bool verify, const std::string& ca_file,
                                           std::string& error);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // An encrypted stream for the connected socket `fd` to `host` (a name or
  // a numeric address, checked against the certificate). A control stream
  // starts the run of sessions afresh; a data stream resumes the latest.
  // nullptr with `error` set on failure.
  std::unique_ptr<ByteStream> Stream(int fd, const std::string& host, bool control,
                                     std::string& error);

  // The control connection has ended: its session is no longer offered.
  void ForgetSession();

  bool verify() const { return verify_; }

 private:
  TlsClient() = default;
  static int OnNewSession(struct ssl_st* ssl, ssl_session_st* session);
  ssl_ctx_st* ctx_ = nullptr;
  // The sessions the server has handed out on this connection's streams,
  // newest last. A TLS 1.3 session resumes once only and is taken out when
  // used; each resumed data connection brings new ones.
  std::vector<ssl_session_st*> sessions_;
  bool verify_ = true;
};

}  // namespace vanto
