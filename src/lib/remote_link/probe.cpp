/*
 * Sorts server addresses by the kind of network they point at, decides whether a request may go to
 * one, and races health probes to pick the best that answers. An address's kind and whether its
 * host is numeric give its rank, and the lower rank wins. may_send runs before each probe and
 * yields the client options to use, or nothing when plain HTTP would leave the tailnet. choose
 * spawns one probe per candidate, gathers the results through a channel and, after the first
 * match, waits only a short grace for a better-ranked one.
 */
#include "korvelith_lib/remote_link/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>

#include "korvelith_core/channel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/serve/addresses.hpp"
#include "korvelith_native/network.hpp"

namespace korvelith_lib::remote_link {

namespace asio = boost::asio;
namespace rt = korvelith_core::rt;
namespace http = korvelith_core::http;
using korvelith_core::CancelToken;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Loopback: return "loopback";
    case Kind::Lan: return "lan";
    case Kind::Tailscale: return "tailscale";
    case Kind::Other: return "other";
  }
  return "other";
}

// The setting may carry leading dots and capitals: ".Corp.Example" becomes "corp.example". An
// unset or empty value, or one made of dots alone, falls back to "ts.net".
std::string magicdns_suffix() {
  if (const char* v = std::getenv(kMagicDnsSetting); v && *v) {
    std::string s = korvelith_core::utf8::ascii_lower(v);
    while (!s.empty() && s.front() == '.') s.erase(0, 1);
    if (!s.empty()) return s;
  }
  return "ts.net";
}

