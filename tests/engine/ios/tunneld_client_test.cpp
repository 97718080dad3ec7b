/*
 * Tests reading the tunnel daemon's listing. parse_tunneld_listing takes a JSON object keyed by
 * UDID, whose values are arrays of tunnel entries. It keeps document order, silently skips entries
 * and values it cannot use, and gives each kept tunnel the supplied dialer; input that is not a
 * JSON object throws runtime_error. TunneldClient takes its address from its argument, else from
 * the environment variable, else from a default. It rejects anything that is not a literal
 * host:port or localhost.
 */
#include "engine/ios/tunneld_client.h"

#include <gtest/gtest.h>

#include "engine/ios/tcp_stream.h"
#include "fakes/fake_iphone.h"
#include "test_support.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;

// Renders each tunnel as udid@host:port followed by a space, so one string comparison checks both
// order and content.
std::string joined(const std::vector<TunnelAddress>& tunnels) {
  std::string out;
  for (const auto& t : tunnels) out += t.udid + "@" + format_host_port(t.host, t.port) + " ";
  return out;
}

TEST(TunneldListingTest, KeepsDocumentOrderAndSkipsUnusableEntries) {
  // Skipped below: port 0, port 70000, a port given as a string, a missing address, a host name
  // and a non-object entry; "BBB" is skipped for not being a list.
  const std::string json = R"({
    "ZZZ-LAST-IN-ABC-ORDER": [{"tunnel-address": "fd12:3456::1", "tunnel-port": 58783, "interface": "utun4"},
                              {"tunnel-address": "10.0.0.2", "tunnel-port": 0},
                              {"tunnel-address": "10.0.0.3", "tunnel-port": 70000},
                              {"tunnel-address": "10.0.0.4", "tunnel-port": "5000"},
                              {"tunnel-port": 5000},
                              {"tunnel-address": "phone.example", "tunnel-port": 5000},
                              "not an object"],
    "AAA": [{"tunnel-address": "fe80::1", "tunnel-port": 60000, "interface": "utun7"}],
    "BBB": "not a list",
    "CCC": [{"tunnel-address": "127.0.0.1", "tunnel-port": 49999}]
  })";
  const auto tunnels = parse_tunneld_listing(json, std::make_shared<TcpDialer>());
  // Order follows the document, not the keys' sort order. The fe80 link-local host gains its
  // interface as a %zone, while the fd12 host does not.
  EXPECT_EQ(
      joined(tunnels),
      "ZZZ-LAST-IN-ABC-ORDER@[fd12:3456::1]:58783 AAA@[fe80::1%utun7]:60000 CCC@127.0.0.1:49999 ");
  // Every kept tunnel carries the dialer passed in.
  for (const auto& t : tunnels) EXPECT_TRUE(t.dialer);
}

TEST(TunneldListingTest, MalformedListingsThrowCleanly) {
  // Empty text, non-JSON, an array, a string, cut-off JSON and null all throw; a null dialer is
  // enough because no entry is built.
  for (const char* json : {"", "not json", "[]", "\"text\"", "{\"a\": [", "null"})
    EXPECT_THROW((void)parse_tunneld_listing(json, nullptr), std::runtime_error) << json;
  // An empty object is a valid listing with no tunnels.
  EXPECT_TRUE(parse_tunneld_listing("{}", nullptr).empty());
}

TEST(TunneldClientTest, ReadsTheFakeDaemon) {
  // The fake daemon serves a listing with one tunnel for UDID-1 on port 4242.
  test::FakeTunneld daemon(test::FakeTunneld::listing("UDID-1", 4242));
  const auto tunnels = TunneldClient(daemon.address(), 1s).list();
  EXPECT_EQ(joined(tunnels), "UDID-1@127.0.0.1:4242 ");

  // A server answering with something other than the listing JSON is an error, not an empty list.
  test::FakeTunneld broken("<html>not the daemon</html>");
  EXPECT_THROW((void)TunneldClient(broken.address(), 1s).list(), std::runtime_error);
}

TEST(TunneldClientTest, SaysWhenTheDaemonIsNotRunning) {
  uint16_t port;
  {
    // Grabs a port and frees it, so nothing listens there.
    test::LoopbackListener gone;
    port = gone.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  try {
    (void)TunneldClient(address, 300ms).list();
    FAIL() << "listed a daemon that is not there";
  } catch (const std::runtime_error& e) {
    // A refused connection is reported as the daemon not running, naming the address that was
    // tried.
    EXPECT_STREQ(e.what(), ("the tunnel daemon is not running at " + address).c_str());
  }
}

TEST(TunneldClientTest, AddressFromArgumentEnvironmentOrDefault) {
  {
    // Within this block the variable is unset, so the built-in default applies.
    test::ScopedEnv unset(TUNNELD_ADDRESS_VARIABLE, std::nullopt);
    EXPECT_EQ(TunneldClient().address(), "127.0.0.1:49151");
  }
  test::ScopedEnv env(TUNNELD_ADDRESS_VARIABLE, std::string("[::1]:5000"));
  EXPECT_EQ(TunneldClient().address(), "[::1]:5000");
  // An explicit argument wins over the environment.
  EXPECT_EQ(TunneldClient("127.0.0.1:6000").address(), "127.0.0.1:6000");
  EXPECT_NO_THROW(TunneldClient("localhost"));
  // Rejected: other host names, an unbalanced bracket or junk after it, port 0, ports past 65535,
  // an empty port and non-digit ports.
  for (const char* bad : {"daemon.example:49151", "[::1", "[::1]x", "127.0.0.1:0",
                          "127.0.0.1:99999", "127.0.0.1:", "127.0.0.1:12ab"})
    EXPECT_THROW(TunneldClient{bad}, std::invalid_argument) << bad;
}

}  // namespace
}  // namespace tarvolo::ios
