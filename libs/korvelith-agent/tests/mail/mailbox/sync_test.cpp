// Fetching held messages, the first download and the sync run of the mailbox mirror,
// against the Google stand-in on loopback with small pacing and rests.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/mail/mailbox.hpp>
#include <korvelith_agent_testing/standin_tokens.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/small_disk.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace mailbox = korvelith_agent::mailbox;
namespace gmail = korvelith_agent::tools::google::gmail;
namespace rt = korvelith_core::rt;
using google_standin::Json;
using korvelith_agent_testing::StandinTokens;
using korvelith_testing::eventually;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAnn = "ann@example.com";
// The wall clock is pinned to this value, so times the mirror stores can be compared for equality,
// and ages such as kNow - 299 are exact.
constexpr std::int64_t kNow = 1'800'000'000;

Json message(const std::string& id, std::vector<std::string> labels = {"INBOX"}) {
  return {{"id", id},
          {"threadId", "t-" + id},
          {"labelIds", labels},
          {"internalDate", "1700000000000"},
          {"snippet", "snip " + id},
          {"headers", {{"From", "bob@example.com"}, {"Subject", "Subject " + id}}},
          {"text", "body of " + id}};
}

Json mailbox_of(int count, const std::string& prefix = "m") {
  Json messages = Json::array();
  for (int i = 0; i < count; ++i) messages.push_back(message(fmt::format("{}{}", prefix, i)));
  return messages;
}

std::vector<std::string> ids(int count, const std::string& prefix = "m") {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// With these waits an attempt that fails is tried again within milliseconds. A test that needs a
// rest to last, so that it can look at the mirror while it rests, passes its own config instead.
mailbox::MailboxConfig fast() {
  mailbox::MailboxConfig c;
  c.pacing = 1ms;
  c.min_rest = 5ms;
  c.max_slowdown = 20ms;
  c.retry_delay = 5ms;
  return c;
}

struct World {
  // The account's history id is 100, the same as complete() stores, so a sync of a completed
  // mirror finds nothing new unless a test scripts a history reply or adds a message.
  explicit World(Json messages = Json::array(), mailbox::MailboxConfig config = fast())
      : standin(Json{{"accounts", {{{"email", kAnn}, {"history_id", 100}, {"messages", std::move(messages)}}}}}),
        boxes(mailbox::Mailboxes::with_config(dir.path(), standin.gmail_base(), korvelith_agent::http::client(),
                                              tokens, config)) {
    boxes->fix_unix_clock(kNow);
  }
  // A download task still running would outlive the stand-in its tokens come from.
  ~World() {
    boxes->cancel("ann");
    // The account may not be open, for instance after a forget, and then there is no task of its
    // to wait for. The cancel above cuts a rest short, so the wait does not last as long as the
    // rest would.
    if (auto open = boxes->by_email(kAnn)) EXPECT_TRUE(eventually([&] { return !open->is_downloading(); }));
  }
  TempDir dir;
  google_standin::GoogleStandin standin;
  std::shared_ptr<StandinTokens> tokens =
      std::make_shared<StandinTokens>(standin, std::map<std::string, std::string>{{"ann", kAnn}});
  std::shared_ptr<mailbox::Mailboxes> boxes;

  // Repeated calls give the same open Account until boxes is replaced or the account is forgotten.
  // After that a call opens it afresh from the folder.
  std::shared_ptr<mailbox::Account> account() {
    auto opened = boxes->account("ann", kAnn);
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }
  mailbox::Run run() { return mailbox::Run(boxes, "ann", account()); }
  // A mirror whose download completed, reading history from 100.
  std::shared_ptr<mailbox::Account> complete(std::optional<std::int64_t> reconciled = kNow) {
    auto a = account();
    a->update_store([&](mailbox::Store& s) {
      // These two fields together send a sync to the history. Without the first it starts a
      // download, and without a history id it has no point to read from.
      s.state.backfill_complete = true;
      s.state.history_id = "100";
      // The default of kNow keeps the daily reconcile from being due, so a sync then makes no
      // listing request.
      s.state.last_reconciled_at = reconciled;
    });
    return a;
  }
  void hold(const std::string& id, std::vector<std::string> labels = {"INBOX"}) {
    ASSERT_TRUE(account()->put({id, "t-" + id, "", "", "", "", "", "held", std::move(labels)}));
  }
  // The result reads as messages taken in, messages taken out, and whether a download is under
  // way. Blocking here means that a test which wants to act during a sync must run this on another
  // thread.
  std::expected<mailbox::SyncResult, std::string> sync(bool force = false,
                                                        std::optional<std::int64_t> skip = std::nullopt) {
    return rt::block_on(boxes->sync("ann", kAnn, force, skip));
  }
  mailbox::SyncState state() {
    // The lambda returns by value, so the caller gets a snapshot that a download in the background
    // cannot change.
    return account()->read_store([](const mailbox::Store& s) { return s.state; });
  }
  std::size_t held() {
    return account()->read_store([](const mailbox::Store& s) { return s.index.size(); });
  }
  std::size_t gets(std::string_view format = "full") {
    std::size_t n = 0;
    for (const auto& seen : standin.requests_of("messages.get")) {
      // A request without a format parameter counts as full, so whole fetches are told apart from
      // the minimal re-reads that bring only labels.
      std::string f = "full";
      for (const auto& [k, v] : seen.query)
        if (k == "format") f = v;
      if (f == format) ++n;
    }
    return n;
  }
  // Both halves are needed: the completion mark says nothing about whether the background task has
  // ended, and the flag also goes off when a download is cancelled.
  bool downloaded() { return state().backfill_complete && !account()->is_downloading(); }
};

google_standin::Fault fault(std::string route, int status, std::string body = "", int count = 1) {
  google_standin::Fault f;
  f.route = std::move(route);
  f.status = status;
  f.count = count;
  f.body = std::move(body);
  return f;
}

google_standin::Fault rate_limit(std::string route) {
  // No Retry-After header is set, so the length of the rest comes from the config unless the test
  // adds one.
  return fault(std::move(route), 429,
               google_standin::google_error(429, "Rate Limit Exceeded", "rateLimitExceeded", "RESOURCE_EXHAUSTED"));
}

std::string query(const google_standin::Seen& seen, std::string_view key) {
  for (const auto& [k, v] : seen.query)
    if (k == key) return v;
  // An absent parameter gives this text, which keeps it apart from one that was sent empty.
  return "(none)";
}

using Fetched = std::pair<std::uint64_t, std::optional<std::string>>;

}  // namespace

