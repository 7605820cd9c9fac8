#pragma once

// Where the embedded daemon listens and how clients are told to reach it: the machine's
// IPv4 interface addresses sorted into Tailscale and LAN ones, the host list of one start,
// each bound listener described with a kind, a host name and base URLs, the list the
// daemon's `/connection` advertises, and the names the system gives the machine.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/channel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_native/network.hpp"
#include "korvelithd/embed.hpp"
#include "korvelithd/state.hpp"

namespace korvelith_lib::serve {

namespace asio = boost::asio;

// Declared in this order: the advertised list sorts by it.
enum class AddressKind { Loopback, Tailscale, Lan };
std::string_view kind_name(AddressKind kind);  // "loopback", "tailscale", "lan"

struct HostEntry {
  asio::ip::address_v4 ip;
  AddressKind kind;
  bool operator==(const HostEntry&) const = default;
};
// First entry always (127.0.0.1, loopback); the daemon listens on exactly these.
using HostList = std::vector<HostEntry>;

// One listener as clients should use it.
struct Address {
  asio::ip::address ip;
  AddressKind kind = AddressKind::Lan;
  std::optional<std::string> name;
  std::string url;     // on `name` when there is one, else `ip_url`
  std::string ip_url;  // on the numeric socket address
  bool tls = false;
};
// {"ip","kind","name","url","ip_url","tls"}, in that order.
korvelith_core::json::OrderedJson to_json(const Address& address);

// The up IPv4 entries of `table` that may be served: 10/8, 172.16/12 and 192.168/16 are
// lan; 100.64/10 is tailscale on a TUN device named "utun*" or "tailscale*" (Linux's
// daemon names its tunnel tailscale0), else lan (100.64/10 is also carrier-grade NAT);
// every other address is left out.
// Sorted by address (stable), each address once.
std::vector<HostEntry> classify(const std::vector<korvelith_native::network::InterfaceAddress>& table);
// classify() of the machine's interface table.
std::vector<HostEntry> interface_ipv4s();

// 127.0.0.1, then the Tailscale entries, then (with `lan`) the LAN entries; no address twice.
HostList hosts_from(const std::vector<HostEntry>& interfaces, bool lan);
HostList hosts(bool lan);

// Not loopback, lan before tailscale (stable).
std::vector<korvelithd::routes::AdvertisedAddress> advertised(const std::vector<Address>& addresses);

// ---- names from the system ----

// The system's name for the machine under `key`: "ComputerName" is the owner's pretty
// name, "LocalHostName" the static host name up to its first dot; none for other keys,
// and when the system has no such name. Blocking.
std::optional<std::string> scutil(std::string_view key);
// The multicast-DNS name of a local host name: lower-cased, 1 to 63 letters, digits and
// inner hyphens, followed by ".local"; none for anything else.
std::optional<std::string> local_dns_name(std::string_view local_host_name);
// The resolver's name for an IPv4 address, lower-cased without trailing dots; none for
// IPv6, on failure, or when the answer is itself an address. Blocking.
std::optional<std::string> reverse_lookup(const asio::ip::address& ip);
// reverse_lookup(), used only when that name resolves back to `ip`. Blocking.
std::optional<std::string> tailnet_name(const asio::ip::address& ip);
// Whether `name` resolves to at least one address. Blocking.
bool lan_name(const std::string& name);

// How long one name look-up of a start may take.
inline constexpr std::chrono::seconds kLookupLimit{3};

// `job` (a look-up) on the blocking pool, awaited for at most `limit`: none after it. A
// job cut off goes on running there and its answer is dropped.
template <typename T>
korvelith_core::rt::Task<std::optional<T>> blocking_for(std::chrono::steady_clock::duration limit, std::function<T()> job) {
  namespace rt = korvelith_core::rt;
  auto answer = std::make_shared<korvelith_core::Channel<T>>(1);
  asio::post(rt::blocking_pool(), [answer, job = std::move(job)] {
    rt::detail::BlockingJob running;
    try {
      (void)answer->try_send(job());
    } catch (...) {
    }
    answer->close();
  });
  auto waiting = korvelith_core::within(limit, answer->recv());
  auto got = co_await std::move(waiting);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// The listeners the daemon bound, described in their order. `hosts` is the host list the
// start used. The LAN name is looked up at most once; every look-up is cut off after
// kLookupLimit and then gives no name. Never fails.
korvelith_core::rt::Task<std::vector<Address>> describe(const std::vector<korvelithd::embed::Bound>& bound,
                                                        const HostList& hosts);

}  // namespace korvelith_lib::serve