// Strips the brackets of an IPv6 literal, since the address parsers take it bare: "[::1]" gives
// "::1". Lower case lets callers compare names directly.
std::optional<std::string> host_of(std::string_view url) {
  auto parsed = korvelith_core::url::parse(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  std::string host = korvelith_core::utf8::ascii_lower(*parsed->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

namespace {

bool https(std::string_view url) { return url.starts_with("https://"); }

struct Classified {
  Kind kind;
  bool numeric;
};

Classified classify(std::string_view url) {
  auto host = host_of(url);
  if (!host) return {Kind::Other, true};
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(*host, ec);
  if (!ec) {
    auto b = v4.to_bytes();
    if (b[0] == 127) return {Kind::Loopback, true};
    if (b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 169 && b[1] == 254))
      return {Kind::Lan, true};
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return {Kind::Tailscale, true};
    return {https(url) ? Kind::Lan : Kind::Other, true};
  }
  auto v6 = asio::ip::make_address_v6(*host, ec);
  if (!ec) {
    if (v6.is_loopback()) return {Kind::Loopback, true};
    auto b = v6.to_bytes();
    // Link-local fe80::/10 and unique local fc00::/7. The masks keep the top ten and top seven
    // bits, so febf:: still matches the first and fd00:: the second.
    if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc) return {Kind::Lan, true};
    return {https(url) ? Kind::Lan : Kind::Other, true};
  }
  const std::string& name = *host;
  if (name == "localhost") return {Kind::Loopback, false};
  // The added dot makes the suffix match whole labels: with "ts.net", "box.ts.net" matches but
  // "myts.net" does not.
  if (name.ends_with("." + magicdns_suffix())) return {Kind::Tailscale, false};
  if (name.ends_with(".local")) return {Kind::Lan, false};
  if (https(url)) return {Kind::Lan, false};
  if (name.find('.') == std::string::npos) return {Kind::Lan, false};
  return {Kind::Other, false};
}

}  // namespace

Kind kind_of(std::string_view url) { return classify(url).kind; }

// Doubling the kind leaves the low bit for the numeric flag, so kind outweighs form, and a name
// goes before a bare address of its own kind. A kind of value 1 gives 2 for a name and 3 for an
// address.
unsigned rank(std::string_view url) {
  auto c = classify(url);
  return static_cast<unsigned>(c.kind) * 2 + (c.numeric ? 1 : 0);
}

bool through_tailnet(const asio::ip::address& ip) {
  namespace network = korvelith_native::network;
  auto route = network::route_to(ip);
  return route && (route->local || network::is_tailnet_tunnel(route->interface));
}

// Only plain HTTP to a Tailscale-kind host is checked; other URLs get the client back unchanged. A
// numeric host is judged by its route. A name is resolved here, and the judged addresses are
// pinned into the options so that the connection uses those and not a later lookup.
rt::Task<std::optional<http::Options>> may_send(std::string url, http::Options client) {
  if (!url.starts_with("http://") || kind_of(url) != Kind::Tailscale) co_return client;
  auto parsed = korvelith_core::url::parse(url);
  auto host = host_of(url);
  if (!parsed || !host) co_return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(*host, ec);
  if (!ec) {
    if (!through_tailnet(ip)) co_return std::nullopt;
    co_return client;
  }
  std::string name = *host;
  // A resolver that does not answer is no tailnet.
  auto looking = serve::blocking_for<std::vector<asio::ip::address>>(kProbeLimit, [name] {
    auto found = korvelith_native::network::addresses_of(name);
    // One address outside the tailnet empties the whole list, so a name that resolves to a tailnet
    // address and a public one is refused.
    if (found.empty() || !std::all_of(found.begin(), found.end(), through_tailnet)) found.clear();
    return found;
  });
  auto judged = co_await std::move(looking);
  if (!judged || judged->empty()) co_return std::nullopt;
  client.resolve_to = http::Options::Pin{name, parsed->port.value_or(80), std::move(*judged)};
  co_return client;
}

// The pin applies to https alone. plain is dereferenced without a check, so a Clients must have it
// set, as make_clients does.
const http::Options& Clients::for_url(std::string_view url) const {
  return (https(url) && pinned) ? *pinned : *plain;
}

std::shared_ptr<const http::Options> client(std::optional<std::string> pin) {
  auto o = std::make_shared<http::Options>();
  o->connect_timeout = std::chrono::seconds(3);
  o->low_speed_time = std::chrono::seconds(0);
  // These options also carry forwarded streams of unknown length, so they set no overall timeout.
  // probe and learn bring their own limits through a cancel token and a cap on read_rest.
  o->timeout.reset();
  o->keep_alive = http::Options::KeepAlive{};
  o->send_user_agent = false;
  o->decompress = false;
  // Answers pass through piece by piece; nothing here holds a whole body.
  o->max_body_bytes.reset();
  o->certificate_pin = std::move(pin);
  return o;
}

Clients make_clients(const std::optional<std::string>& pin) {
  Clients c;
  c.plain = client(std::nullopt);
  if (pin) c.pinned = client(*pin);
  return c;
}

rt::Task<ProbeResult> probe(std::string base, Clients clients, CancelToken token) {
  ProbeResult none;
  auto checking = may_send(base, clients.for_url(base));
  auto options = co_await std::move(checking);
  if (!options) co_return none;
  CancelToken limit = token.child();
  CancelToken head_arrived;
  // Head and body each get a full kProbeLimit. Cancelling head_arrived disarms the first timer,
  // which would otherwise cancel limit while the body is being read.
  korvelith_core::cancel_after(limit, kProbeLimit, head_arrived);
  http::Request request(base + "/healthz");
  auto opening = http::open_stream(std::move(request), std::move(*options), limit);
  auto stream = co_await std::move(opening);
  head_arrived.cancel();
  // A 5xx counts as no answer, as when a proxy replies for a server that is down. A 404 is an
  // answer, though one without an id.
  if (!stream || (stream->status() >= 500 && stream->status() <= 599)) co_return none;
  ProbeResult answered;
  answered.kind = ProbeResult::Kind::NoId;
  CancelToken body_read;
  korvelith_core::cancel_after(limit, kProbeLimit, body_read);
  auto reading = stream->read_rest(64 * 1024);
  auto body = co_await std::move(reading);
  body_read.cancel();
  if (!body) co_return answered;
  auto parsed = korvelith_core::json::parse(*body);
  if (!parsed || !parsed->is_object()) co_return answered;
  auto id = parsed->find("daemon_id");
  if (id == parsed->end() || !id->is_string() || id->get<std::string>().empty()) co_return answered;
  answered.kind = ProbeResult::Kind::Id;
  answered.daemon_id = id->get<std::string>();
  co_return answered;
}

namespace {

struct Probed {
  std::size_t index;
  ProbeResult result;
};

rt::Task<void> probe_into(std::size_t index, std::string url, Clients clients, CancelToken token,
                          std::shared_ptr<korvelith_core::Channel<Probed>> results) {
  auto probing = probe(std::move(url), std::move(clients), token);
  auto result = co_await std::move(probing);
  (void)results->try_send(Probed{index, std::move(result)});
}

}  // namespace

rt::Task<Choice> choose(std::optional<std::string> expected, std::vector<std::string> candidates, Clients clients) {
  Choice choice;
  if (candidates.empty()) co_return choice;
  // Every probe still running when the choice is made (or abandoned) is cancelled.
  struct Stop {
    CancelToken token;
    ~Stop() { token.cancel(); }
  } stop;
  // One slot per candidate means that try_send finds room even when nobody receives any more.
  // Shared ownership keeps the channel alive for probes that finish after choose has returned.
  auto results = std::make_shared<korvelith_core::Channel<Probed>>(candidates.size());
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    asio::co_spawn(executor, probe_into(i, candidates[i], clients, stop.token, results), asio::detached);

  std::optional<std::size_t> best;
  std::string best_id;
  bool mismatch = false;
  std::optional<std::chrono::steady_clock::time_point> grace_end;
  for (std::size_t done = 0; done < candidates.size(); ++done) {
    std::optional<Probed> got;
    if (grace_end) {
      // The time left is worked out anew each round, so the grace covers all remaining results
      // together and not each one separately.
      auto left = *grace_end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto waiting = korvelith_core::within(left, results->recv());
      auto r = co_await std::move(waiting);
      if (!r) break;  // the grace ended
      got = std::move(*r);
    } else {
      auto waiting = results->recv();
      got = co_await std::move(waiting);
    }
    if (!got) break;
    const auto& r = got->result;
    if (r.kind == ProbeResult::Kind::NoAnswer) continue;
    // Something answered, but without an id or as another daemon. This only matters if no
    // candidate matches in the end.
    if (r.kind == ProbeResult::Kind::NoId || (expected && r.daemon_id != *expected)) {
      mismatch = true;
      continue;
    }
    // The strict comparison keeps the earlier arrival on equal rank.
    if (!best || rank(candidates[got->index]) < rank(candidates[*best])) {
      best = got->index;
      best_id = r.daemon_id;
    }
    // No rank is lower than 0, so waiting longer could not improve the choice.
    if (rank(candidates[*best]) == 0) break;
    // The grace starts at the first match and is not extended when a better one replaces it.
    if (!grace_end) grace_end = std::chrono::steady_clock::now() + kGrace;
  }
  if (best) {
    choice.kind = Choice::Kind::Chosen;
    choice.url = candidates[*best];
    choice.daemon_id = best_id;
  } else if (mismatch) {
    choice.kind = Choice::Kind::Mismatch;
  }
  co_return choice;
}

}  // namespace korvelith_lib::remote_link
