#pragma once

// Linking a Google account to the app: the authorization-code sign-in in the owner's
// browser with a redirect to a listener of ours on 127.0.0.1 and PKCE (S256), and the
// renewal of access tokens with a refresh token. The module stores nothing: the page keeps
// the tokens of a new account in the vault, and the token source renews them there.
//
// Network and socket work is blocking and runs on the blocking pool; gmail_connect and
// gmail_refresh only move it there and wait.

#include "korvelith_core/runtime.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_core/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_lib {
class AppState;
class Events;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::gmail {

using korvelith_core::SecretString;
using Json = korvelith_core::json::OrderedJson;

// The tokens of one account as sign-in and renewal give them. JSON: "access_token",
// "refresh_token" (null when Google sent none), "expires_at" (Unix seconds).
struct TokenSet {
  SecretString access_token;
  std::optional<SecretString> refresh_token;
  std::uint64_t expires_at = 0;
};
void to_json(Json& j, const TokenSet& tokens);

struct GmailConnectResult {
  std::string email;  // as the userinfo reply gave it
  TokenSet tokens;
  std::vector<std::string> scopes;  // granted, in the token reply's order
};
void to_json(Json& j, const GmailConnectResult& result);

class Error {
 public:
  enum class Kind {
    ClientIdMissing,
    OAuth,
    Loopback,
    Http,
    StateMismatch,
    Cancelled,
    UserDenied,
    MalformedCallback,
    MissingEmail,
  };
  explicit Error(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static Error oauth(std::string text) { return Error(Kind::OAuth, std::move(text)); }
  static Error loopback(std::string text) { return Error(Kind::Loopback, std::move(text)); }
  static Error http(std::string text) { return Error(Kind::Http, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // what the variant carries
  std::string message() const;                       // the owner's line

 private:
  Kind kind_;
  std::string text_;
};

// ---- Fixed values -------------------------------------------------------------------------

inline constexpr std::string_view kScopes[] = {
    "https://www.googleapis.com/auth/gmail.readonly", "https://www.googleapis.com/auth/calendar.readonly",
    "https://www.googleapis.com/auth/userinfo.email", "https://www.googleapis.com/auth/gmail.send",
    "https://www.googleapis.com/auth/calendar.events",
};
inline constexpr std::chrono::seconds kCallbackWait{300};
inline constexpr std::chrono::milliseconds kWaitSlice{200};
inline constexpr std::chrono::seconds kUserinfoTimeout{15};
inline constexpr std::uint64_t kDefaultLifetimeSecs = 3600;

// Progress stages of `gmail:progress`, in order.
inline constexpr std::string_view kStages[] = {"opening_browser", "waiting_for_callback", "exchanging_code",
                                               "fetching_account"};

// The OAuth client of the desktop app: the build's (GOOGLE_OAUTH_CLIENT_ID and
// GOOGLE_OAUTH_CLIENT_SECRET, empty by default) unless the environment sets the same
// names. Never printed.
struct OAuthClient {
  std::string id;
  SecretString secret;
};
OAuthClient oauth_client();

// ---- Clock -----------------------------------------------------------------------------

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Whole Unix seconds of `t`; 0 before 1970.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
std::uint64_t now_secs();

// ---- The pending sign-in ---------------------------------------------------------------------

// Set once to cancel; never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The flag of the sign-in that is pending now, if any. Held only for the few steps on
// the slot, never across a wait.
struct PendingConnect {
  std::mutex mutex;
  CancelFlag flag;
};
extern PendingConnect PENDING_CONNECT;

// A fresh flag in the slot, after setting the one it replaces.
CancelFlag begin_connect();
// Empties the slot only when it still holds this very flag.
void end_connect(const CancelFlag& flag);
// Takes the pending flag out of the slot and sets it.
void gmail_cancel_connect();

// ---- Sign-in and renewal -------------------------------------------------------------------

// Opens an address in a browser; returns once the browser was asked.
using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

// What a sign-in reports to and opens. for_app: `gmail:progress` to every window and the
// owner's default browser.
struct ConnectOptions {
  std::function<void(std::string_view stage)> progress;  // emit_stage
  Opener open_browser;
  std::chrono::milliseconds wait = kCallbackWait;  // for the callback, from the browser's opening
  Clock clock = [] { return std::chrono::system_clock::now(); };

  static ConnectOptions for_app(Events& events);
};

// The whole sign-in, blocking (the steps are in the source).
std::expected<GmailConnectResult, Error> connect_blocking(const ConnectOptions& options, const CancelFlag& cancel);

// begin_connect, connect_blocking on the blocking pool, end_connect.
korvelith_core::rt::Task<std::expected<GmailConnectResult, Error>> gmail_connect(ConnectOptions options);

// The refresh-token grant, blocking: the new access token, the reply's refresh token or
// else the one given, the new expiry.
std::expected<TokenSet, Error> refresh_blocking(const SecretString& refresh_token, const Clock& clock = {});

// refresh_blocking on the blocking pool.
korvelith_core::rt::Task<std::expected<TokenSet, Error>> gmail_refresh(SecretString refresh_token, Clock clock = {});

// The account's address from the userinfo endpoint.
std::expected<std::string, Error> fetch_email_blocking(const SecretString& access_token);

// How a token request failed, as format_oauth_err words it.
struct TokenFailure {
  enum class Kind { Server, Request, Parse, Other };
  Kind kind = Kind::Other;
  std::string text;  // Request, Parse, Other: the message
  // Server: the reply's fields that are strings, in this order, each possibly absent.
  std::optional<std::string> error, error_description, error_uri;
  std::size_t body_bytes = 0;  // Parse: the withheld body's length
};
// Always an OAuth error; the message also goes to standard error.
Error format_oauth_err(const TokenFailure& failure);

// Installs `gmail_connect` and `gmail_cancel_connect`.
void install_gmail_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::gmail
