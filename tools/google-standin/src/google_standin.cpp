/*
 * Runs an HTTP test server that answers Google's sign-in, token, userinfo, Gmail and Calendar
 * routes from a JSON fixture held in memory. A request outside /_control/ is split into path
 * parts, given a route name, logged and matched against the scripted faults before it is answered.
 * The state sits in one Impl behind one mutex, which is released while a fault pauses and while
 * the answer is sent. Control requests go through the class's public methods, which lock for
 * themselves. Mailbox changes raise an account's history id and leave a record that the history
 * route replays. reset() rebuilds the state from the fixture kept since construction.
 */
#include "google_standin/google_standin.hpp"

#include "calendar_half.hpp"
#include "wire.hpp"

#include <korvelith_core/base64.hpp>
#include <korvelith_core/url.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace google_standin {

using korvelith_testing::HttpExchange;
using korvelith_testing::HttpHeaders;
using korvelith_testing::HttpRequest;
using Clock = std::chrono::steady_clock;

namespace {

using wire::count_param;
using wire::dump;
using wire::invalid;
using wire::not_found;
using wire::page_offset;
using wire::page_token;
using wire::query_value;

// The two API prefixes serve both to recognise a request's path and to build the base URLs handed
// to clients, so a change here moves both sides together.
constexpr std::string_view kCalendar = "/calendar/v3";
constexpr std::string_view kGmail = "/gmail/v1/users/me";
constexpr std::string_view kJson = "application/json; charset=UTF-8";

std::string lower(std::string_view s) { return korvelith_core::utf8::ascii_lower(s); }

// The 401 body for a missing, unknown, revoked or expired bearer token. It is built by hand
// because the error entry needs "location" and "locationType", which google_error() does not
// write.
std::string unauthenticated() {
  Json e = {{"error",
             {{"code", 401},
              {"message",
               "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
               "valid authentication credential. See "
               "https://developers.google.com/identity/sign-in/web/devconsole-project."},
              {"errors",
               {{{"message", "Invalid Credentials"},
                 {"domain", "global"},
                 {"reason", "authError"},
                 {"location", "Authorization"},
                 {"locationType", "header"}}}},
              {"status", "UNAUTHENTICATED"}}}};
  return dump(e);
}


// The scopes a sign-in must ask for, in this order.
constexpr std::string_view kSignInScopes =
    "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/calendar.readonly "
    "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/gmail.send "
    "https://www.googleapis.com/auth/calendar.events";

// Accepts the alphabet of unpadded base64url, so "=" is refused. An empty text passes, which is
// why consent_page() checks the length first.
bool url_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The S256 challenge of PKCE: the SHA-256 of the verifier in base64url without padding. The 32
// digest bytes make 43 characters, the length consent_page() demands of a challenge.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return korvelith_core::base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// "http://127.0.0.1:<port>/callback" and nothing else.
bool loopback_callback(std::string_view uri) {
  constexpr std::string_view head = "http://127.0.0.1:", tail = "/callback";
  if (!uri.starts_with(head) || !uri.ends_with(tail) || uri.size() <= head.size() + tail.size()) return false;
  std::string_view port = uri.substr(head.size(), uri.size() - head.size() - tail.size());
  // The length and digit checks run before std::stoul, so it can neither throw nor overflow.
  // "65535" passes; "65536", "080" and "0" are refused.
  return port.size() <= 5 && port[0] != '0' && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoul(std::string(port)) <= 65535;
}

// The flat error shape of OAuth replies, unlike the nested "error" object that google_error()
// writes for the API routes.
std::string oauth_error(std::string_view error, std::string_view description) {
  return dump(Json{{"error", error}, {"error_description", description}});
}

// Splits at the slashes first and decodes each part after, so an encoded slash stays inside its
// part: "calendars/a%2Fb/events" gives "calendars", "a/b" and "events". A slash at the end adds no
// empty part, but two in a row do.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    out.push_back(korvelith_core::url::percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Collects each value of a parameter that may be repeated, in request order. labelIds,
// historyTypes and metadataHeaders are read this way; no match gives an empty list, which the
// callers take as no filter.
std::vector<std::string> query_values(const std::vector<std::pair<std::string, std::string>>& q, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q)
    if (k == key) out.push_back(v);
  return out;
}

// Stands in for an account's labels when its fixture entry has no "labels" key. An empty "labels"
// list in the fixture is kept as it is.
Json default_labels() {
  Json labels = Json::array();
  for (const char* id : {"CHAT", "SENT", "INBOX", "IMPORTANT", "TRASH", "DRAFT", "SPAM", "CATEGORY_FORUMS",
                         "CATEGORY_UPDATES", "CATEGORY_PERSONAL", "CATEGORY_PROMOTIONS", "CATEGORY_SOCIAL", "STARRED",
                         "UNREAD"})
    labels.push_back({{"id", id}, {"name", id}, {"type", "system"}});
  return labels;
}

// The header list of a fixture message: an object of names to values or a list of pairs.
Json header_list(const Json& headers) {
  // The list form lets a fixture repeat a header name, which an object cannot. Anything that is
  // neither an object nor an array gives no headers.
  Json out = Json::array();
  if (headers.is_object())
    for (const auto& [name, value] : headers.items()) out.push_back({{"name", name}, {"value", value}});
  else if (headers.is_array())
    for (const auto& pair : headers) out.push_back({{"name", pair.at(0)}, {"value", pair.at(1)}});
  return out;
}

// Picks the message body by what the fixture holds. A ready "payload" wins and the other keys are
// then ignored; "text" with "html" becomes a multipart/alternative of two numbered parts; one of
// them becomes a single part; neither gives an empty text/plain part.
Json payload_of(const Json& m) {
  if (m.contains("payload")) return m["payload"];
  Json headers = header_list(m.value("headers", Json::object()));
  Json payload;
  const bool text = m.contains("text"), html = m.contains("html");
  if (text && html) {
    payload = {{"partId", ""}, {"mimeType", "multipart/alternative"}, {"filename", ""}, {"headers", headers},
               {"body", {{"size", 0}}},
               {"parts", {text_part("text/plain", m["text"].get<std::string>()),
                          text_part("text/html", m["html"].get<std::string>())}}};
    payload["parts"][0]["partId"] = "0";
    payload["parts"][1]["partId"] = "1";
    return payload;
  }
  payload = text_part(html ? "text/html" : "text/plain", html ? m["html"].get<std::string>() : m.value("text", ""));
  payload["partId"] = "";
  // Replaces the Content-Type header that text_part() put in, so a single-part message shows a
  // Content-Type header only if the fixture lists one.
  payload["headers"] = headers;
  return payload;
}

// The plain text of a payload, for the word search of `q`.
void collect_text(const Json& part, std::string& out) {
  if (part.contains("body") && part["body"].contains("data") && part["body"]["data"].is_string()) {
    const std::string data = part["body"]["data"];
    // Padded base64url is tried first, then unpadded, and data that is neither adds nothing. The
    // text is lowercased because matches() compares in lower case, and the newline keeps a search
    // word from matching across two parts.
    if (auto bytes = korvelith_core::base64::decode_url(data)) out += lower(*bytes) + "\n";
    else if (auto bare = korvelith_core::base64::decode_url_unpadded(data)) out += lower(*bare) + "\n";
  }
  if (part.contains("parts"))
    for (const auto& child : part["parts"]) collect_text(child, out);
}

// Names are compared without regard to case, and the last header of that name wins. A missing
// header gives an empty string, so the caller cannot tell it from an empty one.
std::string header_of(const Json& payload, std::string_view name) {
  if (!payload.contains("headers")) return {};
  std::string found;
  for (const auto& h : payload["headers"])
    if (lower(h.value("name", "")) == lower(name)) found = h.value("value", "");
  return found;
}

}  // namespace

