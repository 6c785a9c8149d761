// Data connections: the listening socket of active mode and the accept step
// that every transfer performs when the server connects to it.
#pragma once

#include "core/session.h"

namespace vanto {

// Messages of one routine's accept step.
struct AcceptTexts {
  const char* accept;
  const char* close;
  const char* select;
};
extern const AcceptTexts kAcceptNLST;  // used by PORT and PASV
extern const AcceptTexts kAcceptRETR;
extern const AcceptTexts kAcceptSTOR;
extern const AcceptTexts kAcceptLIST;

// Opens Socket.Listen and writes the PORT argument into CurrentCommand.Text.
bool CreatePortCommand(Session& s);

// Accepts the server's connection on Socket.Listen into Socket.Data.
int AcceptStep(Session& s, const AcceptTexts& texts);

// Registers a data socket for its events (FD_READ, FD_WRITE, FD_CONNECT,
// FD_CLOSE as DATA).
bool SelectDataSocket(Session& s);

// A data connection of a session whose data is protected (PROT P) gets its
// own TLS, resuming the control connection's session; its handshake starts
// once the transfer request has been sent too. 1, or 0 when it cannot
// (ErrorText set).
int StartDataTls(Session& s);

// The transfer request (RETR, STOR, LIST, NLST...) has been sent: an
// encrypted data connection already open starts its handshake. 1 or 0.
int DataRequestSent(Session& s);

}  // namespace vanto
