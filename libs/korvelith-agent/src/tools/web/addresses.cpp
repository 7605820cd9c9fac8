// Which addresses a fetch may reach, and the look-up of one hop's host.

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include <boost/asio/post.hpp>

#include "korvelith_agent/tools/web.hpp"
#include "korvelith_core/channel.hpp"

namespace korvelith_agent::tools::web {

namespace rt = korvelith_core::rt;
using korvelith_core::rt::Task;

namespace {

// `base` must have its bits beyond the prefix at zero, or the comparison in `v4_forbidden` can
// never match.
struct V4Block {
  std::uint32_t base;
  int bits;
};

// Packs the four parts with the first one highest, the same order `to_uint` gives, so v4(10, 0, 0,
// 0) is 0x0A000000.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

constexpr std::array<V4Block, 14> kV4Refused{{
    {v4(0, 0, 0, 0), 8},        // this network
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local, cloud metadata among it
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments, all of it
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 3},      // multicast, reserved, broadcast
}};

bool v4_forbidden(const boost::asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  for (const auto& block : kV4Refused) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.bits);
    if ((a & mask) == block.base) return true;
  }
  return false;
}

bool v6_forbidden(const boost::asio::ip::address_v6& address) {
  // A mapped address is an IPv4 one in IPv6 form, so the IPv4 table judges it. This has to come
  // first, as the prefix test below would refuse every mapped address.
  if (address.is_v4_mapped()) return v4_forbidden(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address));
  const auto b = address.to_bytes();
  // Admits only first bytes 0x20 to 0x3F. Loopback, link-local and unique local addresses all fall
  // outside that, so they need no test of their own; the lines below cut ranges out of what is
  // left.
  if ((b[0] & 0xE0) != 0x20) return true;                            // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0) return true;  // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02) return true;                     // 2002::/16
  if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return true;  // 3fff::/20
  return false;
}

std::expected<std::vector<Address>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids getting the same address back once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  // Takes ownership only after the error check, since a failed call leaves no list to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<Address> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint endpoint;
    // The size is checked before the copy, which would otherwise write past the endpoint's
    // storage.
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.push_back(endpoint.address());
  }
  return out;
}

using LookUp = std::expected<std::vector<Address>, std::string>;

// The look-up runs on the blocking pool, detached: getaddrinfo cannot be interrupted, so
// a fetch abandoned meanwhile stops waiting at once and the late answer goes nowhere.
Task<LookUp> look_up(const AddressPolicy& policy, std::string host, std::uint16_t port) {
  korvelith_core::Channel<LookUp> answer(1);
  // Copies the resolver and shares the channel, so the job can outlast the fetch, and the policy
  // it came from, without a dangling reference.
  auto job = [resolve = policy.resolve, host = std::move(host), port, answer]() mutable {
    rt::detail::BlockingJob running;
    LookUp result = LookUp(std::unexpected(std::string("look-up failed")));
    try {
      // An exception from the resolver is turned into an error value here; thrown on, it would
      // leave the job before the waiting side had its answer.
      result = resolve(host, port);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    (void)answer.try_send(std::move(result));
    answer.close();
  };
  boost::asio::post(rt::blocking_pool(), std::move(job));
  auto got = co_await answer.recv();
  if (!got) co_return std::unexpected(std::string("look-up failed"));
  co_return std::move(*got);
}

// "[::1]" → "::1": an IPv6 literal as the URL serialises it.
std::optional<Address> literal(const std::string& host) {
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  // Not an error for the caller: text that is no numeric address is a host name, and
  // `public_addresses` goes on to look it up.
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

bool is_forbidden_addr(const Address& address) {
  return address.is_v4() ? v4_forbidden(address.to_v4()) : v6_forbidden(address.to_v6());
}

const AddressPolicy& system_policy() {
  static const AddressPolicy policy{&system_resolve, &is_forbidden_addr, {}};
  return policy;
}

// Turns a URL into the endpoints a fetch may connect to. `url` is held by value, so the reference
// to its host stays good across the await; `policy` is a reference and must outlive the task.
Task<std::expected<std::vector<Endpoint>, Error>> public_addresses(korvelith_core::url::Url url,
                                                                   const AddressPolicy& policy) {
  if (!url.host || url.host->empty()) co_return std::unexpected(Error::invalid_url("no host"));
  const std::string& host = *url.host;
  // An explicit port wins; without one, https gets 443 and any other scheme 80.
  const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  std::vector<Address> addresses;
  if (auto address = literal(host)) {
    addresses.push_back(*address);
  } else {
    auto found = co_await look_up(policy, host, port);
    if (!found) co_return std::unexpected(Error::request_failed("resolve " + host + ": " + found.error()));
    addresses = std::move(*found);
    if (addresses.empty()) co_return std::unexpected(Error::request_failed(host + " did not resolve"));
  }
  std::vector<Endpoint> out;
  for (const auto& address : addresses) {
    // One forbidden address refuses the whole host, even if others were already accepted: a name
    // that resolves to one public and one 10.x.x.x address gives an error and no endpoints.
    // Literals pass through the same test as looked-up addresses.
    if (policy.forbidden(address)) co_return std::unexpected(Error::forbidden(host + " \u2192 " + address.to_string()));
    out.emplace_back(address, port);
  }
  co_return out;
}

}  // namespace korvelith_agent::tools::web
