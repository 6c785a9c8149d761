// Every remote command reaches its server through the connection's
// transport: a transport whose requests only note their names shows which
// request each command makes, and that the commands done on this side (the
// local ones, the multi-file builders) ask nothing of it.
#include <gtest/gtest.h>

#include <string>

#include "core/transport.h"
#include "script/ftp_transport.h"
#include "script/sequencer.h"

namespace vanto {
namespace {

constexpr const char* kNames[] = {"connect",     "user",          "password",   "account",
                                  "change_folder", "make_folder", "remove_folder", "list_names",
                                  "list_long",   "read",          "write",      "remove",
                                  "close",       "type",          "port",       "pasv",
                                  "smnt",        "udef"};

// A request that notes its name where the test can read it.
template <int kIndex>
int Note(Session& s, Phase, SocketMsg, int) {
  s.EndNote = kNames[kIndex];
  return 1;
}

const Transport kNoting{
    .protocol = "NOTE", .connect = Note<0>, .user = Note<1>, .password = Note<2>,
    .account = Note<3>, .change_folder = Note<4>, .make_folder = Note<5>,
    .remove_folder = Note<6>, .list_names = Note<7>, .list_long = Note<8>, .read = Note<9>,
    .write = Note<10>, .remove = Note<11>, .close = Note<12>, .type = Note<13>,
    .port = Note<14>, .pasv = Note<15>, .smnt = Note<16>, .udef = Note<17>,
};

TEST(TransportSeam, EachRemoteCommandAsksItsRequestOfTheConnectionsTransport) {
  const struct {
    int id;
    std::string request;  // empty: the command asks nothing of the transport
  } cases[] = {
      {kCmdCONN, "connect"},        {kCmdUSER, "user"},
      {kCmdPASS, "password"},       {kCmdACCT, "account"},
      {kCmdCHWD, "change_folder"},  {kCmdMDIR, "make_folder"},
      {kCmdRDIR, "remove_folder"},  {kCmdNLST, "list_names"},
      {kCmdLIST, "list_long"},      {kCmdRETR, "read"},
      {kCmdSTOR, "write"},          {kCmdDELR, "remove"},
      {kCmdQUIT, "close"},          {kCmdTYPE, "type"},
      {kCmdPORT, "port"},           {kCmdPASV, "pasv"},
      {kCmdSMNT, "smnt"},           {kCmdUDEF, "udef"},
      {kCmdMGET, ""},               {kCmdMPUT, ""},
      {kCmdWFOR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Session s;
    s.Remote = &kNoting;
    // An event after the start: CONN's start is where the transport is chosen.
    DispatchCommand(c.id, s, Phase::Network, CONTROLMSG, FD_READ);
    EXPECT_EQ(s.EndNote, c.request);
  }
}

TEST(TransportSeam, AConnectionWithoutATransportSpeaksFtp) {
  Session s;
  EXPECT_STREQ(Remote(s).protocol, "FTP");
  EXPECT_EQ(s.Remote, &FtpTransport());
}

}  // namespace
}  // namespace vanto
