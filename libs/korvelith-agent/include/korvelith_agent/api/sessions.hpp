#pragma once

// Sessions and messages: send a message (which starts a run), read a transcript, list the
// sessions, read the status, delete a session and cancel its run. None waits for a run.

#include <korvelith_core/decode.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/api/frame.hpp"

namespace korvelith_agent::api {

// The body of a send: the owner's message, passed to the run exactly as sent.
struct SendRequest {
  std::string content;
};

// Starts a run of origin `app` (for every caller, the owner's devices included) and
// answers `run_id` and `session` with 202. Checked in this order: the key, blank content
// ("empty_message"), the session's run slot ("run_in_progress").
AnswerResult send(agent::Agent& agent, std::string_view key, const SendRequest& request);
// `session`, `running` and the rows after sequence number `after` (0: all). A session
// that does not exist answers no rows and is not created.
Result messages(agent::Agent& agent, std::string_view key, uint64_t after);
// `sessions`: the store's summaries, "main" first.
Json sessions(agent::Agent& agent);
// The agent's status record with the host's state folder and model facts set over it.
Json status(const agent::Agent& agent);
// `deleted` and `session`; the agent's refusals as their codes.
Result delete_session(agent::Agent& agent, std::string_view key);
// `cancelled` (whether a run was told to stop) and `session`; never waits for the run.
Result cancel(agent::Agent& agent, std::string_view key);

}  // namespace korvelith_agent::api

template <>
struct korvelith_core::decode::Record<korvelith_agent::api::SendRequest> {
  static constexpr std::string_view expecting = "struct SendRequest";
  static constexpr auto fields =
      std::tuple{korvelith_core::decode::required("content", &korvelith_agent::api::SendRequest::content)};
};