// Unlike header_of(), this returns the first header of the name, and an absent one is nullopt and
// so distinct from an empty value.
std::optional<std::string> Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

// Builds the body only. The HTTP status is set by the caller, who has to give the same number in
// both places, as gmail() does with 429.
std::string google_error(int code, std::string_view message, std::string_view reason, std::string_view status,
                         std::string_view domain) {
  return dump(Json{{"error",
                    {{"code", code},
                     {"message", message},
                     {"errors", {{{"message", message}, {"domain", domain}, {"reason", reason}}}},
                     {"status", status}}}});
}

// "size" counts the bytes before encoding and "data" is padded base64url: the text "hi" gives size
// 2 and data "aGk=". No partId is set here; payload_of() adds it, as it depends on where the part
// sits.
Json text_part(std::string_view mime, std::string_view text) {
  return Json{{"mimeType", mime},
              {"filename", ""},
              {"headers", Json::array({{{"name", "Content-Type"}, {"value", fmt::format("{}; charset=\"UTF-8\"", mime)}}})},
              {"body", {{"size", text.size()}, {"data", korvelith_core::base64::encode_url_padded(text)}}}};
}

// The state behind the mutex. The helpers here do not lock: whoever calls them must already hold
// it. control() is the exception and must be called without it, because it goes through public
// methods that lock, and std::mutex cannot be locked twice by one thread.
struct GoogleStandin::Impl {
  struct Message {
    Json json;  // id, threadId, labelIds, snippet, internalDate, payload
    // The order of creation. It breaks ties between messages of equal date and feeds the generated
    // ids and dates.
    std::uint64_t seq = 0;
  };
  // One entry of the mailbox history. It copies ids and labels rather than pointing at the
  // message, which may have been deleted or relabelled by the time a client asks.
  struct Change {
    std::uint64_t id = 0;
    std::string kind;  // messagesAdded, messagesDeleted, labelsAdded, labelsRemoved
    std::string message, thread;
    Json label_ids;          // of the message after the change
    // Null for an added or deleted message; history() then leaves the entry's own labelIds out.
    Json changed = nullptr;  // the labels a label change added or removed
  };
  struct Account {
    std::string email;
    std::vector<Message> messages;
    Json labels;
    // The id of the latest change. record() raises it by one for each change, so the ids in
    // `changes` rise strictly.
    std::uint64_t history_id = 1;
    // A startHistoryId below this is answered with 404, which is how Gmail says that its history
    // no longer reaches back that far. At 0 no start is refused.
    std::uint64_t floor = 0;
    std::vector<Change> changes;
    std::vector<std::string> sent;
    // When set, a refresh grant also hands out a new refresh token. The old one is not revoked by
    // that and goes on working.
    bool rotate = false;
    std::optional<int> per_second;
    // When the requests admitted during the last second came in, oldest first. These are real
    // times, untouched by `offset`.
    std::deque<Clock::time_point> arrivals;
  };
  struct Token {
    std::string email;
    Clock::time_point expires;
    bool revoked = false;
  };

  Json fixture;
  mutable std::mutex mutex;
  // The zero point of the log's times. load() leaves it alone, so the times keep rising across a
  // reset.
  Clock::time_point started = Clock::now();
  Clock::duration offset{0};  // the stand-in's clock runs ahead of real time by this
  std::map<std::string, Account> accounts;
  std::map<std::string, Token> access;
  // Revoked tokens stay in the map with their flag set; a refresh with one gets the same
  // invalid_grant as an unknown token.
  std::map<std::string, std::pair<std::string, bool>> refresh;  // token → (email, revoked)
  std::vector<Fault> faults;
  std::vector<Seen> log;
  detail::CalendarHalf calendar;
  std::uint64_t issued = 0, seq = 0;
  // The sign-in half: what the consent page does, the codes it handed out, and the token
  // reply's fields that are switched off.
  struct Code {
    std::string email, redirect_uri, challenge;
    bool used = false;
  };
  Consent consent = Consent::Grant;
  // Empty means the first account of the fixture.
  std::string consent_email;
  std::map<std::string, Code> codes;
  std::set<std::string> omitted;
  // Without a value, a sign-in reports the full list of scopes it asked for.
  std::optional<std::string> granted_scope;

  explicit Impl(Json f) : fixture(std::move(f)) { load(); }

  // Token expiry is measured on this clock, while the rate limit and the log use real time.
  // Advancing it can therefore expire tokens without emptying the rate window or shifting log
  // times.
  Clock::time_point now() const { return Clock::now() + offset; }
  std::chrono::seconds lifetime() const { return std::chrono::seconds(fixture.value("token_lifetime", 3600)); }

  // Serves both construction and reset(), so it clears first and then fills. Fixture refresh
  // tokens become valid again even if they were revoked, and tokens issued since are forgotten. A
  // new piece of scripted state needs its line here too, or it would outlive a reset.
  void load() {
    accounts.clear();
    access.clear();
    refresh.clear();
    faults.clear();
    log.clear();
    offset = {};
    issued = seq = 0;
    consent = Consent::Grant;
    consent_email.clear();
    codes.clear();
    omitted.clear();
    granted_scope.reset();
    // Runs before the early return below, so the calendar half is loaded with an empty list when
    // the fixture has no accounts.
    calendar.load(fixture.value("accounts", Json::array()));
    if (!fixture.contains("accounts")) return;
    for (const auto& a : fixture["accounts"]) {
      Account acc;
      acc.email = a.at("email").get<std::string>();
      acc.history_id = a.value("history_id", std::uint64_t{1000});
      acc.labels = a.contains("labels") ? a["labels"] : default_labels();
      for (const auto& r : a.value("refresh_tokens", Json::array())) refresh[r.get<std::string>()] = {acc.email, false};
      // Seed messages skip add(), so they leave no change record and the history id stays where
      // the fixture put it.
      for (const auto& m : a.value("messages", Json::array())) acc.messages.push_back(make_message(m));
      // An email listed twice keeps the later entry.
      accounts[acc.email] = std::move(acc);
    }
  }

  // Turns a fixture or control message into the stored form, filling in what is left out. Without
  // a threadId the message is a thread of its own under its own id.
  Message make_message(const Json& m) {
    Message msg;
    msg.seq = ++seq;
    // With seq at 1 the generated id is "18c0000000000001" and the generated date 1700000001000.
    // Each further message is one second later, so messages without dates sort by creation. seq
    // also rises for messages that bring their own id.
    const std::string id = m.contains("id") ? m["id"].get<std::string>() : fmt::format("{:016x}", 0x18c0000000000000ull + seq);
    msg.json = {{"id", id},
                {"threadId", m.value("threadId", id)},
                {"labelIds", m.value("labelIds", Json::array())},
                {"snippet", m.value("snippet", "")},
                {"internalDate", m.value("internalDate", std::to_string(1700000000000 + seq * 1000))},
                {"payload", payload_of(m)}};
    return msg;
  }

  // Null for an unknown email, which callers turn into a 404, a 0 or no action. The pointer holds
  // until load() clears the map, so it must not be kept past the lock.
  Account* account(std::string_view email) {
    auto it = accounts.find(std::string(email));
    return it == accounts.end() ? nullptr : &it->second;
  }
  // The pointer leads into a vector: adding or removing a message may invalidate it.
  Message* message(Account& acc, std::string_view id) {
    for (auto& m : acc.messages)
      if (m.json["id"] == id) return &m;
    return nullptr;
  }