// ---- Fetching held messages ------------------------------------------------------------

TEST(MailboxFetch, StoresDropsAndSkipsWithoutSavingTheIndex) {
  // t1 carries the real trash id, while t2 carries a lower-case lookalike that must not keep it
  // out.
  World w(Json::array({message("a"), message("t1", {"INBOX", "TRASH"}), message("t2", {"INBOX", "trash"})}));
  auto run = w.run();
  // An empty list returns before a token is asked for, which the two checks below confirm.
  EXPECT_EQ(rt::block_on(run.fetch_held({})), (Fetched{0, std::nullopt}));
  EXPECT_EQ(w.tokens->asked, 0);
  EXPECT_TRUE(w.standin.requests().empty());

  // Gone everywhere: nothing, and no error.
  EXPECT_EQ(rt::block_on(run.fetch_held({"x1", "x2"})), (Fetched{0, std::nullopt}));

  // Held beforehand, t1 has to be removed by the fetch, its file included, and not merely passed
  // over.
  w.hold("t1");
  const auto revision = run.account().index_revision();
  // Two are stored, a and t2. The unknown id is skipped without an error, and t1 is dropped
  // because it is in the trash.
  EXPECT_EQ(rt::block_on(run.fetch_held({"a", "gone", "t1", "t2"})), (Fetched{2, std::nullopt}));
  EXPECT_TRUE(run.account().holds("a"));
  EXPECT_TRUE(run.account().holds("t2")) << "only the upper-case id keeps a message out";
  EXPECT_FALSE(run.account().holds("t1"));
  EXPECT_FALSE(fs::exists(run.account().folder() / "messages" / "t1.json"));
  EXPECT_TRUE(fs::exists(run.account().folder() / "messages" / "a.json"));
  // A fetch writes message files but leaves the index to its caller, so a long list does not
  // rewrite the index for each message.
  EXPECT_FALSE(fs::exists(run.account().folder() / "index.json"));
  EXPECT_EQ(run.account().index_revision(), revision);
  // One token for the call with x1 and x2 and one for the call with four ids; the empty call
  // needed none.
  EXPECT_EQ(w.tokens->asked, 2) << "one token a call";
}

// A rate limit on the third of ten ids stops the fetch there; a fetch concurrency of 0
// fetches one at a time, so nothing after it was asked for.
TEST(MailboxFetch, ARateLimitStopsTheFetch) {
  auto config = fast();
  config.fetch_concurrency = 0;
  World w(mailbox_of(10), config);
  // The requests for m0 and m1 are answered as usual, and the one for m2 meets the 429 queued
  // below.
  w.standin.add_fault(fault("messages.get", 0, "", 2));
  w.standin.add_fault(rate_limit("messages.get"));
  auto run = w.run();
  testing::internal::CaptureStderr();
  // The count comes back beside the error, so a caller knows that two messages were stored before
  // the stop.
  EXPECT_EQ(rt::block_on(run.fetch_held(ids(10))), (Fetched{2, "Gmail rate-limited ann@example.com"}));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.standin.requests_of("messages.get").size(), 3u);
  EXPECT_TRUE(w.boxes->cooling("ann"));
  EXPECT_EQ(w.held(), 2u);
}

TEST(MailboxFetch, ACancelDuringAFetchStoresNothingMore) {
  World w(mailbox_of(3));
  auto slow = fault("messages.get", 0);
  // The delay keeps the first reply on its way long enough for the cancel to arrive before it.
  slow.delay = 1500ms;
  w.standin.add_fault(slow);
  auto run = w.run();
  auto result = std::async(std::launch::async, [&] { return rt::block_on(run.fetch_held(ids(3))); });
  // Cancelling before the request was seen would test something else: a run that stops without
  // asking for anything.
  ASSERT_TRUE(eventually([&] { return w.standin.requests_of("messages.get").size() == 1; }));
  w.boxes->cancel("ann");
  EXPECT_EQ(result.get(), (Fetched{0, "sync cancelled"}));
  EXPECT_EQ(w.held(), 0u) << "the message arrived whole but the run was cancelled";
  EXPECT_EQ(w.standin.requests_of("messages.get").size(), 1u);
}

// A store that cannot be written gives the store's own text, not a rate-limit reading.
TEST(MailboxFetch, AStoreFailureGivesItsOwnText) {
  World w(mailbox_of(2));
  auto run = w.run();
  fs::create_directories(run.account().folder());
  // A plain file where a folder must be created fails for every user, even one whom file
  // permissions would not stop.
  korvelith_testing::write_file(run.account().folder() / "messages", "a file where the folder goes");
  auto [stored, error] = rt::block_on(run.fetch_held(ids(2)));
  EXPECT_EQ(stored, 0u);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("mailbox dir: ")) << *error;
  // The first message's failure ends the fetch, so the second is not asked for.
  EXPECT_EQ(w.standin.requests_of("messages.get").size(), 1u);
}

TEST(MailboxFetch, ConcurrentFetchesStoreInCompletionOrder) {
  auto config = fast();
  config.fetch_concurrency = 3;
  World w(mailbox_of(7), config);
  // Only one request is slowed. With three at a time, the other two places carry the remaining six
  // messages meanwhile; a fetch that waited for replies in list order would fall behind the slow
  // one.
  auto slow = fault("messages.get", 0);
  slow.delay = 3000ms;
  w.standin.add_fault(slow);
  auto run = w.run();
  EXPECT_EQ(rt::block_on(run.fetch_held(ids(7))), (Fetched{7, std::nullopt}));
  EXPECT_EQ(w.held(), 7u);
  // While the first reply was slow the others went on: the last request started before it came.
  const auto seen = w.standin.requests_of("messages.get");
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_LT(seen.back().at, seen.front().at + 3000ms);
}

// ---- The first download ----------------------------------------------------------------

