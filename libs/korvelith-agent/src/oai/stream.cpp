// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "oai/stream.hpp"

#include "korvelith_agent/oai/sse.hpp"

namespace korvelith_agent::oai::detail {

namespace rt = korvelith_core::rt;

// Queued payloads are handled first; another fragment is awaited only when the parser has none
// left. Tool calls are gathered in `calls` across chunks, because their arguments arrive in
// pieces, and are sent after the loop. A send that returns false is reported as a cancellation.
rt::Task<std::expected<void, LlmError>> read_stream(BodySource& body, korvelith_core::Channel<StreamEvent> events,
                                                    korvelith_core::CancelToken cancel) {
  sse::PayloadParser parser;
  ToolCallAccumulator calls;
  std::optional<FinishReason> finish;
  std::optional<Usage> last_usage;
  bool body_done = false;

  // GCC 12 mishandles temporaries and short-circuit operators around co_await: every
  // event is a named local and every send a statement of its own.
  for (;;) {
    auto payload = parser.pop();
    if (!payload) {
      if (body_done) break;
      // The result has three layers: the outer is empty on cancellation, the middle holds a
      // transport error, and the inner is empty at the end of the body.
      auto fragment = co_await korvelith_core::until_cancelled(cancel, body.next());
      if (!fragment) co_return std::unexpected(LlmError::cancelled());
      if (!*fragment) {
        // A transfer stopped by the cancellation reports itself as a failure.
        if (cancel.is_cancelled()) co_return std::unexpected(LlmError::cancelled());
        co_return std::unexpected(LlmError::request(fragment->error()));
      }
      if (!**fragment) {
        // end() may queue one last payload, so the loop goes round again before it stops.
        parser.end();
        body_done = true;
        continue;
      }
      auto fed = parser.feed(***fragment);
      if (!fed) co_return std::unexpected(LlmError::stream(fed.error()));
      continue;
    }
    // One fragment can hold many payloads, and no wait on the body comes between them to notice a
    // cancellation.
    if (cancel.is_cancelled()) co_return std::unexpected(LlmError::cancelled());
    if (*payload == "[DONE]") break;
    auto chunk = korvelith_core::json::parse(*payload);
    // A payload that is not JSON is skipped, while an error reported by parse_chunk() ends the
    // stream.
    if (!chunk) continue;
    auto ev = parse_chunk(*chunk, calls);
    if (!ev) co_return std::unexpected(std::move(ev.error()));
    if (ev->content) {
      StreamEvent event{StreamEvent::Delta{std::move(*ev->content)}};
      const bool sent = co_await events.send(std::move(event));
      if (!sent) co_return std::unexpected(LlmError::cancelled());
    }
    if (ev->reasoning) {
      StreamEvent event{StreamEvent::Thinking{std::move(*ev->reasoning)}};
      const bool sent = co_await events.send(std::move(event));
      if (!sent) co_return std::unexpected(LlmError::cancelled());
    }
    // A later chunk without a reason does not erase one that was already seen.
    if (ev->finish) finish = ev->finish;
    // Repeated counts are sent once: 10/5, 10/5, 10/6 gives two events.
    if (ev->usage && (!last_usage || *last_usage != *ev->usage)) {
      last_usage = ev->usage;
      StreamEvent event{StreamEvent::TokenUsage{*ev->usage}};
      const bool sent = co_await events.send(std::move(event));
      if (!sent) co_return std::unexpected(LlmError::cancelled());
    }
  }
  for (auto& call : std::move(calls).finish()) {
    StreamEvent event{StreamEvent::Call{std::move(call)}};
    const bool sent = co_await events.send(std::move(event));
    if (!sent) co_return std::unexpected(LlmError::cancelled());
  }
  StreamEvent event{StreamEvent::Done{finish}};
  const bool sent = co_await events.send(std::move(event));
  if (!sent) co_return std::unexpected(LlmError::cancelled());
  co_return std::expected<void, LlmError>{};
}

}  // namespace korvelith_agent::oai::detail
