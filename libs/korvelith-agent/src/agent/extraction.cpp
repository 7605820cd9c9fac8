/*
 * Runs one model request at temperature zero and returns the whole reply as text, counting
 * streamed bytes so that an overlong reply ends in an error instead.
 */
#include <atomic>
#include <memory>
#include <utility>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/run/loop.hpp"

namespace korvelith_agent::agent {

korvelith_core::rt::Task<std::expected<std::string, oai::LlmError>> Agent::extraction_turn(
    host::LlmEndpoint endpoint, std::vector<oai::ChatMessage> messages, korvelith_core::CancelToken cancel,
    uint32_t max_tokens) const {
  auto request = run::build_request_plain(config(), endpoint, std::move(messages));
  request.temperature = 0.0F;
  request.max_tokens = max_tokens;
  // A server that ignores the token cap must not grow the answer without end: past the
  // cap the request is stopped.
  const korvelith_core::CancelToken call = cancel.child();
  // Shared ownership, because the callback is moved into the stream while this coroutine still
  // reads the flag afterwards.
  auto collected = std::make_shared<std::atomic<size_t>>(0);
  auto too_long = std::make_shared<std::atomic<bool>>(false);
  auto count = [call, collected, too_long](const oai::StreamEvent& ev) {
    size_t bytes = 0;
    if (const auto* d = std::get_if<oai::StreamEvent::Delta>(&ev.value))
      bytes = d->text.size();
    else if (const auto* t = std::get_if<oai::StreamEvent::Thinking>(&ev.value))
      bytes = t->text.size();
    // fetch_add returns the earlier total, so bytes is added again: with a cap of 100, 90 plus 10
    // passes and one more byte cancels. The exchange lets only the first overrun cancel.
    if (collected->fetch_add(bytes) + bytes > kExtractionBytes && !too_long->exchange(true)) call.cancel();
  };
  auto streaming = run::stream_turn(llm(), endpoint, std::move(request), call, std::move(count));
  auto turn = co_await std::move(streaming);
  // Tested before the turn's own result, so that an overrun is reported as such whatever the
  // cancelled stream returned.
  if (too_long->load()) co_return std::unexpected(oai::LlmError::request("the model's answer is too long"));
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  co_return std::move(turn->text);
}

}  // namespace korvelith_agent::agent