TEST(MailboxDownload, AnEmptyMailboxCompletesAfterTheProfileRead) {
  World w;
  auto account = w.account();
  // Subscribing before the start makes sure the first announcement is received.
  auto progress = w.boxes->subscribe();
  w.boxes->start_download("ann", account);
  // A second start while the download runs must not begin another task. The single listing, the
  // single profile read and the three announcements below would all double if it did.
  w.boxes->start_download("ann", account);
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  const auto state = w.state();
  EXPECT_EQ(state.backfill_total, 0u);
  EXPECT_EQ(state.history_id, "100");
  // A completed download has just listed the whole mailbox, so it counts as a reconcile and the
  // next one is a day away.
  EXPECT_EQ(state.last_reconciled_at, kNow);
  EXPECT_EQ(state.last_synced_at, kNow);
  EXPECT_EQ(w.standin.requests_of("messages.list").size(), 1u);
  EXPECT_EQ(w.standin.requests_of("profile").size(), 1u);
  // Start, the total, the last chunk (none here), the end: one task's announcements only.
  std::vector<mailbox::SyncProgress> sent;
  // The state can be seen as complete before the closing announcement has been received, so the
  // queue is drained until one says that the download is over.
  ASSERT_TRUE(eventually([&] {
    while (auto p = progress.try_recv()) sent.push_back(*p);
    return !sent.empty() && !sent.back().downloading;
  }));
  EXPECT_TRUE(sent.front().downloading);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent.back().backfill_complete);
}

TEST(MailboxDownload, ListsEveryPageAndFetchesEachIdOnce) {
  World w(Json::array({message("a"), message("b"), message("c")}));
  // The id b stands on both pages, as it can when a mailbox changes between two page requests. It
  // must come out once, at its first place.
  w.standin.add_fault(fault("messages.list", 200,
                            R"({"messages":[{"id":"a","threadId":"t"},{"id":"b","threadId":"t"}],"nextPageToken":"p2"})"));
  // An empty page token ends the listing, just as a missing one does in the second half of this
  // test.
  w.standin.add_fault(fault("messages.list", 200,
                            R"({"messages":[{"id":"b","threadId":"t"},{"id":"c","threadId":"t"}],"nextPageToken":""})"));
  auto listed = rt::block_on(w.run().list_all());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b", "c"}));
  const auto pages = w.standin.requests_of("messages.list");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(query(pages[0], "maxResults"), "500");
  EXPECT_EQ(query(pages[0], "q"), "-in:trash -in:spam -in:chats");
  EXPECT_EQ(query(pages[0], "pageToken"), "(none)");
  EXPECT_EQ(query(pages[1], "pageToken"), "p2");

  w.standin.clear_requests();
  w.standin.add_fault(fault("messages.list", 200,
                            R"({"messages":[{"id":"a","threadId":"t"},{"id":"b","threadId":"t"}],"nextPageToken":"p2"})"));
  w.standin.add_fault(fault("messages.list", 200, R"({"messages":[{"id":"b","threadId":"t"},{"id":"c","threadId":"t"}]})"));
  w.boxes->start_download("ann", w.account());
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  // The total counts distinct ids: the two pages name four, of which b is named twice.
  EXPECT_EQ(w.state().backfill_total, 3u);
  EXPECT_EQ(w.gets(), 3u);
  EXPECT_EQ(w.held(), 3u);
  EXPECT_TRUE(fs::exists(w.account()->folder() / "index.json"));
}

TEST(MailboxDownload, TheWaitsGrowToTheirCaps) {
  // Built from the default config, so the numbers below are those of a mirror with no settings of
  // its own.
  mailbox::DownloadWaits waits{mailbox::MailboxConfig{}};
  std::vector<long> failures, slow_downs;
  for (int i = 0; i < 5; ++i) {
    // The wait is read before the failure is recorded, so the first entry is the wait after a
    // first failure.
    failures.push_back(std::chrono::duration_cast<std::chrono::seconds>(waits.failure()).count());
    waits.failed();
  }
  for (int i = 0; i < 5; ++i) {
    slow_downs.push_back(std::chrono::duration_cast<std::chrono::seconds>(waits.slow_down()).count());
    waits.slowed_down();
  }
  // Each failure doubles the wait from 300 s; the fourth would be 2,400 s and is cut to the cap of
  // 1,800 s.
  EXPECT_EQ(failures, (std::vector<long>{300, 600, 1200, 1800, 1800}));
  // The same doubling from 60 s, where 480 s is cut to 300 s.
  EXPECT_EQ(slow_downs, (std::vector<long>{60, 120, 240, 300, 300}));
  EXPECT_EQ(mailbox::retry_text("messages: HTTP 503", 1800s), "messages: HTTP 503 (trying again in 30 min)");
  // 301 s is five minutes and one second, which rounds up to 6, so the text does not promise a
  // retry sooner than it comes.
  EXPECT_EQ(mailbox::retry_text("x", 301s), "x (trying again in 6 min)") << "a part minute counts whole";
  EXPECT_EQ(mailbox::retry_text("x", 1500ms), "x (trying again in 1 min)");
  EXPECT_EQ(mailbox::slow_down_text(600s), "Gmail asked to slow down; the download carries on in 600s");
}

// Every failed attempt rests and the next starts over from the listing, until one succeeds.
TEST(MailboxDownload, FailedAttemptsAreTriedAgain) {
  World w(mailbox_of(3));
  w.standin.add_fault(fault("messages.list", 503, google_standin::google_error(503, "Backend Error", "backendError", "UNAVAILABLE"), 3));
  w.standin.add_fault(rate_limit("profile"));
  testing::internal::CaptureStderr();
  w.boxes->start_download("ann", w.account());
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  testing::internal::GetCapturedStderr();
  // Attempts one to three fail on the listing, the fourth lists the mailbox but is refused the
  // profile, and the fifth succeeds: five listings and two profile reads.
  EXPECT_EQ(w.standin.requests_of("messages.list").size(), 5u);
  EXPECT_EQ(w.standin.requests_of("profile").size(), 2u);
  EXPECT_EQ(w.gets(), 3u) << "the retry after the profile failed fetched nothing again";
  // A download that succeeds clears the error its failed attempts left behind.
  EXPECT_FALSE(w.state().last_error);
  EXPECT_FALSE(w.boxes->cooling("ann")) << "the download ends the rest it waited out";
}

