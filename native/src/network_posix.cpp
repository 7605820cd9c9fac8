#include "korvelith_native/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    entry.ip = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(table);
  return out;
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
