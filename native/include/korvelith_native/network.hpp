#pragma once

// The machine as others on the network see it: the addresses of its interfaces, the
// names the owner gave it, and the system resolver in both directions. Every call
// answers "nothing" rather than failing; the resolver calls block.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_native::network {

struct InterfaceAddress {
  std::string interface;  // "eth0", "tailscale0"
  bool up = false;        // IFF_UP
  boost::asio::ip::address_v4 ip;
  bool tunnel = false;  // a TUN device (is_tunnel)
};

// The IPv4 entries of the interface address table, in the table's order; empty when the
// table cannot be read.
std::vector<InterfaceAddress> ipv4_interfaces();

// Whether `interface` is a TUN device, the layer-3 tunnel a tailnet's daemon makes, asked
// of the kernel (ethtool driver information) rather than judged by the name, which any
// link can be given. False for a TAP, a veth or a missing interface.
bool is_tunnel(const std::string& interface);

// Whether `interface` is the tunnel of a tailnet: a TUN device (is_tunnel, which the
// caller may already know) named as Tailscale names it, "tailscale*" on Linux, "utun*" on
// the other systems.
bool is_tailnet_tunnel(const std::string& interface, bool tunnel);
bool is_tailnet_tunnel(const std::string& interface);

struct Route {
  std::string interface;  // the interface a packet to the address leaves by ("lo" when local)
  bool local = false;     // the address is this machine's own: the packet never leaves it
};
// The kernel's route to `ip` in this network namespace (RTM_GETROUTE); none when there is
// no route or the kernel cannot be asked.
std::optional<Route> route_to(const boost::asio::ip::address& ip);

// The owner's name for the computer: PRETTY_HOSTNAME of /etc/machine-info, which is what
// hostnamectl sets; none when the file or the key is missing or blank.
std::optional<std::string> computer_name();
// PRETTY_HOSTNAME of a machine-info text (shell-style KEY=VALUE lines, values optionally
// quoted), trimmed; none when missing or blank.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// The static host name (/etc/hostname, else the kernel's) up to its first dot; none
// when blank.
std::optional<std::string> local_host_name();

// The name the resolver gives an IPv4 address (getnameinfo, a name required), as the
// resolver wrote it; none on failure.
std::optional<std::string> name_of(const boost::asio::ip::address_v4& ip);
// The addresses the resolver gives a name; empty on failure.
std::vector<boost::asio::ip::address> addresses_of(const std::string& name);

}  // namespace korvelith_native::network