// A download resting after a failure ends at once on a cancel, keeping the rest message.
TEST(MailboxDownload, ACancelWhileRestingEndsAtOnce) {
  struct Case {
    google_standin::Fault fault;
    std::string message;
  };
  auto limited = rate_limit("messages.list");
  limited.headers = {{"Retry-After", "600"}};
  auto unavailable = fault("messages.list", 503, "down");
  const std::vector<Case> cases = {
      {limited, "Gmail asked to slow down; the download carries on in 600s"},
      {unavailable, "messages: HTTP 503 Service Unavailable down (trying again in 5 min)"},
  };
  for (const auto& c : cases) {
    // The rests keep their default lengths of minutes here. With the millisecond rests of fast()
    // the download would be on its next attempt before the cancel came.
    World w(mailbox_of(1), mailbox::MailboxConfig{.pacing = 1ms});
    w.standin.add_fault(c.fault);
    auto account = w.account();
    auto progress = w.boxes->subscribe();
    testing::internal::CaptureStderr();
    w.boxes->start_download("ann", account);
    // The message is stored before the rest begins, so seeing it means the attempt has failed and
    // the task is resting or about to.
    ASSERT_TRUE(eventually([&] { return w.state().last_error.has_value(); })) << c.message;
    testing::internal::GetCapturedStderr();
    auto shown = *w.state().last_error;
    // The rest's time left may have run a second by the time it is read.
    if (shown.ends_with("599s")) shown.replace(shown.size() - 4, 3, "600");
    EXPECT_EQ(shown, c.message);
    w.boxes->cancel("ann");
    // The ten-second limit is far below the rests of 600 s and 300 s, so only the cancel can have
    // ended the task in time.
    ASSERT_TRUE(eventually([&] { return !account->is_downloading(); }, 10s)) << c.message;
    EXPECT_FALSE(w.state().backfill_complete);
    EXPECT_TRUE(w.state().last_error);
    EXPECT_EQ(w.standin.requests_of("messages.list").size(), 1u);
    std::optional<mailbox::SyncProgress> last;
    while (auto p = progress.try_recv()) last = *p;
    // A download that ends unfinished still announces its end; otherwise a listener would go on
    // showing it as running.
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->downloading);
  }
}

