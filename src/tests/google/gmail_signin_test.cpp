// Google sign-in for real against the Google stand-in: the app's listener, a headless
// browser that follows the consent page's redirect as a browser would, the token and
// userinfo endpoints, and renewal.

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/google/gmail.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_testing/testing.hpp"

#include <google_standin/google_standin.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace {

namespace gmail = korvelith_lib::gmail;
namespace http = korvelith_core::http;
namespace rt = korvelith_core::rt;
using google_standin::GoogleStandin;
using google_standin::Json;
using korvelith_core::SecretString;
using korvelith_testing::ScopedEnv;
using Consent = GoogleStandin::Consent;
using namespace std::chrono_literals;

constexpr std::string_view kSuccessPage =
    R"(<html><body style="font-family:system-ui;padding:2rem"><h1>Connected to Korvelith</h1><p>You can close this tab.</p></body></html>)";
constexpr std::string_view kCancelledPage =
    R"(<html><body style="font-family:system-ui;padding:2rem"><h1>Connection cancelled</h1><p>You can close this tab.</p></body></html>)";
// A fixed instant for the expiries: 2026-01-01T00:00:00Z.
constexpr std::uint64_t kNow = 1767225600;

Json fixture() {
  return {{"client_id", "cid-test.apps"},
          {"client_secret", "cs test/secret"},
          {"token_lifetime", 3599},
          {"accounts", {{{"email", "Ann.Example@Example.com"}, {"refresh_tokens", {"r-ann"}}}}}};
}

std::string query_value(const std::string& address, std::string_view key) {
  auto u = korvelith_core::url::parse(address);
  if (!u) return {};
  for (auto& [k, v] : korvelith_core::url::parse_form(u->query.value_or("")))
    if (k == key) return v;
  return {};
}

