/*
 * Decides which Google accounts a tool call may see and gets the chosen one's token. `shared`
 * narrows the roster to the allowed addresses, and `resolve` and `accounts_for` pick from that
 * list, so an account outside it cannot be chosen. For a call that waits for approval,
 * `with_chosen_account` first writes the chosen address into the arguments, and
 * `held_account_and_token` later insists on finding one there before it fetches a token.
 */
#include "korvelith_agent/tools/google_tools.hpp"

#include <korvelith_core/utf8.hpp>

#include <algorithm>
#include <variant>

#include "korvelith_agent/mail/index.hpp"

namespace korvelith_agent::tools::google_tools {

namespace {

// Blank or "me": the caller named no account.
bool names_an_account(std::string_view account_id) {
  const std::string_view id = korvelith_core::utf8::trim_space(account_id);
  return !id.empty() && !google::same_address(id, "me");
}

}  // namespace

bool roster_usable(const ToolContext& ctx) { return ctx.google && ctx.google->configured(); }

bool mail_available(const ToolContext& ctx) {
  // Calls that originate from a heartbeat get no mail, even with a configured roster.
  return roster_usable(ctx) && !std::holds_alternative<run::Origin::Heartbeat>(ctx.origin.value);
}

bool calendar_available(const ToolContext& ctx) {
  // A withheld local calendar still counts, so the tool exists and can tell the owner that it is
  // turned off.
  return roster_usable(ctx) || ctx.local_calendar != nullptr || ctx.local_calendar_withheld;
}

bool holds_scope(const AccountInfo& account, std::string_view scope) {
  return std::find(account.scopes.begin(), account.scopes.end(), scope) != account.scopes.end();
}

bool scope_available(const ToolContext& ctx, std::string_view scope) {
  if (!roster_usable(ctx)) return false;
  // The whole roster: the filter decides which account a call may choose, not whether
  // the tool exists.
  for (const auto& account : ctx.google->list())
    if (holds_scope(account, scope)) return true;
  return false;
}

std::vector<AccountInfo> filter_addresses(std::vector<AccountInfo> accounts, const std::vector<std::string>& addresses) {
  // An empty address list matches nobody and so removes every account.
  std::erase_if(accounts, [&](const AccountInfo& account) {
    return std::none_of(addresses.begin(), addresses.end(),
                        [&](const std::string& a) { return google::same_address(a, account.email); });
  });
  return accounts;
}

std::vector<AccountInfo> shared(const ToolContext& ctx) {
  if (!ctx.google) return {};
  auto accounts = ctx.google->list();
  // An absent list means the whole roster, while a present but empty one means no account at all.
  if (ctx.allowed_accounts) return filter_addresses(std::move(accounts), *ctx.allowed_accounts);
  return accounts;
}

std::expected<AccountInfo, std::string> resolve(const ToolContext& ctx, std::optional<std::string_view> account_id) {
  return google::resolve_among(shared(ctx), account_id);
}

std::expected<std::vector<AccountInfo>, ToolResult> accounts_for(const ToolContext& ctx, const Json& args) {
  // A named account yields a list of one or an error; a blank id or "me" falls through to all
  // visible accounts.
  if (auto id = arg_str(args, "account_id"); id && names_an_account(*id)) {
    auto chosen = resolve(ctx, *id);
    if (!chosen) return std::unexpected(ToolResult::error(chosen.error()));
    return std::vector<AccountInfo>{std::move(*chosen)};
  }
  auto visible = shared(ctx);
  if (visible.empty()) return std::unexpected(ToolResult::error(kNoAccount));
  return visible;
}

std::expected<Json, ToolResult> with_chosen_account(const ToolContext& ctx, Json args) {
  // Nothing that is no object can name an account, so it is never held without one.
  if (!args.is_object())
    return std::unexpected(ToolResult::error("arguments must be a JSON object"));
  if (!roster_usable(ctx)) return std::unexpected(ToolResult::error(kNoAccount));
  const auto id = arg_str(args, "account_id");
  // A missing id is passed on as none, leaving `resolve_among` to choose or refuse.
  auto chosen = resolve(ctx, id ? std::optional<std::string_view>(*id) : std::nullopt);
  if (!chosen) return std::unexpected(ToolResult::error(chosen.error()));
  // The stored address: what the owner approves is what the call uses.
  args["account_id"] = chosen->email;
  return args;
}

korvelith_core::rt::Task<std::expected<AccountToken, ToolResult>> account_and_token(const ToolContext& ctx,
                                                                                   const Json& args) {
  if (!roster_usable(ctx)) co_return std::unexpected(ToolResult::error(kNoAccount));
  // A copy of the handle keeps the roster at hand across the await and travels back with the
  // token, so the caller can go on using it.
  auto roster = ctx.google;
  const auto id = arg_str(args, "account_id");
  auto chosen = resolve(ctx, id ? std::optional<std::string_view>(*id) : std::nullopt);
  if (!chosen) co_return std::unexpected(ToolResult::error(chosen.error()));
  // Asks by the stored address, not by the text the caller typed.
  auto getting = roster->access_token(chosen->email);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(ToolResult::error(token.error()));
  co_return AccountToken{std::move(roster), std::move(*chosen), std::move(*token)};
}

korvelith_core::rt::Task<std::expected<AccountToken, ToolResult>> held_account_and_token(const ToolContext& ctx,
                                                                                        const Json& args) {
  if (!roster_usable(ctx)) co_return std::unexpected(ToolResult::error(kNoAccount));
  const auto id = arg_str(args, "account_id");
  // Stops here because `account_and_token` would accept a missing id and choose an account now,
  // which may not be the one that was approved.
  if (!id || !names_an_account(*id))
    co_return std::unexpected(ToolResult::error(
        "this call was held without an account to act from, so it did not run; ask for it again"));
  auto choosing = account_and_token(ctx, args);
  auto chosen = co_await std::move(choosing);
  co_return chosen;
}

}  // namespace korvelith_agent::tools::google_tools
