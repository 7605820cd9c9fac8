#include "korvelith_agent/tools/google/accounts.hpp"

#include "korvelith_agent/host.hpp"
#include "korvelith_agent/http.hpp"
#include "korvelith_agent/memory.hpp"  // atomic_write
#include "korvelith_agent/scheduler.hpp"  // the stored form of a LocalTime

#include <korvelith_core/decode.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/secret.hpp>
#include <korvelith_core/url.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <limits>

template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::AccountInfo> {
  using T = korvelith_agent::tools::google::AccountInfo;
  static constexpr std::string_view expecting = "struct AccountInfo";
  static constexpr auto fields = std::tuple{required("email", &T::email), field("scopes", &T::scopes),
                                            required("shared_at", &T::shared_at),
                                            field("needs_reshare", &T::needs_reshare)};
};

namespace {
struct RosterRecord {
  std::vector<korvelith_agent::tools::google::AccountInfo> accounts;
};
// The token endpoint's success reply; every other key (a new refresh token included) is
// left alone.
struct RefreshResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;
};
}  // namespace

template <>
struct korvelith_core::decode::Record<RosterRecord> {
  static constexpr std::string_view expecting = "struct Roster";
  static constexpr auto fields = std::tuple{field("accounts", &RosterRecord::accounts)};
};
template <>
struct korvelith_core::decode::Record<RefreshResponse> {
  static constexpr std::string_view expecting = "struct RefreshResponse";
  static constexpr auto fields =
      std::tuple{required("access_token", &RefreshResponse::access_token), field("expires_in", &RefreshResponse::expires_in)};
};

namespace korvelith_agent::tools::google {

namespace fs = std::filesystem;
namespace khttp = korvelith_core::http;
using korvelith_core::SecretString;
using korvelith_core::json::OrderedJson;

korvelith_core::json::OrderedJson AccountInfo::to_json() const {
  korvelith_core::json::OrderedJson j;
  j["email"] = email;
  j["scopes"] = scopes;
  j["shared_at"] = shared_at.rfc3339();
  j["needs_reshare"] = needs_reshare;
  return j;
}

bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// The address as the roster keys it.
std::string roster_key(std::string_view email) { return util::lowercase(korvelith_core::utf8::trim_space(email)); }

std::string joined_emails(const std::vector<AccountInfo>& accounts) {
  std::string out;
  for (const auto& a : accounts) {
    if (!out.empty()) out += ", ";
    out += a.email;
  }
  return out;
}

bool is_me(std::string_view id) { return same_address(id, "me"); }

}  // namespace

std::string roster_file(const std::vector<AccountInfo>& accounts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& a : accounts) {
    OrderedJson j = a.to_json();
    // Stored instants carry the machine's offset at them.
    j["shared_at"] = clock::LocalTime::at(a.shared_at.instant).rfc3339();
    list.push_back(std::move(j));
  }
  OrderedJson roster = OrderedJson::object();
  roster["accounts"] = std::move(list);
  return roster.dump(2);
}

std::optional<std::vector<AccountInfo>> read_roster(std::string_view bytes) {
  auto record = korvelith_core::decode::from_bytes<RosterRecord>(bytes);
  if (!record) return std::nullopt;
  for (auto& a : record->accounts) a.shared_at = clock::LocalTime::at(a.shared_at.instant);
  return std::move(record->accounts);
}

std::string secret_name(std::string_view email) {
  const std::string lower = util::lowercase(email);
  std::string safe;
  safe.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const auto c = static_cast<unsigned char>(lower[i]);
    if (c >= 0x80) {
      // One "_" for the whole character, however many bytes it takes.
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      i += std::min(n, lower.size() - i);
      safe += '_';
      continue;
    }
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '@' || c == '_';
    safe += kept ? static_cast<char>(c) : '_';
    ++i;
  }
  std::string name = "google-" + safe;
  // "a+b@x.com" and "a_b@x.com" sanitise alike; a digest of the address keeps them apart.
  if (safe != lower) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), digest);
    name += fmt::format("-{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
  }
  return name;
}

