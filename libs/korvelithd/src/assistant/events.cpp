// GET /assistant/events: the agent's events as server-sent events, all of them or those
// of one session and of no session; a filtered stream counts its session as watched.

#include <boost/beast/http/field.hpp>
#include <korvelith_agent/agent.hpp>
#include <korvelith_agent/api/frame.hpp>
#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>

#include <algorithm>
#include <chrono>

#include "korvelithd/assistant/routes.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::assistant::routes {

namespace {

namespace rt = korvelith_core::rt;
using korvelith_agent::events::AgentEvent;
using Clock = std::chrono::steady_clock;

// How often a silent stream looks whether its client is still there, so that a device
// that went away stops counting as watching within about this time.
constexpr std::chrono::seconds kClientCheck{1};

bool passes(const AgentEvent& event, const std::optional<std::string>& filter) {
  return !event.session || !filter || *event.session == *filter;
}

rt::Task<void> stream(std::shared_ptr<state::AppState> state, korvelith_core::Subscriber<AgentEvent> sub,
                      std::optional<std::string> filter, std::optional<state::WatchGuard> watch, http::BodyChannel out) {
  struct Closer {
    http::BodyChannel& ch;
    ~Closer() { ch.close(); }
  } closer{out};
  (void)watch;  // held for as long as the stream lives
  std::string ready = "event: ready\ndata: {}\n\n";
  auto opening = out.send(std::move(ready));
  if (!co_await std::move(opening)) co_return;
  auto last = Clock::now();
  for (;;) {
    auto idle = Clock::now() - last;
    auto slice = std::clamp<Clock::duration>(kKeepAlive - idle, Clock::duration::zero(), kClientCheck);
    auto next = korvelith_core::within(state->stop_token(), slice, sub.recv());
    auto got = co_await std::move(next);
    if (state->stopping() || out.is_closed()) co_return;
    std::string chunk;
    if (!got) {
      if (Clock::now() - last < kKeepAlive) continue;
      chunk = ":\n\n";
    } else if (*got) {
      if (!passes(**got, filter)) continue;
      // The line is compact JSON, so it never holds a line break of its own.
      chunk = "data: " + (*got)->to_line() + "\n\n";
    } else if ((*got).error().kind == korvelith_core::BroadcastError::Kind::Lagged) {
      continue;  // the oldest events are gone; go on with those still kept
    } else {
      co_return;  // the agent is gone
    }
    auto sending = out.send(std::move(chunk));
    if (!co_await std::move(sending)) co_return;
    last = Clock::now();
  }
}

}  // namespace

Task events(http::Request& request) {
  auto query = request.query_as<EventsQuery>();
  if (!query) co_return std::move(query.error());
  auto agent = request.state->assistant();
  if (!agent) co_return disabled();
  std::optional<std::string> filter;
  if (query->session) {
    auto key = korvelith_agent::api::session_key(*query->session);
    if (!key) co_return error(key.error());
    filter = std::move(*query->session);
  }
  // Subscribed before the answer, so nothing emitted after the request was accepted is missed.
  auto sub = agent->subscribe();
  std::optional<state::WatchGuard> watch;
  if (filter) watch.emplace(request.state->watch(*filter));
  http::BodyChannel channel(http::kStreamCapacity);
  rt::spawn("assistant events", stream(request.state, std::move(sub), std::move(filter), std::move(watch), channel));
  auto response = http::streamed(http::Status::ok, "text/event-stream", std::move(channel));
  response.message.set(boost::beast::http::field::cache_control, "no-cache");
  co_return response;
}

}  // namespace korvelithd::assistant::routes
