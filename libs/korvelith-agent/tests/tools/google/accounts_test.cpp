// The assistant's roster of shared Google accounts on a real state folder, with its
// refresh tokens in a secret store and its access tokens from the Google stand-in's token
// endpoint: the file, the secret names, the choice of an account and every answer of a
// token refresh.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/host.hpp>
#include <korvelith_agent/tools/google/accounts.hpp>
#include <korvelith_agent_testing/local_zone.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace google = korvelith_agent::tools::google;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using google_standin::GoogleStandin;
using google_standin::Json;
using korvelith_agent::config::GoogleConfig;
using korvelith_core::SecretString;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::chrono_literals;

namespace {

// Written the way the roster stores addresses, trimmed and in lower case, so it can be compared
// directly with listed addresses and error texts.
constexpr const char* kAnn = "ann@example.com";

kclock::LocalTime at_unix(std::int64_t secs) { return kclock::LocalTime::at(kclock::Instant(std::chrono::seconds(secs))); }

Json fixture(int lifetime = 3600) {
  return Json{{"client_id", "cid"},
              {"client_secret", "cs"},
              {"token_lifetime", lifetime},
              {"accounts", Json::array({Json{{"email", kAnn}, {"refresh_tokens", Json::array({"r-ann"})}}})}};
}

// The client id and secret must match those in `fixture`. `tail` is added to the base address so
// that a test can put surplus slashes there.
GoogleConfig config_for(const GoogleStandin& standin, std::string tail = "") {
  GoogleConfig c;
  c.client_id_setting = "cid";
  c.client_secret_setting = SecretString("cs");
  c.api_base = standin.base() + tail;
  return c;
}

// A secret store in memory whose reads are counted and whose removals can be made to fail.
struct CountedSecrets : korvelith_agent::host::MemorySecretStore {
  // The count lets a test show that the store was not asked at all. `Roster::secret` reads through
  // here too and raises it.
  std::expected<std::optional<SecretString>, korvelith_agent::util::IoError> get(std::string_view name) const override {
    ++reads;
    return MemorySecretStore::get(name);
  }
  // `fail_removal` refuses until it is cleared, while `failed_removals` refuses a set number of
  // times. fetch_sub returns the value before the subtraction: set to 1, the first call sees 1 and
  // fails, the next sees 0 and goes through. While `fail_removal` is set, the counter is not
  // touched.
  std::expected<void, korvelith_agent::util::IoError> remove(std::string_view name) const override {
    if (fail_removal || failed_removals.fetch_sub(1) > 0)
      return std::unexpected(korvelith_agent::util::IoError::other("the vault is locked"));
    return MemorySecretStore::remove(name);
  }
  // Mutable because the store's `get` and `remove` are const, and atomic because tests reach the
  // store from several threads.
  mutable std::atomic<int> reads = 0;
  std::atomic<bool> fail_removal = false;
  // Removals still to fail before they work again.
  mutable std::atomic<int> failed_removals = 0;
};

// The clock passed to `open` captures `this`, so a Roster must stay where it was built: a copy
// would share accounts that still read the first object's `now`. `accounts` is declared last and
// so is released before the folder and the store.
struct Roster {
  TempDir dir;
  std::shared_ptr<CountedSecrets> secrets = std::make_shared<CountedSecrets>();
  // The clock stands still unless a test moves it. A cached token therefore keeps its full
  // lifetime however long the test takes.
  kclock::Instant now = at_unix(1'800'000'000).instant;
  std::shared_ptr<google::GoogleAccounts> accounts;

  explicit Roster(GoogleConfig config = {}) { reopen(std::move(config)); }
  // Opens the roster again from the same folder and store, as after a restart: what was in the
  // file and the store returns, what was only in memory does not. It is a separate void function
  // because ASSERT_TRUE returns from the function it is in, which a constructor does not allow.
  void reopen(GoogleConfig config) {
    auto opened = google::GoogleAccounts::open(std::move(config), dir.path(), secrets, [this] { return now; });
    ASSERT_TRUE(opened) << opened.error().message;
    accounts = std::move(*opened);
  }
  void share(std::string email, std::string token = "r-ann") {
    auto added = accounts->add(email, SecretString(token), {"s1"}, at_unix(1'700'000'000));
    ASSERT_TRUE(added) << added.error().message;
  }
  // Turns the answer into plain strings, so a test can compare a token or a whole error with one
  // EXPECT_EQ.
  std::expected<std::string, std::string> token(std::string email = kAnn) {
    auto got = rt::block_on(accounts->access_token(std::move(email)));
    if (!got) return std::unexpected(got.error());
    return std::string(got->view());
  }
  // Gives nullopt for a missing secret. An error from the store gives nullopt too, but fails the
  // test first, so it cannot pass for an absent token.
  std::optional<std::string> secret(std::string_view email) {
    auto got = secrets->get(google::secret_name(email));
    EXPECT_TRUE(got);
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
  }
};

// The route limits the fault to the token endpoint. Status, body and content type can be set
// apart, which allows a 200 with an unusable body or an HTML error page.
google_standin::Fault token_fault(int status, std::string body, std::string content_type = "application/json") {
  google_standin::Fault f;
  f.route = "token";
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

std::vector<std::string> emails(const std::vector<google::AccountInfo>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.email);
  return out;
}

}  // namespace

TEST(GoogleConfig, GettersTrimTheBaseAndFallBackToGoogle) {
  GoogleConfig c;
  EXPECT_EQ(c.client_id(), std::nullopt);
  EXPECT_EQ(c.token_url(), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(c.gmail_base(), "https://gmail.googleapis.com/gmail/v1/users/me");
  EXPECT_EQ(c.calendar_base(), "https://www.googleapis.com/calendar/v3");
  // An empty setting counts as unset.
  c.client_id_setting = "";
  EXPECT_EQ(c.client_id(), std::nullopt);
  c.client_id_setting = "id";
  EXPECT_EQ(c.client_id(), "id");
  // However many slashes end the base, the path is joined with exactly one.
  for (const char* base : {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9//"}) {
    c.api_base = base;
    EXPECT_EQ(c.token_url(), "http://127.0.0.1:9/token") << base;
    EXPECT_EQ(c.gmail_base(), "http://127.0.0.1:9/gmail/v1/users/me") << base;
    EXPECT_EQ(c.calendar_base(), "http://127.0.0.1:9/calendar/v3") << base;
  }
  // A base that is set but empty once trimmed is still used as it is: the result is the bare path,
  // not Google's address, which applies only while `api_base` is unset.
  for (const char* base : {"", "/", "//"}) {
    c.api_base = base;
    EXPECT_EQ(c.token_url(), "/token") << base;
  }
}

TEST(GoogleAccounts, TheRosterFileKeepsTheListInOrderAndNoToken) {
  // The sharing time is written in the local zone, so the zone is fixed to make the file's bytes
  // exact: 1'700'000'000 seconds is 2023-11-14T22:13:20Z.
  run_fixture::LocalZone zone("UTC");
  Roster r;
  EXPECT_TRUE(r.accounts->list().empty());
  // The address is stored trimmed and in lower case, so later calls find the account in any
  // spelling. The token is trimmed as well, as the re-share with spaces around `r-ann-2` shows.
  r.share("  Ann@Example.COM ");
  r.share("bob@example.com", "r-bob");
  EXPECT_EQ(emails(r.accounts->list()), (std::vector<std::string>{kAnn, "bob@example.com"}));
  // Sharing again moves the account to the end and clears its flag.
  r.accounts->mark_needs_reshare(kAnn);
  EXPECT_TRUE(r.accounts->list()[0].needs_reshare);
  r.share(kAnn, " r-ann-2 ");
  const auto list = r.accounts->list();
  EXPECT_EQ(emails(list), (std::vector<std::string>{"bob@example.com", kAnn}));
  EXPECT_FALSE(list[1].needs_reshare);
  EXPECT_EQ(r.secret(kAnn), "r-ann-2");
  const std::string file = read_file(r.dir / "google-accounts.json");
  // The comparison covers every byte: key order, indentation of two spaces and no newline at the
  // end. A change to the writer's layout has to be made here too.
  EXPECT_EQ(file,
            "{\n  \"accounts\": [\n    {\n      \"email\": \"bob@example.com\",\n      \"scopes\": [\n        \"s1\"\n"
            "      ],\n      \"shared_at\": \"2023-11-14T22:13:20Z\",\n      \"needs_reshare\": false\n    },\n"
            "    {\n      \"email\": \"ann@example.com\",\n      \"scopes\": [\n        \"s1\"\n      ],\n"
            "      \"shared_at\": \"2023-11-14T22:13:20Z\",\n      \"needs_reshare\": false\n    }\n  ]\n}");
  // Both tokens shared here begin with `r-`, so one search covers them.
  EXPECT_EQ(file.find("r-"), std::string::npos);
  r.reopen({});
  EXPECT_EQ(r.accounts->list(), list);
  // `remove` returns an expected bool. ASSERT_TRUE looks only at whether an error came back;
  // comparing with true or false, as below, checks whether the address was listed.
  ASSERT_TRUE(r.accounts->remove("BOB@example.com "));
  ASSERT_TRUE(r.accounts->remove(kAnn));
  EXPECT_EQ(r.accounts->remove(kAnn), false);
  EXPECT_EQ(read_file(r.dir / "google-accounts.json"), "{\n  \"accounts\": []\n}");
  EXPECT_EQ(r.secret(kAnn), std::nullopt);
}

TEST(GoogleAccounts, OpenReadsWhatItCanAndFailsOnlyOnAnUnreadableFile) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> emails;
  };
  // Content that cannot be used opens as an empty roster instead of failing. A missing `shared_at`
  // is enough for that, while `scopes` and the flag may be absent.
  const Case cases[] = {
      {"missing shared_at", R"({"accounts":[{"email":"a@x.com"}]})", {}},
      {"not JSON", "{", {}},
      {"no accounts key", R"({"other":1})", {}},
      {"scopes and flag absent, other keys ignored",
       R"({"accounts":[{"email":"a@x.com","shared_at":"2024-01-01T00:00:00+02:00","x":1}],"y":2})", {"a@x.com"}},
  };
  for (const auto& c : cases) {
    Roster r;
    // The constructor has already opened an empty folder, so the file takes effect through the
    // reopen that follows.
    write_file(r.dir / "google-accounts.json", c.bytes);
    r.reopen({});
    EXPECT_EQ(emails(r.accounts->list()), c.emails) << c.name;
  }
  Roster r;
  // A folder under the roster's name exists but cannot be read as a file, and that is an error. A
  // missing file is not: each Roster here starts without one.
  fs::create_directory(r.dir / "google-accounts.json");
  auto opened = google::GoogleAccounts::open({}, r.dir.path(), r.secrets);
  EXPECT_FALSE(opened);
}

TEST(GoogleAccounts, AddRefusesABadAddressOrTokenAndReportsAFailedWrite) {
  Roster r;
  auto no_at = r.accounts->add("ann.example.com", SecretString("t"), {}, at_unix(0));
  ASSERT_FALSE(no_at);
  EXPECT_EQ(no_at.error().message, "email is not an address");
  // The token is trimmed before the check, so white space alone counts as empty.
  auto blank = r.accounts->add(kAnn, SecretString("  \n"), {}, at_unix(0));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "refresh token is empty");
  EXPECT_TRUE(r.accounts->list().empty());
  // A folder where the temporary file must go makes the write fail: memory keeps what the
  // file has, and the new account's token does not stay behind.
  r.share("bob@example.com");
  fs::create_directory(r.dir / "google-accounts.md.tmp");
  EXPECT_FALSE(r.accounts->add(kAnn, SecretString("t"), {}, at_unix(0)));
  EXPECT_EQ(emails(r.accounts->list()), (std::vector<std::string>{"bob@example.com"}));
  EXPECT_EQ(r.secret(kAnn), std::nullopt);
  // A re-share that cannot be written leaves the account where and as it was.
  EXPECT_FALSE(r.accounts->add("Bob@example.com", SecretString("t2"), {"new"}, at_unix(5)));
  ASSERT_EQ(r.accounts->list().size(), 1u);
  EXPECT_EQ(r.accounts->list()[0].scopes, (std::vector<std::string>{"s1"}));
  fs::remove(r.dir / "google-accounts.md.tmp");
  // Reading from disk again shows that the failed writes left the earlier file as it was.
  r.reopen({});
  EXPECT_EQ(emails(r.accounts->list()), (std::vector<std::string>{"bob@example.com"}));
}

TEST(GoogleAccounts, AFlagThatCannotBeWrittenIsKeptQueuedAndWrittenNextTime) {
  Roster r;
  r.share(kAnn);
  // The second account is there to be removed later, which forces a write of the roster without
  // touching the flagged account.
  r.share("bob@example.com");
  fs::create_directory(r.dir / "google-accounts.md.tmp");
  r.accounts->mark_needs_reshare(kAnn);
  EXPECT_TRUE(r.accounts->list()[0].needs_reshare);
  // Taking the list empties the queue, so each flagged account is handed out once, even though its
  // flag did not reach the file.
  EXPECT_EQ(r.accounts->take_needing_reshare(), (std::vector<std::string>{kAnn}));
  // Flagged once: a second refusal neither writes nor queues it again.
  r.accounts->mark_needs_reshare(kAnn);
  EXPECT_TRUE(r.accounts->take_needing_reshare().empty());
  fs::remove(r.dir / "google-accounts.md.tmp");
  // The next write of the roster carries the flag to the file.
  ASSERT_EQ(r.accounts->remove("bob@example.com"), true);
  // The new object knows only what the file holds, so the flag seen below must have been written
  // by the removal.
  r.reopen({});
  ASSERT_EQ(emails(r.accounts->list()), (std::vector<std::string>{kAnn}));
  EXPECT_TRUE(r.accounts->list()[0].needs_reshare);
}

TEST(GoogleAccounts, RemovingKeepsTheAccountUntilItsTokenIsGone) {
  Roster r;
  r.share(kAnn);
  r.secrets->fail_removal = true;
  // The failed token removal ends the call before the roster changes. Dropping the row first would
  // leave a token in the store that no listed account points to.
  auto failed = r.accounts->remove(kAnn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the vault is locked");
  // Still listed, in memory and in the file, so removing it again can reach the token.
  EXPECT_EQ(emails(r.accounts->list()), (std::vector<std::string>{kAnn}));
  r.reopen({});
  EXPECT_EQ(emails(r.accounts->list()), (std::vector<std::string>{kAnn}));
  EXPECT_EQ(r.secret(kAnn), "r-ann");
  r.secrets->fail_removal = false;
  EXPECT_EQ(r.accounts->remove(kAnn), true);
  EXPECT_TRUE(r.accounts->list().empty());
  EXPECT_EQ(r.secret(kAnn), std::nullopt);
  EXPECT_EQ(r.accounts->remove(kAnn), false);
}

TEST(GoogleAccounts, RemovingAnUnlistedAddressDropsATokenAFailedShareLeftBehind) {
  Roster r;
  fs::create_directory(r.dir / "google-accounts.md.tmp");
  // The roster write fails and so does dropping the new token again.
  r.secrets->failed_removals = 1;
  // `add` puts the token in the store before it writes the roster. The write fails on the folder,
  // and the attempt to take the token back uses up the one failure set above, so `r-ann` stays
  // without a row.
  EXPECT_FALSE(r.accounts->add(kAnn, SecretString("r-ann"), {}, at_unix(0)));
  EXPECT_TRUE(r.accounts->list().empty());
  ASSERT_EQ(r.secret(kAnn), "r-ann");
  fs::remove(r.dir / "google-accounts.md.tmp");
  // False says that the address was not listed, yet the stored token is dropped all the same.
  EXPECT_EQ(r.accounts->remove("Ann@Example.com"), false);
  EXPECT_EQ(r.secret(kAnn), std::nullopt);
}

TEST(GoogleAccounts, AnAccountNotListedGetsNoTokenFromTheStore) {
  GoogleStandin standin(fixture());
  Roster r(config_for(standin));
  // A token left in the store for an address the roster does not list.
  ASSERT_TRUE(r.secrets->set(google::secret_name(kAnn), SecretString("r-ann")));
  // Taken just before the call. The next check shows that the roster is consulted first: an
  // unlisted address leads neither to a read of the store nor to a request.
  const int reads = r.secrets->reads.load();
  EXPECT_EQ(r.token(), std::unexpected(std::string("ann@example.com is not shared with the assistant")));
  EXPECT_EQ(r.secrets->reads.load(), reads);
  EXPECT_TRUE(standin.requests_of("token").empty());
}

TEST(GoogleAccounts, SecretNamesAreOneToOne) {
  struct Case {
    const char* email;
    const char* name;
  };
  const Case cases[] = {
      {"ann@example.com", "google-ann@example.com"},
      {"Ann.B-c_d@Example.com", "google-ann.b-c_d@example.com"},
      // Sanitised into another address's name: a digest of the address follows.
      {"a+b@x.com", "google-a_b@x.com-"},
      {"\xC3\xA9@x.com", "google-_@x.com-"},
  };
  // Compared by prefix because a name that had to be altered ends in a digest. The two bytes of
  // the accented letter become a single underscore, so replacement goes by character and not by
  // byte.
  for (const auto& c : cases) EXPECT_TRUE(google::secret_name(c.email).starts_with(c.name)) << c.email;
  EXPECT_EQ(google::secret_name("a+b@x.com").size(), std::string("google-a_b@x.com-").size() + 8);
  EXPECT_NE(google::secret_name("a+b@x.com"), google::secret_name("a_b@x.com"));
  EXPECT_NE(google::secret_name("a+b@x.com"), google::secret_name("a b@x.com"));
  EXPECT_EQ(google::secret_name("A+B@x.com"), google::secret_name("a+b@x.com"));

  // The same rule seen through the roster: with a shared name, the second token would overwrite
  // the first, and removing one account would take the other's token with it.
  Roster r;
  r.share("a+b@x.com", "token-plus");
  r.share("a_b@x.com", "token-underscore");
  EXPECT_EQ(r.secret("a+b@x.com"), "token-plus");
  EXPECT_EQ(r.secret("a_b@x.com"), "token-underscore");
  ASSERT_TRUE(r.accounts->remove("a+b@x.com"));
  EXPECT_EQ(r.secret("a+b@x.com"), std::nullopt);
  EXPECT_EQ(r.secret("a_b@x.com"), "token-underscore");
}

TEST(GoogleAccounts, ResolveAmongPicksOneAccountOrSaysWhy) {
  const google::AccountInfo ann{kAnn, {}, at_unix(0), false};
  const google::AccountInfo bob{"bob@example.com", {}, at_unix(0), false};
  struct Case {
    std::vector<google::AccountInfo> accounts;
    std::optional<std::string_view> id;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::unexpected("no Google account is shared with the assistant")},
      {{ann}, std::nullopt, kAnn},
      {{ann}, "  ", kAnn},
      {{ann}, "ME", kAnn},
      {{ann, bob}, "me", std::unexpected("more than one account is shared; pass account_id: ann@example.com, bob@example.com")},
      {{ann, bob}, " BOB@example.com ", "bob@example.com"},
      {{ann, bob}, "carol@example.com",
       std::unexpected("account_id \"carol@example.com\" is not shared; shared accounts: ann@example.com, bob@example.com")},
      {{}, "x\"y\\z\n", std::unexpected("account_id \"x\\\"y\\\\z\": no Google account is shared with the assistant")},
      {{ann}, "ann@example.co", std::unexpected("account_id \"ann@example.co\" is not shared; shared accounts: ann@example.com")},
  };
  for (const auto& c : cases) {
    auto got = google::resolve_among(c.accounts, c.id);
    // Reduces the chosen account to its address, so that a success and an error can both be
    // compared with `want`.
    const std::expected<std::string, std::string> as_text =
        got ? std::expected<std::string, std::string>(got->email) : std::unexpected(got.error());
    EXPECT_EQ(as_text, c.want) << c.id.value_or("<none>");
  }
}

TEST(GoogleAccounts, AccessTokensTravelWithFormCredentialsAndAreCachedWhileTheyLiveOver60Seconds) {
  // A cached token is reused only while more than 60 seconds remain. As the clock stands still, 61
  // leaves 61 seconds at the second call and one request in total; 60 misses the limit and gives
  // two.
  for (int lifetime : {61, 60}) {
    GoogleStandin standin(fixture(lifetime));
    // The surplus slashes must be gone by the time of the request; the target below is exactly
    // `/token`.
    Roster r(config_for(standin, "//"));
    r.share(kAnn);
    // Asked in another spelling than the second call, so the single request at 61 seconds also
    // shows that the cache goes by the normalised address.
    auto first = r.token("Ann@Example.com");
    ASSERT_TRUE(first) << first.error();
    auto second = r.token();
    ASSERT_TRUE(second) << second.error();
    const auto seen = standin.requests_of("token");
    ASSERT_EQ(seen.size(), lifetime == 61 ? 1u : 2u) << lifetime;
    EXPECT_EQ(seen[0].target, "/token");
    EXPECT_EQ(seen[0].client_auth, "form");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[0].body, "client_id=cid&client_secret=cs&refresh_token=r-ann&grant_type=refresh_token");
    if (lifetime == 61) EXPECT_EQ(*first, *second);
    // Sharing again drops the cached token.
    r.share(kAnn);
    // One more request than before in both rounds: 1 + 1 = 2 for 61 seconds, where the cache would
    // otherwise have answered, and 2 + 1 = 3 for 60.
    ASSERT_TRUE(r.token());
    EXPECT_EQ(standin.requests_of("token").size(), lifetime == 61 ? 2u : 3u);
  }
}

TEST(GoogleAccounts, ALifetimeTooLongForTheClockSaturates) {
  GoogleStandin standin(fixture());
  Roster r(config_for(standin));
  r.share(kAnn);
  // The lifetime is 2^64 - 1 seconds, which does not fit the clock when added to `now`. The expiry
  // is held at the latest possible time; a wrapped sum could lie in the past and cost a second
  // request.
  standin.add_fault(token_fault(200, R"({"access_token":"forever","expires_in":18446744073709551615})"));
  EXPECT_EQ(r.token(), "forever");
  EXPECT_EQ(r.token(), "forever");
  EXPECT_EQ(standin.requests_of("token").size(), 1u);
}

TEST(GoogleAccounts, EveryFailedRefreshSaysWhy) {
  GoogleStandin standin(fixture());
  // Here `error` is an object rather than a string. The message then gives the HTTP status alone,
  // while a string such as `invalid_request` is added in brackets.
  const std::string unauthorized = R"({"error":{"code":401,"message":"no","status":"UNAUTHENTICATED"}})";
  struct Case {
    const char* name;
    std::optional<google_standin::Fault> fault;
    bool client = true;
    bool shared = true;  // false: the token is missing from the store
    // The beginning of the expected message. The case of a success without a token stops at an
    // open bracket because the parser's own words follow.
    std::string want;
  };
  const Case cases[] = {
      {"401 with an object error", token_fault(401, unauthorized), true,
       true, "token refresh for ann@example.com failed with HTTP 401 Unauthorized"},
      {"500 with HTML",
       token_fault(500, "<html>oops</html>", "text/html"),
       true, true, "token refresh for ann@example.com failed with HTTP 500 Internal Server Error"},
      {"invalid_request", token_fault(400, R"({"error":"invalid_request"})"),
       true, true, "token refresh for ann@example.com failed with HTTP 400 Bad Request (invalid_request)"},
      {"a success without a token", token_fault(200, R"({"expires_in":5})"),
       true, true, "token refresh for ann@example.com: unexpected response ("},
      {"no client id", std::nullopt, false, true,
       "the daemon was not built with Google credentials (GOOGLE_OAUTH_CLIENT_ID); set [assistant.google] client_id"},
      {"no refresh token", std::nullopt, true, false,
       "no refresh token stored for ann@example.com; share the account again from the app"},
  };
  for (const auto& c : cases) {
    standin.reset();
    auto config = config_for(standin);
    if (!c.client) config.client_id_setting.reset();
    Roster r(config);
    r.share(kAnn);
    // Listed, but its token gone from the store.
    if (!c.shared) ASSERT_TRUE(r.secrets->MemorySecretStore::remove(google::secret_name(kAnn)));
    if (c.fault) standin.add_fault(*c.fault);
    auto got = r.token();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.want)) << c.name << ": " << got.error();
    // None of these failures says that the grant itself is dead, so none may flag the account.
    // Only `invalid_grant`, tested next, does that.
    for (const auto& a : r.accounts->list()) EXPECT_FALSE(a.needs_reshare) << c.name;
  }
  // Nothing listening.
  GoogleConfig closed;
  closed.client_id_setting = "cid";
  closed.api_base = "http://127.0.0.1:1";
  Roster r(closed);
  r.share(kAnn);
  auto got = r.token();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("token refresh for ann@example.com: ")) << got.error();
}

