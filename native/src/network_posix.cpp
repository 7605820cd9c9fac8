#include "korvelith_native/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvelith_native::network {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_small(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // These files hold one short line or a handful; more is not a name.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// A shell-style value: 'single', "double" with backslash escapes, or bare up to a '#'.
std::string unquote(std::string_view v) {
  std::string out;
  if (!v.empty() && v.front() == '\'') {
    auto end = v.find('\'', 1);
    return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (!v.empty() && v.front() == '"') {
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '"') break;
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::vector<InterfaceAddress> ipv4_interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* table = nullptr;
  if (::getifaddrs(&table) != 0) return out;
  for (ifaddrs* it = table; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    InterfaceAddress entry;
    entry.interface = it->ifa_name ? it->ifa_name : "";
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.tunnel = is_tunnel(entry.interface);
    entry.ip = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(table);
  return out;
}

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

bool is_tunnel(const std::string& interface) {
  if (interface.empty() || interface.size() >= IFNAMSIZ) return false;
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::memcpy(request.ifr_name, interface.data(), interface.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock.fd, SIOCETHTOOL, &request) != 0) return false;
  // The tun driver names its mode in bus_info: "tun" for TUN, "tap" for TAP.
  return std::string_view(info.driver) == "tun" && std::string_view(info.bus_info) == "tun";
}

bool is_tailnet_tunnel(const std::string& interface, bool tunnel) {
  return tunnel && (interface.starts_with("tailscale") || interface.starts_with("utun"));
}

bool is_tailnet_tunnel(const std::string& interface) { return is_tailnet_tunnel(interface, is_tunnel(interface)); }

std::optional<Route> route_to(const boost::asio::ip::address& ip) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return std::nullopt;
  // The kernel answers at once; the bound only keeps a wedged answer from holding a thread.
  timeval limit{1, 0};
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } ask{};
  const bool v4 = ip.is_v4();
  const auto v4_bytes = v4 ? ip.to_v4().to_bytes() : boost::asio::ip::address_v4::bytes_type{};
  const auto v6_bytes = v4 ? boost::asio::ip::address_v6::bytes_type{} : ip.to_v6().to_bytes();
  const std::size_t size = v4 ? v4_bytes.size() : v6_bytes.size();
  ask.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  ask.header.nlmsg_type = RTM_GETROUTE;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.route.rtm_family = v4 ? AF_INET : AF_INET6;
  ask.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
  auto* dst = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&ask) + NLMSG_ALIGN(ask.header.nlmsg_len));
  dst->rta_type = RTA_DST;
  dst->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(dst), v4 ? v4_bytes.data() : v6_bytes.data(), size);
  ask.header.nlmsg_len = NLMSG_ALIGN(ask.header.nlmsg_len) + RTA_ALIGN(dst->rta_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &ask, ask.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  const ssize_t got = ::recv(sock.fd, answer.data(), answer.size(), 0);
  if (got <= 0) return std::nullopt;
  auto left = static_cast<unsigned int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != RTM_NEWROUTE) return std::nullopt;  // NLMSG_ERROR: no route
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
    Route found;
    found.local = route->rtm_type == RTN_LOCAL;
    int index = 0;
    auto attributes_left = static_cast<unsigned int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, attributes_left); a = RTA_NEXT(a, attributes_left))
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&index, RTA_DATA(a), sizeof index);
    std::array<char, IF_NAMESIZE> name{};
    if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), name.data())) return std::nullopt;
    found.interface = name.data();
    return found;
  }
  return std::nullopt;
}

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string> found;
  std::istringstream lines{std::string(machine_info)};
  for (std::string raw; std::getline(lines, raw);) {
    auto line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "PRETTY_HOSTNAME") continue;
    found = unquote(trim(line.substr(eq + 1)));  // the last assignment wins, as in a shell
  }
  if (!found) return std::nullopt;
  auto name = std::string(trim(*found));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> computer_name() {
  auto text = read_small("/etc/machine-info");
  if (!text) return std::nullopt;
  return pretty_hostname(*text);
}

std::optional<std::string> local_host_name() {
  std::string name;
  if (auto text = read_small("/etc/hostname")) {
    std::istringstream lines(*text);
    for (std::string raw; std::getline(lines, raw);) {
      auto line = trim(raw);
      if (line.empty() || line.front() == '#') continue;
      name = std::string(line);
      break;
    }
  }
  if (name.empty()) {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) == 0) name = trim(buf.data());
  }
  name = name.substr(0, name.find('.'));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> name_of(const boost::asio::ip::address_v4& ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip.to_uint());
  std::array<char, 1025> host{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host.data(), host.size(), nullptr, 0,
                    NI_NAMEREQD) != 0)
    return std::nullopt;
  return std::string(host.data());
}

std::vector<boost::asio::ip::address> addresses_of(const std::string& name) {
  std::vector<boost::asio::ip::address> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), "0", &hints, &found) != 0) return out;
  for (addrinfo* it = found; it; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
      out.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (it->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace korvelith_native::network
