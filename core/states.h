// The named steps of the control connection's login and of the transfers
// that take more than one request (a resumed or renamed store, a resumed
// retrieve), and the one small holder through which each of them changes.
//
// Every change is reported in one place, TraceState(): with the environment
// variable VANTO_TRACE_STATES=1 each transition is shown on stderr as
// "vanto: state <Kind>: <old> -> <new>"; otherwise nothing is written (the
// logs never see it). A holder changes only through Set (assigning a whole
// record, as a reset does, goes through it too).
#pragma once

#include <cstdint>

namespace vanto {

// Where the login and TLS sequence of the control connection stands. CONN
// goes Greeting (-> AuthTls -> TlsHandshake with "FTPS" 1; TlsHandshake ->
// Greeting with "FTPS" 2) -> Connected; USER's 331 gives UserAccepted, the
// server's 230 LoggedIn; on an encrypted connection the 230 is followed by
// PbszSent, ProtSent and ProtAccepted, once per connection. The sequence
// only moves on after Connected: a second USER or PASS on a logged-in
// connection leaves it where it is (see ReachLogin).
enum class LoginState : uint8_t {
  Closed,        // no control connection
  Greeting,      // the server's 220 is awaited
  AuthTls,       // "AUTH TLS" sent, its 234 awaited
  TlsHandshake,  // the control connection's TLS handshake runs
  Connected,     // greeted, and encrypted where asked: USER may come
  UserAccepted,  // USER was answered 331: PASS may come
  LoggedIn,      // the server said 230 (or 332 to PASS)
  PbszSent,      // encrypted connection, after the 230: "PBSZ 0" sent
  ProtSent,      // "PROT P" (or "PROT C") sent
  ProtAccepted,  // PBSZ and PROT accepted: data connections as "FTPSProtectData" asks
};

// A store under "Resume": the server's size of its copy, REST, and the size
// of the whole after the 226.
enum class StoreResumeStep : uint8_t {
  Idle,
  SizeAsked,       // SIZE sent before the store request
  RestSent,        // REST sent, its 350 awaited
  WholeSizeAsked,  // SIZE sent after the 226, to check the whole
};

// A store under "StoreTempName": the rename after the 226.
enum class StoreRenameStep : uint8_t {
  Idle,
  RnfrSent,  // its 350 awaited
  RntoSent,  // its 250 awaited
};

// A retrieve that goes on from a kept part file.
enum class RetrRestStep : uint8_t {
  Idle,
  RestSent,  // its 350 awaited before the RETR
};

// A retrieve under "Resume": what the server's file is now.
enum class RetrCheckStep : uint8_t {
  Idle,
  SizeAsked,  // SIZE sent
  MdtmAsked,  // MDTM sent
};

const char* StateName(LoginState v);
const char* StateName(StoreResumeStep v);
const char* StateName(StoreRenameStep v);
const char* StateName(RetrRestStep v);
const char* StateName(RetrCheckStep v);
const char* StateKind(LoginState);
const char* StateKind(StoreResumeStep);
const char* StateKind(StoreRenameStep);
const char* StateKind(RetrRestStep);
const char* StateKind(RetrCheckStep);

// True when VANTO_TRACE_STATES=1 (read once).
bool StateTraceOn();
// Reports one transition on stderr.
void TraceState(const char* kind, const char* from, const char* to);

template <typename E>
class TracedState {
 public:
  constexpr TracedState() = default;
  constexpr explicit TracedState(E v) : value_(v) {}
  TracedState(const TracedState&) = default;
  TracedState& operator=(const TracedState& other) {
    Set(other.value_);
    return *this;
  }

  E get() const { return value_; }
  bool operator==(E v) const { return value_ == v; }

  void Set(E next) {
    if (next == value_) return;
    if (StateTraceOn()) TraceState(StateKind(next), StateName(value_), StateName(next));
    value_ = next;
  }

 private:
  E value_{};
};

}  // namespace vanto
