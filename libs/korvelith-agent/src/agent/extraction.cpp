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
  auto streaming = run::stream_turn(llm(), endpoint, std::move(request), std::move(cancel), [](const oai::StreamEvent&) {});
  auto turn = co_await std::move(streaming);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  co_return std::move(turn->text);
}

}  // namespace korvelith_agent::agent
