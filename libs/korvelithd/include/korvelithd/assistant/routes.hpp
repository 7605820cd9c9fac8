#pragma once

// The assistant over HTTP: the `/assistant` routes through which the owner's other
// devices reach the agent that the desktop app lent to this daemon. Every handler reads
// its inputs first (path, then query or body; the extractor's plain-text refusals), then
// takes the agent (404 `assistant_disabled` on a daemon without one), then calls the one
// agent API operation of its purpose and writes its value or its error.

#include <korvelith_agent/api/frame.hpp>
#include <korvelith_core/decode.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "korvelithd/http.hpp"
#include "korvelithd/router.hpp"

namespace korvelithd::assistant::routes {

// The query of a transcript read: rows after this sequence number (0 when absent).
struct AfterQuery {
  std::uint64_t after = 0;
};

// The query of the event stream: only this session's events and those of no session.
struct EventsQuery {
  std::optional<std::string> session;
};

// What the daemon answers without an assistant.
inline constexpr std::string_view kDisabledMessage =
    "this server hosts no assistant: the Korvelith desktop app does, and serves it to your devices from "
    "Settings \u2192 General \u2192 Serve to my devices";

// The 30 endpoints in their order of registration; the main router mounts them at the
// root and under "/v1".
router::Routes router();

// The frame's answers: 404 `assistant_disabled`; an operation's error with its status (500 outside 100 to 999), and
// a success with the operation's status (200 outside 100 to 999).
http::Response disabled();
http::Response error(const korvelith_agent::api::ApiError& e);
http::Response success(const korvelith_agent::api::Json& value, std::uint16_t status = 200);

// Seconds without an item after which the event stream sends a keep-alive comment.
inline constexpr std::chrono::seconds kKeepAlive{15};

// The handlers, in the order of the table.
using Task = korvelith_core::rt::Task<http::Response>;
Task status(http::Request& request);
Task sessions(http::Request& request);
Task messages(http::Request& request);
Task send(http::Request& request);
Task delete_session(http::Request& request);
Task cancel(http::Request& request);
Task events(http::Request& request);
Task memory_get(http::Request& request);
Task memory_put(http::Request& request);
Task jobs_list(http::Request& request);
Task jobs_create(http::Request& request);
Task inbox_list(http::Request& request);
Task inbox_create(http::Request& request);
Task inbox_action(http::Request& request);
Task jobs_delete(http::Request& request);
Task jobs_patch(http::Request& request);
Task jobs_run(http::Request& request);
Task heartbeat_run(http::Request& request);
Task approvals_list(http::Request& request);
Task approve(http::Request& request);
Task deny(http::Request& request);
Task google_list(http::Request& request);
Task google_unshare(http::Request& request);
Task mail_clear(http::Request& request);
Task workspaces(http::Request& request);
Task workspace_tools(http::Request& request);
Task workspace_tool(http::Request& request);
Task devices_list(http::Request& request);
Task devices_register(http::Request& request);
Task devices_remove(http::Request& request);

}  // namespace korvelithd::assistant::routes

template <>
struct korvelith_core::decode::Record<korvelithd::assistant::routes::AfterQuery> {
  static constexpr std::string_view expecting = "struct AfterQuery";
  static constexpr auto fields =
      std::tuple{korvelith_core::decode::field("after", &korvelithd::assistant::routes::AfterQuery::after)};
};
template <>
struct korvelith_core::decode::Record<korvelithd::assistant::routes::EventsQuery> {
  static constexpr std::string_view expecting = "struct EventsQuery";
  static constexpr auto fields =
      std::tuple{korvelith_core::decode::field("session", &korvelithd::assistant::routes::EventsQuery::session)};
};