std::expected<AccountInfo, std::string> resolve_among(const std::vector<AccountInfo>& accounts,
                                                      std::optional<std::string_view> account_id) {
  if (account_id) {
    const std::string_view id = korvelith_core::utf8::trim_space(*account_id);
    if (!id.empty() && !is_me(id)) {
      for (const auto& a : accounts)
        if (same_address(a.email, id)) return a;
      const std::string quoted = korvelith_core::decode::quote(id);
      if (accounts.empty())
        return std::unexpected(fmt::format("account_id {}: no Google account is shared with the assistant", quoted));
      return std::unexpected(fmt::format("account_id {} is not shared; shared accounts: {}", quoted, joined_emails(accounts)));
    }
  }
  if (accounts.empty()) return std::unexpected(std::string("no Google account is shared with the assistant"));
  if (accounts.size() == 1) return accounts.front();
  return std::unexpected(fmt::format("more than one account is shared; pass account_id: {}", joined_emails(accounts)));
}

// ---- the roster -------------------------------------------------------------------------

GoogleAccounts::GoogleAccounts(config::GoogleConfig config, fs::path path, std::shared_ptr<host::SecretStore> secrets,
                               Clock now, std::vector<AccountInfo> accounts)
    : path_(std::move(path)),
      config_(std::move(config)),
      secrets_(std::move(secrets)),
      now_(now ? std::move(now) : Clock([] { return clock::Instant(std::chrono::system_clock::now()); })),
      accounts_(std::move(accounts)) {
  for (const auto& a : accounts_) generations_[a.email] = ++shares_;
}

std::expected<std::shared_ptr<GoogleAccounts>, util::IoError> GoogleAccounts::open(
    config::GoogleConfig config, const fs::path& state_dir, std::shared_ptr<host::SecretStore> secrets, Clock now) {
  fs::path path = state_dir / kRosterFile;
  std::vector<AccountInfo> accounts;
  auto text = util::read_text(path);
  if (text) {
    // A damaged file reads as an empty roster; the next write replaces it.
    if (auto read = read_roster(*text)) accounts = std::move(*read);
  } else if (!text.error().not_found()) {
    // Bytes that are not UTF-8 are as unreadable as bad JSON.
    if (text.error().code != std::errc::illegal_byte_sequence) return std::unexpected(std::move(text.error()));
  }
  return std::shared_ptr<GoogleAccounts>(
      new GoogleAccounts(std::move(config), std::move(path), std::move(secrets), std::move(now), std::move(accounts)));
}

std::vector<AccountInfo> GoogleAccounts::list() const {
  std::lock_guard lock(accounts_mu_);
  return accounts_;
}

bool GoogleAccounts::configured() const {
  if (!config_.client_id()) return false;
  std::lock_guard lock(accounts_mu_);
  return !accounts_.empty();
}

std::expected<void, util::IoError> GoogleAccounts::write_list(const std::vector<AccountInfo>& accounts) const {
  const std::string bytes = roster_file(accounts);
  if (test_hooks::on_roster_persist) test_hooks::on_roster_persist();
  return memory::atomic_write(path_, bytes);
}

std::expected<AccountInfo, util::IoError> GoogleAccounts::add(std::string_view email, const SecretString& refresh_token,
                                                              std::vector<std::string> scopes, clock::LocalTime now) {
  const std::string key = roster_key(email);
  if (key.find('@') == std::string::npos)
    return std::unexpected(util::IoError{std::make_error_code(std::errc::invalid_argument), "email is not an address"});
  const std::string_view token = korvelith_core::utf8::trim_space(refresh_token.view());
  if (token.empty())
    return std::unexpected(util::IoError{std::make_error_code(std::errc::invalid_argument), "refresh token is empty"});
  // One change at a time; the list in memory changes only once the file holds it, so the
  // two never disagree.
  std::lock_guard order(persist_mu_);
  std::vector<AccountInfo> next;
  bool listed = false;
  {
    std::lock_guard lock(accounts_mu_);
    next = accounts_;
  }
  listed = std::erase_if(next, [&](const AccountInfo& a) { return a.email == key; }) > 0;
  AccountInfo info{key, std::move(scopes), now, false};
  next.push_back(info);
  const std::string name = secret_name(key);
  if (auto stored = secrets_->set(name, SecretString(token)); !stored) return std::unexpected(std::move(stored.error()));
  if (auto saved = write_list(next); !saved) {
    // A new account's token must not stay behind in the store for an account the roster
    // does not list.
    if (!listed)
      if (auto dropped = secrets_->remove(name); !dropped)
        std::fprintf(stderr, "[assistant] google roster: %s\n", dropped.error().message.c_str());
    return std::unexpected(std::move(saved.error()));
  }
  {
    std::lock_guard lock(accounts_mu_);
    accounts_ = std::move(next);
    generations_[key] = ++shares_;
  }
  {
    std::lock_guard lock(cache_mu_);
    cache_.erase(key);
  }
  return info;
}

