// The stand-in's token endpoint, control routes and faults, asked over HTTP.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_core/base64.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/url.hpp>

namespace http = korvelith_core::http;
using google_standin::Json;

namespace {

// The extra brace layer around the account matters: nlohmann::json turns a list of string-keyed
// pairs into an object, so the outer layer is what makes "accounts" an array of one object. The
// tests rely on these exact values, for example r-ann, cid with cs, and the lifetime of 60.
Json fixture() {
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"token_lifetime", 60},
          {"accounts", {{{"email", "ann@x"}, {"refresh_tokens", {"r-ann"}}}}}};
}

// An HTTP error status still counts as a successful fetch here, so callers can test for 401 or
// 404. When the transport itself fails, the failure is recorded and an empty Response comes back,
// so the test runs on and its own checks fail too. The error message is only read in that case.
http::Response call(const std::string& method, const std::string& url, std::string body = {}, http::Headers headers = {}) {
  auto r = http::fetch_blocking(http::Request(method, url, std::move(headers), std::move(body)));
  EXPECT_TRUE(r) << r.error().message;
  return r.value_or(http::Response{});
}

// Posts any form to the token endpoint, so the code grant goes through it as well. The content
// type is added to the caller's headers, which leaves room for a Basic Authorization header.
http::Response refresh(google_standin::GoogleStandin& s, const std::string& form, http::Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return call("POST", s.base() + "/token", form, std::move(headers));
}

}  // namespace

TEST(GoogleStandin, TokenEndpoint) {
  google_standin::GoogleStandin s(fixture());
  auto form = refresh(s, "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=cs");
  ASSERT_EQ(form.status, 200) << form.body;
  auto reply = Json::parse(form.body);
  // The 60 is the fixture's token_lifetime passed through.
  EXPECT_EQ(reply["expires_in"], 60);
  EXPECT_FALSE(reply.contains("refresh_token"));
  const std::string token = reply["access_token"];

  // Same grant without client_id and client_secret in the form; the credentials travel in the
  // header instead.
  auto basic = refresh(s, "grant_type=refresh_token&refresh_token=r-ann",
                       {{"Authorization", "Basic " + korvelith_core::base64::encode("cid:cs")}});
  EXPECT_EQ(basic.status, 200);
  auto seen = s.requests_of("token");
  // Stops the test here on a wrong count, since the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].client_auth, "form");
  EXPECT_EQ(seen[1].client_auth, "basic");

  EXPECT_EQ(call("GET", s.base() + "/v1/userinfo", {}, {{"Authorization", "Bearer " + token}}).status, 200);
  EXPECT_EQ(Json::parse(call("GET", s.base() + "/v1/userinfo", {}, {{"Authorization", "Bearer " + token}}).body)["email"],
            "ann@x");

  // Until now a refresh reply held no refresh_token; with rotation switched on for the account,
  // the same request has to return one.
  s.rotate_refresh_tokens("ann@x", true);
  EXPECT_TRUE(Json::parse(refresh(s, "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=cs").body)
                  .contains("refresh_token"));
  // Wrong client credentials give 401, while a dead refresh token with good credentials gives 400
  // invalid_grant below. A client has to tell these two apart.
  EXPECT_EQ(refresh(s, "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=bad").status, 401);
  s.revoke("r-ann");
  auto revoked = refresh(s, "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=cs");
  EXPECT_EQ(revoked.status, 400);
  // Compared as raw text, so field order and spacing count too.
  EXPECT_EQ(revoked.body, R"({"error":"invalid_grant","error_description":"Bad Request"})");

  // Access tokens expire on the stand-in's clock, and revoked ones stop at once.
  const std::string fresh = s.issue_access_token("ann@x", std::chrono::seconds(30));
  const std::string profile = s.gmail_base() + "/profile";
  EXPECT_EQ(call("GET", profile, {}, {{"Authorization", "Bearer " + fresh}}).status, 200);
  s.advance_clock(std::chrono::seconds(31));
  auto expired = call("GET", profile, {}, {{"Authorization", "Bearer " + fresh}});
  EXPECT_EQ(expired.status, 401);
  // Here "error" is an object with a status inside, unlike the token endpoint's reply, where it is
  // a plain string.
  EXPECT_EQ(Json::parse(expired.body)["error"]["status"], "UNAUTHENTICATED");
  // Issued after the clock moved, and the clock stays put from here on, so the 401 below comes
  // from the revocation and not from expiry.
  const std::string other = s.issue_access_token("ann@x");
  s.revoke(other);
  EXPECT_EQ(call("GET", profile, {}, {{"Authorization", "Bearer " + other}}).status, 401);
  EXPECT_EQ(call("GET", profile).status, 401);
}

