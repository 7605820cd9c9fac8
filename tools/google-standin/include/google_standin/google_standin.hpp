#pragma once

// A stand-in for Google's OAuth token and userinfo endpoints, the Gmail API v1 and the
// Calendar API v3, on the loopback test server, for tests and for people (the
// `google-standin` program).
//
// State comes from a small JSON fixture:
//   {"client_id": "cid", "client_secret": "cs",          // when set, token requests must match
//    "token_lifetime": 3600,
//    "codes": {"code-1": "ann@example.com"},             // authorization codes
//    "accounts": [{"email": "ann@example.com", "refresh_tokens": ["r-ann"], "history_id": 1000,
//                  "labels": [{"id": "INBOX", "name": "INBOX", "type": "system"}],  // optional
//                  "messages": [{"id": "m1", "threadId": "t1", "labelIds": ["INBOX"],
//                                "internalDate": "1700000000000", "snippet": "Hi",
//                                "headers": {"From": "bob@x", "Subject": "Hi"},
//                                "text": "plain body", "html": "<p>html body</p>"}]}]}
// A message may give its "payload" (Gmail's MIME tree, bodies in base64url) in place of
// "headers", "text" and "html". An account may also hold "calendars" (calendarList
// entries as Google writes them) and "events" ({"<calendar id>": [events as Google writes
// them]}).
//
// Everything a test scripts goes through the methods below or the same control routes
// under /_control/ (POST JSON bodies): "faults", "log" (GET; DELETE clears), "clock",
// "tokens", "revoke", "rate", "mailbox", "sent" (GET ?account=), "calendar" ({"account",
// "calendar", "put", "delete", "expire_sync_tokens", "page_cap", "insert_links"}),
// "signin" ({"consent": "grant"|"deny"|"other_state"|"no_code"|"nothing", "account",
// "omit": [token reply fields], "granted_scope": text or null}), "reset".
//
// Sign-in: GET /o/oauth2/v2/auth checks every parameter of a desktop sign-in (response
// type, client id, a http://127.0.0.1:<port>/callback redirect, S256 with a 43-character
// challenge, a 22-character state, the app's five scopes in order, offline access,
// consent prompt, granted scopes included; each once, nothing else) and answers 400 for a
// wrong one; otherwise it redirects (302) to the redirect URI with a fresh code and the
// state, as Google's consent page does once the owner agrees. A code is good for one
// token request with the same redirect URI, a verifier whose S256 is the challenge and
// the client's credentials in Basic form.
//
// Routes: GET /o/oauth2/v2/auth, POST /token, GET /v1/userinfo, under /gmail/v1/users/me: labels, messages
// (list), messages/{id}, messages/send, threads/{id}, profile, history; under
// /calendar/v3: GET users/me/calendarList (at most 250 a page), GET calendars/{id}/events
// (singleEvents=true required; a timeMin/timeMax window; maxResults up to 2500; pageToken;
// the last page carries nextSyncToken, and a syncToken gets the changes since it, deleted
// events as status "cancelled"; 410 for an expired token) and POST calendars/{id}/events
// (stores the body as sent; answers with its id and htmlLink). Access tokens are
// the ones it issued, each expiring on its own clock; the Gmail answers follow Google's
// published replies, errors as Google's error object.

#include <korvelith_testing/http_server.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google_standin {

using Json = nlohmann::ordered_json;

// One request as it arrived.
struct Seen {
  std::string method;
  std::string target;  // as sent, escapes kept
  std::string route;   // "auth", "token", "userinfo", "labels.list", "messages.list", "messages.get",
                       // "messages.send", "threads.get", "profile", "history.list",
                       // "calendarList.list", "events.list", "events.insert", "unknown"
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
  korvelith_testing::HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds at{0};  // arrival, since the stand-in started (real time)
  std::string account;              // whose token it carried, when one it knows
  std::string client_auth;          // of a token request: "basic", "form" or "none"

  std::optional<std::string> header(std::string_view name) const;
};