std::expected<bool, util::IoError> GoogleAccounts::remove(std::string_view email) {
  const std::string key = roster_key(email);
  std::lock_guard order(persist_mu_);
  std::vector<AccountInfo> next;
  {
    std::lock_guard lock(accounts_mu_);
    next = accounts_;
  }
  if (std::erase_if(next, [&](const AccountInfo& a) { return a.email == key; }) == 0) {
    // A share whose roster write failed may have left its token behind (when dropping it
    // failed too); removing the address is the only way to reach it.
    if (auto removed = secrets_->remove(secret_name(key)); !removed) return std::unexpected(std::move(removed.error()));
    return false;
  }
  // The token goes first: a roster that forgot the account could never remove it later.
  if (auto removed = secrets_->remove(secret_name(key)); !removed) return std::unexpected(std::move(removed.error()));
  {
    std::lock_guard lock(cache_mu_);
    cache_.erase(key);
  }
  // A failed write leaves the account listed, in memory as in the file, without its
  // token: using it asks the owner to share it again.
  if (auto saved = write_list(next); !saved) return std::unexpected(std::move(saved.error()));
  {
    std::lock_guard lock(accounts_mu_);
    accounts_ = std::move(next);
    generations_.erase(key);
  }
  {
    // A refresh that began before the removal cannot cache a token now (its share is
    // gone), but one cached in between goes here.
    std::lock_guard lock(cache_mu_);
    cache_.erase(key);
  }
  return true;
}

std::vector<std::string> GoogleAccounts::take_needing_reshare() {
  std::lock_guard lock(queue_mu_);
  return std::exchange(reshare_queue_, {});
}

void GoogleAccounts::mark_needs_reshare(const std::string& email) { mark_needs_reshare(email, std::nullopt); }

void GoogleAccounts::mark_needs_reshare(const std::string& email, std::optional<std::uint64_t> generation) {
  std::lock_guard order(persist_mu_);
  std::vector<AccountInfo> next;
  {
    std::lock_guard lock(accounts_mu_);
    if (generation) {
      auto held = generations_.find(email);
      if (held == generations_.end() || held->second != *generation) return;
    }
    next = accounts_;
  }
  auto it = std::find_if(next.begin(), next.end(), [&](const AccountInfo& a) { return a.email == email; });
  if (it == next.end() || it->needs_reshare) return;
  it->needs_reshare = true;
  // A flag the file does not hold yet is still kept and queued: the dead token must not go
  // to Google again, the owner must be asked to share again, and the next roster write
  // carries the flag.
  if (auto saved = write_list(next); !saved)
    std::fprintf(stderr, "[assistant] google roster: %s\n", saved.error().message.c_str());
  {
    std::lock_guard lock(accounts_mu_);
    accounts_ = std::move(next);
  }
  std::lock_guard lock(queue_mu_);
  reshare_queue_.push_back(email);
}

std::optional<SecretString> GoogleAccounts::cached(const std::string& key) const {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || !(it->second.expires > now_() + kTokenMargin)) return std::nullopt;
  return SecretString(it->second.token.view());
}

