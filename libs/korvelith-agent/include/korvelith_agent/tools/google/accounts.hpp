#pragma once

// The Google accounts the owner shared with the assistant: the list in
// `google-accounts.json` in the assistant state folder (no token in it), each account's
// refresh token in the host's secret store, and a short-lived cache of access tokens
// renewed with the refresh-token grant.

#include <korvelith_core/json.hpp>
#include <korvelith_core/secret.hpp>

#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::host {
class SecretStore;
}

namespace korvelith_agent::tools::google {

struct AccountInfo {
  std::string email;
  std::vector<std::string> scopes;
  clock::LocalTime shared_at;
  bool needs_reshare = false;  // its token stopped working: the owner must share it again

  korvelith_core::json::OrderedJson to_json() const;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// Two addresses are the same account when they differ at most in ASCII letter case.
bool same_address(std::string_view a, std::string_view b);

inline constexpr std::string_view kRosterFile = "google-accounts.json";
// A cached access token is used only while it lives longer than this.
inline constexpr std::chrono::seconds kTokenMargin{60};
inline constexpr std::uint64_t kDefaultTokenLifetime = 3600;

// The file's form: {"accounts": [...]}, two-space indentation, no final line break.
std::string roster_file(const std::vector<AccountInfo>& accounts);
// Nothing when the bytes are not a roster.
std::optional<std::vector<AccountInfo>> read_roster(std::string_view bytes);

// The secret-store name of an account's refresh token: "google-" and the lower-cased
// address with every character outside ASCII letters, digits and "-.@_" made one "_".
// When that changed the address, "-" and the first 8 hex digits of the SHA-256 of the
// lower-cased address follow, so two addresses never share a name.
std::string secret_name(std::string_view email);

// The account a tool call means: `account_id` (ASCII case ignored; blank or "me" for
// "the only one"), or why none can be picked.
std::expected<AccountInfo, std::string> resolve_among(const std::vector<AccountInfo>& accounts,
                                                      std::optional<std::string_view> account_id);

namespace test_hooks {
// Called in `GoogleAccounts::write_list` after the list is taken and before it is written.
inline std::function<void()> on_roster_persist;
// Called when the token endpoint's reply to a refresh of that lower-cased address arrives.
inline std::function<void(const std::string&)> on_token_reply;
}  // namespace test_hooks

// The accounts shared with the assistant; safe for many callers at once.
class GoogleAccounts {
 public:
  using Clock = std::function<clock::Instant()>;

  // Reads the roster file (missing or unreadable JSON: empty). `now` is the clock of the
  // token cache; the system's by default.
  static std::expected<std::shared_ptr<GoogleAccounts>, util::IoError> open(
      config::GoogleConfig config, const std::filesystem::path& state_dir, std::shared_ptr<host::SecretStore> secrets,
      Clock now = {});

  std::expected<AccountInfo, util::IoError> add(std::string_view email, const korvelith_core::SecretString& refresh_token,
                                                std::vector<std::string> scopes, clock::LocalTime now);
  // Whether an account with that address was removed.
  std::expected<bool, util::IoError> remove(std::string_view email);
  std::vector<AccountInfo> list() const;
  // The addresses marked as needing to be shared again since the last call; the list is
  // left empty.
  std::vector<std::string> take_needing_reshare();

  // A client id and at least one account.
  bool configured() const;
  // Flags the account (by its lower-cased address) and queues it for the owner once.
  void mark_needs_reshare(const std::string& email);
  // A cached access token, or a fresh one from the token endpoint.
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string email);

  const std::filesystem::path& path() const { return path_; }
  const config::GoogleConfig& config() const { return config_; }

 private:
  struct CachedToken {
    korvelith_core::SecretString token;
    clock::Instant expires;
  };
  GoogleAccounts(config::GoogleConfig config, std::filesystem::path path, std::shared_ptr<host::SecretStore> secrets,
                 Clock now, std::vector<AccountInfo> accounts);
  std::optional<korvelith_core::SecretString> cached(const std::string& key) const;
  // Writes that list as the file (the caller holds persist_mu_).
  std::expected<void, util::IoError> write_list(const std::vector<AccountInfo>& accounts) const;
  // Flags the account only while it is still the share `generation` (none: any share).
  void mark_needs_reshare(const std::string& key, std::optional<std::uint64_t> generation);

  const std::filesystem::path path_;
  const config::GoogleConfig config_;
  const std::shared_ptr<host::SecretStore> secrets_;
  const Clock now_;
  mutable std::mutex accounts_mu_;
  std::vector<AccountInfo> accounts_;
  // Per lower-cased address, the share it holds: a refresh begun before a re-share or a
  // removal must neither flag the new share nor cache a token for an account gone.
  std::map<std::string, std::uint64_t> generations_;  // under accounts_mu_
  std::uint64_t shares_ = 0;                           // under accounts_mu_
  mutable std::mutex cache_mu_;
  std::map<std::string, CachedToken> cache_;
  std::mutex queue_mu_;
  std::vector<std::string> reshare_queue_;
  // Serialises the changes and the writes: a change is written first and only then made
  // in memory, so the file always ends with the newest list and memory never holds a
  // change the file lacks.
  mutable std::mutex persist_mu_;
};

}  // namespace korvelith_agent::tools::google
