#pragma once

// `notify_owner`: the one way a heartbeat reaches the owner. The call only checks and
// queues the message; the turn loop passes every call through `refuse_repeat` and then
// `notice_from`, and the heartbeat admits and delivers the run's notices at its end.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/organizer/notified.hpp"
#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools::notify_tools {

inline constexpr std::string_view kNotifyOwner = "notify_owner";
inline constexpr size_t kMaxNoticeChars = 600;

// Offered in heartbeat runs only: elsewhere the reply itself reaches the owner.
class NotifyOwner final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  bool available(const ToolContext& ctx) const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// The trimmed "message" of the arguments (a value that is not a string counts as empty),
// or why it is refused.
std::expected<std::string, std::string> message(const Json& args);

// The notice a `notify_owner` call queued, when its result is not an error and its
// message is acceptable.
std::optional<std::string> notice_from(const oai::ToolCall& call, const ToolResult& result);

// The result to keep for a call: a `notify_owner` call whose message says what an earlier
// notice of this run says, or what the ledger holds as sent, becomes the refusal.
ToolResult refuse_repeat(const oai::ToolCall& call, ToolResult result, const std::vector<std::string>& notices,
                         const notified::Notified& ledger, const clock::LocalTime& now);

}  // namespace korvelith_agent::tools::notify_tools