korvelith_core::rt::Task<std::expected<SecretString, std::string>> GoogleAccounts::access_token(std::string email) {
  const std::string key = util::lowercase(email);
  if (auto token = cached(key)) co_return std::move(*token);
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(accounts_mu_);
    if (auto held = generations_.find(key); held != generations_.end()) generation = held->second;
    auto listed = std::find_if(accounts_.begin(), accounts_.end(), [&](const AccountInfo& a) { return a.email == key; });
    // The store may still hold a token of an account no longer shared; it is not read.
    if (listed == accounts_.end()) co_return std::unexpected(fmt::format("{} is not shared with the assistant", key));
    if (listed->needs_reshare)
      co_return std::unexpected(
          fmt::format("Google no longer accepts the sign-in for {}; reconnect the account in the app", key));
  }
  const auto client_id = config_.client_id();
  if (!client_id)
    co_return std::unexpected(std::string(
        "the daemon was not built with Google credentials (GOOGLE_OAUTH_CLIENT_ID); set [assistant.google] client_id"));
  // The vault may be slow (D-Bus): off the runtime's threads.
  auto reading = korvelith_core::rt::blocking([secrets = secrets_, name = secret_name(key)] { return secrets->get(name); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(fmt::format("read token for {}: {}", key, stored.error().message));
  if (!*stored) co_return std::unexpected(fmt::format("no refresh token stored for {}; share the account again from the app", key));

  // The client's credentials travel in the body, never in a header. The body is encoded
  // straight into room reserved for its longest form, so the secrets leave no copy behind
  // but the body, which is wiped once sent.
  const std::optional<SecretString> client_secret = config_.client_secret();
  const std::string_view secret = client_secret ? client_secret->view() : std::string_view();
  const std::string_view refresh_token = (**stored).view();
  const std::pair<std::string_view, std::string_view> fields[] = {{"client_id", *client_id},
                                                                 {"client_secret", secret},
                                                                 {"refresh_token", refresh_token},
                                                                 {"grant_type", "refresh_token"}};
  std::size_t longest = 0;
  for (const auto& [name, value] : fields) longest += name.size() + 2 + 3 * value.size();
  auto body = std::make_shared<std::string>();
  body->reserve(longest);
  for (const auto& [name, value] : fields) {
    if (!body->empty()) *body += '&';
    *body += name;
    *body += '=';
    korvelith_core::url::form_urlencode_into(*body, value);
  }
  khttp::Request request("POST", config_.token_url(),
                         khttp::Headers{{"Content-Type", "application/x-www-form-urlencoded"}});
  request.shared_body = body;
  auto sending = http::client().fetch(std::move(request));
  auto reply = co_await std::move(sending);
  korvelith_core::secure_zero(*body);
  if (test_hooks::on_token_reply) test_hooks::on_token_reply(key);
  if (!reply) co_return std::unexpected(fmt::format("token refresh for {}: {}", key, reply.error().message));

  if (reply->status < 200 || reply->status > 299) {
    std::string error;
    auto parsed = korvelith_core::json::Json::parse(reply->body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
      if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) error = it->get<std::string>();
    if (error == "invalid_grant") {
      // The roster file's write (with an fsync) is blocking work.
      auto marking = korvelith_core::rt::blocking([this, key, generation] {
        if (generation) mark_needs_reshare(key, *generation);
      });
      co_await std::move(marking);
      co_return std::unexpected(fmt::format(
          "Google no longer accepts the sign-in for {} (invalid_grant); reconnect the account in the app", key));
    }
    const auto reason = khttp::reason_phrase(reply->status);
    co_return std::unexpected(fmt::format("token refresh for {} failed with HTTP {} {}{}", key, reply->status,
                                          reason.value_or("<unknown status code>"),
                                          error.empty() ? std::string() : fmt::format(" ({})", error)));
  }
  auto text = http::body_text(*reply);
  if (!text) co_return std::unexpected(fmt::format("token refresh for {}: unexpected response ({})", key, text.error()));
  auto read = korvelith_core::decode::from_bytes<RefreshResponse>(*text);
  if (!read) co_return std::unexpected(fmt::format("token refresh for {}: unexpected response ({})", key, read.error().text()));
  const clock::Instant now = now_();
  const std::uint64_t lifetime = read->expires_in.value_or(kDefaultTokenLifetime);
  // A lifetime past what the clock can hold saturates.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::Instant::max() - now).count();
  const clock::Instant expires = lifetime >= static_cast<std::uint64_t>(room)
                                     ? clock::Instant::max()
                                     : now + std::chrono::seconds(static_cast<std::int64_t>(lifetime));
  SecretString token(read->access_token);
  // The reply's copies of the token go with it.
  korvelith_core::secure_zero(read->access_token);
  korvelith_core::secure_zero(*text);
  korvelith_core::secure_zero(reply->body);
  {
    // Under the roster's mutex too, so a removal or a re-share cannot land between the
    // check and the insert and find this token cached after it.
    std::lock_guard lock(accounts_mu_);
    auto held = generations_.find(key);
    if (generation && held != generations_.end() && held->second == *generation) {
      std::lock_guard cache_lock(cache_mu_);
      cache_.insert_or_assign(key, CachedToken{SecretString(token.view()), expires});
    }
  }
  co_return std::move(token);
}

}  // namespace korvelith_agent::tools::google
