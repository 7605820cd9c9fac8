/*
 * Signs a user in to Google with OAuth and PKCE, renews tokens, and looks up the account's email.
 * A sign-in opens a loopback listener, sends the browser to the consent page, waits for the
 * callback, then trades the code for tokens. The blocking functions do the work, and the
 * coroutines run them off the runtime's threads. Sign-in and renewal share build_client and
 * token_request, so they send credentials and read errors the same way. One mutex-guarded slot
 * holds the cancel flag of the newest sign-in, which starting another sign-in or cancelling
 * raises.
 */
#include "korvelith_lib/google/gmail.hpp"

#include "google/loopback.hpp"
#include "korvelith_agent/tools/google/endpoints.hpp"
#include "korvelith_core/base64.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/core/events.hpp"
#include "korvelith_native/desktop_services.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <utility>

// The build's OAuth client, written by CMake into the build tree only.
#include "gmail_oauth_client.inc"

namespace korvelith_lib::gmail {

namespace http = korvelith_core::http;
namespace json = korvelith_core::json;
namespace url = korvelith_core::url;
namespace rt = korvelith_core::rt;
using korvelith_agent::tools::google::GoogleEndpoints;

namespace {

constexpr std::string_view kSuccessPage =
    R"(<html><body style="font-family:system-ui;padding:2rem"><h1>Connected to Korvelith</h1><p>You can close this tab.</p></body></html>)";
constexpr std::string_view kCancelledPage =
    R"(<html><body style="font-family:system-ui;padding:2rem"><h1>Connection cancelled</h1><p>You can close this tab.</p></body></html>)";

// build_client insists on a redirect address that parses, but the refresh form never sends one, so
// this only has to be a well-formed URL.
constexpr std::string_view kRefreshRedirect = "http://127.0.0.1/unused";
// Token and userinfo replies are a few hundred bytes.
constexpr std::size_t kMaxReplyBytes = 1u << 20;

// ---- PKCE and state --------------------------------------------------------------------------

std::expected<std::string, Error> random_b64(std::size_t bytes) {
  // The count is in raw bytes, before encoding: the sign-in asks for 32 for the PKCE verifier (256
  // bits) and 16 for the state (128 bits).
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    return std::unexpected(Error::oauth("no random bytes for the sign-in"));
  std::string out = korvelith_core::base64::encode_url(raw);
  // The raw bytes are as secret as their encoding, so only the encoded copy is left for the
  // caller.
  korvelith_core::secure_zero(raw);
  return out;
}

// PKCE hashes the verifier's encoded text, not the random bytes behind it. The token endpoint
// repeats this on the code_verifier field, so both must start from the same characters.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return korvelith_core::base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---- The OAuth client ----------------------------------------------------------------------

struct Client {
  OAuthClient credentials;
  GoogleEndpoints endpoints;
  std::string redirect_uri;
};

// Fails before any network traffic when the endpoints, a URL or the client id are unusable. An
// empty secret is let through; only the id is required.
std::expected<Client, Error> build_client(std::string redirect_uri) {
  auto endpoints = GoogleEndpoints::from_environment();
  if (!endpoints) return std::unexpected(Error::oauth(endpoints.error()));
  // Parsing here is just a check: the parsed forms are dropped and the original strings are kept.
  for (const std::string* u : {&endpoints->auth, &endpoints->token, &redirect_uri})
    if (auto parsed = url::parse(*u); !parsed) return std::unexpected(Error::oauth(parsed.error()));
  OAuthClient credentials = oauth_client();
  if (credentials.id.empty()) return std::unexpected(Error(Error::Kind::ClientIdMissing));
  return Client{std::move(credentials), std::move(*endpoints), std::move(redirect_uri)};
}

// Redirects are never followed: the client's credentials and the grant stay with the
// token endpoint.
http::Options token_http_options() {
  http::Options o;
  o.follow_redirects = false;
  o.max_body_bytes = kMaxReplyBytes;
  return o;
}

TokenFailure failure(TokenFailure::Kind kind, std::string text, std::size_t body_bytes = 0) {
  TokenFailure f;
  f.kind = kind;
  f.text = std::move(text);
  f.body_bytes = body_bytes;
  return f;
}

// An unset optional means the field was absent or null in the reply. The callers choose the
// fallback: a default lifetime, the requested scopes, or the refresh token already held.
struct TokenReply {
  SecretString access_token;
  std::optional<SecretString> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
};

// Messages name fields and never quote the body: it may hold tokens.
std::expected<json::Json, std::string> read_object(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(std::string("invalid JSON"));
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return std::move(*parsed);
}

std::expected<TokenReply, std::string> read_token_reply(std::string_view body) {
  auto object = read_object(body);
  if (!object) return std::unexpected(object.error());
  const json::Json& j = *object;
  // Gives three outcomes: an error, an empty optional, or the string. With `scope` as the key,
  // null gives an empty optional, while 5 gives "invalid type for `scope`"; a required key that is
  // null counts as missing.
  auto text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      if (required) return std::unexpected(fmt::format("missing field `{}`", key));
      return std::optional<std::string>();
    }
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`", key));
    return std::optional<std::string>(it->get<std::string>());
  };
  TokenReply reply;
  auto access = text("access_token", true);
  if (!access) return std::unexpected(access.error());
  // The first dereference opens the expected, the second the optional, which is set here because
  // the field was required.
  reply.access_token = SecretString(std::move(**access));
  // The type must be present and a string, but its value is not kept.
  auto type = text("token_type", true);
  if (!type) return std::unexpected(type.error());
  auto refresh = text("refresh_token", false);
  if (!refresh) return std::unexpected(refresh.error());
  if (*refresh) reply.refresh_token = SecretString(std::move(**refresh));
  auto scope = text("scope", false);
  if (!scope) return std::unexpected(scope.error());
  reply.scope = std::move(*scope);
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    // A negative, fractional or quoted lifetime fails the whole reply instead of being converted.
    if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid type for `expires_in`"));
    reply.expires_in = it->get<std::uint64_t>();
  }
  return reply;
}

// Posts one grant to the token endpoint and sorts the answer into tokens or a TokenFailure. The
// form is taken by value so that its secrets can be wiped here.
std::expected<TokenReply, TokenFailure> token_request(const Client& client,
                                                      std::vector<std::pair<std::string, std::string>> form) {
  // HTTP Basic splits at the first colon, so both halves are form-encoded before joining: an id of
  // "a:b" becomes "a%3Ab" and cannot be cut in the wrong place.
  std::string pair = url::form_urlencode(client.credentials.id) + ":" +
                     url::form_urlencode(client.credentials.secret.view());
  http::Headers headers;
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("Authorization", http::HeaderValue("Basic " + korvelith_core::base64::encode(pair)));
  korvelith_core::secure_zero(pair);
  http::Request request("POST", client.endpoints.token, std::move(headers), url::form_urlencoded(form));
  // The request body already holds its own encoded copy, so the plain values can go before the
  // call is made.
  for (auto& [k, v] : form) korvelith_core::secure_zero(v);
  auto response = http::fetch_blocking(request, token_http_options());
  // Wiped ahead of the check on the response, so that a failed request does not leave the grant in
  // memory either.
  korvelith_core::secure_zero(request.body);
  if (!response) return std::unexpected(failure(TokenFailure::Kind::Request, response.error().message));
  const std::size_t bytes = response->body.size();
  // Zeroes the reply body on each return below, whether parsing worked or not. It is declared
  // after the response and so is destroyed first, while the string it refers to still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { korvelith_core::secure_zero(s); }
  } wipe{response->body};
  const long status = response->status;
  if (status >= 200 && status < 300) {
    auto reply = read_token_reply(response->body);
    if (!reply) return std::unexpected(failure(TokenFailure::Kind::Parse, reply.error(), bytes));
    return std::move(*reply);
  }
  // Tested before the body is read, so a redirect with an HTML page is reported as a redirect and
  // not as bad JSON.
  if (status >= 300 && status < 400)
    return std::unexpected(failure(TokenFailure::Kind::Other, fmt::format("redirect (HTTP {}) not followed", status)));
  auto object = read_object(response->body);
  if (!object) return std::unexpected(failure(TokenFailure::Kind::Parse, object.error(), bytes));
  TokenFailure server = failure(TokenFailure::Kind::Server, {});
  // More lenient than the reader for successful replies: a field of the wrong type counts as
  // absent, so one odd field does not hide the rest of the server's error.
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = object->find(key);
    if (it == object->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  server.error = field("error");
  server.error_description = field("error_description");
  server.error_uri = field("error_uri");
  return std::unexpected(std::move(server));
}

// now + lifetime, saturating: a lifetime beyond the clock never wraps into the past.
std::uint64_t expiry(const Clock& clock, std::optional<std::uint64_t> expires_in) {
  // An empty clock function means the system clock; a caller can pass its own to fix the time.
  const std::uint64_t now = unix_secs(clock ? clock() : std::chrono::system_clock::now());
  const std::uint64_t life = expires_in.value_or(kDefaultLifetimeSecs);
  // Comparing with max - now avoids the overflow that testing now + life would cause. At now =
  // 1000, a life of 3600 gives 4600, while a life of max - 500 exceeds max - 1000 and gives max.
  return life > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                : now + life;
}

std::vector<std::string> granted_scopes(const std::optional<std::string>& scope) {
  std::vector<std::string> out;
  // OAuth lets the server leave the scope out when it granted just what was asked, so the
  // requested list stands in. A scope that is present but empty gives an empty list.
  if (!scope) {
    for (auto s : kScopes) out.emplace_back(s);
    return out;
  }
  std::string_view rest = *scope;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    // A space at position 0 means a leading or doubled space and adds nothing: "a  b" yields "a",
    // skips the empty piece, then yields "b".
    if (space != 0) out.emplace_back(rest.substr(0, space));
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

void emit_stage(const ConnectOptions& options, std::string_view stage) {
  if (options.progress) options.progress(stage);
}

}  // namespace

// ---- Records and errors ------------------------------------------------------------------------

void to_json(Json& j, const TokenSet& t) {
  // The tokens leave SecretString here as plain text, so the resulting JSON must not be logged.
  // The refresh_token key is written even without a token, as null.
  j = Json::object();
  j["access_token"] = std::string(t.access_token.view());
  j["refresh_token"] = t.refresh_token ? Json(std::string(t.refresh_token->view())) : Json(nullptr);
  j["expires_at"] = t.expires_at;
}

void to_json(Json& j, const GmailConnectResult& r) {
  j = Json::object();
  j["email"] = r.email;
  // Converted by the TokenSet overload above, so this object carries the plain tokens too.
  j["tokens"] = r.tokens;
  j["scopes"] = r.scopes;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::ClientIdMissing: return "oauth client id not configured (set GOOGLE_OAUTH_CLIENT_ID at build time)";
    case Kind::OAuth: return "oauth: " + text_;
    case Kind::Loopback: return "loopback server: " + text_;
    case Kind::Http: return "http: " + text_;
    case Kind::StateMismatch: return "state mismatch";
    case Kind::Cancelled: return "sign-in cancelled";
    case Kind::UserDenied: return "user denied: " + text_;
    case Kind::MalformedCallback: return "malformed callback";
    case Kind::MissingEmail: return "missing email in userinfo response";
  }
  return text_;
}

// Each half is chosen separately, and a variable in the running environment wins over the built-in
// value. A variable that is set but empty still counts as set, so an empty id ends in
// ClientIdMissing in build_client.
OAuthClient oauth_client() {
  const char* id = std::getenv("GOOGLE_OAUTH_CLIENT_ID");
  const char* secret = std::getenv("GOOGLE_OAUTH_CLIENT_SECRET");
  return OAuthClient{id != nullptr ? std::string(id) : std::string(KORVELITH_GOOGLE_OAUTH_CLIENT_ID),
                     SecretString(secret != nullptr ? secret : KORVELITH_GOOGLE_OAUTH_CLIENT_SECRET)};
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before 1970 is negative and would become a huge number in the unsigned cast, so it is
  // clamped to 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_secs() { return unix_secs(std::chrono::system_clock::now()); }

// Logs the failure as well as converting it, so callers need not log it again. A server refusal
// reads like "server: error=invalid_grant error_description=Bad Request", with absent fields left
// out.
Error format_oauth_err(const TokenFailure& f) {
  std::string message;
  switch (f.kind) {
    case TokenFailure::Kind::Server: {
      std::string pieces;
      auto add = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        if (!pieces.empty()) pieces += ' ';
        pieces += fmt::format("{}={}", key, *value);
      };
      add("error", f.error);
      add("error_description", f.error_description);
      add("error_uri", f.error_uri);
      message = "server: " + (pieces.empty() ? std::string("unrecognized error response (body withheld)") : pieces);
      break;
    }
    case TokenFailure::Kind::Request: message = "request: " + f.text; break;
    case TokenFailure::Kind::Parse:
      message = fmt::format("parse: {} ({} bytes of unparseable response withheld)", f.text, f.body_bytes);
      break;
    case TokenFailure::Kind::Other: message = "other: " + f.text; break;
  }
  korvelith_core::log::line("gmail", "oauth error: " + message);
  return Error::oauth(std::move(message));
}

// ---- The pending sign-in ---------------------------------------------------------------------

PendingConnect PENDING_CONNECT;

// Makes the caller's sign-in the pending one. The flag is shared between the slot and the running
// job, so it stays valid for the job after the slot has moved on.
CancelFlag begin_connect() {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(PENDING_CONNECT.mutex);
  // Ends the wait of an earlier sign-in, if one is still pending, since only one flag fits in the
  // slot.
  if (PENDING_CONNECT.flag) PENDING_CONNECT.flag->store(true);
  PENDING_CONNECT.flag = fresh;
  return fresh;
}

void end_connect(const CancelFlag& flag) {
  std::lock_guard lock(PENDING_CONNECT.mutex);
  // Clears the slot only if it still holds this sign-in's flag. If B has replaced A, A finishing
  // late must not remove B's flag, or B could no longer be cancelled.
  if (PENDING_CONNECT.flag == flag) PENDING_CONNECT.flag.reset();
}

void gmail_cancel_connect() {
  CancelFlag taken;
  {
    std::lock_guard lock(PENDING_CONNECT.mutex);
    // Emptying the slot as the flag is taken makes a second cancel, or one with nothing pending,
    // do nothing.
    taken = std::exchange(PENDING_CONNECT.flag, nullptr);
  }
  if (taken) taken->store(true);
}

// ---- Sign-in ---------------------------------------------------------------------------------

ConnectOptions ConnectOptions::for_app(Events& events) {
  ConnectOptions o;
  // Holds the event sink by reference, so it must outlive these options and the sign-in job that
  // carries them.
  o.progress = [&events](std::string_view stage) { events.emit(event_names::kGmailProgress, Json(std::string(stage))); };
  o.open_browser = [](const std::string& address) { return korvelith_native::open_uri(address); };
  return o;
}

// Occupies its thread until the sign-in ends, through the browser wait and the HTTP calls;
// gmail_connect is the wrapper for use on the runtime.
std::expected<GmailConnectResult, Error> connect_blocking(const ConnectOptions& options, const CancelFlag& cancel) {
  // 1. Set-up: the listener, the client with this sign-in's redirect, PKCE and state.
  auto listener = loopback::Listener::open();
  if (!listener) return std::unexpected(Error::loopback(listener.error()));
  // The port is known only once the listener is open, so that comes first. The same string goes
  // into the consent address and the token form, because the server requires the two to match.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
  auto client = build_client(redirect_uri);
  if (!client) return std::unexpected(client.error());
  auto verifier = random_b64(32);
  if (!verifier) return std::unexpected(verifier.error());
  // Kept here until the token exchange; the browser gets only its hash, so a code seen on the way
  // back is no use without it.
  const SecretString code_verifier(std::move(*verifier));
  auto state = random_b64(16);
  if (!state) return std::unexpected(state.error());

  auto auth = url::parse(client->endpoints.auth);
  if (!auth) return std::unexpected(Error::oauth(auth.error()));
  std::string scope;
  for (auto s : kScopes) scope += (scope.empty() ? "" : " ") + std::string(s);
  // For Google, access_type=offline asks for a refresh token, and prompt=consent shows the consent
  // page again so that one is issued even to an account that agreed before.
  const std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"},
      {"client_id", client->credentials.id},
      {"state", *state},
      {"code_challenge", s256(code_verifier.view())},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirect_uri},
      {"scope", scope},
      {"access_type", "offline"},
      {"prompt", "consent"},
      {"include_granted_scopes", "true"},
  };
  url::set_query_pairs(*auth, query);

  emit_stage(options, kStages[0]);
  if (!options.open_browser) return std::unexpected(Error::loopback("open browser: no browser"));
  if (auto opened = options.open_browser(auth->href()); !opened)
    return std::unexpected(Error::loopback("open browser: " + opened.error()));
  emit_stage(options, kStages[1]);
  // The clock starts once the browser is open, so set-up time is not counted, and a steady clock
  // ignores changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + options.wait;

  // 2. The first request that comes back ends the wait, whatever its path.
  auto request = listener->wait(deadline, *cancel);
  if (!request) {
    switch (request.error().kind) {
      case loopback::WaitEnd::Kind::Cancelled: return std::unexpected(Error(Error::Kind::Cancelled));
      case loopback::WaitEnd::Kind::TimedOut: return std::unexpected(Error::loopback("timeout waiting for callback"));
      case loopback::WaitEnd::Kind::Malformed: return std::unexpected(Error(Error::Kind::MalformedCallback));
      case loopback::WaitEnd::Kind::Socket: return std::unexpected(Error::loopback(request.error().text));
    }
  }
  // A request target carries only the path and query, so a host is put in front to make it a full
  // URL for the parser.
  auto callback = url::parse("http://127.0.0.1" + request->target());
  if (!callback) return std::unexpected(Error(Error::Kind::MalformedCallback));
  std::optional<std::string> code, got_state, error;
  // Other keys are ignored, and if a key is repeated its last value counts.
  for (auto& [k, v] : url::parse_form(callback->query.value_or(""))) {
    if (k == "code") code = std::move(v);
    else if (k == "state") got_state = std::move(v);
    else if (k == "error") error = std::move(v);
  }
  request->answer(error ? kCancelledPage : kSuccessPage);
  // Comes before the missing-field test because a refusal carries no code and would otherwise be
  // reported as malformed.
  if (error) return std::unexpected(Error(Error::Kind::UserDenied, *error));
  if (!code || !got_state) return std::unexpected(Error(Error::Kind::MalformedCallback));
  // The state ties the callback to the consent address built above; a code that arrives with a
  // different one is never exchanged.
  if (*got_state != *state) return std::unexpected(Error(Error::Kind::StateMismatch));
  const SecretString auth_code(std::move(*code));

  // 3. The code for tokens, then whose account it is.
  emit_stage(options, kStages[2]);
  auto reply = token_request(*client, {{"grant_type", "authorization_code"},
                                       {"code", std::string(auth_code.view())},
                                       {"code_verifier", std::string(code_verifier.view())},
                                       {"redirect_uri", redirect_uri}});
  if (!reply) return std::unexpected(format_oauth_err(reply.error()));
  GmailConnectResult result;
  result.tokens.access_token = std::move(reply->access_token);
  result.tokens.refresh_token = std::move(reply->refresh_token);
  result.tokens.expires_at = expiry(options.clock, reply->expires_in);
  result.scopes = granted_scopes(reply->scope);

  emit_stage(options, kStages[3]);
  // The account is looked up with the new token, and a failure here discards the tokens as well: a
  // result always names its account.
  auto email = fetch_email_blocking(result.tokens.access_token);
  if (!email) return std::unexpected(email.error());
  result.email = std::move(*email);
  return result;
}

rt::Task<std::expected<GmailConnectResult, Error>> gmail_connect(ConnectOptions options) {
  CancelFlag flag = begin_connect();
  std::function<std::expected<GmailConnectResult, Error>()> job = [options = std::move(options), flag] {
    return connect_blocking(options, flag);
  };
  auto task = rt::off_runtime(std::move(job));
  auto outcome = co_await std::move(task);
  // Runs before the outcome is examined, so the slot is released after success and failure alike.
  end_connect(flag);
  // The outer error means the job itself could not be run; the sign-in's own errors are inside the
  // value and pass through unchanged.
  if (!outcome) co_return std::unexpected(Error::loopback(outcome.error()));
  co_return std::move(*outcome);
}

// ---- Renewal and the account ------------------------------------------------------------------

std::expected<TokenSet, Error> refresh_blocking(const SecretString& refresh_token, const Clock& clock) {
  auto client = build_client(std::string(kRefreshRedirect));
  if (!client) return std::unexpected(client.error());
  auto reply = token_request(*client, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token.view())}});
  if (!reply) return std::unexpected(format_oauth_err(reply.error()));
  TokenSet tokens;
  tokens.access_token = std::move(reply->access_token);
  // A renewal reply often has no new refresh token. The old one is then carried over, so the
  // returned set can be renewed again.
  tokens.refresh_token = reply->refresh_token ? std::move(reply->refresh_token) : std::optional(refresh_token);
  tokens.expires_at = expiry(clock, reply->expires_in);
  return tokens;
}

rt::Task<std::expected<TokenSet, Error>> gmail_refresh(SecretString refresh_token, Clock clock) {
  std::function<std::expected<TokenSet, Error>()> job = [token = std::move(refresh_token), clock = std::move(clock)] {
    return refresh_blocking(token, clock);
  };
  auto task = rt::off_runtime(std::move(job));
  auto outcome = co_await std::move(task);
  if (!outcome) co_return std::unexpected(Error::loopback(outcome.error()));
  co_return std::move(*outcome);
}

std::expected<std::string, Error> fetch_email_blocking(const SecretString& access_token) {
  auto endpoints = GoogleEndpoints::from_environment();
  if (!endpoints) return std::unexpected(Error::http(endpoints.error()));
  http::Options o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUserinfoTimeout);
  o.follow_redirects = false;  // the bearer token stays with the userinfo endpoint
  o.max_body_bytes = kMaxReplyBytes;
  http::Headers headers;
  headers.emplace_back("Authorization", http::bearer_value(access_token.view()));
  headers.emplace_back("Accept", "application/json");
  http::Request request("GET", endpoints->userinfo, std::move(headers));
  auto response = http::fetch_blocking(request, o);
  if (!response) return std::unexpected(Error::http("userinfo send: " + response.error().message));
  // With redirects off, a 3xx reply also ends here as an error.
  if (response->status < 200 || response->status >= 300) {
    auto reason = http::reason_phrase(response->status);
    return std::unexpected(Error::http(
        fmt::format("userinfo status: HTTP {}{}", response->status, reason ? " " + std::string(*reason) : "")));
  }
  auto object = read_object(response->body);
  if (!object) return std::unexpected(Error::http("userinfo json: " + object.error()));
  auto it = object->find("email");
  // A missing or null email has its own error kind, while a value of the wrong type is reported as
  // a bad reply.
  if (it == object->end() || it->is_null()) return std::unexpected(Error(Error::Kind::MissingEmail));
  if (!it->is_string()) return std::unexpected(Error::http("userinfo json: invalid type for `email`"));
  return it->get<std::string>();
}

}  // namespace korvelith_lib::gmail
