#include <gtest/gtest.h>

#include "core/session.h"

TEST(Session, ResetConnectionClearsProtocolState) {
  vanto::Session s;
  s.CurrentState.Connected = 1;
  s.TransferType = 'I';
  s.PASVMode = 1;
  vanto::ResetConnection(s);
  EXPECT_EQ(s.CurrentState.Connected, 0);
  EXPECT_EQ(s.TransferType, 'A');
  EXPECT_EQ(s.PASVMode, 1);  // the passive mode outlives QUIT
}