// A failure after 250 of 1,000 messages keeps the 250, their index saved; the next attempt
// fetches the other 750.
TEST(MailboxDownload, AFailedAttemptKeepsWhatItStored) {
  // The long retry delay holds off a second attempt, so the 250 messages can be counted while
  // nothing changes.
  World w(mailbox_of(1000), mailbox::MailboxConfig{.pacing = 1ms, .retry_delay = 600s});
  // 250 requests are answered as usual, and the 251st gets the 500 queued below.
  w.standin.add_fault(fault("messages.get", 0, "", 250));
  w.standin.add_fault(fault("messages.get", 500, "oops"));
  auto account = w.account();
  w.boxes->start_download("ann", account);
  ASSERT_TRUE(eventually([&] { return w.state().last_error.has_value(); }));
  EXPECT_TRUE(w.state().last_error->ends_with("(trying again in 10 min)")) << *w.state().last_error;
  EXPECT_EQ(w.held(), 250u);
  // The index is read back from disk, since the count in memory would be the same had it not been
  // saved.
  auto saved = korvelith_core::decode::from_bytes<std::map<std::string, gmail::FullMessage>>(
      korvelith_testing::read_file(account->folder() / "index.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 250u);
  w.boxes->cancel("ann");
  ASSERT_TRUE(eventually([&] { return !account->is_downloading(); }));

  // The cancel ended the task that was running but does not bar a later start.
  w.boxes->start_download("ann", account);
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  EXPECT_EQ(w.held(), 1000u);
  // The first attempt made 251 requests, one of them refused, and the second made 750 for what was
  // missing.
  EXPECT_EQ(w.gets(), 1001u);
}

// The app stopped twice during the first download, each time before the index was saved
// with a message: the messages already written are taken in when the mirror next opens,
// so each message is fetched once, and the temporary file of a write cut short is gone.
TEST(MailboxDownload, AFirstDownloadStoppedTwiceFetchesEachMessageOnce) {
  World w(mailbox_of(3), mailbox::MailboxConfig{.pacing = 1ms, .retry_delay = 600s});
  const fs::path messages = w.dir.path() / "ann" / "messages";
  auto restart = [&] {
    w.boxes = mailbox::Mailboxes::with_config(w.dir.path(), w.standin.gmail_base(), korvelith_agent::http::client(),
                                              w.tokens, fast());
    // The pinned clock belongs to the old Mailboxes, so it has to be set again on each new one.
    w.boxes->fix_unix_clock(kNow);
  };
  // The first download gets as far as its first fetch, which fails.
  w.standin.add_fault(fault("messages.get", 500, "oops"));
  w.boxes->start_download("ann", w.account());
  ASSERT_TRUE(eventually([&] { return w.state().last_error.has_value(); }));
  w.boxes->cancel("ann");
  ASSERT_TRUE(eventually([&] { return !w.account()->is_downloading(); }));
  restart();
  for (const char* id : {"m0", "m1"}) {
    SCOPED_TRACE(id);
    // fetch_held writes the message's file without saving the index, which is the state of a
    // download stopped between the two.
    auto [stored, error] = rt::block_on(w.run().fetch_held({id}));
    ASSERT_EQ(stored, 1u) << error.value_or("");
    auto index = korvelith_testing::read_file(w.dir.path() / "ann" / "index.json");
    EXPECT_EQ(index.find("\"m"), std::string::npos) << "stopped before the index was saved with a message";
    // A temporary file beside the finished one imitates a write cut short. Opening the mirror must
    // not take it for a message.
    korvelith_testing::write_file(messages / (std::string(id) + ".json.k3x9q0zt.tmp"), "half a mail body");
    restart();
  }
  // The index on disk names neither message, so both can only have come from their files.
  ASSERT_EQ(w.held(), 2u);
  EXPECT_EQ(w.boxes->message(kAnn, "m1")->body, "body of m1") << "read from its file";
  // An entry in memory holds no body; a reader gets it through message(), which loads the file.
  EXPECT_EQ(w.account()->read_store([](const mailbox::Store& s) { return s.index.at("m1").body; }), "");
  w.boxes->start_download("ann", w.account());
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  EXPECT_EQ(w.held(), 3u);
  EXPECT_EQ(w.gets(), 4u) << "the refused one, then m0, m1 and m2 once each";
  for (const auto& entry : fs::directory_iterator(messages))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// A message file keeps the labels the message had when it was fetched; later changes go
// to the index alone. So only files written since the index was saved are taken in: with
// the index lost or unreadable the mirror starts over and fetches every message again
// (with its labels of now), and a file older than the index that it does not hold stays
// out.
TEST(MailboxDownload, MessageFilesTheIndexCannotVouchForAreFetchedAgain) {
  World w(Json::array({message("m0", {"INBOX", "UNREAD"}), message("m1", {"INBOX", "UNREAD"})}));
  const fs::path folder = w.dir.path() / "ann";
  w.boxes->start_download("ann", w.account());
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  // Both files now carry INBOX and UNREAD, the labels of the moment they were fetched.
  ASSERT_EQ(w.gets(), 2u);
  // Read and archived since; the index says so, the files do not.
  for (const char* id : {"m0", "m1"}) w.standin.relabel(kAnn, id, {}, {"INBOX", "UNREAD"});
  auto account = w.account();
  for (const char* id : {"m0", "m1"}) ASSERT_TRUE(account->set_labels(id, {}));
  ASSERT_TRUE(account->drop_message("m1"));
  // The saved index holds m0 alone and without labels, so from here it disagrees with the files
  // both on labels and on which messages exist.
  ASSERT_TRUE(rt::block_on(account->save_index()));
  // What a failed removal leaves: m1's file, older than the index.
  std::string file = korvelith_testing::read_file(folder / "messages/m0.json");
  // The copy of m0's file is turned into one for m1. The loop ends because the text put in does
  // not contain the text searched for.
  for (auto at = file.find("m0"); at != std::string::npos; at = file.find("m0")) file.replace(at, 2, "m1");
  korvelith_testing::write_file(folder / "messages/m1.json", file);
  // The file was written just now and would count as newer than the index, and so be taken in.
  // Setting it an hour back makes it a leftover.
  fs::last_write_time(folder / "messages/m1.json", fs::last_write_time(folder / "index.json") - 1h);

  // The cases run in this order on one folder, each starting from what the one before it left, so
  // the intact index has to come first.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::size_t held;  // when the mirror opens
  } cases[] = {
      {"an index", [] {}, 1},
      {"an unreadable index", [&] { korvelith_testing::write_file(folder / "index.json", "{not json"); }, 0},
      {"no index", [&] { fs::remove(folder / "index.json"); }, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    w.boxes = mailbox::Mailboxes::with_config(w.dir.path(), w.standin.gmail_base(), korvelith_agent::http::client(),
                                              w.tokens, fast());
    w.boxes->fix_unix_clock(kNow);
    ASSERT_EQ(w.held(), c.held);
    if (c.held) {
      EXPECT_TRUE(w.state().backfill_complete) << "the sync state stands";
      // The labels come from the index, which has none, and not from the file, which still says
      // INBOX and UNREAD.
      EXPECT_EQ(w.boxes->message(kAnn, "m0")->label_ids, std::vector<std::string>{});
      continue;
    }
    // A default state is not marked complete, so the next download lists and fetches everything
    // again.
    EXPECT_EQ(w.state(), mailbox::SyncState{}) << "started over";
  }
  const std::size_t before = w.gets();
  w.boxes->start_download("ann", w.account());
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  // Neither old file spared a request, and the labels checked below are the present ones, empty
  // since the relabelling.
  EXPECT_EQ(w.gets() - before, 2u);
  for (const char* id : {"m0", "m1"})
    EXPECT_EQ(w.boxes->message(kAnn, id)->label_ids, std::vector<std::string>{}) << id;
}

TEST(MailboxDownload, AForgottenAccountAnnouncesNothingMore) {
  World w(mailbox_of(2));
  auto slow = fault("messages.list", 0);
  // The listing is held back so that the forget arrives while the task waits for its reply.
  slow.delay = 800ms;
  w.standin.add_fault(slow);
  auto account = w.account();
  w.boxes->start_download("ann", account);
  ASSERT_TRUE(eventually([&] { return w.standin.requests_of("messages.list").size() == 1; }));
  // Subscribed only now, the receiver misses the start of the download, so whatever it did receive
  // would be an announcement made around or after the forget.
  auto progress = w.boxes->subscribe();
  w.boxes->forget("ann");
  // The wait goes through the pointer taken earlier, since asking boxes for the account again
  // would open a new one.
  ASSERT_TRUE(eventually([&] { return !account->is_downloading(); }));
  EXPECT_FALSE(progress.try_recv());
  EXPECT_TRUE(w.standin.requests_of("messages.get").empty());
}

// ---- The sync run ----------------------------------------------------------------------

TEST(MailboxSync, ADownloadingAccountAnswersAtOnce) {
  World w;
  auto account = w.complete();
  // The flag is set by hand, with no task behind it, so the answer can depend on nothing but the
  // flag.
  account->downloading().store(true);
  // With the sync lock taken, a sync that waited for it before looking at the flag would hang
  // here. Returning at once shows that the flag is looked at first.
  auto held = account->sync_lock().try_acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, true}));
  EXPECT_TRUE(w.standin.requests().empty());
  // Left set, the flag would keep the World's destructor waiting for a download that does not
  // exist.
  account->downloading().store(false);
}

TEST(MailboxSync, AnUnchangedMailboxCostsTwoRequests) {
  World w;
  w.complete();
  w.standin.add_fault(fault("history.list", 200, R"({"historyId":"120"})"));
  auto progress = w.boxes->subscribe();
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, false}));
  // The two are one label listing and one history page. No message is fetched and no mailbox
  // listed.
  EXPECT_EQ(w.standin.requests().size(), 2u);
  EXPECT_EQ(w.standin.requests_of("labels.list").size(), 1u);
  EXPECT_EQ(query(w.standin.requests_of("history.list").at(0), "startHistoryId"), "100");
  // The history id moves on even when nothing changed, so the next sync reads from a fresher
  // point.
  EXPECT_EQ(w.state().history_id, "120");
  EXPECT_EQ(w.state().last_synced_at, kNow);
  EXPECT_TRUE(progress.try_recv());
  EXPECT_FALSE(progress.try_recv());
}

TEST(MailboxSync, ForceStartsOneDownload) {
  World w(mailbox_of(2));
  w.complete();
  // The delay keeps the first download running, so that the second forced sync meets it and starts
  // none.
  auto slow = fault("messages.list", 0);
  slow.delay = 800ms;
  w.standin.add_fault(slow);
  EXPECT_EQ(w.sync(true), (mailbox::SyncResult{0, 0, true}));
  EXPECT_EQ(w.sync(true), (mailbox::SyncResult{0, 0, true}));
  ASSERT_TRUE(eventually([&] { return !w.account()->is_downloading(); }));
  EXPECT_EQ(w.standin.requests_of("messages.list").size(), 1u);
  EXPECT_EQ(w.held(), 2u);
  EXPECT_TRUE(w.standin.requests_of("history.list").empty());
}

