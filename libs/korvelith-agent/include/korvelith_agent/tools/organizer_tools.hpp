#pragma once

// The model's hands on the owner's organizer inbox ("Commitments & alerts"): it saves a
// commitment the owner asked to track, creates a flight or parcel watch, proposes a card
// the owner accepts or dismisses, and reads what is there. The tools keep nothing of
// their own: every rule on what an item may hold is the store's.

#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/organizer/proposals.hpp"
#include "korvelith_agent/state/events.hpp"
#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools::organizer_tools {

// Offered wherever the context holds the inbox.
class InboxTool : public Tool {
 public:
  bool available(const ToolContext& ctx) const override { return ctx.organizer != nullptr; }
};

// Offered only to runs the owner is at: an unattended run proposes, it never files.
class AttendedInboxTool : public InboxTool {
 public:
  bool available(const ToolContext& ctx) const override { return ctx.organizer != nullptr && ctx.attended; }
};

class SaveCommitment final : public AttendedInboxTool {
 public:
  oai::ToolSpec spec() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class ListInbox final : public InboxTool {
 public:
  oai::ToolSpec spec() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class WatchEvent final : public AttendedInboxTool {
 public:
  oai::ToolSpec spec() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class ProposeCommitment final : public InboxTool {
 public:
  oai::ToolSpec spec() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// The facts `propose_commitment` files for these arguments in a run of `origin`: the
// kind ("task" when none is given as a string; "reply" waits on the owner), the due time
// in the local zone, the texts as sent. "unknown kind …", the refusal of an event
// proposed by the heartbeat, or "due_at must be RFC 3339 with an offset: …".
std::expected<organizer::FollowUpFacts, std::string> proposal_facts(const Json& args, const run::Origin& origin);

// Tells the owner's views that a tool changed `item` (an `inbox` event of no session or
// run); nothing when the context may not announce.
void announce(const ToolContext& ctx, events::InboxChange change, const organizer::Item& item);

}  // namespace korvelith_agent::tools::organizer_tools