  // Call it after the message has been changed, since it copies the labels as they stand. The id
  // is raised before use: from a history id of 1000, the first change is 1001.
  std::uint64_t record(Account& acc, std::string kind, const Message& m, Json changed = nullptr) {
    Change c;
    c.id = ++acc.history_id;
    c.kind = std::move(kind);
    c.message = m.json["id"];
    c.thread = m.json["threadId"];
    c.label_ids = m.json["labelIds"];
    c.changed = std::move(changed);
    acc.changes.push_back(std::move(c));
    return acc.history_id;
  }

  std::uint64_t add(Account& acc, const Json& m) {
    acc.messages.push_back(make_message(m));
    return record(acc, "messagesAdded", acc.messages.back());
  }

  std::uint64_t remove(Account& acc, std::string_view id) {
    auto it = std::find_if(acc.messages.begin(), acc.messages.end(), [&](const Message& m) { return m.json["id"] == id; });
    // An unknown id is no change: nothing is recorded and the current history id comes back.
    if (it == acc.messages.end()) return acc.history_id;
    // Taken out before the erase because the record still needs the message's id, thread and
    // labels.
    Message gone = std::move(*it);
    acc.messages.erase(it);
    return record(acc, "messagesDeleted", gone);
  }

  // Applies the additions, then the removals, so a label named in both lists ends up off. Only
  // labels that really change are recorded: adding UNREAD to a message that has it leaves no
  // history.
  std::uint64_t relabel(Account& acc, std::string_view id, const std::vector<std::string>& add,
                        const std::vector<std::string>& drop) {
    Message* m = message(acc, id);
    if (m == nullptr) return acc.history_id;
    std::vector<std::string> labels = m->json["labelIds"].get<std::vector<std::string>>();
    Json added = Json::array(), removed = Json::array();
    for (const auto& l : add)
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) {
        labels.push_back(l);
        added.push_back(l);
      }
    for (const auto& l : drop)
      if (auto at = std::find(labels.begin(), labels.end(), l); at != labels.end()) {
        labels.erase(at);
        removed.push_back(l);
      }
    m->json["labelIds"] = labels;
    std::uint64_t id_after = acc.history_id;
    // Additions and removals make separate records. From 1000, a call that does both records 1001
    // and 1002 and returns 1002. Both records carry the final labels, since the message was
    // updated before either was made.
    if (!added.empty()) id_after = record(acc, "labelsAdded", *m, added);
    if (!removed.empty()) id_after = record(acc, "labelsRemoved", *m, removed);
    return id_after;
  }

  // The counter alone makes the token unique; the hash of the email is just a tag. The account is
  // not looked up, so a token can be issued for an email the fixture lacks. A lifetime of zero
  // gives a token that has already expired.
  std::string issue(std::string_view email, std::chrono::seconds life) {
    std::string token = fmt::format("ya29.standin-{}-{:08x}", ++issued, std::hash<std::string>{}(std::string(email)) & 0xffffffff);
    access[token] = Token{std::string(email), now() + life, false};
    return token;
  }

  // ---- answers ------------------------------------------------------------------------

  struct Answer {
    Answer(int status_ = 200, std::string body_ = {}, std::string content_type_ = std::string(kJson))
        : status(status_), body(std::move(body_)), content_type(std::move(content_type_)) {}
    int status;
    std::string body;
    // Kept apart from `headers` because the sender appends Content-Type itself; putting it in
    // `headers` as well would send it twice.
    std::string content_type;
    HttpHeaders headers;
  };

  static Answer json_answer(const Json& j, int status = 200) { return Answer{status, dump(j)}; }

  // The account of a bearer token it issued and still honours.
  std::optional<std::string> bearer(const HttpRequest& req) {
    auto auth = req.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    auto it = access.find(auth->substr(7));
    // A token ends at the exact moment of its expiry: with a lifetime of 3600 seconds, advancing
    // the clock by 3600 is enough to have it refused.
    if (it == access.end() || it->second.revoked || now() >= it->second.expires) return std::nullopt;
    return it->second.email;
  }

  // Checks the client first, then the grant, and only then issues tokens. `seen` is normally the
  // request's own log entry, so what is written to client_auth shows up in the log.
  Answer token_endpoint(const HttpRequest& req, Seen& seen) {
    auto form = korvelith_core::url::parse_form(req.body);
    auto value = [&](std::string_view k) { return query_value(form, k); };
    std::optional<std::string> id = value("client_id"), secret = value("client_secret");
    seen.client_auth = id || secret ? "form" : "none";
    // A Basic header takes precedence over credentials in the form and replaces both of them. The
    // scheme name is matched without regard to case.
    if (auto auth = req.header("Authorization"); auth && lower(auth->substr(0, 6)) == "basic ") {
      seen.client_auth = "basic";
      auto decoded = korvelith_core::base64::decode(auth->substr(6)).value_or("");
      // Each half is form-encoded (RFC 6749, section 2.3.1): "+" is a space.
      auto form_decode = [](std::string text) {
        // The order matters: "+" is replaced before percent-decoding, so an encoded plus survives.
        // "a%2Bb+c" becomes "a+b c".
        std::replace(text.begin(), text.end(), '+', ' ');
        return korvelith_core::url::percent_decode(text);
      };
      // The split is at the first colon, before decoding, so a colon inside the id has to arrive
      // as %3A. Without a colon the whole text is the id and the secret is empty.
      auto colon = decoded.find(':');
      id = form_decode(decoded.substr(0, colon));
      secret = colon == std::string::npos ? std::string() : form_decode(decoded.substr(colon + 1));
    }
    // A fixture without "client_id" accepts any client, and the secret is compared only if the
    // fixture names one as well. A credential that was not sent never equals the expected one, so
    // it is refused too.
    if (fixture.contains("client_id") &&
        (id != fixture["client_id"].get<std::string>() ||
         (fixture.contains("client_secret") && secret != fixture["client_secret"].get<std::string>())))
      return Answer{401, oauth_error("invalid_client", "Unauthorized")};
    const std::string grant = value("grant_type").value_or("");
    std::string email;
    bool new_refresh = false;
    if (grant == "refresh_token") {
      auto it = refresh.find(value("refresh_token").value_or(""));
      if (it == refresh.end() || it->second.second) return Answer{400, oauth_error("invalid_grant", "Bad Request")};
      email = it->second.first;
      auto* acc = account(email);
      // Without rotation the reply has no refresh_token, and the client has to keep the one it
      // used.
      new_refresh = acc != nullptr && acc->rotate;
    } else if (grant == "authorization_code") {
      // Fixture codes map straight to an email. They can be redeemed repeatedly and need no
      // verifier; a code of the consent page is looked up first.
      const auto fixed = fixture.value("codes", Json::object());
      const std::string code = value("code").value_or("");
      if (auto it = codes.find(code); it != codes.end()) {
        // A code of the consent page: once only, for the redirect it was given to, with
        // the verifier of its challenge and the client's credentials in Basic form.
        if (seen.client_auth != "basic") return Answer{401, oauth_error("invalid_client", "Unauthorized")};
        if (it->second.used) return Answer{400, oauth_error("invalid_grant", "Bad Request")};
        // Marked as used before the redirect and verifier are compared, so a failed exchange
        // spends the code and a second try gets invalid_grant. The check for Basic credentials
        // comes earlier and leaves the code unspent.
        it->second.used = true;
        // A missing redirect_uri counts as a mismatch, since an empty optional never equals a
        // string.
        if (value("redirect_uri") != it->second.redirect_uri)
          return Answer{400, oauth_error("redirect_uri_mismatch", "Bad Request")};
        auto verifier = value("code_verifier");
        if (!verifier) return Answer{400, oauth_error("invalid_grant", "Missing code verifier.")};
        if (s256(*verifier) != it->second.challenge) return Answer{400, oauth_error("invalid_grant", "Invalid code verifier.")};
        email = it->second.email;
      } else if (fixed.contains(code)) {
        email = fixed[code].get<std::string>();
      } else {
        return Answer{400, oauth_error("invalid_grant", "Malformed auth code.")};
      }
      new_refresh = true;
    } else {
      return Answer{400, oauth_error("unsupported_grant_type", "Invalid grant_type: " + grant)};
    }
    // granted_scope shapes the reply to a code exchange only; a refresh reports one fixed scope.
    const std::string scope = grant == "authorization_code" ? granted_scope.value_or(std::string(kSignInScopes))
                                                            : std::string("https://www.googleapis.com/auth/gmail.readonly");
    Json reply = {{"access_token", issue(email, lifetime())},
                  {"expires_in", lifetime().count()},
                  {"scope", scope},
                  {"token_type", "Bearer"}};
    if (new_refresh) {
      std::string r = fmt::format("1//standin-refresh-{}", ++issued);
      refresh[r] = {email, false};
      reply["refresh_token"] = r;
    }
    // Done last, so that refresh_token can be left out as well. An omitted token has still been
    // issued and stays on record.
    for (const auto& field : omitted) reply.erase(field);
    return json_answer(reply);
  }

  // GET /o/oauth2/v2/auth: every parameter a desktop sign-in sends, checked; then the
  // consent page's redirect back to the app, as scripted.
  Answer consent_page(const Seen& seen) {
    auto bad = [](std::string_view why) {
      return Answer{400, fmt::format("<html><title>Error 400 (OAuth 2.0 policy)</title><p>Error 400: invalid_request</p><p>{}</p></html>", why),
                    "text/html; charset=utf-8"};
    };
    std::map<std::string, std::string> p;
    // Collecting into a map lets a repeated parameter be caught: emplace does not insert a key
    // that is already there.
    for (const auto& [k, v] : seen.query)
      if (!p.emplace(k, v).second) return bad("parameter given twice: " + k);
    auto is = [&](const std::string& key, std::string_view want) { return p.contains(key) && p[key] == want; };
    if (!is("response_type", "code")) return bad("response_type");
    if (!p.contains("client_id") || (fixture.contains("client_id") && p["client_id"] != fixture["client_id"].get<std::string>()))
      return bad("client_id");
    if (!p.contains("redirect_uri") || !loopback_callback(p["redirect_uri"])) return bad("redirect_uri");
    if (!is("code_challenge_method", "S256")) return bad("code_challenge_method");
    // operator[] creates an empty entry for a missing parameter, which then fails the length
    // check, so absent and malformed get the same answer.
    if (p["code_challenge"].size() != 43 || !url_safe(p["code_challenge"])) return bad("code_challenge");
    if (p["state"].size() != 22 || !url_safe(p["state"])) return bad("state");
    // Compared as one string, so the order of the scopes and the single spaces between them count.
    if (!is("scope", kSignInScopes)) return bad("scope");
    if (!is("access_type", "offline") || !is("prompt", "consent") || !is("include_granted_scopes", "true"))
      return bad("access_type, prompt or include_granted_scopes");
    // The checks above have established ten distinct parameters by now, so any other size means an
    // extra one. A newly required parameter has to raise this number.
    if (p.size() != 10) return bad("unexpected parameter");
    // The page is served but nothing redirects, so the app's callback is never called.
    if (consent == Consent::Nothing)
      return Answer{200, "<html><body><h1>Choose an account</h1></body></html>", "text/html; charset=utf-8"};

    std::string email = consent_email;
    if (email.empty() && fixture.contains("accounts") && !fixture["accounts"].empty())
      email = fixture["accounts"][0].value("email", "");
    std::vector<std::pair<std::string, std::string>> back;
    if (consent == Consent::Deny) {
      back = {{"error", "access_denied"}, {"state", p["state"]}};
    } else {
      std::string code = fmt::format("4/standin-code-{}", ++issued);
      // Ties the code to the redirect and the challenge of this request; token_endpoint() compares
      // both when the code is redeemed. The code is stored even if the redirect below does not
      // carry it.
      codes[code] = Code{email, p["redirect_uri"], p["code_challenge"]};
      if (consent != Consent::NoCode) back.emplace_back("code", code);
      back.emplace_back("state", consent == Consent::OtherState ? std::string("another-state-000000000") : p["state"]);
      back.emplace_back("scope", granted_scope.value_or(std::string(kSignInScopes)));
    }
    Answer a{302, "", "text/html; charset=UTF-8"};
    // Joining with "?" is enough because loopback_callback() has made sure that the URI ends in
    // "/callback" and so has no query yet.
    a.headers.emplace_back("Location", p["redirect_uri"] + "?" + korvelith_core::url::form_urlencoded(back));
    return a;
  }

  // Whether a message matches a search of `q` (the subset of Gmail's syntax the app uses).
  bool matches(const Account& acc, const Message& m, const std::string& q, bool& spam_trash) {
    const auto& labels = m.json["labelIds"];
    auto has = [&](std::string_view id) {
      return std::any_of(labels.begin(), labels.end(), [&](const Json& l) { return lower(l.get<std::string>()) == lower(id); });
    };
    // Finds a label by name or id, without regard to case and with spaces read as dashes, as a
    // search cannot hold a space inside a word: "label:my-work" finds the label "My Work". The
    // first label that fits decides; an unknown one matches no message.
    auto label_named = [&](std::string name) {
      for (const auto& l : acc.labels) {
        std::string n = lower(l.value("name", ""));
        std::replace(n.begin(), n.end(), ' ', '-');
        std::replace(name.begin(), name.end(), ' ', '-');
        if (n == lower(name) || lower(l.value("id", "")) == lower(name)) return has(l.value("id", ""));
      }
      return false;
    };
    // What plain words are searched in: From, To, Subject, snippet and the decoded body text, all
    // in lower case.
    std::string text;
    const auto& payload = m.json["payload"];
    for (const char* h : {"From", "To", "Subject"}) text += lower(header_of(payload, h)) + "\n";
    text += lower(m.json.value("snippet", "")) + "\n";
    collect_text(payload, text);
    std::string_view rest = q;
    while (!rest.empty()) {
      // Words are split at whitespace and all of them must hold. Quotes and OR have no special
      // meaning.
      auto space = rest.find_first_of(" \t\n");
      std::string token(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      if (token.empty()) continue;
      bool negate = token.front() == '-';
      if (negate) token.erase(0, 1);
      auto colon = token.find(':');
      bool hit;
      if (colon != std::string::npos) {
        const std::string key = lower(token.substr(0, colon)), value = token.substr(colon + 1);
        if (key == "in" || key == "is") {
          static const std::map<std::string, std::string> kIn = {{"inbox", "INBOX"},   {"trash", "TRASH"},
                                                                 {"spam", "SPAM"},     {"chats", "CHAT"},
                                                                 {"sent", "SENT"},     {"unread", "UNREAD"},
                                                                 {"starred", "STARRED"}, {"important", "IMPORTANT"}};
          // "in:anywhere" sets no condition of its own; it just lets spam and trash through in
          // list_messages().
          if (lower(value) == "anywhere") {
            spam_trash = true;
            continue;
          }
          auto it = kIn.find(lower(value));
          // Asking for trash or spam must also lift their exclusion, or "in:trash" would find
          // nothing. A negated "-in:trash" leaves the exclusion in place.
          if (!negate && (lower(value) == "trash" || lower(value) == "spam")) spam_trash = true;
          // An unknown place is no hit: "in:nowhere" finds nothing, while "-in:nowhere" excludes
          // nothing.
          hit = it != kIn.end() && has(it->second);
        } else if (key == "label") {
          hit = label_named(value);
        } else if (key == "from" || key == "to" || key == "subject") {
          hit = lower(header_of(payload, key)).find(lower(value)) != std::string::npos;
        } else {
          // A word with an unknown key is searched as it stands, colon included, so "12:30" finds
          // that time in the text.
          hit = text.find(lower(token)) != std::string::npos;
        }
      } else {
        hit = text.find(lower(token)) != std::string::npos;
      }
      // A word fails when it hits although negated, or misses although not: for a message in the
      // inbox, "-in:inbox" has both values true and refuses it.
      if (hit == negate) return false;
    }
    return true;
  }

  Answer list_messages(Account& acc, const Seen& seen) {
    auto most = count_param(seen.query, "maxResults", 100, 500);
    if (!most) return Answer{400, invalid("Invalid value at 'max_results'")};
    const std::string q = query_value(seen.query, "q").value_or("");
    bool spam_trash = query_value(seen.query, "includeSpamTrash") == "true";
    const auto label_ids = query_values(seen.query, "labelIds");
    std::vector<const Message*> hits;
    for (const auto& m : acc.messages) {
      // A fresh copy for each message, because matches() may raise it. The query's own value has
      // to stay as sent, since it goes into the page token's salt below.
      bool st = spam_trash;
      if (!matches(acc, m, q, st)) continue;
      const auto& labels = m.json["labelIds"];
      auto has = [&](std::string_view id) { return std::find(labels.begin(), labels.end(), id) != labels.end(); };
      if (!st && (has("SPAM") || has("TRASH"))) continue;
      // A message must carry all the labels asked for. Ids are compared exactly here, unlike in
      // `q`.
      if (!std::all_of(label_ids.begin(), label_ids.end(), [&](const std::string& l) { return has(l); })) continue;
      hits.push_back(&m);
    }
    // Newest first, as Gmail lists.
    std::stable_sort(hits.begin(), hits.end(), [](const Message* a, const Message* b) {
      // Dates are stored as text but compared as numbers; as text, "999" would sort after "1000".
      // On equal dates the later created message comes first.
      const auto da = std::stoull(a->json["internalDate"].get<std::string>()),
                 db = std::stoull(b->json["internalDate"].get<std::string>());
      return da != db ? da > db : a->seq > b->seq;
    });
    // page_offset() and page_token() must get the same salt. It is built from the search and the
    // spam flag, so it differs between different searches.
    const std::string salt = "messages" + q + std::to_string(spam_trash);
    auto from = page_offset(query_value(seen.query, "pageToken"), salt);
    if (!from) return Answer{400, invalid("Invalid pageToken")};
    Json reply = Json::object();
    // With 5 hits and maxResults 2 the pages start at 0, 2 and 4, and the last has no
    // nextPageToken. An offset at or past the end leaves "messages" out altogether rather than
    // sending an empty list.
    const std::size_t end = std::min(hits.size(), *from + *most);
    if (*from < end) {
      reply["messages"] = Json::array();
      for (std::size_t i = *from; i < end; ++i)
        reply["messages"].push_back({{"id", hits[i]->json["id"]}, {"threadId", hits[i]->json["threadId"]}});
    }
    if (end < hits.size()) reply["nextPageToken"] = page_token(end, salt);
    // Counts the hits from this page on. The inner minimum keeps the unsigned subtraction from
    // wrapping when the offset lies past the end.
    reply["resultSizeEstimate"] = hits.size() - std::min(hits.size(), *from);
    return json_answer(reply);
  }

  // Writes a message in one of three formats. "minimal" stops before the payload, "metadata" sends
  // headers without body or parts, and otherwise the full payload goes out. `only` matters for
  // "metadata" alone, where an empty list keeps all the headers.
  Json message_json(const Account& acc, const Message& m, std::string_view format, const std::vector<std::string>& only) {
    Json out = {{"id", m.json["id"]}, {"threadId", m.json["threadId"]}};
    if (!m.json["labelIds"].empty()) out["labelIds"] = m.json["labelIds"];
    out["snippet"] = m.json["snippet"];
    out["sizeEstimate"] = dump(m.json["payload"]).size();
    // This is the mailbox's current history id, so a client can begin history.list from any
    // message it has just read.
    out["historyId"] = std::to_string(acc.history_id);
    out["internalDate"] = m.json["internalDate"];
    if (format == "minimal") return out;
    const Json& payload = m.json["payload"];
    if (format == "metadata") {
      Json headers = Json::array();
      for (const auto& h : payload.value("headers", Json::array())) {
        const std::string name = lower(h.value("name", ""));
        if (only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string& o) { return lower(o) == name; }))
          headers.push_back(h);
      }
      out["payload"] = {{"partId", ""}, {"mimeType", payload.value("mimeType", "text/plain")}, {"headers", headers}};
      return out;
    }
    out["payload"] = payload;
    return out;
  }

  Answer history(Account& acc, const Seen& seen) {
    auto start_text = query_value(seen.query, "startHistoryId");
    // Digits alone and at most 19 of them: such a number fits into 64 bits, so the std::stoull
    // below cannot throw.
    if (!start_text || start_text->empty() || start_text->find_first_not_of("0123456789") != std::string::npos ||
        start_text->size() > 19)
      return Answer{400, invalid("Invalid startHistoryId.")};
    const std::uint64_t start = std::stoull(*start_text);
    if (start < acc.floor) return Answer{404, not_found()};
    auto most = count_param(seen.query, "maxResults", 100, 500);
    if (!most) return Answer{400, invalid("Invalid value at 'max_results'")};
    const auto types = query_values(seen.query, "historyTypes");
    // The request names the kinds in the singular and the records in the plural, so they are
    // mapped before comparing. No historyTypes at all means all the kinds.
    auto wanted = [&](std::string_view kind) {
      if (types.empty()) return true;
      static const std::map<std::string, std::string> kType = {{"messagesAdded", "messageAdded"},
                                                               {"messagesDeleted", "messageDeleted"},
                                                               {"labelsAdded", "labelAdded"},
                                                               {"labelsRemoved", "labelRemoved"}};
      return std::find(types.begin(), types.end(), kType.at(std::string(kind))) != types.end();
    };
    std::vector<const Change*> records;
    // Strictly greater, because the client already knows its start: with changes 1001 and 1002, a
    // start of 1001 yields just 1002.
    for (const auto& c : acc.changes)
      if (c.id > start && wanted(c.kind)) records.push_back(&c);
    const std::string salt = "history" + *start_text;
    auto from = page_offset(query_value(seen.query, "pageToken"), salt);
    if (!from) return Answer{400, invalid("Invalid pageToken")};
    Json reply = Json::object();
    const std::size_t end = std::min(records.size(), *from + *most);
    if (*from < end) {
      reply["history"] = Json::array();
      for (std::size_t i = *from; i < end; ++i) {
        const Change& c = *records[i];
        Json ref = {{"id", c.message}, {"threadId", c.thread}};
        Json entry = {{"message", ref}};
        entry["message"]["labelIds"] = c.label_ids;
        if (!c.changed.is_null()) entry["labelIds"] = c.changed;
        // The record's kind is itself the key, so an added message appears under "messagesAdded".
        // `ref` has no labels; they go into the entry under that key.
        reply["history"].push_back({{"id", std::to_string(c.id)}, {"messages", Json::array({ref})}, {c.kind, Json::array({entry})}});
      }
    }
    if (end < records.size()) reply["nextPageToken"] = page_token(end, salt);
    // Sent even when nothing matched, so a client can move its start forward past changes it did
    // not ask for.
    reply["historyId"] = std::to_string(acc.history_id);
    return json_answer(reply);
  }

  Answer send(Account& acc, const HttpRequest& req) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object and so gets the same 400 as a missing "raw".
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("raw") || !body["raw"].is_string())
      return Answer{400, invalid("'raw' RFC822 payload message string or uploading message via /upload/* URL required")};
    const std::string raw = body["raw"];
    auto bytes = korvelith_core::base64::decode_url(raw);
    if (!bytes) bytes = korvelith_core::base64::decode_url_unpadded(raw);
    if (!bytes) return Answer{400, invalid("Invalid value for ByteString: " + raw.substr(0, 40))};
    // Keeps the decoded bytes exactly as the client composed them, for sent() to return. What
    // follows only derives a mailbox copy from them.
    acc.sent.push_back(*bytes);
    // The header lines before the first empty line, and the text after it.
    Json headers = Json::array();
    const auto split = bytes->find("\r\n\r\n");
    // Without an empty line `split` is npos, and the whole mail is read as headers with an empty
    // text.
    std::string_view head = std::string_view(*bytes).substr(0, split);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // A line without ": " is left out, and folded continuation lines are not joined to the
      // header they belong to.
      if (auto colon = line.find(": "); colon != std::string_view::npos)
        headers.push_back({{"name", line.substr(0, colon)}, {"value", line.substr(colon + 2)}});
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    Json m = {{"labelIds", {"SENT"}},
              {"payload", text_part("text/plain", split == std::string::npos ? "" : bytes->substr(split + 4))}};
    // The mail's own headers replace the one that text_part() made. The body is kept as one plain
    // part, so the parts of a multipart mail are not taken apart.
    m["payload"]["headers"] = headers;
    // Goes through add(), so a sent mail also appears in the history as messagesAdded. Having no
    // threadId, it starts a thread of its own.
    add(acc, m);
    const auto& made = acc.messages.back().json;
    return json_answer({{"id", made["id"]}, {"threadId", made["threadId"]}, {"labelIds", {"SENT"}}});
  }

  Answer gmail(const std::string& email, const Seen& seen, const HttpRequest& req, const std::vector<std::string>& rest) {
    Account* acc = account(email);
    if (acc == nullptr) return Answer{404, not_found()};
    if (acc->per_second) {
      // The limit is a sliding window over the last real second. With a limit of 2, a third
      // request within the second gets 429; refused requests are not stored and do not prolong the
      // wait. A limit of 0 refuses all of them.
      const auto t = Clock::now();
      while (!acc->arrivals.empty() && t - acc->arrivals.front() >= std::chrono::seconds(1)) acc->arrivals.pop_front();
      if (static_cast<int>(acc->arrivals.size()) >= *acc->per_second)
        return Answer{429, google_error(429, "Too many concurrent requests for user.", "rateLimitExceeded",
                                        "RESOURCE_EXHAUSTED")};
      acc->arrivals.push_back(t);
    }
    const std::string& route = seen.route;
    if (route == "labels.list") return json_answer({{"labels", acc->labels}});
    if (route == "profile") {
      std::set<std::string> threads;
      for (const auto& m : acc->messages) threads.insert(m.json["threadId"].get<std::string>());
      return json_answer({{"emailAddress", acc->email},
                          {"messagesTotal", acc->messages.size()},
                          {"threadsTotal", threads.size()},
                          {"historyId", std::to_string(acc->history_id)}});
    }
    if (route == "history.list") return history(*acc, seen);
    if (route == "messages.list") return list_messages(*acc, seen);
    if (route == "messages.send") return send(*acc, req);
    const std::string format = query_value(seen.query, "format").value_or("full");
    if (format != "full" && format != "minimal" && format != "metadata")
      return Answer{400, invalid("Invalid value at 'format'")};
    if (route == "messages.get") {
      // at(1) is in range because route_of() gives this route, and threads.get, only to paths of
      // two parts.
      const Message* m = message(*acc, rest.at(1));
      if (m == nullptr) return Answer{404, not_found()};
      return json_answer(message_json(*acc, *m, format, query_values(seen.query, "metadataHeaders")));
    }
    // threads.get: the thread's messages oldest first.
    std::vector<const Message*> members;
    for (const auto& m : acc->messages)
      if (m.json["threadId"] == rest.at(1)) members.push_back(&m);
    if (members.empty()) return Answer{404, not_found()};
    // The stable sort keeps messages of equal date in the order they were added.
    std::stable_sort(members.begin(), members.end(), [](const Message* a, const Message* b) {
      return std::stoull(a->json["internalDate"].get<std::string>()) < std::stoull(b->json["internalDate"].get<std::string>());
    });
    Json reply = {{"id", rest.at(1)}, {"historyId", std::to_string(acc->history_id)}, {"messages", Json::array()}};
    for (const auto* m : members) reply["messages"].push_back(message_json(*acc, *m, format, {}));
    return json_answer(reply);
  }

  // Gives a request the name that faults, the log and the dispatch go by. A known path with the
  // wrong method is "unknown" and ends as a 404, not a 405.
  static std::string route_of(const HttpRequest& req, const std::vector<std::string>& gmail_rest,
                              const std::vector<std::string>& calendar_rest) {
    const std::string path = req.path();
    if (path == "/token") return req.method == "POST" ? "token" : "unknown";
    if (path == "/o/oauth2/v2/auth") return req.method == "GET" ? "auth" : "unknown";
    if (path == "/v1/userinfo") return "userinfo";
    // The slash keeps a longer first part, such as "/calendar/v3x", from being taken for the
    // calendar API.
    if (path.starts_with(std::string(kCalendar) + "/")) {
      std::string route = detail::CalendarHalf::route_of(req.method, calendar_rest);
      return route.empty() ? "unknown" : route;
    }
    if (!path.starts_with(kGmail)) return "unknown";
    const auto& r = gmail_rest;
    const bool get = req.method == "GET";
    if (r.size() == 1 && r[0] == "labels" && get) return "labels.list";
    if (r.size() == 1 && r[0] == "profile" && get) return "profile";
    if (r.size() == 1 && r[0] == "history" && get) return "history.list";
    if (r.size() == 1 && r[0] == "messages" && get) return "messages.list";
    if (r.size() == 2 && r[0] == "messages" && r[1] == "send" && req.method == "POST") return "messages.send";
    if (r.size() == 2 && r[0] == "messages" && get && !r[1].empty()) return "messages.get";
    if (r.size() == 2 && r[0] == "threads" && get && !r[1].empty()) return "threads.get";
    return "unknown";
  }

  Answer control(const HttpRequest& req, GoogleStandin& self);
};

