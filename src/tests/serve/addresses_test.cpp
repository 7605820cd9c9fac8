/*
 * Checks how a table of network interfaces becomes the list of addresses the server can be reached
 * at. classify filters, labels and sorts the table, hosts_from adds loopback and drops the LAN
 * entries unless asked for them, and advertised puts finished addresses into the order shown to
 * others. The same expected list serves the first two steps, so a change to it affects both
 * checks. Host names for the local network are tested apart from these.
 */
#include <gtest/gtest.h>

#include "korvelith_lib/serve/addresses.hpp"

namespace {

using namespace korvelith_lib::serve;
namespace asio = boost::asio;
using korvelith_native::network::InterfaceAddress;

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

TEST(InterfaceAddresses, ClassesOrderAndDuplicates) {
  const std::vector<InterfaceAddress> table = {
      {"en0", true, v4("192.168.1.20")},   {"en0", true, v4("100.64.3.4")},  {"utun4", true, v4("100.101.2.3"), true},
      {"tailscale0", true, v4("100.127.255.1"), true}, {"tailscale1", true, v4("100.100.0.7")},
      {"tun0", true, v4("100.100.0.8"), true}, {"lo", true, v4("127.0.0.1")},  {"en1", true, v4("172.32.0.1")},
      {"en1", true, v4("169.254.1.1")},    {"en1", true, v4("8.8.8.8")},     {"en2", true, v4("172.16.0.1")},
      {"en3", true, v4("172.31.255.254")}, {"en4", false, v4("10.9.9.9")},   {"en5", true, v4("10.0.0.1")},
      {"utun9", true, v4("10.0.0.1")},     {"en6", true, v4("100.128.0.1")}, {"en6", true, v4("100.63.255.255")},
  };
  const std::vector<HostEntry> want = {
      {v4("10.0.0.1"), AddressKind::Lan},         // twice in the table: the first one's kind
      {v4("100.64.3.4"), AddressKind::Lan},       // the shared space outside a tunnel
      {v4("100.100.0.7"), AddressKind::Lan},      // named as the tailnet's, but no tunnel
      {v4("100.100.0.8"), AddressKind::Lan},      // a tunnel, but another one's
      {v4("100.101.2.3"), AddressKind::Tailscale},
      {v4("100.127.255.1"), AddressKind::Tailscale},
      {v4("172.16.0.1"), AddressKind::Lan},
      {v4("172.31.255.254"), AddressKind::Lan},
      {v4("192.168.1.20"), AddressKind::Lan},
  };
  EXPECT_EQ(classify(table), want);

  // Without LAN only the tailnet addresses remain, behind a loopback entry that classify had left
  // out.
  EXPECT_EQ(hosts_from(want, false),
            (HostList{{v4("127.0.0.1"), AddressKind::Loopback},
                      {v4("100.101.2.3"), AddressKind::Tailscale},
                      {v4("100.127.255.1"), AddressKind::Tailscale}}));
  // One pass in address order, loopback first.
  HostList with_lan{{v4("127.0.0.1"), AddressKind::Loopback}};
  with_lan.insert(with_lan.end(), want.begin(), want.end());
  EXPECT_EQ(hosts_from(want, true), with_lan);
}

TEST(InterfaceAddresses, MulticastDnsNames) {
  struct Case {
    std::string name;
    std::optional<std::string> dns;
  };
  // A name is trimmed and lowercased, then must be a single DNS label: 1 to 63 ASCII letters,
  // digits or hyphens, with no hyphen at either end. Other names give nothing and are not
  // repaired.
  const Case cases[] = {
      {"Adas-MacBook", "adas-macbook.local"},
      {"  box  ", "box.local"},
      {"a", "a.local"},
      {"-box", std::nullopt},
      {"box-", std::nullopt},
      {std::string(63, 'x'), std::string(63, 'x') + ".local"},
      {std::string(64, 'x'), std::nullopt},
      {"my_box", std::nullopt},
      {"my.box", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_dns_name(c.name), c.dns) << c.name;
}

TEST(InterfaceAddresses, AdvertisedListPutsLanFirstAndLeavesLoopbackOut) {
  auto address = [](AddressKind kind, const char* url) {
    Address a;
    a.kind = kind;
    a.url = url;
    a.ip_url = std::string(url) + "/ip";
    return a;
  };
  const std::vector<Address> status = {address(AddressKind::Loopback, "L"), address(AddressKind::Tailscale, "A"),
                                       address(AddressKind::Lan, "B"), address(AddressKind::Lan, "C")};
  // LAN moves ahead of the tailnet although it came later, and B stays before C as in the input.
  const std::vector<korvelithd::routes::AdvertisedAddress> want = {
      {"lan", "B", "B/ip"}, {"lan", "C", "C/ip"}, {"tailscale", "A", "A/ip"}};
  EXPECT_EQ(advertised(status), want);
}

}  // namespace
