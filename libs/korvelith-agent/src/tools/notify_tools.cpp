#include "korvelith_agent/tools/notify_tools.hpp"
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include "korvelith_agent/util.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools::notify_tools {

using korvelith_core::rt::Task;

oai::ToolSchema NotifyOwner::schema() const {
  return {std::string(kNotifyOwner),
          "Send the owner a notification. The only way this run reaches them: your final reply is not delivered. "
          "Call it only for something that needs the owner's attention now and that you have not reported before "
          "\u2014 never to summarise the check, list cards you proposed (they see those already), or report a "
          "commitment. Most runs should not call it.",
          schema::object_schema(
              {{"message", schema::property("string", "One or two short sentences: what needs attention and why now.")}},
              {"message"})};
}

bool NotifyOwner::available(const ToolContext& ctx) const {
  return std::holds_alternative<run::Origin::Heartbeat>(ctx.origin.value);
}

Task<ToolResult> NotifyOwner::call(const ToolContext&, const Json& args) const {
  auto text = message(args);
  if (!text) co_return ToolResult::error(text.error());
  co_return ToolResult::ok("Queued: the owner gets it when this run ends. Do not repeat it.");
}

std::expected<std::string, std::string> message(const Json& args) {
  std::string_view raw;
  if (args.is_object())
    if (auto it = args.find("message"); it != args.end() && it->is_string()) raw = it->get_ref<const std::string&>();
  const std::string_view text = korvelith_core::utf8::trim_space(raw);
  if (text.empty()) return std::unexpected("message is empty");
  if (text.size() == 8) {
    bool marker = true;
    for (size_t i = 0; i < 8; ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      marker = marker && c == "NO_REPLY"[i];
    }
    if (marker) return std::unexpected("NO_REPLY is not a message: to stay quiet, just don't call notify_owner");
  }
  if (util::utf8_chars(text) > kMaxNoticeChars)
    return std::unexpected(
        fmt::format("message is over {} characters: say only what needs the owner now", kMaxNoticeChars));
  return std::string(text);
}

namespace {

// The message of a successful `notify_owner` call that `message` accepts.
std::optional<std::string> queued_text(const oai::ToolCall& call, const ToolResult& result) {
  if (call.name != kNotifyOwner || result.is_error || !call.arguments.is_object()) return std::nullopt;
  auto text = message(call.arguments);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> notice_from(const oai::ToolCall& call, const ToolResult& result) {
  return queued_text(call, result);
}

ToolResult refuse_repeat(const oai::ToolCall& call, ToolResult result, const std::vector<std::string>& notices,
                         const notified::Notified& ledger, const clock::LocalTime& now) {
  auto text = queued_text(call, result);
  if (!text) return result;
  for (const auto& earlier : notices)
    if (notified::same_notice(earlier, *text)) return ToolResult::error(notified::refusal(earlier, std::nullopt));
  if (auto sent = ledger.repeat_of(*text, now)) return ToolResult::error(notified::refusal(sent->text, sent->at));
  return result;
}

}  // namespace korvelith_agent::tools::notify_tools
