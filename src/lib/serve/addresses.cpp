#include "korvelith_lib/serve/addresses.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <memory>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/channel.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_lib::serve {

namespace rt = korvelith_core::rt;
namespace network = korvelith_native::network;
using korvelith_core::json::OrderedJson;

std::string_view kind_name(AddressKind kind) {
  switch (kind) {
    case AddressKind::Loopback: return "loopback";
    case AddressKind::Tailscale: return "tailscale";
    case AddressKind::Lan: return "lan";
  }
  return "lan";
}

OrderedJson to_json(const Address& a) {
  OrderedJson out = OrderedJson::object();
  out["ip"] = a.ip.to_string();
  out["kind"] = kind_name(a.kind);
  out["name"] = a.name ? OrderedJson(*a.name) : OrderedJson(nullptr);
  out["url"] = a.url;
  out["ip_url"] = a.ip_url;
  out["tls"] = a.tls;
  return out;
}

std::vector<HostEntry> classify(const std::vector<network::InterfaceAddress>& table) {
  std::vector<HostEntry> kept;
  for (const auto& entry : table) {
    if (!entry.up) continue;
    const auto b = entry.ip.to_bytes();
    if (b[0] == 127) continue;
    if (b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168)) {
      kept.push_back({entry.ip, AddressKind::Lan});
    } else if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) {
      // Any link can be named tailscale0; only the tunnel the tailnet's daemon makes is it.
      const bool tailnet = network::is_tailnet_tunnel(entry.interface, entry.tunnel);
      kept.push_back({entry.ip, tailnet ? AddressKind::Tailscale : AddressKind::Lan});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const HostEntry& a, const HostEntry& b) { return a.ip < b.ip; });
  kept.erase(std::unique(kept.begin(), kept.end(), [](const HostEntry& a, const HostEntry& b) { return a.ip == b.ip; }),
             kept.end());
  return kept;
}

std::vector<HostEntry> interface_ipv4s() { return classify(network::ipv4_interfaces()); }

HostList hosts_from(const std::vector<HostEntry>& interfaces, bool lan) {
  HostList list{{asio::ip::address_v4::loopback(), AddressKind::Loopback}};
  auto add = [&](const HostEntry& e) {
    if (std::none_of(list.begin(), list.end(), [&](const HostEntry& h) { return h.ip == e.ip; })) list.push_back(e);
  };
  for (const auto& e : interfaces)
    if (e.kind == AddressKind::Tailscale || (lan && e.kind == AddressKind::Lan)) add(e);
  return list;
}

HostList hosts(bool lan) { return hosts_from(interface_ipv4s(), lan); }

std::vector<korvelithd::routes::AdvertisedAddress> advertised(const std::vector<Address>& addresses) {
  std::vector<const Address*> kept;
  for (const auto& a : addresses)
    if (a.kind != AddressKind::Loopback) kept.push_back(&a);
  std::stable_sort(kept.begin(), kept.end(), [](const Address* a, const Address* b) {
    return (a->kind == AddressKind::Lan) && (b->kind != AddressKind::Lan);
  });
  std::vector<korvelithd::routes::AdvertisedAddress> out;
  for (const auto* a : kept) out.push_back({std::string(kind_name(a->kind)), a->url, a->ip_url});
  return out;
}

// ---- names ----

std::optional<std::string> scutil(std::string_view key) {
  if (key == "ComputerName") return network::computer_name();
  if (key == "LocalHostName") return network::local_host_name();
  return std::nullopt;
}

std::optional<std::string> local_dns_name(std::string_view name) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = name.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  std::string lower = korvelith_core::utf8::ascii_lower(name.substr(b, name.find_last_not_of(ws) - b + 1));
  if (lower.empty() || lower.size() > 63 || lower.front() == '-' || lower.back() == '-') return std::nullopt;
  for (char c : lower)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return lower + ".local";
}

std::optional<std::string> reverse_lookup(const asio::ip::address& ip) {
  if (!ip.is_v4()) return std::nullopt;
  auto found = network::name_of(ip.to_v4());
  if (!found) return std::nullopt;
  std::string name = korvelith_core::utf8::ascii_lower(*found);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (!ec) return std::nullopt;
  return name;
}

std::optional<std::string> tailnet_name(const asio::ip::address& ip) {
  auto name = reverse_lookup(ip);
  if (!name) return std::nullopt;
  auto back = network::addresses_of(*name);
  if (std::find(back.begin(), back.end(), ip) == back.end()) return std::nullopt;
  return name;
}

bool lan_name(const std::string& name) { return !network::addresses_of(name).empty(); }

namespace {

AddressKind kind_of(const asio::ip::address& ip, const HostList& hosts) {
  if (ip.is_v4())
    for (const auto& h : hosts)
      if (h.ip == ip.to_v4()) return h.kind;
  if (korvelithd::embed::is_loopback(ip)) return AddressKind::Loopback;
  if (ip.is_v4())
    for (const auto& e : interface_ipv4s())
      if (e.ip == ip.to_v4()) return e.kind;
  return AddressKind::Lan;
}

std::string socket_text(const asio::ip::tcp::endpoint& at) {
  const auto ip = at.address();
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(at.port());
}

}  // namespace

rt::Task<std::vector<Address>> describe(const std::vector<korvelithd::embed::Bound>& bound, const HostList& hosts) {
  std::vector<Address> out;
  bool lan_looked_up = false;
  std::optional<std::string> lan;
  for (const auto& listener : bound) {
    Address a;
    a.ip = listener.addr.address();
    a.kind = kind_of(a.ip, hosts);
    a.tls = listener.tls;
    if (a.kind == AddressKind::Lan) {
      if (!lan_looked_up) {
        lan_looked_up = true;
        auto finding = blocking_for<std::optional<std::string>>(kLookupLimit, [] () -> std::optional<std::string> {
          auto local = scutil("LocalHostName");
          if (!local) return std::nullopt;
          return local_dns_name(*local);
        });
        auto candidate = co_await std::move(finding);
        if (candidate && *candidate) {
          const std::string name = **candidate;
          auto checking = blocking_for<bool>(kLookupLimit, [name] { return lan_name(name); });
          auto resolves = co_await std::move(checking);
          if (resolves && *resolves) lan = name;
        }
      }
      a.name = lan;
    } else if (a.kind == AddressKind::Tailscale) {
      const auto ip = a.ip;
      auto finding = blocking_for<std::optional<std::string>>(kLookupLimit, [ip] { return tailnet_name(ip); });
      auto named = co_await std::move(finding);
      if (named && *named) a.name = **named;
    }
    const std::string scheme = a.tls ? "https" : "http";
    a.ip_url = scheme + "://" + socket_text(listener.addr);
    a.url = a.name ? scheme + "://" + *a.name + ":" + std::to_string(listener.addr.port()) : a.ip_url;
    out.push_back(std::move(a));
  }
  co_return out;
}

}  // namespace korvelith_lib::serve
