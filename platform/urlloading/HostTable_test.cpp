/*
 * Checks the host table of the current device through its public calls: names and literals are
 * looked up, ports are mapped and unmapped, and addresses are turned into socket structures. Each
 * test fills the table itself with the names it needs, then compares addressesForName() and
 * endpointForName() with expected values. The socket address test needs no table and reads the
 * bytes back through the system's own structures.
 */
#include "platform/urlloading/HostTable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "testing/device/DeviceFixture.h"

namespace {

using platform::HostAddress;
using platform::HostEndpoint;
using platform::HostTable;
using platform::Data;

class HostTableTest : public testing_support::DeviceTest {};

TEST_F(HostTableTest, NamesResolveToWhatWasAddedAndNothingElse) {
  HostTable& table = HostTable::forCurrentDevice();
  ASSERT_TRUE(table.addAddress("origin.test", "127.0.0.1"));
  ASSERT_TRUE(table.addAddress("origin.test", "::1"));
  ASSERT_TRUE(table.addAddress("v6only.test", "[::1]"));
  // 300 does not fit in one byte of an IPv4 address, so the text is refused; the case for
  // "bad.test" below shows that no entry with addresses was left behind.
  EXPECT_FALSE(table.addAddress("bad.test", "127.0.0.300"));
  EXPECT_FALSE(table.addAddress("", "127.0.0.1"));

  struct Case {
    const char* name;
    std::vector<HostAddress> want;  // empty: does not resolve
  };
  const HostAddress v4{AF_INET, "127.0.0.1"}, v6{AF_INET6, "::1"};
  const Case cases[] = {
      {"origin.test", {v4, v6}},
      {"ORIGIN.Test.", {v4, v6}},  // no letter case, no trailing dot
      {"v6only.test", {v6}},
      {"unknown.test", {}},
      {"bad.test", {}},
      {"www.origin.test", {}},  // no wildcard: a name is a name
      {"localhost", {v4, v6}},
      {"10.1.2.3", {HostAddress{AF_INET, "10.1.2.3"}}},  // literals resolve to themselves
      {"[::1]", {v6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = table.addressesForName(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      // Both lookups must agree that the name is unknown; the port plays no part, as nothing is
      // mapped here.
      EXPECT_FALSE(table.endpointForName(c.name, 443).has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
  table.removeName("origin.test");
  EXPECT_FALSE(table.addressesForName("origin.test"));
}

TEST_F(HostTableTest, APortMappingSendsConnectionsToALoopbackPort) {
  HostTable& table = HostTable::forCurrentDevice();
  // The name was never added: mapping a port is enough to create its entry.
  ASSERT_TRUE(table.mapPort("gateway.test", 443, 50123));
  EXPECT_FALSE(table.mapPort("127.0.0.1", 443, 50123)) << "a literal is no name to map";
  EXPECT_EQ(table.endpointForName("Gateway.test", 443), (HostEndpoint{"127.0.0.1", 50123}));
  // The mapped name resolves to loopback; its other ports are not moved.
  EXPECT_EQ(table.addressesForName("gateway.test"), (std::vector<HostAddress>{{AF_INET, "127.0.0.1"}}));
  // Port 80 has no mapping, so the lookup falls back to the name's first address, here the implied
  // loopback one, and keeps the port.
  EXPECT_EQ(table.endpointForName("gateway.test", 80), (HostEndpoint{"127.0.0.1", 80}));

  // A name with addresses of its own keeps them beside the mapping.
  ASSERT_TRUE(table.addAddress("origin.test", "::1"));
  ASSERT_TRUE(table.mapPort("origin.test", 8080, 50124));
  // The mapping wins over the name's own address, and changes the family too: "::1" is passed over
  // for 127.0.0.1.
  EXPECT_EQ(table.endpointForName("origin.test", 8080), (HostEndpoint{"127.0.0.1", 50124}));
  EXPECT_EQ(table.endpointForName("origin.test", 443), (HostEndpoint{"::1", 443}));

  table.unmapPort("gateway.test", 443);
  // The loopback address was implied by the mapping alone, so it goes with the last one.
  EXPECT_EQ(table.endpointForName("gateway.test", 443), std::nullopt) << "nothing left for the name";
}

TEST_F(HostTableTest, SocketAddressesHaveTheSizeAndLayoutOfTheirFamily) {
  Data v4 = HostAddress{AF_INET, "192.0.2.7"}.socketAddress(443);
  // The size is asserted before the copy, since memcpy would otherwise read past the end of a
  // shorter buffer. Copying into a sockaddr_in also avoids relying on the alignment of the bytes.
  ASSERT_EQ(v4.size(), 16u);
  sockaddr_in sin;
  std::memcpy(&sin, v4.data(), sizeof sin);
  EXPECT_EQ(sin.sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin.sin_port), 443);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text), "192.0.2.7");

  Data v6 = HostAddress{AF_INET6, "2001:db8::5"}.socketAddress();
  ASSERT_EQ(v6.size(), 28u);
  sockaddr_in6 sin6;
  std::memcpy(&sin6, v6.data(), sizeof sin6);
  EXPECT_EQ(sin6.sin6_family, AF_INET6);
  char text6[INET6_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET6, &sin6.sin6_addr, text6, sizeof text6), "2001:db8::5");
}

}  // namespace