// A sync less than skip-if-recent seconds after the last does nothing; a last sync in the
// future (the clock was turned back) counts as due.
TEST(MailboxSync, SkipIfRecent) {
  struct Case {
    std::int64_t last;
    bool runs;
  };
  // With a limit of 300 s, an age of 299 s is skipped and an age of exactly 300 s runs. The last
  // case gives an age of -3,600 s, which a plain comparison would take for recent.
  for (const auto& c : std::vector<Case>{{kNow - 299, false}, {kNow - 300, true}, {kNow + 3600, true}}) {
    World w;
    w.complete()->update_store([&](mailbox::Store& s) { s.state.last_synced_at = c.last; });
    EXPECT_EQ(w.sync(false, 300), (mailbox::SyncResult{0, 0, false})) << c.last;
    EXPECT_EQ(w.standin.requests_of("history.list").size(), c.runs ? 1u : 0u) << c.last;
  }
}

TEST(MailboxSync, AWaitingCallIsSkippedAfterTheSyncBeforeIt) {
  World w;
  w.complete();
  auto slow = fault("history.list", 0);
  slow.delay = 800ms;
  w.standin.add_fault(slow);
  auto first = std::async(std::launch::async, [&] { return w.sync(false, 300); });
  ASSERT_TRUE(eventually([&] { return w.standin.requests_of("history.list").size() == 1; }));
  // This call waits for the first sync, then finds that the last one ended 0 s ago, under the 300
  // s limit, and returns without a request. The time has to be checked after the wait; before it,
  // no sync had been recorded.
  EXPECT_EQ(w.sync(false, 300), (mailbox::SyncResult{0, 0, false}));
  EXPECT_EQ(first.get(), (mailbox::SyncResult{0, 0, false}));
  EXPECT_EQ(w.standin.requests_of("history.list").size(), 1u);
}

TEST(MailboxSync, ARestingAccountMakesNoRequest) {
  World w;
  w.complete();
  w.boxes->rest_until("ann", w.boxes->now() + 60s);
  EXPECT_EQ(w.sync(), std::unexpected(std::string("ann@example.com: Gmail rate-limited this account; resting")));
  EXPECT_TRUE(w.standin.requests().empty());
  // The refusal goes to the caller only. A rest is not a failed sync, so the stored error stays as
  // it was.
  EXPECT_FALSE(w.state().last_error);
  w.boxes->advance_clock(61s);
  EXPECT_TRUE(w.sync());
  EXPECT_EQ(w.standin.requests_of("history.list").size(), 1u);
}

// Every page asks from the start id; the latest id moves with the last page, or with a
// page's last record when more pages follow.
TEST(MailboxSync, HistoryPagesAndTheStoredId) {
  World w;
  w.complete();
  w.standin.add_fault(fault("history.list", 200, R"({"history":[]})"));
  EXPECT_TRUE(w.sync());
  EXPECT_EQ(w.state().history_id, "100") << "no historyId: the start id again";

  w.standin.clear_requests();
  // This page has no records and another page follows, so its 150 must not be stored.
  w.standin.add_fault(fault("history.list", 200, R"({"historyId":"150","nextPageToken":"n1"})"));
  // With a further page to come, the id moves only to this page's last record, 140. Storing 160
  // would pass over whatever the unread page holds.
  w.standin.add_fault(fault("history.list", 200, R"({"history":[{"id":"140"}],"historyId":"160","nextPageToken":"n2"})"));
  w.standin.add_fault(fault("history.list", 500, "broken"));
  auto failed = w.sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "history: HTTP 500 Internal Server Error broken");
  EXPECT_EQ(w.state().history_id, "140") << "the last record of the last page applied";
  EXPECT_EQ(w.state().last_error, failed.error());
  const auto pages = w.standin.requests_of("history.list");
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& p : pages) EXPECT_EQ(query(p, "startHistoryId"), "100");
  EXPECT_EQ(query(pages[1], "pageToken"), "n1");
  EXPECT_EQ(query(pages[2], "pageToken"), "n2");

  w.standin.add_fault(fault("history.list", 200, R"({"historyId":"170","nextPageToken":""})"));
  EXPECT_TRUE(w.sync());
  EXPECT_EQ(w.state().history_id, "170") << "an empty page token ends the history";
  EXPECT_FALSE(w.state().last_error);
}

TEST(MailboxSync, AppliesAddedDeletedAndRelabelledMessages) {
  World w(Json::array({message("n1", {"INBOX", "Label_7"}), message("h1", {"INBOX", "STARRED"}),
                       message("h2", {"INBOX", "TRASH"}), message("n2")}));
  w.complete();
  w.hold("h1");
  w.hold("h2");
  w.hold("h3");
  w.hold("gone");
  // Page 1: n1 new and relabelled, h1 relabelled, h3 and x deleted, gone relabelled (404).
  w.standin.add_fault(fault("history.list", 200, R"({"history":[
      {"id":"101","messagesAdded":[{"message":{"id":"n1","threadId":"t"}}]},
      {"id":"102","labelsAdded":[{"message":{"id":"n1"},"labelIds":["Label_7"]},{"message":{"id":"h1"},"labelIds":["STARRED"]}]},
      {"id":"103","messagesDeleted":[{"message":{"id":"h3"}},{"message":{"id":"x"}}]},
      {"id":"104","labelsRemoved":[{"message":{"id":"gone"},"labelIds":["INBOX"]}]}],
      "historyId":"110","nextPageToken":"p2"})"));
  // Page 2: h1 relabelled again, h2 now in trash, n2 relabelled though never held.
  w.standin.add_fault(fault("history.list", 200, R"({"history":[
      {"id":"111","labelsAdded":[{"message":{"id":"h1"},"labelIds":["UNREAD"]},{"message":{"id":"h2"},"labelIds":["TRASH"]},
                                 {"message":{"id":"n2"},"labelIds":["INBOX"]}]}],
      "historyId":"120"})"));
  // Two are taken in, n1 and n2, and one is taken out, h3. The deletion of x counts for nothing,
  // as it was not held.
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{2, 1, false}));
  // n1 is both added and relabelled on page 1, and the one full fetch already brings its present
  // labels. n2 is found not to be held, so its minimal read is followed by a full one.
  EXPECT_EQ(w.gets("full"), 2u) << "n1 once, n2 once";
  EXPECT_EQ(w.gets("minimal"), 4u) << "h1 once in the run, gone, h2, n2";
  auto a = w.account();
  EXPECT_TRUE(a->holds("n1"));
  EXPECT_TRUE(a->holds("n2"));
  EXPECT_FALSE(a->holds("h2")) << "in trash: out of the mirror, not counted";
  EXPECT_FALSE(a->holds("h3"));
  EXPECT_TRUE(a->holds("gone")) << "a 404 on a re-read leaves the message to the reconcile";
  EXPECT_EQ(a->read_store([](const mailbox::Store& s) { return s.index.at("h1").label_ids; }),
            (std::vector<std::string>{"INBOX", "STARRED"}));
  EXPECT_EQ(w.state().history_id, "120");
}

