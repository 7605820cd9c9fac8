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
};

// The IPv4 entries of the interface address table, in the table's order; empty when the
// table cannot be read.
std::vector<InterfaceAddress> ipv4_interfaces();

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
