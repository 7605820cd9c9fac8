/*
 * Turns agent events into JSON objects and single lines of text. AgentEvent::to_json writes the
 * optional session and run ids, then the type name from EventKind::type, then the fields of the
 * variant alternative held; to_line dumps that object. The name tables are indexed by position, so
 * they must stay in step with the enum and the variant.
 */
#include "korvelith_agent/state/events.hpp"

#include <array>

namespace korvelith_agent::events {

std::string_view to_string(InboxChange change) {
  static constexpr std::array<std::string_view, 9> names = {"created",  "proposed", "updated", "accepted", "dismissed",
                                                            "observed", "noticed",  "changed", "deleted"};
  return names[static_cast<size_t>(change)];
}

// Position in the table equals the index of the alternative in the variant: index 0 gives
// `run_started`, index 16 gives `error`. Inserting or reordering an alternative requires the same
// change here, or events carry the wrong name.
std::string_view EventKind::type() const {
  static constexpr std::array<std::string_view, 17> names = {
      "run_started",       "delta",  "thinking",   "tool_call",  "tool_result", "message",
      "run_finished",      "session_deleted",      "approval_requested",        "approval_resolved",
      "notice",            "inbox",  "mail_index", "detect",     "activity",    "google_account",
      "error"};
  return names[value.index()];
}

OrderedJson AgentEvent::to_json() const {
  OrderedJson j = OrderedJson::object();
  // Unset ids leave their key out instead of writing null, and `usage` and `item` below do the
  // same.
  if (session) j["session"] = *session;
  if (run_id) j["run_id"] = *run_id;
  j["type"] = kind.type();
  using K = EventKind;
  // The branch is chosen at compile time for each alternative. The chain has no final else, so a
  // new alternative without a branch still compiles and yields just the common keys.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, K::RunStarted>) {
          j["origin"] = v.origin.to_json();
        } else if constexpr (std::is_same_v<T, K::Delta> || std::is_same_v<T, K::Thinking>) {
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<T, K::ToolCallStarted>) {
          j["call"] = v.call.to_json();
        } else if constexpr (std::is_same_v<T, K::ToolResult>) {
          j["id"] = v.id;
          j["name"] = v.name;
          j["content"] = v.content;
          j["is_error"] = v.is_error;
        } else if constexpr (std::is_same_v<T, K::Message>) {
          j["row"] = v.row.to_json();
        } else if constexpr (std::is_same_v<T, K::RunFinished>) {
          j["stop"] = v.stop.to_json();
          if (v.usage) j["usage"] = v.usage->to_json();
          j["suppressed"] = v.suppressed;
        } else if constexpr (std::is_same_v<T, K::SessionDeleted>) {
        } else if constexpr (std::is_same_v<T, K::ApprovalRequested>) {
          j["approval"] = v.approval.to_json();
        } else if constexpr (std::is_same_v<T, K::ApprovalResolved>) {
          j["id"] = v.id;
          j["outcome"] = approvals::to_string(v.outcome);
        } else if constexpr (std::is_same_v<T, K::Notice>) {
          j["title"] = v.title;
          j["body"] = v.body;
        } else if constexpr (std::is_same_v<T, K::Inbox>) {
          j["change"] = to_string(v.change);
          j["id"] = v.id;
          if (v.item) j["item"] = *v.item;
        } else if constexpr (std::is_same_v<T, K::MailIndex> || std::is_same_v<T, K::Detect>) {
          j["busy"] = v.busy;
          j["status"] = v.status;
        } else if constexpr (std::is_same_v<T, K::Activity>) {
          j["task"] = v.task;
          j["run"] = v.run;
        } else if constexpr (std::is_same_v<T, K::GoogleAccount>) {
          j["email"] = v.email;
          j["needs_reshare"] = v.needs_reshare;
        } else if constexpr (std::is_same_v<T, K::Error>) {
          j["message"] = v.message;
        }
      },
      kind.value);
  return j;
}

// JSON escapes line breaks inside strings, so text with newlines still fits on one line. No line
// end is added here.
std::string AgentEvent::to_line() const { return korvelith_core::json::dump(to_json()); }

}  // namespace korvelith_agent::events