// ---- control routes -----------------------------------------------------------------------

GoogleStandin::Impl::Answer GoogleStandin::Impl::control(const HttpRequest& req, GoogleStandin& self) {
  // The caller has already checked the prefix that is cut off here.
  const std::string what = req.path().substr(std::string_view("/_control/").size());
  const Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return Answer{400, R"({"error":"the body is not JSON"})"};
  const std::string email = body.is_object() ? body.value("account", "") : std::string();
  auto ok = [](Json extra = Json::object()) { return Answer{200, dump(extra)}; };
  // Each branch takes the lock through the public methods, so it is not held here.
  if (what == "faults" && req.method == "DELETE") {
    self.clear_faults();
    return ok();
  }
  if (what == "faults") {
    // Accepts one fault or a list of them; the list's order is the order in which they are tried.
    const Json list = body.is_array() ? body : Json::array({body});
    for (const auto& f : list) {
      Fault fault;
      fault.route = f.value("route", "*");
      fault.count = f.value("count", 1);
      // Status 0 scripts no reply: the request gets its normal answer, after the delay if there is
      // one.
      fault.status = f.value("status", 0);
      // A named copy, because items() refers to its object and a temporary would be gone before
      // the loop ran.
      const Json headers = f.value("headers", Json::object());
      for (const auto& [k, v] : headers.items()) fault.headers.emplace_back(k, v.get<std::string>());
      fault.body = f.value("body", "");
      fault.content_type = f.value("content_type", std::string(kJson));
      fault.delay = std::chrono::milliseconds(f.value("delay_ms", 0));
      fault.stall = f.value("stall", false);
      self.add_fault(std::move(fault));
    }
    return ok();
  }
  if (what == "log" && req.method == "DELETE") {
    self.clear_requests();
    return ok();
  }
  if (what == "log") {
    Json out = Json::array();
    for (const auto& s : self.requests()) {
      Json q = Json::array(), h = Json::array();
      // Pairs go out as two-element lists rather than an object, since query and header names may
      // repeat.
      for (const auto& [k, v] : s.query) q.push_back({k, v});
      for (const auto& [k, v] : s.headers) h.push_back({k, v});
      out.push_back({{"method", s.method}, {"target", s.target}, {"route", s.route}, {"query", q}, {"headers", h},
                     {"body", s.body}, {"at_ms", s.at.count()}, {"account", s.account}, {"client_auth", s.client_auth}});
    }
    return ok(out);
  }
  if (what == "clock") {
    self.advance_clock(std::chrono::seconds(body.value("advance_secs", 0)));
    return ok();
  }
  if (what == "tokens") return ok({{"access_token", self.issue_access_token(email, std::chrono::seconds(body.value("expires_in", 3600)))}});
  if (what == "revoke") {
    self.revoke(body.value("token", ""));
    return ok();
  }
  if (what == "rate") {
    std::optional<int> limit;
    // A missing or non-numeric per_second lifts the limit.
    if (body.contains("per_second") && body["per_second"].is_number()) limit = body["per_second"].get<int>();
    self.set_rate_limit(email, limit);
    return ok();
  }
  if (what == "mailbox") {
    // Additions run before deletions and label changes, so one request can add a message and then
    // alter it. The history id in the reply is read after all of them.
    for (const auto& m : body.value("add", Json::array())) self.add_message(email, m);
    for (const auto& id : body.value("delete", Json::array())) self.delete_message(email, id.get<std::string>());
    for (const auto& l : body.value("labels", Json::array()))
      self.relabel(email, l.at("id").get<std::string>(), l.value("add", std::vector<std::string>{}),
                   l.value("remove", std::vector<std::string>{}));
    if (body.contains("history_floor")) self.set_history_floor(email, body["history_floor"].get<std::uint64_t>());
    return ok({{"historyId", std::to_string(self.history_id(email))}});
  }
  if (what == "sent") {
    // The account comes from the query string here, so a GET without a body can ask for it.
    const auto q = req.target.find('?');
    auto account = korvelith_core::url::parse_form(q == std::string::npos ? "" : req.target.substr(q + 1));
    Json raw = Json::array();
    // Encoded because mail bytes need not be valid UTF-8, which a JSON string requires.
    for (const auto& bytes : self.sent(query_value(account, "account").value_or(""))) raw.push_back(korvelith_core::base64::encode_url_padded(bytes));
    return ok({{"raw", raw}});
  }
  if (what == "calendar") {
    const std::string cal = body.value("calendar", "");
    for (const auto& e : body.value("put", Json::array())) self.put_event(email, cal, e);
    for (const auto& id : body.value("delete", Json::array())) self.delete_event(email, cal, id.get<std::string>());
    if (body.value("expire_sync_tokens", false)) self.expire_sync_tokens(email);
    // A missing page_cap leaves the cap alone, an unsigned number sets it, and anything else, such
    // as null, lifts it.
    if (body.contains("page_cap"))
      self.set_calendar_page_cap(body["page_cap"].is_number_unsigned() ? std::optional<std::size_t>(body["page_cap"].get<std::size_t>())
                                                                       : std::nullopt);
    if (body.contains("insert_links")) self.set_insert_links(body["insert_links"].get<bool>());
    return ok({{"inserted", self.inserted_events(email, cal)}});
  }
  if (what == "signin") {
    static const std::map<std::string, Consent> kConsents = {{"grant", Consent::Grant}, {"deny", Consent::Deny},
                                                             {"other_state", Consent::OtherState},
                                                             {"no_code", Consent::NoCode}, {"nothing", Consent::Nothing}};
    if (body.contains("consent")) {
      // An unknown name is refused before anything is changed. A valid one also sets the
      // signing-in account, and leaving "account" out returns that to the fixture's first.
      auto it = kConsents.find(body.value("consent", ""));
      if (it == kConsents.end()) return Answer{400, R"({"error":"unknown consent"})"};
      self.set_consent(it->second, email);
    }
    // Replaces the whole set, so an empty list brings all the fields back.
    if (body.contains("omit")) self.omit_token_fields(body["omit"].get<std::set<std::string>>());
    if (body.contains("granted_scope"))
      self.set_granted_scope(body["granted_scope"].is_string() ? std::optional(body["granted_scope"].get<std::string>())
                                                               : std::nullopt);
    return ok();
  }
  if (what == "reset") {
    self.reset();
    return ok();
  }
  return Answer{404, R"({"error":"no such control route"})"};
}

