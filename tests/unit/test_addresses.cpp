// CONN's host and port, and socket addresses of both families.
#include <gtest/gtest.h>

#include "ftp/connect.h"
#include "platform/net.h"

namespace {

// Each argument goes through SplitHostPort with 21 as the default port. A bracketed IPv6 host may
// carry a port after ']'. A bare host with more than one ':' is taken whole as the address, so
// "fe80::1:21" keeps ":21" in the host and gets port 21.
TEST(ConnArgument, HostAndPortInEveryForm) {
  struct Case {
    const char* arg;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"ftp.example.com", true, "ftp.example.com", 21},
      {"ftp.example.com:2121", true, "ftp.example.com", 2121},
      {"127.0.0.1:990", true, "127.0.0.1", 990},
      {"[::1]:2121", true, "::1", 2121},
      {"[::1]", true, "::1", 21},
      {"[2001:db8::7]:21000", true, "2001:db8::7", 21000},
      {"::1", true, "::1", 21},          // a bare IPv6 address keeps the default port
      {"fe80::1:21", true, "fe80::1:21", 21},
      {"host:65535", true, "host", 65535},
      {"host:2121 ", true, "host", 2121},  // the leading digits, as atoi reads them
      {"[::1", false, "", 21},
  };
  for (const Case& c : cases) {
    std::string host;
    // Starting at -1 means a success that never sets the port fails the port check, since every
    // expected port is at least 21.
    int port = -1;
    EXPECT_EQ(vanto::SplitHostPort(c.arg, host, port, 21), c.ok) << c.arg;
    // A refused argument has no host or port worth checking; its reasons are tested below.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.arg;
    EXPECT_EQ(port, c.port) << c.arg;
  }
}

// A port that is no TCP port fails, named, and is never cut to 16 bits
// (68126 would be 2590).
TEST(ConnArgument, PortOutsideOneTo65535IsRefusedByName) {
  const struct {
    const char* arg;
    const char* why;
  } cases[] = {
      {"host:68126", "the port 68126 is not a number from 1 to 65535"},
      {"host:65536", "the port 65536 is not a number from 1 to 65535"},
      {"host:0", "the port 0 is not a number from 1 to 65535"},
      {"host:-1", "the port -1 is not a number from 1 to 65535"},
      {"host:ftp", "the port ftp is not a number from 1 to 65535"},
      {"host:99999999999999999999", "the port 99999999999999999999 is not a number from 1 to 65535"},
      {"[::1]:70000", "the port 70000 is not a number from 1 to 65535"},
      {"host:", "no port follows the ':'"},
      {"[::1]:", "no port follows the ':'"},
      {"[::1", "the IPv6 address has no closing ']'"},
  };
  for (const auto& c : cases) {
    std::string host, why;
    int port = -1;
    // The port is printed with a failure so that a port written despite the refusal, such as 68126
    // cut to 2590, shows in the output.
    EXPECT_FALSE(vanto::SplitHostPort(c.arg, host, port, 21, &why)) << c.arg << " " << port;
    // The reason must match word for word, and it names the offending text even when it is no
    // number at all.
    EXPECT_EQ(why, c.why) << c.arg;
  }
}

// Parse accepts only numeric addresses and refuses a host name. Dotted prints IPv6 in its shortest
// form, so "2001:db8:0:0::7" prints as "2001:db8::7". SameHost compares addresses but not ports.
TEST(SockAddr, ParsesShowsAndComparesBothFamilies) {
  vanto::SockAddr a, b, c;
  ASSERT_TRUE(vanto::SockAddr::Parse("192.0.2.7", a));
  EXPECT_FALSE(a.IsV6());
  EXPECT_EQ(a.Dotted(), "192.0.2.7");
  ASSERT_TRUE(vanto::SockAddr::Parse("2001:db8:0:0::7", b));
  EXPECT_TRUE(b.IsV6());
  EXPECT_EQ(b.Dotted(), "2001:db8::7");
  ASSERT_TRUE(vanto::SockAddr::Parse("2001:db8::7", c));
  c.port = 99;
  EXPECT_TRUE(b.SameHost(c));
  EXPECT_FALSE(a.SameHost(b));
  EXPECT_FALSE(vanto::SockAddr::Parse("ftp.example.com", a));

  sockaddr_storage ss;
  // ToSockaddr returns the length it filled, here that of sockaddr_in6. From reads the storage
  // back, and both the address and port 99 survive the round trip.
  EXPECT_EQ(c.ToSockaddr(ss), sizeof(sockaddr_in6));
  vanto::SockAddr back = vanto::SockAddr::From(reinterpret_cast<sockaddr*>(&ss));
  EXPECT_TRUE(back.SameHost(c));
  EXPECT_EQ(back.port, 99);
}

}  // namespace