// A connection to the callback listener named in a sign-in address, as any local
// program may open one; -1 when it cannot connect.
int connect_to(const std::string& redirect_uri) {
  auto u = korvelith_core::url::parse(redirect_uri);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(u && u->port ? *u->port : 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` to the listener and returns its answer.
std::string raw_request(const std::string& redirect_uri, const std::string& bytes) {
  int fd = connect_to(redirect_uri);
  std::string answer;
  if (fd < 0) return answer;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// A browser without a screen: asked to open an address, it GETs it without following,
// then GETs what the redirect names (or what the test makes of it), on a thread of its
// own, as a real browser runs beside the app.
class HeadlessBrowser {
 public:
  // From the callback address to the address actually visited (or "" to visit nothing).
  using Rewrite = std::function<std::string(const std::string& callback)>;
  explicit HeadlessBrowser(Rewrite rewrite = {}) : rewrite_(std::move(rewrite)) {}
  ~HeadlessBrowser() { join(); }

  gmail::Opener opener() {
    return [this](const std::string& address) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      auth_url_ = address;
      threads_.emplace_back([this, address] { visit(address); });
      return {};
    };
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::string auth_url() {
    std::lock_guard lock(mutex_);
    return auth_url_;
  }
  long page_status = 0;
  std::string page, callback;

 private:
  void visit(const std::string& address) {
    auto consent = http::fetch_blocking(http::Request(address));
    if (!consent || consent->status != 302) return;
    callback = std::string(consent->header("Location").value_or(""));
    const std::string target = rewrite_ ? rewrite_(callback) : callback;
    if (target.empty()) return;
    auto got = http::fetch_blocking(http::Request(target));
    if (!got) return;
    page_status = got->status;
    page = got->body;
  }

  Rewrite rewrite_;
  std::mutex mutex_;
  std::string auth_url_;
  std::vector<std::thread> threads_;
};

// The stages a sign-in reported, in order.
class Stages {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view stage) {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(stage);
      changed_.notify_all();
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void wait_for(std::string_view stage) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(seen_.begin(), seen_.end(), stage) != seen_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class SignIn : public ::testing::Test {
 protected:
  gmail::ConnectOptions options(HeadlessBrowser& browser, Stages* stages = nullptr) {
    gmail::ConnectOptions o;
    o.open_browser = browser.opener();
    if (stages) o.progress = stages->sink();
    o.wait = 120s;
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    return o;
  }
  std::expected<gmail::GmailConnectResult, gmail::Error> connect(gmail::ConnectOptions o) {
    auto task = gmail::gmail_connect(std::move(o));
    return rt::block_on(std::move(task));
  }
  static std::string message(const std::expected<gmail::GmailConnectResult, gmail::Error>& r) {
    return r ? std::string("(success)") : r.error().message();
  }

  GoogleStandin standin{fixture()};
  ScopedEnv base{"KORVELITH_GOOGLE_BASE", standin.base()};
  ScopedEnv id{"GOOGLE_OAUTH_CLIENT_ID", "cid-test.apps"};
  ScopedEnv secret{"GOOGLE_OAUTH_CLIENT_SECRET", "cs test/secret"};
};

const std::vector<std::string> kAllStages = {"opening_browser", "waiting_for_callback", "exchanging_code",
                                             "fetching_account"};

std::vector<std::string> five_scopes() {
  std::vector<std::string> out;
  for (auto s : gmail::kScopes) out.emplace_back(s);
  return out;
}

TEST_F(SignIn, LinksTheAccountThroughTheConsentPage) {
  standin.set_granted_scope("https://www.googleapis.com/auth/gmail.send https://www.googleapis.com/auth/userinfo.email");
  HeadlessBrowser browser;
  Stages stages;
  auto result = connect(options(browser, &stages));
  browser.join();
  ASSERT_TRUE(result) << message(result);
  EXPECT_EQ(result->email, "Ann.Example@Example.com") << "the address exactly as userinfo gave it";
  EXPECT_TRUE(result->tokens.access_token.view().starts_with("ya29.standin-"));
  ASSERT_TRUE(result->tokens.refresh_token);
  EXPECT_EQ(result->tokens.expires_at, kNow + 3599);
  EXPECT_EQ(result->scopes, (std::vector<std::string>{"https://www.googleapis.com/auth/gmail.send",
                                                       "https://www.googleapis.com/auth/userinfo.email"}))
      << "the reply's order";
  EXPECT_EQ(stages.seen(), kAllStages);
  EXPECT_EQ(browser.page_status, 200);
  EXPECT_EQ(browser.page, kSuccessPage);

  // The stand-in checked every parameter (it would have answered 400) and the code's
  // redirect URI, verifier and Basic credentials.
  auto tokens = standin.requests_of("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].client_auth, "basic");
  auto redirect = query_value(browser.auth_url(), "redirect_uri");
  EXPECT_EQ(query_value(browser.callback, "state"), query_value(browser.auth_url(), "state"));
  // The listener is gone with the sign-in.
  EXPECT_FALSE(http::fetch_blocking(http::Request(redirect)));

  Json json = result->tokens;
  EXPECT_EQ(json.dump().substr(0, 16), R"({"access_token":)");
  EXPECT_EQ(Json(*result).begin().key(), "email");
  EXPECT_EQ(Json(*result)["tokens"]["expires_at"], kNow + 3599);
}

TEST_F(SignIn, WhatTheCallbackCarriesDecidesTheOutcome) {
  struct Case {
    const char* name;
    Consent consent;
    HeadlessBrowser::Rewrite rewrite;
    std::string error;
    std::string_view page;
  };
  auto with_state_first = [](std::string_view state) {
    return [state = std::string(state)](const std::string& cb) {
      auto q = cb.find('?');
      return cb.substr(0, q + 1) + "state=" + state + "&" + cb.substr(q + 1);
    };
  };
  const Case cases[] = {
      {"refused on the consent page", Consent::Deny, {}, "user denied: access_denied", kCancelledPage},
      {"another state", Consent::OtherState, {}, "state mismatch", kSuccessPage},
      {"no code", Consent::NoCode, {}, "malformed callback", kSuccessPage},
      {"the site icon first", Consent::Grant,
       [](const std::string& cb) { return cb.substr(0, cb.find("/callback")) + "/favicon.ico"; }, "malformed callback",
       kSuccessPage},
      {"a repeated state, the last one wrong", Consent::Grant,
       [](const std::string& cb) { return cb + "&state=AAAAAAAAAAAAAAAAAAAAAA"; }, "state mismatch", kSuccessPage},
      // The last value wins: a wrong first state is no fault.
      {"a repeated state, the last one right", Consent::Grant, with_state_first("wrong"), "", kSuccessPage},
      {"error beside a good code", Consent::Grant, [](const std::string& cb) { return cb + "&error=interaction_required"; },
       "user denied: interaction_required", kCancelledPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.set_consent(c.consent);
    HeadlessBrowser browser(c.rewrite);
    Stages stages;
    auto result = connect(options(browser, &stages));
    browser.join();
    EXPECT_EQ(result ? std::string() : result.error().message(), c.error);
    EXPECT_EQ(browser.page_status, 200);
    EXPECT_EQ(browser.page, c.page);
    if (!c.error.empty()) {
      EXPECT_EQ(stages.seen(), (std::vector<std::string>{"opening_browser", "waiting_for_callback"}));
      EXPECT_TRUE(standin.requests_of("token").empty()) << "no exchange after a bad callback";
    }
    // The listener took that one request only and is closed now.
    EXPECT_FALSE(http::fetch_blocking(http::Request(browser.callback)));
    standin.clear_requests();
  }
}

TEST_F(SignIn, TokenRepliesWithoutOptionalFields) {
  standin.omit_token_fields({"expires_in", "scope", "refresh_token"});
  HeadlessBrowser browser;
  auto result = connect(options(browser));
  ASSERT_TRUE(result) << message(result);
  EXPECT_EQ(result->tokens.expires_at, kNow + 3600);
  EXPECT_EQ(result->scopes, five_scopes());
  EXPECT_FALSE(result->tokens.refresh_token);
  EXPECT_TRUE(Json(result->tokens)["refresh_token"].is_null());
}

TEST_F(SignIn, ExpiriesBeforeTheEpochAndBeyondTheClock) {
  HeadlessBrowser browser;
  auto o = options(browser);
  o.clock = [] { return std::chrono::system_clock::time_point(-86400s); };
  auto result = connect(o);
  ASSERT_TRUE(result) << message(result);
  EXPECT_EQ(result->tokens.expires_at, 3599u) << "the lifetime alone before 1970";
  EXPECT_EQ(gmail::unix_secs(std::chrono::system_clock::time_point(-1s)), 0u);

  standin.add_fault({.route = "token", .status = 200,
                     .body = R"({"access_token":"a","token_type":"Bearer","expires_in":18446744073709551615})"});
  auto far = gmail::refresh_blocking(SecretString("r-ann"), [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  });
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(far->expires_at, std::numeric_limits<std::uint64_t>::max()) << "saturated";
}

TEST_F(SignIn, TokenAndUserinfoFailures) {
  struct Case {
    const char* name;
    google_standin::Fault fault;
    std::string error;
  };
  const std::string html = "<html><body>Service Unavailable</body></html>";
  const std::string untyped = R"({"access_token":"ya29.secret-part"})";
  auto withheld = [](const std::string& body) { return " (" + std::to_string(body.size()) + " bytes of unparseable response withheld)"; };
  const Case cases[] = {
      {"invalid grant", {.route = "token", .status = 400, .body = R"({"error_description":"Bad Request","error":"invalid_grant"})"},
       "oauth: server: error=invalid_grant error_description=Bad Request"},
      {"all three fields", {.route = "token", .status = 401, .body = R"({"error_uri":"https://e/x","error":"invalid_client","error_description":"Unauthorized"})"},
       "oauth: server: error=invalid_client error_description=Unauthorized error_uri=https://e/x"},
      {"no field", {.route = "token", .status = 400, .body = R"({"error":{"code":400}})"},
       "oauth: server: unrecognized error response (body withheld)"},
      {"unparseable", {.route = "token", .status = 503, .body = html, .content_type = "text/html"},
       "oauth: parse: invalid JSON" + withheld(html)},
      {"no token type", {.route = "token", .status = 200, .body = untyped},
       "oauth: parse: missing field `token_type`" + withheld(untyped)},
      {"a redirect", {.route = "token", .status = 302, .headers = {{"Location", "https://elsewhere.example/token"}}},
       "oauth: other: redirect (HTTP 302) not followed"},
      {"no email", {.route = "userinfo", .status = 200, .body = R"({"sub":"1","email_verified":true})"},
       "missing email in userinfo response"},
      {"userinfo refused", {.route = "userinfo", .status = 401, .body = "{}"}, "http: userinfo status: HTTP 401 Unauthorized"},
      {"userinfo not JSON", {.route = "userinfo", .status = 200, .body = "[1]"}, "http: userinfo json: expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_faults();
    standin.add_fault(c.fault);
    korvelith_testing::StderrToFile err;
    HeadlessBrowser browser;
    Stages stages;
    auto result = connect(options(browser, &stages));
    EXPECT_EQ(message(result), c.error);
    EXPECT_EQ(stages.seen().size(), c.fault.route == "token" ? 3u : 4u);
    if (c.fault.route == "token") {
      EXPECT_NE(err.text().find("[gmail] oauth error: " + c.error.substr(7) + "\n"), std::string::npos) << err.text();
      EXPECT_EQ(err.text().find("secret-part"), std::string::npos) << "a body never reaches the log";
      EXPECT_EQ(err.text().find("Service Unavailable"), std::string::npos);
    }
  }
}

TEST_F(SignIn, RenewalKeepsOrReplacesTheRefreshToken) {
  auto kept = gmail::refresh_blocking(SecretString("r-ann"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->refresh_token->view(), "r-ann");
  EXPECT_GE(kept->expires_at, gmail::now_secs() + 3599 - 5);
  standin.rotate_refresh_tokens("Ann.Example@Example.com", true);
  auto task = gmail::gmail_refresh(SecretString("r-ann"));
  auto rotated = rt::block_on(std::move(task));
  ASSERT_TRUE(rotated);
  EXPECT_TRUE(rotated->refresh_token->view().starts_with("1//standin-refresh-"));
  auto seen = standin.requests_of("token");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].client_auth, "basic");
  EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=r-ann") << "no scope, no redirect URI";

  standin.revoke("r-ann");
  auto refused = gmail::refresh_blocking(SecretString("r-ann"));
  EXPECT_EQ(refused ? "" : refused.error().message(), "oauth: server: error=invalid_grant error_description=Bad Request");
}

TEST_F(SignIn, WithoutAClientIdNothingIsOpened) {
  ScopedEnv none{"GOOGLE_OAUTH_CLIENT_ID", ""};
  HeadlessBrowser browser;
  auto result = connect(options(browser));
  EXPECT_EQ(message(result), "oauth client id not configured (set GOOGLE_OAUTH_CLIENT_ID at build time)");
  EXPECT_TRUE(browser.auth_url().empty());
  auto renewal = gmail::refresh_blocking(SecretString("r-ann"));
  EXPECT_EQ(renewal ? "" : renewal.error().message(), gmail::Error(gmail::Error::Kind::ClientIdMissing).message());
}

TEST_F(SignIn, ABrowserThatCannotOpenEndsTheSignIn) {
  Stages stages;
  gmail::ConnectOptions o;
  o.progress = stages.sink();
  o.open_browser = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no handler for this address"));
  };
  auto result = connect(o);
  EXPECT_EQ(message(result), "loopback server: open browser: no handler for this address");
  EXPECT_EQ(stages.seen(), (std::vector<std::string>{"opening_browser"}));
}

// A sign-in whose browser never comes back, started on its own thread.
struct Waiting {
  Stages stages;
  std::string auth_url;
  std::future<std::expected<gmail::GmailConnectResult, gmail::Error>> result;

  explicit Waiting(std::chrono::milliseconds wait = 120s, gmail::Opener extra = {}) {
    gmail::ConnectOptions o;
    o.progress = stages.sink();
    o.wait = wait;
    o.open_browser = [this, extra](const std::string& address) -> std::expected<void, std::string> {
      auth_url = address;
      if (extra) return extra(address);
      return {};
    };
    auto task = gmail::gmail_connect(std::move(o));
    result = std::async(std::launch::async, [task = std::move(task)]() mutable { return rt::block_on(std::move(task)); });
    stages.wait_for("waiting_for_callback");
  }
  std::string redirect_uri() const { return query_value(auth_url, "redirect_uri"); }
  std::string outcome() {
    auto r = result.get();
    return r ? "(success)" : r.error().message();
  }
};

TEST_F(SignIn, CancellingAndReplacing) {
  // Nothing pending: nothing happens, and the command answers null.
  gmail::gmail_cancel_connect();
  korvelith_lib::AppState app;
  korvelith_lib::ipc::Dispatcher d(app);
  gmail::install_gmail_commands(d, app);
  EXPECT_EQ(d.call_blocking("gmail_cancel_connect"), Json(nullptr));

  {
    Waiting one;
    d.call_blocking("gmail_cancel_connect");
    EXPECT_EQ(one.outcome(), "sign-in cancelled");
  }
  {
    // A second sign-in cancels the first; the first's end leaves the second in the slot,
    // so a cancel afterwards still reaches the second.
    Waiting first;
    Waiting second;
    EXPECT_EQ(first.outcome(), "sign-in cancelled");
    EXPECT_NE(first.redirect_uri(), second.redirect_uri()) << "separate listeners";
    EXPECT_EQ(second.result.wait_for(0s), std::future_status::timeout) << "the second is still waiting";
    gmail::gmail_cancel_connect();
    EXPECT_EQ(second.outcome(), "sign-in cancelled");
  }
  {
    // A cancel before the wait: the browser opens and the wait is announced, then the
    // sign-in ends at once.
    Waiting early(120s, [](const std::string&) -> std::expected<void, std::string> {
      gmail::gmail_cancel_connect();
      return {};
    });
    EXPECT_EQ(early.outcome(), "sign-in cancelled");
    EXPECT_EQ(early.stages.seen(), (std::vector<std::string>{"opening_browser", "waiting_for_callback"}));
  }
}

TEST_F(SignIn, ALocalProgramThatSendsNothingHoldsNothing) {
  {
    // Connected and silent: the sign-in still times out.
    int silent = -1;
    Waiting w(1500ms, [&silent](const std::string& address) -> std::expected<void, std::string> {
      silent = connect_to(query_value(address, "redirect_uri"));
      EXPECT_GE(silent, 0);
      return {};
    });
    EXPECT_EQ(w.outcome(), "loopback server: timeout waiting for callback");
    ::close(silent);
  }
  {
    // Connected and silent, then cancelled; and a half-sent request does not count.
    Waiting w;
    std::thread idle([&] { raw_request(w.redirect_uri(), "GET /callback?code=x"); });
    std::this_thread::sleep_for(300ms);
    gmail::gmail_cancel_connect();
    EXPECT_EQ(w.outcome(), "sign-in cancelled");
    idle.join();
  }
  {
    // The owner's browser still gets through beside a silent connection.
    standin.set_consent(Consent::Grant);
    HeadlessBrowser browser;
    int silent = -1;
    gmail::ConnectOptions o = options(browser);
    auto visit = o.open_browser;
    o.open_browser = [&](const std::string& address) {
      silent = connect_to(query_value(address, "redirect_uri"));
      EXPECT_GE(silent, 0);
      return visit(address);
    };
    auto result = connect(o);
    EXPECT_TRUE(result) << message(result);
    ::close(silent);
  }
  for (const std::string sent : {"", "GET /callback?code=x"}) {
    // Eight connections fill the listener's table, silent ones or ones stuck halfway
    // through a head; the owner's browser still gets through well within the wait.
    standin.set_consent(Consent::Grant);
    HeadlessBrowser browser;
    std::vector<int> idle;
    gmail::ConnectOptions o = options(browser);
    o.wait = 10s;
    auto visit = o.open_browser;
    o.open_browser = [&](const std::string& address) {
      for (std::size_t i = 0; i < 8; ++i) {
        idle.push_back(connect_to(query_value(address, "redirect_uri")));
        EXPECT_GE(idle.back(), 0);
        if (!sent.empty()) (void)!::send(idle.back(), sent.data(), sent.size(), MSG_NOSIGNAL);
      }
      return visit(address);
    };
    auto result = connect(o);
    EXPECT_TRUE(result) << '"' << sent << "\": " << message(result);
    for (int fd : idle) ::close(fd);
  }
  {
    // A head past 8 KiB is dropped unanswered.
    Waiting w;
    std::string head = "GET /callback?code=x&state=y HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(8300, 'a');
    EXPECT_EQ(raw_request(w.redirect_uri(), head), "") << "no answer";
    EXPECT_EQ(w.outcome(), "malformed callback");
  }
  {
    // A target that makes no address with the listener's base is dropped unanswered.
    Waiting w;
    EXPECT_EQ(raw_request(w.redirect_uri(), "GET :99999/callback?code=x&state=y HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(w.outcome(), "malformed callback");
  }
}

}  // namespace
