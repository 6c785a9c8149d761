#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>

namespace vanto {
namespace {

// The library's newest error as one line ("certificate verify failed"...).
std::string LibraryError() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return {};
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : buf;
}

// The slot of an SSL object that leads back to its TlsClient, made once.
int ClientIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// What one read from the socket may take of the records waiting.
constexpr size_t kReadAhead = 256 * 1024;  // ex_data slot of an SSL: its TlsClient when a control stream

class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  int64_t Send(int /*fd*/, const void* buf, size_t len) override {
    // Record by record (partial writes): what the socket did not take is
    // sent again from the same bytes, which the callers keep.
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < len) {
      ERR_clear_error();
      size_t chunk = len - done < INT_MAX ? len - done : INT_MAX;
      int n = SSL_write(ssl_, p + done, static_cast<int>(chunk));
      if (n > 0) {
        established_ = true;
        done += static_cast<size_t>(n);
        continue;
      }
      if (done > 0) break;
      return Failed(n, true);
    }
    return static_cast<int64_t>(done);
  }

  int64_t Recv(int /*fd*/, void* buf, size_t len, bool peek) override {
    // A receive fills the buffer from as many records as are waiting, so a
    // short block still means that the socket's queue is empty.
    size_t got = 0;
    auto* p = static_cast<char*>(buf);
    end_behind_ = false;
    // The stream's end, or its failure, is met again by every later receive
    // and peek: the library answers nothing sound after either.
    if (ended_) return 0;
    if (broken_ != 0) {
      errno = broken_;
      return -1;
    }
    while (got < len) {
      ERR_clear_error();
      size_t chunk = len - got < INT_MAX ? len - got : INT_MAX;
      int n = peek ? SSL_peek(ssl_, p + got, static_cast<int>(chunk))
                   : SSL_read(ssl_, p + got, static_cast<int>(chunk));
      if (n > 0) {
        established_ = true;
        got += static_cast<size_t>(n);
        if (peek) break;
        continue;
      }
      if (got > 0) {
        // The end or the failure comes with the next call, which must be
        // made although the socket may have nothing more to show.
        int err = SSL_get_error(ssl_, n);
        end_behind_ = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
        if (end_behind_) {
          int saved = errno;
          Failed(n, false);  // kept for that call
          errno = saved;
        }
        break;
      }
      return Failed(n, false);
    }
    return static_cast<int64_t>(got);
  }

  int Handshake(int /*fd*/) override {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      established_ = true;
      return 1;
    }
    return Failed(rc, false) == -1 && errno == EAGAIN ? 0 : -1;
  }

  int Shutdown(int /*fd*/) override {
    if (shut_ || SSL_in_before(ssl_)) return 0;  // ended, or never begun
    if (!SSL_is_init_finished(ssl_)) {
      // An empty upload ends before any write has carried the handshake
      // through: it is finished first, or the server sees a cut handshake.
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      if (rc != 1) {
        if (Failed(rc, true) < 0 && errno == EAGAIN) return -1;
        shut_ = true;  // the handshake failed: there is nothing to end
        return 0;
      }
    }
    ERR_clear_error();
    int rc = SSL_shutdown(ssl_);
    if (rc < 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_WRITE) {
      want_ = kWantWrite;
      errno = EAGAIN;
      return -1;
    }
    // Sent (or nothing more can be sent); the peer's own goodbye is not
    // waited for.
    shut_ = true;
    return 0;
  }

  void Finish(int fd) override {
    if (SSL_is_init_finished(ssl_)) {
      char sink[16384];
      for (int i = 0; i < 64; ++i) {
        ERR_clear_error();
        if (SSL_read(ssl_, sink, sizeof sink) <= 0) break;
      }
    }
    Shutdown(fd);
  }

  bool Buffered() const override { return end_behind_ || SSL_has_pending(ssl_) == 1; }
  Want Wants() const override { return want_; }
  std::string Problem() const override { return problem_; }
  bool Encrypted() const override { return true; }
  // A connection that has carried its handshake through is past it for
  // good: after a fatal error (a peer gone without its close_notify) the
  // library counts itself "in init" again.
  bool Handshaking() const override { return !established_ && !SSL_is_init_finished(ssl_); }
  bool CutInHandshake() const override { return cut_; }
  std::string Summary() const override {
    std::string text = std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
    if (SSL_session_reused(ssl_)) text += ", session resumed";
    return text;
  }

 private:
  // A call that returned `rc` <= 0: -1 with errno, or 0 at the peer's end;
  // the end and a failure are kept (ended_, broken_).
  int64_t Failed(int rc, bool sending) {
    int64_t r = Classify(rc, sending);
    if (r == 0) {
      ended_ = true;
    } else if (errno != EAGAIN) {
      broken_ = errno;
    }
    return r;
  }

  int64_t Classify(int rc, bool sending) {
    int err = SSL_get_error(ssl_, rc);
    want_ = kWantNone;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        want_ = kWantRead;
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        want_ = kWantWrite;
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;  // the peer's close_notify
      case SSL_ERROR_SYSCALL: {
        int saved = errno;
        if (!sending && (saved == 0 || ERR_peek_last_error() == 0) && SSL_is_init_finished(ssl_))
          return 0;  // the peer closed without its goodbye
        problem_ = saved != 0 ? std::string("the connection failed during TLS")
                              : std::string("the server closed the connection during the TLS handshake");
        cut_ = !SSL_is_init_finished(ssl_) &&
               (saved == 0 || saved == ECONNRESET || saved == EPIPE);
        errno = saved != 0 ? saved : ECONNRESET;
        return -1;
      }
      default: {
        long verify = SSL_get_verify_result(ssl_);
        const bool eof = ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        if (eof && SSL_is_init_finished(ssl_) && !sending)
          return 0;  // the peer closed without its goodbye
        cut_ = eof && !SSL_is_init_finished(ssl_);
        if (verify != X509_V_OK && (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER))
          problem_ = std::string("the server's certificate is not accepted: ") +
                     X509_verify_cert_error_string(verify);
        else
          problem_ = "TLS failed: " + LibraryError();
        errno = ECONNABORTED;
        return -1;
      }
    }
  }

  SSL* ssl_;
  Want want_ = kWantNone;
  std::string problem_;
  bool shut_ = false;
  bool end_behind_ = false;  // a receive returned bytes and met the end behind them
  bool established_ = false;  // the handshake was completed once
  bool ended_ = false;       // the peer's end has been received
  int broken_ = 0;           // errno of the failure that ended the stream
  bool cut_ = false;         // ended by the peer's close or reset in the handshake
};

}  // namespace