// ---- the class ----------------------------------------------------------------------------

GoogleStandin::GoogleStandin(Json fixture) : impl_(std::make_unique<Impl>(std::move(fixture))) {
  // The handler uses impl_, which is built in the initialiser list before the server exists. It
  // also captures `this`, so the object has to stay at its address while the server runs.
  server_ = std::make_unique<korvelith_testing::HttpTestServer>([this](const HttpRequest& req, HttpExchange& ex) {
    auto send = [&](const Impl::Answer& a) {
      HttpHeaders headers = a.headers;
      headers.emplace_back("Content-Type", a.content_type);
      ex.respond(a.status, a.body, headers);
    };
    // Control requests branch off before the lock, the log and the faults: they are not recorded,
    // and no fault can block the way to clearing it.
    if (req.path().starts_with("/_control/")) return send(impl_->control(req, *this));

    const std::string path = req.path();
    std::vector<std::string> rest, calendar_rest;
    // The size check keeps substr() in range for a bare prefix, which yields no parts and so
    // matches no Gmail route.
    if (path.starts_with(kGmail) && path.size() > kGmail.size() + 1) rest = split_path(std::string_view(path).substr(kGmail.size() + 1));
    if (path.starts_with(kCalendar) && path.size() > kCalendar.size() + 1)
      calendar_rest = split_path(std::string_view(path).substr(kCalendar.size() + 1));
    Seen seen;
    seen.method = req.method;
    seen.target = req.target;
    seen.route = Impl::route_of(req, rest, calendar_rest);
    if (auto q = req.target.find('?'); q != std::string::npos) seen.query = korvelith_core::url::parse_form(req.target.substr(q + 1));
    seen.headers = req.headers;
    seen.body = req.body;

    std::optional<Fault> fault;
    std::unique_lock lock(impl_->mutex);
    seen.at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - impl_->started);
    // The token is judged on arrival, before any pause, so one that expires or is revoked during a
    // delay still counts for this request.
    auto account = impl_->bearer(req);
    seen.account = account.value_or("");
    // The first matching fault with a count left is used, and just that one. It is copied because
    // the list may be changed or cleared once the lock is released.
    for (auto& f : impl_->faults)
      if (f.count > 0 && (f.route == "*" || f.route == seen.route)) {
        --f.count;
        fault = f;
        break;
      }
    const std::size_t index = impl_->log.size();
    impl_->log.push_back(seen);
    // Released before the pauses, so a delayed or stalled request does not hold up others or the
    // control routes.
    lock.unlock();

    if (fault && fault->stall) {
      ex.pause(std::chrono::hours(1));
      return ex.drop();
    }
    if (fault && fault->delay.count() > 0) ex.pause(fault->delay);
    if (fault && fault->status != 0) {
      HttpHeaders headers = fault->headers;
      headers.emplace_back("Content-Type", fault->content_type);
      ex.respond(fault->status, fault->body, headers);
      return;
    }

    lock.lock();
    Impl::Answer answer;
    // The order decides which error wins: sign-in and token need no bearer token, and an unknown
    // path is a 404 even without one. Below that point an account is required.
    if (seen.route == "auth") {
      answer = impl_->consent_page(seen);
    } else if (seen.route == "token") {
      // The log learns how the client's credentials came (unless it was cleared meanwhile).
      Seen scratch;
      answer = impl_->token_endpoint(req, index < impl_->log.size() ? impl_->log[index] : scratch);
    } else if (seen.route == "unknown") {
      answer = Impl::Answer{404, "<!DOCTYPE html><html><title>Error 404 (Not Found)</title><p>The requested URL was not found on this server.</p></html>",
                            "text/html; charset=UTF-8"};
    } else if (!account) {
      answer = Impl::Answer{401, unauthenticated()};
      answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
    } else if (seen.route == "userinfo") {
      // Derived from the email, so the same account keeps the same "sub" across requests.
      answer = Impl::json_answer({{"sub", std::to_string(std::hash<std::string>{}(*account) % 1000000000000ull)},
                                  {"email", *account},
                                  {"email_verified", true}});
    } else if (path.starts_with(kCalendar)) {
      auto got = impl_->calendar.answer(*account, seen, calendar_rest);
      answer = Impl::Answer{got.status, std::move(got.body)};
    } else {
      answer = impl_->gmail(*account, seen, req, rest);
    }
    // The answer is complete by now, so a slow client cannot hold the lock while reading it.
    lock.unlock();
    send(answer);
  });
}