TEST(GoogleAccounts, ARefusedGrantFlagsTheAccountOnceAndStopsAsking) {
  GoogleStandin standin(fixture());
  Roster r(config_for(standin));
  r.share(kAnn, "r-revoked");
  // One slot per thread, sized beforehand, so the two threads write to different elements. The
  // inner block ends by joining both, and the results are read after that.
  std::vector<std::expected<std::string, std::string>> got(2);
  {
    std::jthread a([&] { got[0] = r.token(); });
    std::jthread b([&] { got[1] = r.token(); });
  }
  const std::string refused =
      "Google no longer accepts the sign-in for ann@example.com (invalid_grant); reconnect the account in the app";
  const std::string flagged = "Google no longer accepts the sign-in for ann@example.com; reconnect the account in the app";
  // Which message a thread gets depends on timing: one that reaches the endpoint reports
  // `invalid_grant`, one that arrives after the flag was set gets the shorter text without a
  // request.
  for (const auto& g : got) {
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error() == refused || g.error() == flagged) << g.error();
  }
  // Two refusals at once still queue the account a single time.
  EXPECT_EQ(r.accounts->take_needing_reshare(), (std::vector<std::string>{kAnn}));
  EXPECT_TRUE(r.accounts->take_needing_reshare().empty());
  EXPECT_TRUE(r.accounts->list()[0].needs_reshare);
  EXPECT_NE(read_file(r.dir / "google-accounts.json").find("\"needs_reshare\": true"), std::string::npos);
  const auto asked = standin.requests_of("token").size();
  // A flagged account is refused from the roster alone, so the number of requests stays the same.
  EXPECT_EQ(r.token(), std::unexpected(flagged));
  EXPECT_EQ(standin.requests_of("token").size(), asked);
}