TEST(GoogleStandin, ControlRoutesAndFaults) {
  google_standin::GoogleStandin s(fixture());
  // Replies are returned but mostly not looked at, so a control call that was refused shows up
  // only when a later expectation fails.
  auto control = [&](const std::string& what, const Json& body) {
    return call("POST", s.base() + "/_control/" + what, body.dump(), {{"Content-Type", "application/json"}});
  };
  const std::string token = Json::parse(control("tokens", {{"account", "ann@x"}}).body)["access_token"];
  const http::Headers auth{{"Authorization", "Bearer " + token}};

  // Scripted token answers: an object error, an HTML page, a 200 that is not JSON.
  control("faults", Json::array({{{"route", "token"}, {"status", 401}, {"body", R"({"error":{"code":401}})"}},
                                 {{"route", "token"}, {"status", 500}, {"body", "<html>oops</html>"},
                                  {"content_type", "text/html"}},
                                 {{"route", "token"}, {"status", 200}, {"body", "not json"}}}));
  // The form is a valid one, so each bad answer below can come only from a scripted fault. The
  // three faults are used up in the order posted, one request each, and the fourth request gets
  // the normal answer.
  const std::string form = "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=cs";
  EXPECT_EQ(refresh(s, form).status, 401);
  auto html = refresh(s, form);
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.header("Content-Type"), "text/html");
  EXPECT_EQ(refresh(s, form).body, "not json");
  EXPECT_EQ(refresh(s, form).status, 200);

  // A single object is accepted as well as an array. With a count of 2 the first two requests get
  // 429 and the third is served normally; the loop bound has to match the count.
  control("faults", {{"route", "labels.list"}, {"count", 2}, {"status", 429}, {"headers", {{"Retry-After", "7"}}}});
  for (int i = 0; i < 2; ++i) {
    auto r = call("GET", s.gmail_base() + "/labels", {}, auth);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("Retry-After"), "7");
  }
  EXPECT_EQ(call("GET", s.gmail_base() + "/labels", {}, auth).status, 200);

  // Mailbox changes make history; asking from below the floor is 404.
  auto changed = Json::parse(control("mailbox", {{"account", "ann@x"}, {"add", {{{"id", "n1"}, {"text", "hi"}}}},
                                                 {"labels", {{{"id", "n1"}, {"add", {"STARRED"}}}}}})
                                 .body);
  // Two changes were made, the added message and then its label, and each has its own history
  // entry. The id is a JSON string, not a number.
  EXPECT_EQ(changed["historyId"], "1002");
  // A page size of 1 splits the two entries, which forces a nextPageToken.
  auto page = Json::parse(call("GET", s.gmail_base() + "/history?startHistoryId=1000&maxResults=1", {}, auth).body);
  ASSERT_EQ(page["history"].size(), 1u);
  EXPECT_EQ(page["history"][0]["messagesAdded"][0]["message"]["id"], "n1");
  // The start id is repeated but maxResults is dropped, and the token must still be accepted. It
  // is put into the URL unescaped, so it has to consist of URL-safe characters.
  auto rest = Json::parse(
      call("GET", s.gmail_base() + "/history?startHistoryId=1000&pageToken=" + page["nextPageToken"].get<std::string>(), {}, auth)
          .body);
  EXPECT_EQ(rest["history"][0]["labelsAdded"][0]["labelIds"], Json::array({"STARRED"}));
  EXPECT_FALSE(rest.contains("nextPageToken"));
  // With the floor at 1001, a start of 1000 lies below it, although the same start worked a moment
  // ago.
  control("mailbox", {{"account", "ann@x"}, {"history_floor", 1001}});
  EXPECT_EQ(call("GET", s.gmail_base() + "/history?startHistoryId=1000", {}, auth).status, 404);

  // The log keeps targets as sent.
  auto log = Json::parse(call("GET", s.base() + "/_control/log").body);
  // The last entry is the refused history call, so failed requests are logged and the request
  // reading the log is not in its own answer. Another request placed in between would break this
  // check.
  EXPECT_EQ(log.back()["target"], "/gmail/v1/users/me/history?startHistoryId=1000");
  // The arrays are spelled out because plain braces around a pair of strings would build an object
  // instead.
  EXPECT_EQ(log.back()["query"], Json::array({Json::array({"startHistoryId", "1000"})}));

  // A stalled route never answers; a client gives up on it by its own time-out.
  control("faults", {{"route", "profile"}, {"stall", true}});
  http::Options quick;
  quick.timeout = std::chrono::milliseconds(300);
  // Fetches directly, because call() would record the expected time-out as a test failure.
  auto stalled = http::fetch_blocking(http::Request("GET", s.gmail_base() + "/profile", auth), quick);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, http::Error::Kind::Timeout);

  control("reset", Json::object());
  // Checked before the next request, which could put a new entry in the log.
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(call("GET", s.gmail_base() + "/profile", {}, auth).status, 401);  // issued tokens are gone too
}

