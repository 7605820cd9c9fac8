#pragma once

// Which of a remote daemon's addresses to use: each address's kind and rank, the HTTP
// clients of a link, one health probe, and the choice among candidates probed at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_lib::remote_link {

// Declared in rank order.
enum class Kind { Loopback, Lan, Tailscale, Other };
std::string_view kind_name(Kind kind);  // "loopback", "lan", "tailscale", "other"

// The domain under which Tailscale's MagicDNS names a tailnet's machines, without the
// leading dot: KORVELITH_MAGICDNS_SUFFIX when set, else Tailscale's published "ts.net".
inline constexpr const char* kMagicDnsSetting = "KORVELITH_MAGICDNS_SUFFIX";
std::string magicdns_suffix();

// The URL's host, lower case, without an IPv6 literal's brackets; none when `url` is not
// a URL or has no host.
std::optional<std::string> host_of(std::string_view url);
Kind kind_of(std::string_view url);
// Kind position * 2, plus one for an address (or no host): lower is better.
unsigned rank(std::string_view url);

// Whether the kernel sends a packet to `ip` through the tailnet's tunnel (an up TUN
// device, korvelith_native::network::is_tailnet_tunnel), or keeps it on this machine.
bool through_tailnet(const boost::asio::ip::address& ip);
// The options a request, which may carry the key, goes to `url` with: `client`, or none
// when it may not go there. Plain HTTP to a tailnet address is trusted because the tunnel
// encrypts it, so it goes only while every address of the host is through_tailnet():
// 100.64/10 is also carrier-grade NAT, and a MagicDNS name resolves to whatever a resolver
// says while the tailnet is down. For such a name the options pin the addresses judged
// (Options::resolve_to), so the transfer goes to them and the name is not looked up again.
// Anything else goes as it is (over TLS its client checks the peer). A name is looked up
// on the blocking pool.
korvelith_core::rt::Task<std::optional<korvelith_core::http::Options>> may_send(std::string url,
                                                                                korvelith_core::http::Options client);

// The two clients of a link: `plain` verifies certificates as usual; `pinned`, present
// when a pin is known, accepts the certificate with that pin.
struct Clients {
  std::shared_ptr<const korvelith_core::http::Options> plain;
  std::shared_ptr<const korvelith_core::http::Options> pinned;

  // The client for `url`: pinned for "https://" when there is one, else plain.
  const korvelith_core::http::Options& for_url(std::string_view url) const;
};
// Connect within 3 s, no overall or read time-out, TCP keep-alive 10 s / 5 s / 3 probes,
// nothing added to or undone in what passes through (no user agent, no decoding).
std::shared_ptr<const korvelith_core::http::Options> client(std::optional<std::string> pin);
Clients make_clients(const std::optional<std::string>& pin);

struct ProbeResult {
  enum class Kind { NoAnswer, NoId, Id } kind = Kind::NoAnswer;
  std::string daemon_id;  // for Id
};
inline constexpr std::chrono::seconds kProbeLimit{4};  // for the head, and again for the body
// GET {base}/healthz: a base that may_send() refuses, a transport failure, the time limit
// or a 5xx is no answer; any other
// status is an answer, with the body's non-empty `daemon_id` when it has one.
korvelith_core::rt::Task<ProbeResult> probe(std::string base, Clients clients, korvelith_core::CancelToken token = {});

struct Choice {
  enum class Kind { Chosen, Mismatch, NoAnswer } kind = Kind::NoAnswer;
  std::string url;        // for Chosen: the candidate as given
  std::string daemon_id;  // for Chosen
};
inline constexpr std::chrono::milliseconds kGrace{400};
// Probes every candidate at once; the best-ranked usable answer (the expected id, or any
// id when none is expected) wins, at once for rank 0, else when the grace after the first
// usable answer ends or every probe has completed.
korvelith_core::rt::Task<Choice> choose(std::optional<std::string> expected, std::vector<std::string> candidates,
                                        Clients clients);

}  // namespace korvelith_lib::remote_link
