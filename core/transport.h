// The transport seam: the way a connection reaches its server, whatever
// protocol it speaks. A protocol is one table of its routines, one for each
// request (as a protocol handler table keeps such facts in one place); the
// script's remote commands ask the table of the connection's transport
// (Session::Remote). FTP's table is script/ftp_transport.cpp; a second
// protocol fills in a table of its own, and what is built on the requests
// (the multi-file commands' generated lines, the retries' replayed set-up,
// the resume records and the part files of a read) needs no change.
#pragma once

#include "core/session.h"

namespace vanto {

// A request is a step machine driven as a command routine is: called once
// with Phase::Start (the command's argument in CurrentCommand.Text, its file
// names in RemoteName and LocalName), then with every event of the
// connection's sockets and the host lookup's end, until it ends through the
// step helpers (CommandDone) or fails. 1 = going on or done; anything else
// = failed, with the failure recorded (Fail and its kin).
using Request = int (*)(Session& s, Phase phase, SocketMsg msg, int event);

struct Transport {
  const char* protocol;  // its name ("FTP")
  // Reach the server named by the command, with TLS where the settings ask.
  Request connect;
  // The login: the user's name, the password, the account.
  Request user;
  Request password;
  Request account;
  Request change_folder;
  Request make_folder;
  Request remove_folder;
  // The names in a folder that match NlstPattern, for the name-list engine.
  Request list_names;
  // The long listing of a folder, into a local file.
  Request list_long;
  // A remote file read into its local target from an offset (RestartAt):
  // through a part file unless "RetrInPlace", resumed only as the resume
  // records allow, checked for its whole size.
  Request read;
  // A local file written to a remote one: stored, appended, under a unique
  // name, resumed from the server's size, or under a temporary name renamed
  // once whole.
  Request write;
  // Remote files deleted: one name, or the names a pattern lists.
  Request remove;
  // The end of the session with the server.
  Request close;
  // The commands that belong to FTP (TYPE, PORT, PASV, SMNT, UDEF): another
  // protocol carries them out its own way, or refuses them with a message
  // naming the command and the protocol.
  Request type;
  Request port;
  Request pasv;
  Request smnt;
  Request udef;
};

}  // namespace vanto
