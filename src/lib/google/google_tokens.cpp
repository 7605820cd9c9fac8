/*
 * Hands out a Gmail access token that still has life left, refreshing it when it does not.
 * VaultTokens::access_token takes the account's lock, reads one JSON text through vault and parses
 * it with read_tokens. It returns the stored token, or refreshes it and saves the new record
 * through write_tokens first. The lock is held across all of these steps, so two callers for one
 * account on the same instance never refresh at once.
 */
#include "korvelith_lib/google/google_tokens.hpp"

#include "korvelith_core/json.hpp"

#include <utility>

namespace korvelith_lib::google_tokens {

namespace json = korvelith_core::json;
namespace rt = korvelith_core::rt;
using korvelith_core::SecretString;

// All or nothing: a required field that is missing or has the wrong type gives nullopt, never
// partly filled tokens. access_token reports that in the same way as an account with no entry.
std::optional<Tokens> read_tokens(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& j = *parsed;
  auto access = j.find("access_token");
  auto expires = j.find("expires_at");
  if (access == j.end() || !access->is_string()) return std::nullopt;
  // Refuses negative and fractional times: -5 or 1.5 makes the whole record unreadable.
  if (expires == j.end() || !expires->is_number_unsigned()) return std::nullopt;
  Tokens t;
  t.access_token = SecretString(access->get_ref<const std::string&>());
  t.expires_at = expires->get<std::uint64_t>();
  // An absent key and a null both mean there is no refresh token; write_tokens writes the null
  // form.
  if (auto refresh = j.find("refresh_token"); refresh != j.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::nullopt;
    t.refresh_token = SecretString(refresh->get_ref<const std::string&>());
  }
  return t;
}

std::string write_tokens(const Tokens& t) {
  json::OrderedJson j = json::OrderedJson::object();
  j["access_token"] = std::string(t.access_token.view());
  j["refresh_token"] = t.refresh_token ? json::OrderedJson(std::string(t.refresh_token->view())) : json::OrderedJson();
  j["expires_at"] = t.expires_at;
  return json::dump(j);
}

VaultTokens::VaultTokens(gmail::Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<VaultTokens> VaultTokens::shared() {
  static const std::shared_ptr<VaultTokens> instance = std::make_shared<VaultTokens>();
  return instance;
}

// mutex_ guards only the map and is released before the caller waits. The returned pointer shares
// the slot, so later calls for the same account get the same lock.
std::shared_ptr<korvelith_core::AsyncMutex> VaultTokens::lock_for(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[account_id];
  if (!slot) slot = std::make_shared<korvelith_core::AsyncMutex>();
  return slot;
}

rt::Task<std::expected<std::optional<std::string>, std::string>> VaultTokens::vault(std::string id,
                                                                                    secrets::Operation op) {
  // The closure owns id and op because it runs through rt::blocking, away from this coroutine's
  // own steps.
  auto work = [id = std::move(id), op = std::move(op)]() mutable {
    return secrets::operate_blocking(secrets::Namespace::GmailTokens, id, std::move(op));
  };
  secrets::Result result;
  try {
    auto task = rt::blocking(std::move(work));
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  if (!result) co_return std::unexpected(std::move(result.error().message));
  co_return std::move(*result);
}

rt::Task<std::expected<SecretString, std::string>> VaultTokens::access_token(std::string account_id) {
  auto account_lock = lock_for(account_id);
  auto acquiring = account_lock->acquire();
  auto held = co_await std::move(acquiring);

  auto reading = vault(account_id, secrets::Get{});
  auto entry = co_await std::move(reading);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // The outer layer is a vault failure and the inner one an account without an entry, so only the
  // second becomes kMissingSignIn.
  if (!*entry) co_return std::unexpected(std::string(kMissingSignIn));
  SecretString text(std::move(**entry));
  auto stored = read_tokens(text.view());
  if (!stored) co_return std::unexpected(std::string(kMissingSignIn));

  const std::uint64_t now = gmail::unix_secs(clock_ ? clock_() : std::chrono::system_clock::now());
  // Strictly greater: a token that expires exactly at now plus the margin is already refreshed.
  if (stored->expires_at > now + kRefreshMarginSecs) co_return std::move(stored->access_token);

  if (!stored->refresh_token || stored->refresh_token->empty()) co_return std::unexpected(std::string(kMissingSignIn));
  auto refreshing = gmail::gmail_refresh(*stored->refresh_token, clock_);
  auto renewed = co_await std::move(refreshing);
  if (!renewed) co_return std::unexpected(renewed.error().message());

  Tokens record;
  record.access_token = renewed->access_token;
  // A renewal may bring no new refresh token. The old one is then carried over, or the next
  // refresh would have nothing to use.
  record.refresh_token = renewed->refresh_token ? std::move(renewed->refresh_token) : std::move(stored->refresh_token);
  record.expires_at = renewed->expires_at;
  std::string written = write_tokens(record);
  secrets::Operation write = secrets::Set{SecretString(std::move(written))};
  korvelith_core::secure_zero(written);
  auto writing = vault(account_id, std::move(write));
  auto saved = co_await std::move(writing);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::move(record.access_token);
}

}  // namespace korvelith_lib::google_tokens
