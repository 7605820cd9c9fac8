#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "korvelith_native/network.hpp"

namespace {

namespace network = korvelith_native::network;

TEST(MachineInfo, PrettyHostnameAsHostnamectlWritesIt) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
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

TEST(Resolver, LooksUpBothWays) {
  auto back = network::addresses_of("localhost");
  EXPECT_FALSE(back.empty());
  EXPECT_TRUE(network::addresses_of("no-such-host.invalid").empty());
  EXPECT_TRUE(network::name_of(boost::asio::ip::make_address_v4("127.0.0.1")).has_value());
}

}  // namespace
