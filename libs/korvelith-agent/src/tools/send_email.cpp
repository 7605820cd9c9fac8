// send_email: a plain-text message from one shared Gmail account. The turn loop holds
// every call for the owner's approval; this runs only the approved one.

#include <fmt/format.h>

#include "korvelith_agent/http.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/tools/google/gmail.hpp"
#include "korvelith_agent/tools/google_tools.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools::google_tools {

namespace gmail = google::gmail;
using korvelith_core::rt::Task;
using schema::object_schema;
using schema::property;

oai::ToolSchema SendEmail::schema() const {
  Json properties{
      {"account_id", property("string", "Email address of the shared account to send from. Optional for the sole one.")},
      {"to", property("string", "Recipient address(es), comma-separated.")},
      {"cc", property("string", "Optional Cc address(es).")},
      {"subject", Json{{"type", "string"}}},
      {"body", property("string", "Plain text.")}};
  return {"send_email",
          "Send a plain-text email from a shared Gmail account. The owner approves every send; tell them who it goes to "
          "and what it says. Needs an account shared with send permission.",
          object_schema(std::move(properties), {"to", "subject", "body"})};
}

Task<ToolResult> SendEmail::call(const ToolContext& ctx, const Json& args) const {
  const auto to = arg_str_required(args, "to");
  const auto subject = arg_str_required(args, "subject");
  // The body goes out as written: an empty one is a message too.
  const auto body = arg_str(args, "body");
  if (!to || !subject || !body) co_return ToolResult::error("`to`, `subject` and `body` are required");

  auto choosing = held_account_and_token(ctx, args);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::move(chosen.error());
  const std::string& from = chosen->account.email;
  if (!holds_scope(chosen->account, kGmailSendScope))
    co_return ToolResult::error(
        fmt::format("{} was shared without send permission; share it again from the app with send access", from));

  const auto cc = arg_str(args, "cc");
  std::string message = gmail::build_rfc822(from, *to, cc ? std::optional<std::string_view>(*cc) : std::nullopt,
                                            *subject, *body);
  auto sending =
      gmail::send_raw(http::client(), chosen->roster->config().gmail_base(), std::move(chosen->token), std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return ToolResult::error("send_email failed: " + sent.error());
  // The owner sees the sent message in the mirror now, not at its next scheduled sync.
  if (ctx.mailboxes) ctx.mailboxes->sync_soon(from);
  co_return ToolResult::json(
      Json{{"from", from}, {"message_id", *sent}, {"sent", true}, {"subject", *subject}, {"to", *to}});
}

}  // namespace korvelith_agent::tools::google_tools