std::unique_ptr<TlsClient> TlsClient::Create(bool verify, const std::string& ca_file,
                                             std::string& error) {
  std::unique_ptr<TlsClient> c(new TlsClient());
  c->verify_ = verify;
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (c->ctx_ == nullptr) {
    error = "TLS cannot be set up: " + LibraryError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_mode(c->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are taken from the socket several at a time, not header and
  // body apiece: two system calls per 16 KiB record otherwise.
  SSL_CTX_set_read_ahead(c->ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(c->ctx_, kReadAhead);
  // The sessions the server hands out are kept by OnNewSession, not by
  // the library's cache.
  SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c->ctx_, &TlsClient::OnNewSession);
  if (verify) {
    ERR_clear_error();
    int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(c->ctx_)
                             : SSL_CTX_load_verify_locations(c->ctx_, ca_file.c_str(), nullptr);
    if (ok != 1) {
      error = "The CA file " + ca_file + " cannot be loaded: " + LibraryError();
      return nullptr;
    }
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  }
  return c;
}

TlsClient::~TlsClient() {
  ForgetSession();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

int TlsClient::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsClient*>(SSL_get_ex_data(ssl, ClientIndex()));
  if (self == nullptr) return 0;
  constexpr size_t kKept = 8;
  if (self->sessions_.size() >= kKept) {
    SSL_SESSION_free(self->sessions_.front());
    self->sessions_.erase(self->sessions_.begin());
  }
  self->sessions_.push_back(session);
  return 1;  // the reference is kept
}

void TlsClient::ForgetSession() {
  for (SSL_SESSION* s : sessions_) SSL_SESSION_free(s);
  sessions_.clear();
}

std::unique_ptr<ByteStream> TlsClient::Stream(int fd, const std::string& host, bool control,
                                              std::string& error) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    error = "TLS cannot be set up: " + LibraryError();
    return nullptr;
  }
  auto stream = std::make_unique<TlsStream>(ssl);
  if (SSL_set_fd(ssl, fd) != 1) {
    error = "TLS cannot be set up: " + LibraryError();
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  in6_addr probe6;
  in_addr probe4;
  bool numeric = inet_pton(AF_INET, host.c_str(), &probe4) == 1 ||
                 inet_pton(AF_INET6, host.c_str(), &probe6) == 1;
  if (!numeric && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (verify_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) {
      error = "TLS cannot check the host name " + host;
      return nullptr;
    }
  }
  if (control) {
    ForgetSession();
  } else if (!sessions_.empty()) {
    SSL_SESSION* latest = sessions_.back();
    SSL_set_session(ssl, latest);  // takes a reference of its own
    if (SSL_SESSION_get_protocol_version(latest) >= TLS1_3_VERSION) {
      sessions_.pop_back();
      SSL_SESSION_free(latest);
    }
  }
  SSL_set_ex_data(ssl, ClientIndex(), this);
  return stream;
}

}  // namespace vanto
