// The stand-in's token endpoint, control routes and faults, asked over HTTP.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_core/base64.hpp>
#include <korvelith_core/http_client.hpp>

namespace http = korvelith_core::http;
using google_standin::Json;

namespace {

Json fixture() {
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"token_lifetime", 60},
          {"accounts", {{{"email", "ann@x"}, {"refresh_tokens", {"r-ann"}}}}}};
}

http::Response call(const std::string& method, const std::string& url, std::string body = {}, http::Headers headers = {}) {
  auto r = http::fetch_blocking(http::Request(method, url, std::move(headers), std::move(body)));
  EXPECT_TRUE(r) << r.error().message;
  return r.value_or(http::Response{});
}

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
  EXPECT_EQ(reply["expires_in"], 60);
  EXPECT_FALSE(reply.contains("refresh_token"));
  const std::string token = reply["access_token"];

  auto basic = refresh(s, "grant_type=refresh_token&refresh_token=r-ann",
                       {{"Authorization", "Basic " + korvelith_core::base64::encode("cid:cs")}});
  EXPECT_EQ(basic.status, 200);
  auto seen = s.requests_of("token");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].client_auth, "form");
  EXPECT_EQ(seen[1].client_auth, "basic");

  EXPECT_EQ(call("GET", s.base() + "/v1/userinfo", {}, {{"Authorization", "Bearer " + token}}).status, 200);
  EXPECT_EQ(Json::parse(call("GET", s.base() + "/v1/userinfo", {}, {{"Authorization", "Bearer " + token}}).body)["email"],
            "ann@x");

  s.rotate_refresh_tokens("ann@x", true);
  EXPECT_TRUE(Json::parse(refresh(s, "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=cs").body)
                  .contains("refresh_token"));
  EXPECT_EQ(refresh(s, "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=bad").status, 401);
  s.revoke("r-ann");
  auto revoked = refresh(s, "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=cs");
  EXPECT_EQ(revoked.status, 400);
  EXPECT_EQ(revoked.body, R"({"error":"invalid_grant","error_description":"Bad Request"})");

  // Access tokens expire on the stand-in's clock, and revoked ones stop at once.
  const std::string fresh = s.issue_access_token("ann@x", std::chrono::seconds(30));
  const std::string profile = s.gmail_base() + "/profile";
  EXPECT_EQ(call("GET", profile, {}, {{"Authorization", "Bearer " + fresh}}).status, 200);
  s.advance_clock(std::chrono::seconds(31));
  auto expired = call("GET", profile, {}, {{"Authorization", "Bearer " + fresh}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(Json::parse(expired.body)["error"]["status"], "UNAUTHENTICATED");
  const std::string other = s.issue_access_token("ann@x");
  s.revoke(other);
  EXPECT_EQ(call("GET", profile, {}, {{"Authorization", "Bearer " + other}}).status, 401);
  EXPECT_EQ(call("GET", profile).status, 401);
}

TEST(GoogleStandin, ControlRoutesAndFaults) {
  google_standin::GoogleStandin s(fixture());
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
  const std::string form = "grant_type=refresh_token&refresh_token=r-ann&client_id=cid&client_secret=cs";
  EXPECT_EQ(refresh(s, form).status, 401);
  auto html = refresh(s, form);
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.header("Content-Type"), "text/html");
  EXPECT_EQ(refresh(s, form).body, "not json");
  EXPECT_EQ(refresh(s, form).status, 200);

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
  EXPECT_EQ(changed["historyId"], "1002");
  auto page = Json::parse(call("GET", s.gmail_base() + "/history?startHistoryId=1000&maxResults=1", {}, auth).body);
  ASSERT_EQ(page["history"].size(), 1u);
  EXPECT_EQ(page["history"][0]["messagesAdded"][0]["message"]["id"], "n1");
  auto rest = Json::parse(
      call("GET", s.gmail_base() + "/history?startHistoryId=1000&pageToken=" + page["nextPageToken"].get<std::string>(), {}, auth)
          .body);
  EXPECT_EQ(rest["history"][0]["labelsAdded"][0]["labelIds"], Json::array({"STARRED"}));
  EXPECT_FALSE(rest.contains("nextPageToken"));
  control("mailbox", {{"account", "ann@x"}, {"history_floor", 1001}});
  EXPECT_EQ(call("GET", s.gmail_base() + "/history?startHistoryId=1000", {}, auth).status, 404);

  // The log keeps targets as sent.
  auto log = Json::parse(call("GET", s.base() + "/_control/log").body);
  EXPECT_EQ(log.back()["target"], "/gmail/v1/users/me/history?startHistoryId=1000");
  EXPECT_EQ(log.back()["query"], Json::array({Json::array({"startHistoryId", "1000"})}));

  // A stalled route never answers; a client gives up on it by its own time-out.
  control("faults", {{"route", "profile"}, {"stall", true}});
  http::Options quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto stalled = http::fetch_blocking(http::Request("GET", s.gmail_base() + "/profile", auth), quick);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, http::Error::Kind::Timeout);

  control("reset", Json::object());
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(call("GET", s.gmail_base() + "/profile", {}, auth).status, 401);  // issued tokens are gone too
}