// The server stops first, because its handler uses impl_ and must not run while the members are
// being destroyed.
GoogleStandin::~GoogleStandin() { server_->stop(); }

int GoogleStandin::port() const { return server_->port(); }
std::string GoogleStandin::base() const { return server_->url(); }
std::string GoogleStandin::gmail_base() const { return server_->url(kGmail); }
std::string GoogleStandin::calendar_base() const { return server_->url(kCalendar); }

void GoogleStandin::put_event(std::string_view email, std::string_view calendar, Json event) {
  std::lock_guard lock(impl_->mutex);
  impl_->calendar.put_event(std::string(email), std::string(calendar), std::move(event));
}

void GoogleStandin::delete_event(std::string_view email, std::string_view calendar, std::string_view id) {
  std::lock_guard lock(impl_->mutex);
  impl_->calendar.delete_event(std::string(email), std::string(calendar), std::string(id));
}

void GoogleStandin::expire_sync_tokens(std::string_view email) {
  std::lock_guard lock(impl_->mutex);
  impl_->calendar.expire_sync_tokens(std::string(email));
}

void GoogleStandin::set_calendar_page_cap(std::optional<std::size_t> items) {
  std::lock_guard lock(impl_->mutex);
  impl_->calendar.set_page_cap(items);
}

void GoogleStandin::set_insert_links(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->calendar.set_insert_links(on);
}

