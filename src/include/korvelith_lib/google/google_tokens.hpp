#pragma once

// The app's token source for the mail and calendar mirrors: each linked account's token
// record lives in the vault namespace "gmail-tokens" under the account's id (the page
// writes it after a sign-in). An access token with more than a minute to live is handed
// out as stored; otherwise it is renewed with the refresh token and the new record is
// written back first. Nothing is kept in memory but one lock per account, so that the
// mirrors asking for one account at once renew it once.

#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_core/async_mutex.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_lib/google/gmail.hpp"
#include "korvelith_lib/secrets/secrets.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_lib::google_tokens {

// The web UI matches this text to offer Reconnect.
inline constexpr std::string_view kMissingSignIn =
    "Gmail sign-in not found in local keychain. Click Reconnect to sign in again.";
inline constexpr std::uint64_t kRefreshMarginSecs = 60;

// The stored record: "access_token", "refresh_token" (string or null; absent reads as
// null), "expires_at" (Unix seconds). Other keys are ignored.
struct Tokens {
  korvelith_core::SecretString access_token;
  std::optional<korvelith_core::SecretString> refresh_token;
  std::uint64_t expires_at = 0;
};
// Nothing for a record that is not one: a missing required key, a key twice, a wrong
// type, or more than white space after it.
std::optional<Tokens> read_tokens(std::string_view text);
// Compact, the three keys in order.
std::string write_tokens(const Tokens& tokens);

class VaultTokens final : public korvelith_agent::mailbox::TokenSource {
 public:
  // `clock` gives the instant every decision and renewal is measured from.
  explicit VaultTokens(gmail::Clock clock = {});

  // The process's one instance, made on first use.
  static std::shared_ptr<VaultTokens> shared();

  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(
      std::string account_id) override;

  // One vault operation on "gmail-tokens" on the blocking pool: the vault's own text on
  // failure, a failed blocking task's text when the job itself fails.
  static korvelith_core::rt::Task<std::expected<std::optional<std::string>, std::string>> vault(
      std::string id, secrets::Operation op);

 private:
  std::shared_ptr<korvelith_core::AsyncMutex> lock_for(const std::string& account_id);

  gmail::Clock clock_;
  std::mutex mutex_;  // over `locks_` only, never across a wait
  std::map<std::string, std::shared_ptr<korvelith_core::AsyncMutex>> locks_;
};

}  // namespace korvelith_lib::google_tokens
