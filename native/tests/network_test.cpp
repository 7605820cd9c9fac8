/*
 * Exercises the network helpers from plain text up to the live kernel. The machine-info cases work
 * on literal strings alone, while the loopback test reads whatever interfaces its surroundings
 * have. The tunnel and route test first builds its own namespaces, since its expected answers
 * depend on the links and addresses added there. The resolver test looks up names and addresses in
 * both directions.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "korvelith_native/network.hpp"
#include "korvelith_testing/netns.hpp"

namespace {

namespace network = korvelith_native::network;

TEST(MachineInfo, PrettyHostnameAsHostnamectlWritesIt) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // The last assignment wins, so first then second gives "second". A quoted value of blanks counts
  // as no name, the same as a missing key.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "Ada's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Work box'\n", "Work box"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
      {"  PRETTY_HOSTNAME = plain \n", "plain"},
      {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"   \"\n", std::nullopt},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"DEPLOYMENT=production\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(network::pretty_hostname(c.text), c.name) << c.text;
}

TEST(Interfaces, TheLoopbackInterfaceIsListedUp) {
  bool loopback = false;
  for (const auto& entry : network::ipv4_interfaces())
    loopback = loopback || (entry.up && entry.ip == boost::asio::ip::address_v4::loopback());
  EXPECT_TRUE(loopback);
}

// A tunnel is known by what the kernel says it is, not by its name; a route is the one the
// kernel would take, in the namespace of the caller.
TEST(Interfaces, TunnelsAreKnownByKindAndRoutesByTheKernel) {
  korvelith_testing::NetNs ns, neighbour;
  ASSERT_TRUE(ns.ok() && neighbour.ok()) << ns.error() << neighbour.error();
  ASSERT_TRUE(ns.add_tunnel("tun7", "100.64.7.1/24"));
  ASSERT_TRUE(ns.add_link("tailscale0", "100.64.8.1/24"));  // a veth with the tailnet's name
  ASSERT_TRUE(ns.link_to(neighbour, "eth7", "10.9.0.1/24", "eth0", "10.9.0.2/24"));
  ASSERT_EQ(ns.run("ip", {"tuntap", "add", "dev", "tap7", "mode", "tap"}).status, 0);
  ASSERT_TRUE(ns.inside([] {
    const struct {
      const char* interface;
      bool tunnel;
    } kinds[] = {{"tun7", true}, {"tailscale0", false}, {"ptailscale0", false}, {"tap7", false},
                 {"eth7", false}, {"lo", false}, {"missing0", false}, {"", false}};
    for (const auto& k : kinds) EXPECT_EQ(network::is_tunnel(k.interface), k.tunnel) << k.interface;
    // Stays false when tun7 is absent from the list, so a missing entry fails like a wrong flag.
    bool listed = false;
    for (const auto& entry : network::ipv4_interfaces())
      if (entry.interface == "tun7") listed = entry.tunnel && entry.up;
    EXPECT_TRUE(listed);

    const struct {
      const char* ip;
      std::optional<std::string> interface;
      bool local;
    } routes[] = {{"100.64.7.9", "tun7", false},  {"100.64.8.9", "tailscale0", false}, {"10.9.0.2", "eth7", false},
                  {"100.64.7.1", "lo", true},     {"127.0.0.1", "lo", true},           {"8.8.8.8", std::nullopt, false}};
    for (const auto& r : routes) {
      auto route = network::route_to(boost::asio::ip::make_address(r.ip));
      EXPECT_EQ(route ? std::optional<std::string>(route->interface) : std::nullopt, r.interface) << r.ip;
      if (route) EXPECT_EQ(route->local, r.local) << r.ip;
    }
  }));
}

TEST(Resolver, LooksUpBothWays) {
  auto back = network::addresses_of("localhost");
  EXPECT_FALSE(back.empty());
  // The .invalid top-level domain is reserved, so this name has no address on the public DNS.
  EXPECT_TRUE(network::addresses_of("no-such-host.invalid").empty());
  EXPECT_TRUE(network::name_of(boost::asio::ip::make_address_v4("127.0.0.1")).has_value());
}

}  // namespace