TEST(GoogleStandin, ConsentPageAndCodeGrant) {
  google_standin::GoogleStandin s(fixture());
  const std::string redirect = "http://127.0.0.1:4711/callback";
  // 43 characters is the shortest verifier RFC 7636 allows.
  const std::string verifier(43, 'v');
  // The S256 challenge of 43 'v's, as RFC 7636 computes it.
  const std::string challenge = "7w_YNF9DSfIdPf_pRjSq646_kPr-2-o9NAl16JGghdM";
  // Builds a request that is accepted as it stands, then overwrites the named parameters. A key
  // not in the list is silently ignored, so a misspelt one would leave the request valid.
  auto consent_url = [&](std::vector<std::pair<std::string, std::string>> change) {
    std::vector<std::pair<std::string, std::string>> q = {
        {"response_type", "code"}, {"client_id", "cid"}, {"state", std::string(22, 's')},
        {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", redirect},
        {"scope", "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/calendar.readonly "
                  "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/gmail.send "
                  "https://www.googleapis.com/auth/calendar.events"},
        {"access_type", "offline"}, {"prompt", "consent"}, {"include_granted_scopes", "true"}};
    for (auto& [k, v] : change)
      for (auto& [qk, qv] : q)
        if (qk == k) qv = v;
    return s.base() + "/o/oauth2/v2/auth?" + korvelith_core::url::form_urlencoded(q);
  };
  // Each case spoils one parameter of a good request, so the 400 can be put down to it. For
  // example, substr(1) cuts the challenge from 43 characters to 42.
  for (auto [key, bad] : std::vector<std::pair<std::string, std::string>>{
           {"response_type", "token"}, {"client_id", "other"}, {"redirect_uri", "http://localhost:4711/callback"},
           {"redirect_uri", "http://127.0.0.1:4711/elsewhere"}, {"code_challenge_method", "plain"},
           {"code_challenge", challenge.substr(1)}, {"state", "short"}, {"scope", "openid email"},
           {"prompt", "none"}}) {
    SCOPED_TRACE(key + "=" + bad);
    EXPECT_EQ(call("GET", consent_url({{key, bad}})).status, 400);
  }

  auto granted = call("GET", consent_url({}));
  // The client must hand back the redirect itself rather than follow it, since the code is read
  // from Location.
  ASSERT_EQ(granted.status, 302);
  const std::string location(granted.header("Location").value_or(""));
  ASSERT_TRUE(location.starts_with(redirect + "?code=")) << location;
  // parse_form decodes the values, so the code is encoded again whenever it is sent.
  auto back = korvelith_core::url::parse_form(location.substr(location.find('?') + 1));
  const std::string code = back.at(0).second;
  EXPECT_EQ(back.at(1), (std::pair<std::string, std::string>{"state", std::string(22, 's')}));

  const http::Headers basic{{"Authorization", "Basic " + korvelith_core::base64::encode("cid:cs")}};
  // Sends the same first code every time, which is what lets the second call below test reuse.
  auto exchange = [&](std::string_view redirect_uri, std::string_view v, http::Headers h) {
    return refresh(s, "grant_type=authorization_code&code=" + korvelith_core::url::form_urlencode(code) +
                          "&code_verifier=" + std::string(v) + "&redirect_uri=" + korvelith_core::url::form_urlencode(redirect_uri),
                   std::move(h));
  };
  // This refusal must not use up the code, as the next exchange succeeds with it.
  EXPECT_EQ(refresh(s, "grant_type=authorization_code&code=" + korvelith_core::url::form_urlencode(code) +
                         "&code_verifier=" + verifier + "&redirect_uri=" + korvelith_core::url::form_urlencode(redirect) +
                         "&client_id=cid&client_secret=cs")
                .status,
            401)
      << "a sign-in code wants the client's credentials in Basic form";
  EXPECT_EQ(exchange(redirect, verifier, basic).status, 200);
  EXPECT_EQ(exchange(redirect, verifier, basic).body, R"({"error":"invalid_grant","error_description":"Bad Request"})")
      << "a code is good once";

  // Goes through consent again for every code, because an exchanged one cannot be used twice.
  auto fresh_code = [&] {
    auto r = call("GET", consent_url({}));
    std::string l(r.header("Location").value_or(""));
    return korvelith_core::url::parse_form(l.substr(l.find('?') + 1)).at(0).second;
  };
  struct Case {
    std::string redirect_uri, verifier, error;
  };
  // The first case differs from the granted redirect only in its port, 4712 against 4711. The
  // second has a verifier of valid length that does not hash to the challenge.
  for (const auto& c : {Case{"http://127.0.0.1:4712/callback", verifier, "redirect_uri_mismatch"},
                        Case{redirect, std::string(43, 'w'), "invalid_grant"}}) {
    const std::string one = fresh_code();
    auto r = refresh(s, "grant_type=authorization_code&code=" + korvelith_core::url::form_urlencode(one) + "&code_verifier=" +
                            c.verifier + "&redirect_uri=" + korvelith_core::url::form_urlencode(c.redirect_uri),
                     basic);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["error"], c.error);
  }

  s.omit_token_fields({"refresh_token", "scope"});
  const std::string good = fresh_code();
  auto ok = refresh(s, "grant_type=authorization_code&code=" + korvelith_core::url::form_urlencode(good) +
                           "&code_verifier=" + verifier + "&redirect_uri=" + korvelith_core::url::form_urlencode(redirect),
                    basic);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto reply = Json::parse(ok.body);
  EXPECT_FALSE(reply.contains("refresh_token"));
  EXPECT_FALSE(reply.contains("scope"));
  // Shows that a field not named in the omit list stays in the reply.
  EXPECT_TRUE(reply.contains("expires_in"));

  s.set_consent(google_standin::GoogleStandin::Consent::Deny);
  std::string denied(call("GET", consent_url({})).header("Location").value_or(""));
  // A refusal also comes back through the redirect, with the state intact so the client can match
  // it to its request.
  EXPECT_EQ(denied, redirect + "?error=access_denied&state=" + std::string(22, 's'));
  s.set_consent(google_standin::GoogleStandin::Consent::Nothing);
  // A 200 instead of a redirect: the client's callback is never sent a code or an error.
  EXPECT_EQ(call("GET", consent_url({})).status, 200);
}
