// The commands that share the owner's Google accounts with the assistant, empty its mail
// index, and run its read-only mail and calendar tools for the window's own chats.

#include <cstdint>
#include <functional>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvelith_agent/api/accounts.hpp"
#include "korvelith_core/decode.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/assistant/commands.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/secrets/secrets.hpp"

namespace korvelith_lib::assistant::commands {

namespace {

namespace rt = korvelith_core::rt;
namespace api = korvelith_agent::api;
using Assistant = std::shared_ptr<AssistantState>;

rt::Task<Reply> assistant_google_list(ipc::Call&, Assistant state) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // Answered on the command's own task, and with no error path of its own: once an agent is open,
  // the list is wrapped as the reply as it is.
  co_return ipc::Json(api::google_list(**open));
}

// The refresh token of the account the app signed in to, read from the app's own token
// store; the vault's failures reach the window as the vault words them.
rt::Task<std::expected<korvelith_core::SecretString, std::string>> signed_in_refresh_token(std::string account_id) {
  // Declared outside the try so that the result outlives it. Past the catch it is always filled,
  // as a std::exception returns from there and any other leaves the coroutine.
  std::optional<secrets::Result> read;
  try {
    auto reading = secrets::operate(secrets::Namespace::GmailTokens, std::move(account_id), secrets::Get{});
    read = co_await std::move(reading);
  } catch (const std::exception& e) {
    // A thrown failure becomes an error text like the others, marked with its own prefix to tell
    // it from an error the vault returned.
    co_return std::unexpected(std::string("join: ") + e.what());
  }
  if (!*read) co_return std::unexpected(read->error().message);
  // Three layers are peeled here: the optional around the read, the vault's success or error, and
  // the value that may be absent. A read that succeeds but finds nothing ends here.
  if (!read->value()) co_return std::unexpected(std::string("bad_google_share: that account has no stored Google credentials"));
  // The order matters: the secret string takes the text first, then the vault's buffer is wiped.
  // Reversed, the parser would get zeroed bytes.
  const korvelith_core::SecretString stored(*read->value());
  korvelith_core::secure_zero(*read->value());
  // The reader's complaints name a place in the text, never a piece of it.
  auto tokens = korvelith_core::decode::from_bytes<korvelith_core::json::Json>(stored.view());
  if (!tokens) co_return std::unexpected("bad_google_share: " + tokens.error().text());
  // Stays empty when the document is no object, or when refresh_token is missing, not a string or
  // empty. So {"refresh_token":""} ends in the same sign-in message as {}.
  std::optional<korvelith_core::SecretString> token;
  if (tokens->is_object())
    if (auto it = tokens->find("refresh_token"); it != tokens->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      token.emplace(it->get_ref<const std::string&>());
  // The parsed token set holds the tokens too; none outlives this read.
  if (tokens->is_object())
    for (auto& member : *tokens)
      if (member.is_string()) korvelith_core::secure_zero(member.get_ref<std::string&>());
  // Tested only after the wipe above, so the parsed strings are cleared whether or not a token was
  // found. The token is its own copy by then and is not touched by it.
  if (!token)
    co_return std::unexpected(
        std::string("bad_google_share: this account has no refresh token; sign in again from Settings \u2192 Google"));
  co_return std::move(*token);
}

rt::Task<Reply> assistant_google_share(ipc::Call&, Assistant state, std::string account_id, std::string email,
                                       std::vector<std::string> scopes) {
  // Checked before the vault is read, so a closed assistant never causes a token to be fetched.
  // The reference taken here is also the agent that gets the account, even if the assistant closes
  // during the read.
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto reading = signed_in_refresh_token(std::move(account_id));
  auto token = co_await std::move(reading);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The token moves into the lambda as a secret string, and the view passed to the API points into
  // that capture, which lives until the call has returned. Mutable lets the scopes be moved on.
  auto sharing = on_pool([agent = *open, email = std::move(email), token = std::move(*token),
                          scopes = std::move(scopes)]() mutable {
    return api::google_share(*agent, email, token.view(), std::move(scopes));
  });
  co_return co_await std::move(sharing);
}

rt::Task<Reply> assistant_google_unshare(ipc::Call&, Assistant state, std::string email) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto unsharing = on_pool([agent = *open, email = std::move(email)] { return api::google_unshare(*agent, email); });
  co_return co_await std::move(unsharing);
}

rt::Task<Reply> assistant_google_forget(ipc::Call&, Assistant state, std::string email) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto forgetting = on_pool([agent = *open, email = std::move(email)] { return api::google_forget(*agent, email); });
  co_return co_await std::move(forgetting);
}

rt::Task<Reply> assistant_mail_clear(ipc::Call&, Assistant state) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // Clearing goes through the pool like the account changes above, and the window gets its reply
  // only once the call has finished.
  auto clearing = on_pool([agent = *open] { return api::mail_clear(*agent); });
  co_return co_await std::move(clearing);
}

rt::Task<Reply> assistant_google_tool(ipc::Call&, Assistant state, std::string name, ipc::Json arguments,
                                      std::optional<std::uint64_t> budget,
                                      std::optional<std::vector<std::string>> accounts,
                                      std::optional<bool> local_calendar) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // A missing budget or account list is passed on as missing, so the API can tell no list from an
  // empty one; only the calendar switch gets a default here, off. The agent reference moves into
  // the call, which is awaited on the command's task without on_pool.
  auto running = api::google_tool(std::move(*open), std::move(name), std::move(arguments), budget, std::move(accounts),
                                  local_calendar.value_or(false));
  co_return answered(co_await std::move(running));
}

}  // namespace

void install_google_commands(ipc::Dispatcher& d, AppState&) {
  auto state = ipc::state<AssistantState>("state");
  d.handle("assistant_google_list", assistant_google_list, state);
  // The quoted names are the window's camelCase spellings, while the handler's parameters are
  // matched by position. accountId and email are both strings, so the compiler would not notice
  // them swapped.
  d.handle("assistant_google_share", assistant_google_share, state, ipc::arg<std::string>("accountId"),
           ipc::arg<std::string>("email"), ipc::arg<std::vector<std::string>>("scopes"));
  d.handle("assistant_google_unshare", assistant_google_unshare, state, ipc::arg<std::string>("email"));
  d.handle("assistant_google_forget", assistant_google_forget, state, ipc::arg<std::string>("email"));
  d.handle("assistant_mail_clear", assistant_mail_clear, state);
  d.handle("assistant_google_tool", assistant_google_tool, state, ipc::arg<std::string>("name"),
           ipc::arg<ipc::Json>("arguments"), ipc::opt<std::uint64_t>("budgetTokens"),
           ipc::opt<std::vector<std::string>>("accounts"), ipc::opt<bool>("localCalendar"));
}

}  // namespace korvelith_lib::assistant::commands
