/*
 * Gives each step enum a printable name and a kind label, which TracedState::Set passes to
 * TraceState when a holder's value changes. The trace switch is read from the environment once and
 * kept for the rest of the run.
 */
#include "core/states.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/terminal.h"

namespace vanto {

const char* StateName(LoginState v) {
  switch (v) {
    case LoginState::Closed: return "Closed";
    case LoginState::Greeting: return "Greeting";
    case LoginState::AuthTls: return "AuthTls";
    case LoginState::TlsHandshake: return "TlsHandshake";
    case LoginState::Connected: return "Connected";
    case LoginState::UserAccepted: return "UserAccepted";
    case LoginState::LoggedIn: return "LoggedIn";
    case LoginState::PbszSent: return "PbszSent";
    case LoginState::ProtSent: return "ProtSent";
    case LoginState::ProtAccepted: return "ProtAccepted";
  }
  // A value outside the listed enumerators falls through the switch and is named "?", so the
  // function never ends without a return.
  return "?";
}

const char* StateName(StoreResumeStep v) {
  switch (v) {
    case StoreResumeStep::Idle: return "Idle";
    case StoreResumeStep::SizeAsked: return "SizeAsked";
    case StoreResumeStep::RestSent: return "RestSent";
    case StoreResumeStep::WholeSizeAsked: return "WholeSizeAsked";
  }
  return "?";
}

const char* StateName(StoreRenameStep v) {
  switch (v) {
    case StoreRenameStep::Idle: return "Idle";
    case StoreRenameStep::RnfrSent: return "RnfrSent";
    case StoreRenameStep::RntoSent: return "RntoSent";
  }
  return "?";
}

const char* StateName(RetrRestStep v) {
  switch (v) {
    case RetrRestStep::Idle: return "Idle";
    case RetrRestStep::RestSent: return "RestSent";
  }
  return "?";
}

const char* StateName(RetrCheckStep v) {
  switch (v) {
    case RetrCheckStep::Idle: return "Idle";
    case RetrCheckStep::SizeAsked: return "SizeAsked";
    case RetrCheckStep::MdtmAsked: return "MdtmAsked";
  }
  return "?";
}

// The value is unused: the overload alone picks the label, so TracedState can name the kind from
// the new value's type.
const char* StateKind(LoginState) { return "Login"; }
const char* StateKind(StoreResumeStep) { return "StoreResume"; }
const char* StateKind(StoreRenameStep) { return "StoreRename"; }
const char* StateKind(RetrRestStep) { return "RetrRest"; }
const char* StateKind(RetrCheckStep) { return "RetrCheck"; }

bool StateTraceOn() {
  // The lambda runs only on the first call, so a later change to the variable has no effect. Only
  // the exact text "1" turns tracing on: "yes" or "10" leave it off.
  static const bool on = [] {
    const char* v = std::getenv("VANTO_TRACE_STATES");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void TraceState(const char* kind, const char* from, const char* to) {
  // For example, kind "Login", from "Greeting" and to "Connected" give the line "vanto: state
  // Login: Greeting -> Connected".
  ShowLine(std::string("vanto: state ") + kind + ": " + from + " -> " + to);
}

}  // namespace vanto