std::vector<Json> GoogleStandin::inserted_events(std::string_view email, std::string_view calendar) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calendar.inserted(std::string(email), std::string(calendar));
}

// The email is not checked against the accounts. A token for an unknown one passes as a bearer,
// but the Gmail routes then answer 404.
std::string GoogleStandin::issue_access_token(std::string_view email, std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  return impl_->issue(email, lifetime);
}

// Takes either kind of token and ignores an unknown one. Revoking a refresh token leaves the
// access tokens issued from it valid.
void GoogleStandin::revoke(std::string_view token) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->access.find(std::string(token)); it != impl_->access.end()) it->second.revoked = true;
  if (auto it = impl_->refresh.find(std::string(token)); it != impl_->refresh.end()) it->second.second = true;
}

// Steps add up: two calls of 1800 seconds expire a token that was issued for 3600. A negative step
// moves the clock back.
void GoogleStandin::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(impl_->mutex);
  impl_->offset += by;
}

void GoogleStandin::rotate_refresh_tokens(std::string_view email, bool on) {
  std::lock_guard lock(impl_->mutex);
  if (auto* acc = impl_->account(email)) acc->rotate = on;
}

void GoogleStandin::set_consent(Consent consent, std::string email) {
  std::lock_guard lock(impl_->mutex);
  impl_->consent = consent;
  impl_->consent_email = std::move(email);
}