// Sets a hook for one test and takes it away again, whatever the test's end.
template <typename F>
struct Hooked {
  F& hook;
  // Both parameters must deduce the same F, so callers wrap their lambda in the hook's exact
  // std::function type. The hook is global and is set to null at the end, not to its former value,
  // so two Hooked objects on one hook cannot be nested.
  Hooked(F& h, F f) : hook(h) { hook = std::move(f); }
  ~Hooked() { hook = nullptr; }
};

TEST(GoogleAccounts, ARefusedGrantWritesTheFlagOffTheRuntimesThreads) {
  GoogleStandin standin(fixture());
  Roster r(config_for(standin));
  r.share(kAnn);
  standin.add_fault(token_fault(400, R"({"error":"invalid_grant"})"));
  // Atomic because the hook runs on whichever thread writes the roster.
  std::atomic<int> writes = 0, on_runtime = 0;
  Hooked h(google::test_hooks::on_roster_persist, std::function<void()>([&] {
             ++writes;
             if (rt::on_runtime_thread()) ++on_runtime;
           }));
  EXPECT_FALSE(r.token());
  // The share came before the hook was set, so the one write counted is that of the flag.
  EXPECT_EQ(writes.load(), 1);
  // Writing the file blocks; on a runtime thread it would hold up the other tasks that thread
  // serves.
  EXPECT_EQ(on_runtime.load(), 0);
  EXPECT_TRUE(r.accounts->list()[0].needs_reshare);
}