TEST(MailboxSync, FileStepsRunOffTheRuntime) {
  // A complete mirror on disk, opened afresh by a sync that finds news.
  World w(Json::array({message("h1"), message("n1")}));
  w.complete();
  w.hold("h1");
  // Index and state are written out by hand, so that the new Mailboxes below finds a complete
  // mirror on disk and reads the history, not a full download.
  ASSERT_TRUE(w.account()->persist_index());
  ASSERT_TRUE(w.account()->persist_state());
  w.boxes = mailbox::Mailboxes::with_config(w.dir.path(), w.standin.gmail_base(), korvelith_agent::http::client(),
                                            w.tokens, fast());
  w.boxes->fix_unix_clock(kNow);
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> steps;
  // The probe is set before the account is opened, so the open is recorded too. It may be called
  // from several threads, hence the lock.
  w.boxes->set_file_probe([&](std::string_view step) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step, rt::on_runtime_thread());
  });
  w.standin.add_fault(fault("history.list", 200, R"({"history":[
      {"id":"101","messagesAdded":[{"message":{"id":"n1","threadId":"t"}}]},
      {"id":"102","messagesDeleted":[{"message":{"id":"h1"}}]}],"historyId":"110"})"));
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{1, 1, false}));
  std::lock_guard lock(mutex);
  std::set<std::string> seen;
  for (const auto& [step, on_runtime] : steps) {
    EXPECT_FALSE(on_runtime) << step;
    seen.insert(step);
  }
  // The sets are compared whole, so a step that no longer reports itself fails the test as surely
  // as one that appears unexpectedly.
  EXPECT_EQ(seen, (std::set<std::string>{"open", "message", "drop", "index.json", "sync-state.json", "labels.json"}));
}

// The disk fills in the middle of the first download: why the mirror stalled is in its
// state on disk, not only in a progress event, and the first good pass clears it.
TEST(MailboxSync, AFullDiskDuringTheDownloadIsKeptInTheStateUntilAGoodPass) {
  korvelith_testing::SmallDisk disk(1 << 20);
  World w(mailbox_of(6));
  auto boxes = mailbox::Mailboxes::with_config(disk / "gmail", w.standin.gmail_base(), korvelith_agent::http::client(),
                                               w.tokens, fast());
  std::atomic<int> messages = 0;
  boxes->set_file_probe([&](std::string_view step) {
    // The count reaches 3 once, so the disk is filled a single time, part way through the six
    // messages.
    if (step == "message" && ++messages == 3) disk.fill();
  });
  const auto state_file = [&] {
    // Parsing without exceptions gives a discarded value for a missing or incomplete file, so the
    // polling below simply tries again.
    return Json::parse(korvelith_testing::read_file(disk / "gmail/ann/sync-state.json"), nullptr, false);
  };
  auto started = rt::block_on(boxes->sync("ann", kAnn, false, std::nullopt));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] {
    const auto j = state_file();
    return j.is_object() && j["last_error"].is_string();
  })) << state_file();
  const std::string error = state_file()["last_error"];
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(state_file()["backfill_complete"], false);

  // Nothing is started again here: the download is still retrying by itself, and its next attempt
  // finds room.
  disk.release();
  auto account = *boxes->account("ann", kAnn);
  ASSERT_TRUE(eventually([&] { return !account->is_downloading(); }));
  const auto done = state_file();
  EXPECT_EQ(done["backfill_complete"], true) << done;
  EXPECT_TRUE(done["last_error"].is_null()) << done;
  EXPECT_EQ(account->read_store([](const mailbox::Store& s) { return s.index.size(); }), 6u);
}

TEST(MailboxSync, AForgetDuringTheOpenKeepsTheAccountOut) {
  World w(mailbox_of(2));
  bool forgot = false;
  w.boxes->set_file_probe([&](std::string_view step) {
    // The exchange lets the forget happen at the first open alone. Without it, the open at the end
    // of the test would be forgotten as well.
    if (step != "open" || std::exchange(forgot, true)) return;
    w.boxes->forget("ann");
  });
  EXPECT_EQ(w.sync(), std::unexpected(std::string(mailbox::kSyncCancelled)));
  EXPECT_FALSE(w.boxes->by_email(kAnn));
  // The open under way must not leave its folder behind, or a later start would find an account
  // the user had removed.
  EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "ann"));
  // Only the open under way is dropped: the next one opens the account.
  EXPECT_TRUE(w.boxes->account("ann", kAnn));
}

// A pass whose history page arrives after the forget must not delete the files of the
// account added again meanwhile under the same folder.
TEST(MailboxSync, APageArrivingAfterAForgetLeavesTheReaddedAccountsFiles) {
  World w;
  w.complete();
  w.hold("h3");
  auto slow = fault("history.list", 200, R"({"history":[
      {"id":"103","messagesDeleted":[{"message":{"id":"h3"}}]}],"historyId":"110"})");
  // The delay leaves time to forget the account and add it again before the page with the deletion
  // arrives.
  slow.delay = 1500ms;
  w.standin.add_fault(slow);
  auto first = std::async(std::launch::async, [&] { return w.sync(); });
  ASSERT_TRUE(eventually([&] { return w.standin.requests_of("history.list").size() == 1; }));
  w.boxes->forget("ann");
  // Added again while the page is on its way: the same folder, the same message.
  w.hold("h3");
  const fs::path file = w.dir.path() / "ann" / "messages" / "h3.json";
  ASSERT_TRUE(fs::exists(file));
  // The old pass belongs to the forgotten account and ends as cancelled, without applying the
  // deletion it was sent.
  EXPECT_EQ(first.get(), std::unexpected(std::string(mailbox::kSyncCancelled)));
  EXPECT_TRUE(fs::exists(file)) << "the forgotten pass deleted the new account's file";
  EXPECT_TRUE(w.account()->holds("h3"));
}

