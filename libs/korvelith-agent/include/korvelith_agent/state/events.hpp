#pragma once

// One message on the agent's event broadcast: the progress of a run, approvals, notices
// and changes of the agent's background state. Written as compact JSON for the window's
// "assistant:event" and the daemon's event stream; never read back.

#include <korvelith_core/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/state/approvals.hpp"
#include "korvelith_agent/state/transcript.hpp"

namespace korvelith_agent::events {

using korvelith_core::json::OrderedJson;

enum class InboxChange { Created, Proposed, Updated, Accepted, Dismissed, Observed, Noticed, Changed, Deleted };
std::string_view to_string(InboxChange change);

struct EventKind {
  struct RunStarted {
    run::Origin origin;
  };
  struct Delta {
    std::string text;
  };
  struct Thinking {
    std::string text;
  };
  struct ToolCallStarted {
    oai::ToolCall call;
  };
  struct ToolResult {
    std::string id;
    std::string name;
    std::string content;
    bool is_error = false;
  };
  struct Message {
    transcript::TranscriptRow row;
  };
  struct RunFinished {
    run::RunStop stop;
    std::optional<oai::Usage> usage;
    bool suppressed = false;
  };
  struct SessionDeleted {};
  struct ApprovalRequested {
    approvals::PendingApproval approval;
  };
  struct ApprovalResolved {
    std::string id;
    approvals::Outcome outcome = approvals::Outcome::Denied;
  };
  struct Notice {
    std::string title;
    std::string body;
  };
  // The members that other parts of the agent define (organizer item, mail index and
  // detector status, a task's last run) are carried as the JSON their owners write.
  struct Inbox {
    InboxChange change = InboxChange::Changed;
    std::string id;
    std::optional<OrderedJson> item;  // absent when the item no longer exists
  };
  struct MailIndex {
    bool busy = false;
    OrderedJson status;
  };
  struct Detect {
    bool busy = false;
    OrderedJson status;
  };
  struct Activity {
    std::string task;
    OrderedJson run;
  };
  struct GoogleAccount {
    std::string email;
    bool needs_reshare = false;
  };
  struct Error {
    std::string message;
  };
  using Value = std::variant<RunStarted, Delta, Thinking, ToolCallStarted, ToolResult, Message, RunFinished,
                             SessionDeleted, ApprovalRequested, ApprovalResolved, Notice, Inbox, MailIndex, Detect,
                             Activity, GoogleAccount, Error>;
  Value value;

  std::string_view type() const;
};

struct AgentEvent {
  std::optional<std::string> session;  // session key
  std::optional<std::string> run_id;
  EventKind kind;

  // session, run_id (each only when present), type, then the kind's members.
  OrderedJson to_json() const;
  std::string to_line() const;
};

}  // namespace korvelith_agent::events