TEST(GoogleAccounts, ARefreshInFlightLeavesANewShareAndARemovalAlone) {
  struct Case {
    const char* name;
    std::string fault;  // the token endpoint's answer to the refresh in flight; "" for a token
    // Runs after the endpoint has answered and before the roster acts on the answer, the moment at
    // which the account in memory may no longer be the one the refresh began with.
    std::function<void(google::GoogleAccounts&)> meanwhile;
    bool listed;
  };
  const Case cases[] = {
      {"invalid_grant after a re-share", R"({"error":"invalid_grant"})",
       [](google::GoogleAccounts& a) { ASSERT_TRUE(a.add(kAnn, SecretString("r-ann"), {}, at_unix(0))); }, true},
      {"a token after a re-share", "",
       [](google::GoogleAccounts& a) { ASSERT_TRUE(a.add(kAnn, SecretString("r-ann"), {}, at_unix(0))); }, true},
      {"a token after a removal", "", [](google::GoogleAccounts& a) { ASSERT_EQ(a.remove(kAnn), true); }, false},
  };
  for (const auto& c : cases) {
    GoogleStandin standin(fixture());
    Roster r(config_for(standin));
    r.share(kAnn);
    if (!c.fault.empty()) standin.add_fault(token_fault(400, c.fault));
    {
      Hooked h(google::test_hooks::on_token_reply, std::function<void(const std::string&)>([&](const std::string&) {
                 google::test_hooks::on_token_reply = nullptr;
                 c.meanwhile(*r.accounts);
               }));
      // The caller still gets what its own refresh brought, a token even when the account has been
      // removed meanwhile. What must not happen is that this late answer changes the roster or the
      // cache.
      EXPECT_EQ(r.token().has_value(), c.fault.empty()) << c.name;
    }
    standin.clear_faults();
    if (c.listed) {
      ASSERT_EQ(r.accounts->list().size(), 1u) << c.name;
      // The re-share stores the same token text, `r-ann`, so comparing tokens would not tell the
      // new share from the old one. The late refusal must be recognised as belonging to the
      // earlier share.
      EXPECT_FALSE(r.accounts->list()[0].needs_reshare) << c.name;
      EXPECT_TRUE(r.accounts->take_needing_reshare().empty()) << c.name;
      EXPECT_EQ(read_file(r.dir / "google-accounts.json").find("\"needs_reshare\": true"), std::string::npos) << c.name;
      // The new share asks the endpoint itself.
      const auto asked = standin.requests_of("token").size();
      EXPECT_TRUE(r.token()) << c.name;
      // One more request shows that the token from the earlier refresh was not cached for the new
      // share.
      EXPECT_EQ(standin.requests_of("token").size(), asked + 1) << c.name;
    } else {
      EXPECT_TRUE(r.accounts->list().empty()) << c.name;
      EXPECT_EQ(r.token(), std::unexpected(std::string("ann@example.com is not shared with the assistant"))) << c.name;
    }
  }
}