// The reconcile runs once a day: it fetches listed messages not held and drops held ones
// gone or in trash, counting them.
TEST(MailboxSync, TheDailyReconcile) {
  World w(Json::array({message("a"), message("b"), message("c", {"TRASH"})}));
  // One second short of a day: 86,399 s is not yet due, so the first sync lists nothing and even
  // the message Gmail no longer has stays held.
  w.complete(kNow - 86'399);
  w.hold("a");
  w.hold("c");
  w.hold("gone");
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, false}));
  EXPECT_TRUE(w.standin.requests_of("messages.list").empty());
  EXPECT_EQ(w.held(), 3u);

  w.account()->update_store([](mailbox::Store& s) { s.state.last_reconciled_at = kNow - 86'400; });
  // At exactly 86,400 s the reconcile runs. It fetches b and drops c and the message that is gone,
  // and here the one in the trash is counted too.
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{1, 2, false}));
  EXPECT_EQ(w.state().last_reconciled_at, kNow);
  auto a = w.account();
  EXPECT_TRUE(a->holds("b"));
  EXPECT_FALSE(a->holds("c"));
  EXPECT_FALSE(a->holds("gone"));
  EXPECT_EQ(w.standin.requests_of("messages.list").size(), 1u);

  // A failed reconcile keeps the day's mark, so the next sync tries again.
  w.account()->update_store([](mailbox::Store& s) { s.state.last_reconciled_at.reset(); });
  // The fault is used up by one request, so the sync after the failed one gets an ordinary
  // listing. The mark was cleared above, and a missing mark counts as due.
  w.standin.add_fault(fault("messages.list", 500, "no"));
  EXPECT_EQ(w.sync(), std::unexpected(std::string("messages: HTTP 500 Internal Server Error no")));
  EXPECT_FALSE(w.state().last_reconciled_at);
  EXPECT_EQ(w.state().last_error, "messages: HTTP 500 Internal Server Error no");
  EXPECT_EQ(w.state().last_synced_at, kNow);
  EXPECT_TRUE(w.sync());
  EXPECT_EQ(w.state().last_reconciled_at, kNow);
}

TEST(MailboxSync, AnExpiredHistoryDownloadsAgain) {
  World w(mailbox_of(2));
  w.complete();
  w.standin.set_history_floor(kAnn, 150);
  // The caller gets the raw error, while the state keeps a sentence that says what happens next.
  EXPECT_EQ(w.sync(), std::unexpected(std::string(gmail::kHistoryTooOld)));
  auto state = w.state();
  EXPECT_FALSE(state.backfill_complete);
  EXPECT_FALSE(state.history_id);
  EXPECT_EQ(state.last_error, "history expired; downloading the mailbox again");
  // The failed sync only marked the mirror as incomplete; the download begins with the sync after
  // it.
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, true}));
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }));
  EXPECT_EQ(w.held(), 2u);
}

TEST(MailboxSync, ACompleteMirrorWithoutHistoryIdDownloads) {
  World w;
  w.complete()->update_store([](mailbox::Store& s) { s.state.history_id.reset(); });
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, false}));
  EXPECT_TRUE(w.standin.requests_of("history.list").empty());
  EXPECT_FALSE(w.state().backfill_complete);
  // The mark has to be on disk as well, or a restart would read the mirror as complete again.
  EXPECT_NE(korvelith_testing::read_file(w.account()->folder() / "sync-state.json").find("\"backfill_complete\": false"),
            std::string::npos);
  // The first sync only took back the completion mark, and this one acts on it by starting the
  // download.
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, true}));
}

TEST(MailboxSync, ACancelKeepsTheLastError) {
  World w;
  w.complete()->update_store([](mailbox::Store& s) { s.state.last_error = "earlier"; });
  // The reply names a further page, so a run that ignored the cancel would show up as a second
  // history request.
  auto slow = fault("history.list", 200, R"({"historyId":"150","nextPageToken":"n1"})");
  slow.delay = 800ms;
  w.standin.add_fault(slow);
  auto first = std::async(std::launch::async, [&] { return w.sync(); });
  ASSERT_TRUE(eventually([&] { return w.standin.requests_of("history.list").size() == 1; }));
  w.boxes->cancel("ann");
  EXPECT_EQ(first.get(), std::unexpected(std::string("sync cancelled")));
  EXPECT_EQ(w.state().last_error, "earlier");
  EXPECT_EQ(w.standin.requests_of("history.list").size(), 1u);
  // A sync after the cancel runs.
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, false}));
  // The cancelled run left the earlier error alone, and a sync that succeeds clears it.
  EXPECT_FALSE(w.state().last_error);
}

// The whole road: a 10,000-message mailbox downloads completely, and the next sync reads
// only the history.
TEST(MailboxSync, ALargeMailboxDownloadsThenSyncsFromHistory) {
  auto config = fast();
  config.fetch_concurrency = 4;
  World w(mailbox_of(10'000), config);
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{0, 0, true}));
  // At a pacing of 1 ms, 10,000 fetches take at least ten seconds, so this wait is given a far
  // longer limit than the others.
  ASSERT_TRUE(eventually([&] { return w.downloaded(); }, 300s));
  EXPECT_EQ(w.held(), 10'000u);
  EXPECT_EQ(w.state().backfill_total, 10'000u);
  // 10,000 messages at 500 to a page make 20 listing requests.
  EXPECT_EQ(w.standin.requests_of("messages.list").size(), 20u);
  w.standin.add_message(kAnn, message("new1"));
  // Clearing the log here lets the counts below cover the second sync alone.
  w.standin.clear_requests();
  EXPECT_EQ(w.sync(), (mailbox::SyncResult{1, 0, false}));
  EXPECT_EQ(w.standin.requests_of("messages.list").size(), 0u);
  EXPECT_EQ(w.standin.requests_of("history.list").size(), 1u);
  EXPECT_EQ(w.gets(), 1u);
  EXPECT_EQ(w.held(), 10'001u);
}