// What the next `count` requests of a route get instead of (or before) their answer.
struct Fault {
  std::string route = "*";  // a route name of Seen, or "*" for every route
  int count = 1;
  int status = 0;  // 0: the normal answer, after `delay`
  korvelith_testing::HttpHeaders headers;  // added to the fault's answer
  std::string body;
  std::string content_type = "application/json; charset=UTF-8";
  std::chrono::milliseconds delay{0};
  bool stall = false;  // never answer; the connection stays open until the client leaves
};

// Google's error object: {"error": {"code", "message", "errors": [{"message", "domain",
// "reason"}], "status"}}.
std::string google_error(int code, std::string_view message, std::string_view reason, std::string_view status,
                         std::string_view domain = "global");
// A text/plain or text/html MIME part with its body in base64url, as Gmail sends it.
Json text_part(std::string_view mime, std::string_view text);

class GoogleStandin {
 public:
  explicit GoogleStandin(Json fixture = Json::object());
  ~GoogleStandin();
  GoogleStandin(const GoogleStandin&) = delete;
  GoogleStandin& operator=(const GoogleStandin&) = delete;

  int port() const;
  std::string base() const;        // http://127.0.0.1:<port>
  std::string gmail_base() const;     // base() + "/gmail/v1/users/me"
  std::string calendar_base() const;  // base() + "/calendar/v3"

  // What the consent page does with a well-formed sign-in: redirect with a code for
  // `email` (empty: the fixture's first account), with error=access_denied, with a state
  // other than the one sent, without a code, or nothing at all (the owner never chooses).
  enum class Consent { Grant, Deny, OtherState, NoCode, Nothing };
  void set_consent(Consent consent, std::string email = {});
  // Fields ("access_token", "token_type", "expires_in", "scope", "refresh_token") left out
  // of every successful token reply from now on; empty: none.
  void omit_token_fields(std::set<std::string> fields);
  // The "scope" of a code's token reply; none: the five the sign-in asked for.
  void set_granted_scope(std::optional<std::string> scope);

  // Tokens, on the stand-in's clock.
  std::string issue_access_token(std::string_view email, std::chrono::seconds lifetime = std::chrono::hours(1));
  void revoke(std::string_view token);  // an access or a refresh token
  void advance_clock(std::chrono::seconds by);
  // Token replies also carry a new refresh token for this account from now on.
  void rotate_refresh_tokens(std::string_view email, bool on);

  void add_fault(Fault fault);
  void clear_faults();
  // Gmail requests of the account beyond `per_second` in any second get 429; none: no limit.
  void set_rate_limit(std::string_view email, std::optional<int> per_second);

  // Mailbox changes, one history record each; they give the new history id.
  std::uint64_t add_message(std::string_view email, Json message);
  std::uint64_t delete_message(std::string_view email, std::string_view id);
  std::uint64_t relabel(std::string_view email, std::string_view id, std::vector<std::string> add,
                        std::vector<std::string> remove);
  // History records at or below this id are gone: asking from below it gives 404.
  void set_history_floor(std::string_view email, std::uint64_t floor);
  std::uint64_t history_id(std::string_view email) const;
  // The bytes of each message sent through messages/send, in order.
  std::vector<std::string> sent(std::string_view email) const;

  // Calendar changes: an event added or replaced (by "id"), or deleted (later syncs show
  // it cancelled).
  void put_event(std::string_view email, std::string_view calendar, Json event);
  void delete_event(std::string_view email, std::string_view calendar, std::string_view id);
  // Every sync token handed out so far is answered 410 from now on.
  void expire_sync_tokens(std::string_view email);
  // Serve at most this many items a page whatever maxResults asks, as the API may; none:
  // as asked.
  void set_calendar_page_cap(std::optional<std::size_t> items);
  // Whether created events come back with an htmlLink (on by default).
  void set_insert_links(bool on);
  // The bodies of events.insert for that calendar, as sent.
  std::vector<Json> inserted_events(std::string_view email, std::string_view calendar) const;

  std::vector<Seen> requests() const;
  std::vector<Seen> requests_of(std::string_view route) const;
  void clear_requests();
  // Back to the fixture: mailboxes, tokens, faults, limits, clock and log.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<korvelith_testing::HttpTestServer> server_;
};

}  // namespace google_standin