TEST(GoogleAccounts, AWriterHeldAfterTakingTheListCannotOverwriteANewerOne) {
  Roster r;
  r.share(kAnn);
  // Declared after the roster, so it is joined before the roster goes away, and outside the block,
  // so the handle outlives the hook that starts it.
  std::jthread other;
  {
    // The first writer takes the list [ann, a], then waits until the second has begun to
    // add b.
    Hooked h(google::test_hooks::on_roster_persist, std::function<void()>([&] {
               google::test_hooks::on_roster_persist = nullptr;
               std::atomic<bool> started = false;
               other = std::jthread([&] {
                 started = true;
                 ASSERT_TRUE(r.accounts->add("b@x.com", SecretString("t"), {}, at_unix(0)));
               });
               const auto until = std::chrono::steady_clock::now() + 10s;
               while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
               // Give the second writer the chance to finish, if it can.
               std::this_thread::sleep_for(50ms);
             }));
    // Held in the hook with [ann, a] in hand. If the second writer could finish meanwhile, its
    // file with b would be overwritten by this older list.
    ASSERT_TRUE(r.accounts->add("a@x.com", SecretString("t"), {}, at_unix(0)));
    // The second add can finish only after the first; without this join the checks below might run
    // before b is listed.
    other.join();
  }
  EXPECT_EQ(emails(r.accounts->list()), (std::vector<std::string>{kAnn, "a@x.com", "b@x.com"}));
  // Memory and file are compared through the roster's own writer, so a file with an older list
  // fails even if the list in memory is right.
  EXPECT_EQ(read_file(r.dir / "google-accounts.json"), google::roster_file(r.accounts->list()));
}

TEST(GoogleAccounts, ConcurrentWritesLeaveTheNewestList) {
  Roster r;
  {
    std::vector<std::jthread> writers;
    // 6 threads with 15 addresses each make 90. Thread and index are both part of the address, so
    // no add turns into a re-share, which would replace a row instead of adding one.
    for (int t = 0; t < 6; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          auto added = r.accounts->add(fmt::format("u{}-{}@x.com", t, i), SecretString("t"), {}, at_unix(0));
          EXPECT_TRUE(added) << added.error().message;
        }
      });
  }
  EXPECT_EQ(r.accounts->list().size(), 90u);
  // Whichever thread finishes last, the file must hold all 90 in the order of the list in memory.
  // The inner block has joined the writers, so nothing changes between the two reads.
  EXPECT_EQ(read_file(r.dir / "google-accounts.json"), google::roster_file(r.accounts->list()));
  EXPECT_FALSE(fs::exists(r.dir / "google-accounts.md.tmp"));
}
