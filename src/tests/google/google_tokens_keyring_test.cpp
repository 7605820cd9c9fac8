// The vault token source on the real vault (its key in this process's own keyring, see
// scripts/with-keyring), renewing against the Google stand-in.

#include "korvelith_lib/google/google_tokens.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/google/gmail.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "korvelith_testing/testing.hpp"

#include <google_standin/google_standin.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

namespace {

namespace google_tokens = korvelith_lib::google_tokens;
namespace rt = korvelith_core::rt;
namespace secrets = korvelith_lib::secrets;
using google_standin::GoogleStandin;
using google_standin::Json;
using google_tokens::VaultTokens;
using korvelith_core::SecretString;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;

// The tests write most expiries as offsets from this instant and hand VaultTokens a clock that
// returns it, so a result doesn't depend on the day the suite runs.
constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
// Expected when a record can't be read, or has run out and holds no refresh token to renew it
// with.
const std::string kMissing(google_tokens::kMissingSignIn);

// Signed, so that a case can set the clock before 1970.
std::chrono::system_clock::time_point at(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// Declaration order matters: `standin` and `home` come before the ScopedEnv members, which read
// `standin.base()` and `home.path()` while they are being constructed.
class VaultTokenSource : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper. The calling test carries on and fails later on
  // the entry that isn't there.
  void store(const std::string& id, const std::string& text) {
    auto r = secrets::operate_blocking(secrets::Namespace::GmailTokens, id, secrets::Set{SecretString(text)});
    ASSERT_TRUE(r) << r.error().message;
  }
  // Gives nullopt both for an absent entry and for a failed read, but a failed read also marks the
  // test as failed.
  std::optional<std::string> stored(const std::string& id) {
    auto r = secrets::operate_blocking(secrets::Namespace::GmailTokens, id, secrets::Get{});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
  // Blocks the calling thread until the coroutine is done, which is why the concurrency test calls
  // it from threads of its own. The token is copied out as plain text for comparing; an error text
  // passes through unchanged.
  static std::expected<std::string, std::string> ask(VaultTokens& tokens, const std::string& id) {
    auto task = tokens.access_token(id);
    auto got = rt::block_on(std::move(task));
    if (!got) return std::unexpected(got.error());
    return std::string(got->view());
  }
  // The access token is always "stored-token", so that answer means no renewal took place. Passing
  // nullopt leaves the refresh_token key out, which is a different record from one with an empty
  // string.
  static std::string record(std::uint64_t expires_at, std::optional<std::string> refresh = "r-ann") {
    Json j = {{"access_token", "stored-token"}};
    if (refresh) j["refresh_token"] = *refresh;
    j["expires_at"] = expires_at;
    return j.dump();
  }

  // The lifetime returns in the expiry check of the first test: a renewal at kNow must be stored
  // with expires_at 1767225600 + 3599 = 1767229199.
  GoogleStandin standin{Json{{"client_id", "cid"},
                             {"client_secret", "cs"},
                             {"token_lifetime", 3599},
                             {"accounts", {{{"email", "ann@example.com"}, {"refresh_tokens", {"r-ann"}}}}}}};
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv store_env{secrets::kKeyStoreSetting, std::nullopt};
  ScopedEnv base{"KORVELITH_GOOGLE_BASE", standin.base()};
  ScopedEnv id{"GOOGLE_OAUTH_CLIENT_ID", "cid"};
  ScopedEnv secret{"GOOGLE_OAUTH_CLIENT_SECRET", "cs"};
};

// Runs one request per record and checks three things together: the answer, the number of calls to
// the token endpoint, and what the vault holds afterwards.
TEST_F(VaultTokenSource, StoredTokenOrRenewalAsTheRecordSays) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // none: no entry at all
    std::int64_t now = kNow;
    bool renews = false;            // else: `want` is the answer
    std::string want = "stored-token";
  };
  // A stored token is handed out only with more than 60 s left: kNow + 61 is answered from the
  // vault, kNow + 60 is renewed. Unreadable records give kMissing without a request, even where a
  // refresh token could be seen in the text.
  const Case cases[] = {
      {"61 s left", record(kNow + 61)},
      {"60 s left", record(kNow + 60), kNow, true},
      {"long expired", record(0), kNow, true},
      {"no refresh token, still valid", record(kNow + 3000, std::nullopt)},
      {"no refresh token, expired", record(kNow + 60, std::nullopt), kNow, false, kMissing},
      {"null refresh token, expired", R"({"access_token":"a","refresh_token":null,"expires_at":5})", kNow, false, kMissing},
      {"empty refresh token, expired", record(kNow, ""), kNow, false, kMissing},
      {"an extra key", R"({"scope":"x y","access_token":"stored-token","expires_at":)" + std::to_string(kNow + 999) + "}"},
      {"an extra key, expired", R"({"scope":"x y","access_token":"a","refresh_token":"r-ann","expires_at":1})", kNow, true},
      {"no expires_at", R"({"access_token":"a","refresh_token":"r-ann"})", kNow, false, kMissing},
      {"expires_at negative", R"({"access_token":"a","refresh_token":"r-ann","expires_at":-1})", kNow, false, kMissing},
      {"a key twice", R"({"access_token":"a","access_token":"b","expires_at":99999999999})", kNow, false, kMissing},
      {"text after the record", record(kNow + 999) + " x", kNow, false, kMissing},
      {"not JSON", "ya29.bare-token", kNow, false, kMissing},
      {"no entry", std::nullopt, kNow, false, kMissing},
      // Before 1970 the clock reads 0.
      {"before 1970, 60 s left", record(60), -5000, true},
      {"before 1970, 61 s left", record(61), -5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the id, so names must stay unique or one case would find the record
    // of another. The "no entry" case depends on this too.
    const std::string account = std::string("acct-") + c.name;
    if (c.entry) store(account, *c.entry);
    VaultTokens tokens([now = c.now] { return at(now); });
    standin.clear_requests();
    auto got = ask(tokens, account);
    auto requests = standin.requests_of("token");
    if (!c.renews) {
      // Token and error are folded into one string, so `want` can hold either.
      EXPECT_EQ(got ? *got : got.error(), c.want);
      EXPECT_TRUE(requests.empty()) << "no renewal";
      // For the case without an entry this compares nullopt with nullopt: a failed lookup must not
      // create one.
      EXPECT_EQ(stored(account), c.entry) << "the record is left alone";
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r-ann");
    EXPECT_TRUE(got->starts_with("ya29.standin-"));
    // Mirrors the clock's floor at 0: with now = -5000 the stored expiry is 0 + 3599. Without the
    // max, the cast would wrap the negative time to a huge number.
    const std::uint64_t expiry = static_cast<std::uint64_t>(std::max<std::int64_t>(c.now, 0)) + 3599;
    // Compact, in key order, extra keys gone, the refresh token kept (no new one came).
    EXPECT_EQ(stored(account), R"({"access_token":")" + *got + R"(","refresh_token":"r-ann","expires_at":)" +
                                   std::to_string(expiry) + "}");
  }
}

TEST_F(VaultTokenSource, ANewRefreshTokenIsStoredAndARefusalPassesOn) {
  VaultTokens tokens([] { return at(kNow); });
  // From here a renewal also brings a new refresh token, which has to replace "r-ann" in the
  // record.
  standin.rotate_refresh_tokens("ann@example.com", true);
  store("ann", record(1));
  auto got = ask(tokens, "ann");
  ASSERT_TRUE(got) << got.error();
  auto rewritten = Json::parse(*stored("ann"));
  const std::string fresh = rewritten["refresh_token"];
  EXPECT_TRUE(fresh.starts_with("1//standin-refresh-")) << fresh;

  standin.revoke(fresh);
  // The record just written is good for another 3599 s and would be answered without a request.
  // Storing an expired one with the revoked token forces the renewal that gets refused.
  store("ann", record(1, fresh));
  auto refused = ask(tokens, "ann");
  EXPECT_EQ(refused ? *refused : refused.error(), "oauth: server: error=invalid_grant error_description=Bad Request");
  EXPECT_EQ(*stored("ann"), record(1, fresh));
}

TEST_F(VaultTokenSource, ReadsWhatThePageStoresAfterASignIn) {
  // The page stores the `tokens` of gmail_connect's result, as JSON text, with secrets_set.
  korvelith_lib::AppState app;
  korvelith_lib::ipc::Dispatcher d(app);
  secrets::install_secret_commands(d, app);
  // Goes through the same command and the same TokenSet-to-JSON conversion as the page, so a
  // change of field names on either side shows up here.
  auto put = [&](const korvelith_lib::gmail::TokenSet& t) {
    auto r = d.call_blocking("secrets_set", korvelith_lib::ipc::Json{{"store", "gmail-tokens"}, {"id", "acct-1"},
                                                                     {"value", korvelith_lib::gmail::Json(t).dump()}});
    ASSERT_TRUE(r) << r.error();
  };
  VaultTokens tokens([] { return at(kNow); });
  // No refresh token and 3000 s left: the record must still parse and its token come back as it
  // is.
  put({SecretString("ya29.from-sign-in"), std::nullopt, kNow + 3000});
  EXPECT_EQ(ask(tokens, "acct-1"), "ya29.from-sign-in");
  // Overwrites the same id while `tokens` lives on. The renewal below shows that the source reads
  // the vault again and doesn't answer from the first call.
  put({SecretString("ya29.old"), SecretString("r-ann"), kNow - 1});
  auto renewed = ask(tokens, "acct-1");
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(*renewed, "ya29.old");
}

TEST_F(VaultTokenSource, CallersForOneAccountShareOneRenewal) {
  store("ann", record(1));
  store("bob", record(kNow + 3000));
  VaultTokens tokens([] { return at(kNow); });
  // A slow token endpoint keeps the first renewal in flight while the others arrive.
  standin.add_fault({.route = "token", .count = 1, .delay = 500ms});
  // launch::async matters: under the default policy a call may be deferred until get(), and the
  // two would then run one after the other.
  auto first = std::async(std::launch::async, [&] { return ask(tokens, "ann"); });
  auto second = std::async(std::launch::async, [&] { return ask(tokens, "ann"); });
  // Another account is not held up by ann's lock.
  EXPECT_EQ(ask(tokens, "bob"), "stored-token");
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b) << "the waiter read the record its predecessor renewed";
  // The second caller finds expires_at at kNow + 3599, well over 60 s away, so it needs no request
  // of its own.
  EXPECT_EQ(standin.requests_of("token").size(), 1u);
  EXPECT_EQ(VaultTokens::shared(), VaultTokens::shared());
}

TEST_F(VaultTokenSource, VaultFailuresComeBackAsTheVaultsText) {
  VaultTokens tokens([] { return at(kNow); });
  const std::string long_id(1025, 'a');
  EXPECT_EQ(ask(tokens, long_id).error(), "Secure credential storage: invalid credential id");
  // Has to stay ahead of the first store() in this test, which creates the vault under `home`.
  EXPECT_FALSE(std::filesystem::exists(home / ".korvelith-native")) << "the vault was not touched";
  EXPECT_EQ(ask(tokens, "").error(), "Secure credential storage: invalid credential id");

  // The renewal succeeds but its write-back fails: the old record stays, so the next call
  // renews again with the old refresh token.
  store("ann", record(1));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error instead, so this must come before the limit is lowered.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 16 bytes is less than the record's text. Only the soft limit changes, so it can be raised
  // again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process. No ASSERT may stand between lowering and restoring it,
  // since an early return would leave later tests unable to write files.
  auto failed = ask(tokens, "ann");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Secure credential storage: ")) << failed.error();
  EXPECT_EQ(*stored("ann"), record(1));

  auto again = ask(tokens, "ann");
  ASSERT_TRUE(again) << again.error();
  auto requests = standin.requests_of("token");
  // One request from the call whose write failed and one from this call.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "grant_type=refresh_token&refresh_token=r-ann");
}

}  // namespace
