/*
 * Gives each transport request of a session the FTP command routine that carries it out, built
 * once as one shared table, and hands FTP to any session that has not yet chosen a transport.
 */
#include "script/ftp_transport.h"

#include "script/commands.h"

namespace vanto {

const Transport& FtpTransport() {
  static const Transport ftp{
      .protocol = "FTP",
      .connect = ExecCONN,
      .user = ExecUSER,
      .password = ExecPASS,
      .account = ExecACCT,
      .change_folder = ExecCHWD,
      .make_folder = ExecMDIR,
      .remove_folder = ExecRDIR,
      .list_names = ExecNLST,
      .list_long = ExecLIST,
      .read = ExecRETR,
      .write = ExecSTOR,
      .remove = ExecDELR,
      .close = ExecQUIT,
      .type = ExecTYPE,
      .port = ExecPORT,
      .pasv = ExecPASV,
      .smnt = ExecSMNT,
      .udef = ExecUDEF,
  };
  return ftp;
}

const Transport& Remote(Session& s) {
  // A null Remote is filled in and kept, so later calls return this same table.
  if (s.Remote == nullptr) s.Remote = &FtpTransport();
  return *s.Remote;
}

}  // namespace vanto
