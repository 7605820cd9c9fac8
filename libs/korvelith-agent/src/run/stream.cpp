/*
 * Runs one model request and gathers its streamed events into a Turn. Two coroutines share a
 * channel: produce lets the client write events into it, and collect drains it until it is closed.
 * stream_turn waits for both, then returns the finished Turn or the client's error.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvelith_agent/run/loop.hpp"

namespace korvelith_agent::run {

using korvelith_core::Channel;
using korvelith_core::rt::Task;
using oai::StreamEvent;

namespace {

Task<std::expected<void, oai::LlmError>> produce(oai::LlmClient& client, const host::LlmEndpoint& endpoint,
                                                 oai::ChatRequest request, Channel<StreamEvent> events,
                                                 korvelith_core::CancelToken cancel) {
  // The collector ends only once the channel is closed, so it is closed on every way out.
  struct Closer {
    Channel<StreamEvent> ch;
    ~Closer() { ch.close(); }
  } closer{events};
  co_return co_await client.stream(endpoint, std::move(request), events, std::move(cancel));
}

// Both references are used across suspensions, so they must outlive this coroutine; stream_turn
// holds both objects in its own frame while it waits.
Task<void> collect(Channel<StreamEvent> events, Turn& turn, const std::function<void(const StreamEvent&)>& on_event) {
  while (auto ev = co_await events.recv()) {
    // The callback runs before the visit, because the visit moves the tool call out of the event.
    if (on_event) on_event(*ev);
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, StreamEvent::Delta>) {
            turn.text += v.text;
          } else if constexpr (std::is_same_v<T, StreamEvent::Thinking>) {
            turn.thinking += v.text;
          } else if constexpr (std::is_same_v<T, StreamEvent::Call>) {
            turn.tool_calls.push_back(std::move(v.call));
          } else if constexpr (std::is_same_v<T, StreamEvent::TokenUsage>) {
            // Usage and finish are replaced by later events, while text and thinking accumulate.
            turn.usage = v.usage;
          } else if constexpr (std::is_same_v<T, StreamEvent::Done>) {
            turn.finish = v.finish;
          }
        },
        ev->value);
  }
}

}  // namespace

Task<std::expected<Turn, oai::LlmError>> stream_turn(oai::LlmClient& client, const host::LlmEndpoint& endpoint,
                                                     oai::ChatRequest request, korvelith_core::CancelToken cancel,
                                                     std::function<void(const StreamEvent&)> on_event) {
  using namespace boost::asio::experimental::awaitable_operators;
  Channel<StreamEvent> events(kTurnChannelEvents);
  Turn turn;
  // The && operator waits for both sides. An LlmError is an ordinary return value here, not an
  // exception, so it doesn't cancel collect, which still drains the events already sent. collect
  // returns void, so the result is produce's alone.
  auto result = co_await (produce(client, endpoint, std::move(request), events, std::move(cancel)) &&
                          collect(events, turn, on_event));
  // On failure the partly filled turn is dropped, although on_event has already seen its events.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return turn;
}

}  // namespace korvelith_agent::run