void GoogleStandin::omit_token_fields(std::set<std::string> fields) {
  std::lock_guard lock(impl_->mutex);
  impl_->omitted = std::move(fields);
}

void GoogleStandin::set_granted_scope(std::optional<std::string> scope) {
  std::lock_guard lock(impl_->mutex);
  impl_->granted_scope = std::move(scope);
}

// Faults are tried in the order added, so one for "*" added earlier is used up before a later one
// for a specific route.
void GoogleStandin::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void GoogleStandin::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void GoogleStandin::set_rate_limit(std::string_view email, std::optional<int> per_second) {
  std::lock_guard lock(impl_->mutex);
  if (auto* acc = impl_->account(email)) {
    acc->per_second = per_second;
    // Forgets the requests already counted, so the new limit starts with an empty window.
    acc->arrivals.clear();
  }
}

// Returns the history id of the new change, or 0 if there is no such account. delete_message() and
// relabel() also give 0 for an unknown account, but the unchanged current id when the message is
// unknown.
std::uint64_t GoogleStandin::add_message(std::string_view email, Json message) {
  std::lock_guard lock(impl_->mutex);
  auto* acc = impl_->account(email);
  return acc ? impl_->add(*acc, message) : 0;
}

std::uint64_t GoogleStandin::delete_message(std::string_view email, std::string_view id) {
  std::lock_guard lock(impl_->mutex);
  auto* acc = impl_->account(email);
  return acc ? impl_->remove(*acc, id) : 0;
}

std::uint64_t GoogleStandin::relabel(std::string_view email, std::string_view id, std::vector<std::string> add,
                                     std::vector<std::string> remove) {
  std::lock_guard lock(impl_->mutex);
  auto* acc = impl_->account(email);
  return acc ? impl_->relabel(*acc, id, add, remove) : 0;
}

// The recorded changes are kept. With a floor of 1005 a start of 1004 gets 404, while 1005 is
// served as usual.
void GoogleStandin::set_history_floor(std::string_view email, std::uint64_t floor) {
  std::lock_guard lock(impl_->mutex);
  if (auto* acc = impl_->account(email)) acc->floor = floor;
}

std::uint64_t GoogleStandin::history_id(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  auto* acc = impl_->account(email);
  return acc ? acc->history_id : 0;
}

std::vector<std::string> GoogleStandin::sent(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  auto* acc = impl_->account(email);
  return acc ? acc->sent : std::vector<std::string>{};
}

// Returns a copy made under the lock, so a test can walk through it while further requests are
// logged.
std::vector<Seen> GoogleStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<Seen> GoogleStandin::requests_of(std::string_view route) const {
  std::vector<Seen> out;
  // Takes no lock of its own: requests() does that, and holding the mutex here as well would
  // deadlock. The entries belong to the returned copy, so moving them out leaves the log intact.
  for (auto& s : requests())
    if (s.route == route) out.push_back(std::move(s));
  return out;
}

void GoogleStandin::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Tokens and codes issued so far stop working and the clock's advance is undone. The server keeps
// running on the same port.
void GoogleStandin::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->load();
}

}  // namespace google_standin
