// What every mailbox run shares, against the Google stand-in on loopback: the run's
// token, request pacing across runs, the label refresh and the rate-limit rests.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/mail/mailbox.hpp>
#include <korvelith_agent_testing/standin_tokens.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mailbox = korvelith_agent::mailbox;
namespace gmail = korvelith_agent::tools::google::gmail;
namespace rt = korvelith_core::rt;
namespace kclock = korvelith_agent::clock;
using google_standin::Json;
using korvelith_testing::TempDir;
using korvelith_agent_testing::StandinTokens;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

Json fixture() {
  Json labels = Json::array({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                             {{"id", "Label_7"}, {"name", "Trips"}, {"type", "user"}, {"labelListVisibility", "labelShow"}}});
  return {{"accounts",
           {{{"email", kAnn}, {"history_id", 100}, {"labels", labels}},
            {{"email", kBob}, {"history_id", 100}, {"labels", Json::array()}}}}};
}

struct World {
  TempDir dir;
  google_standin::GoogleStandin standin{fixture()};
  std::shared_ptr<StandinTokens> tokens =
      std::make_shared<StandinTokens>(standin, std::map<std::string, std::string>{{"ann", kAnn}, {"bob", kBob}});
  std::shared_ptr<mailbox::Mailboxes> boxes = mailbox::Mailboxes::create(dir.path(), standin.gmail_base(),
                                                                         korvelith_agent::http::client(), tokens);

  mailbox::Run run(const std::string& id, const std::string& email) {
    auto account = boxes->account(id, email);
    EXPECT_TRUE(account) << account.error();
    return mailbox::Run(boxes, id, *account);
  }
};

gmail::FullMessage held(std::string id, std::vector<std::string> labels) {
  return {id, "t", "", "", "", "", "", "body", std::move(labels)};
}

std::string rfc3339(kclock::Instant t) { return kclock::LocalTime::at(t, *kclock::Zone::named("UTC")).rfc3339(); }

// The Retry-After instant as the owner sees it, by the C library's own formatting.
std::string local_short(kclock::Instant t) {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char out[64];
  strftime(out, sizeof out, "%b %-d %H:%M", &tm);
  return out;
}

std::chrono::seconds rest_left(mailbox::Mailboxes& boxes, std::string_view id) {
  auto left = boxes.cooldown_left(id);
  if (!left || !*left) return 0s;
  return std::chrono::ceil<std::chrono::seconds>(**left);
}

}  // namespace

TEST(MailboxRun, ACancelledRunNeverAsksForAToken) {
  World w;
  auto run = w.run("ann", kAnn);
  auto first = rt::block_on(run.token());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(w.tokens->asked, 1);

  w.boxes->cancel("ann");
  auto cancelled = rt::block_on(run.token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "sync cancelled");
  EXPECT_EQ(w.tokens->asked, 1);
  // A run made after the cancel works again.
  EXPECT_TRUE(rt::block_on(w.run("ann", kAnn).token()));
  // The source's own failure comes through unchanged.
  EXPECT_EQ(rt::block_on(w.run("carol", "carol@example.com").token()).error(), "no tokens for carol");
}

TEST(MailboxRun, RateLimitRests) {
  const auto now = kclock::LocalTime::now().instant;
  struct Case {
    const char* what;
    std::optional<kclock::Instant> retry;
    std::chrono::seconds rest;
  };
  const std::vector<Case> cases = {
      {"retry 10 s ahead", now + 10s, 60s},
      {"retry 3 days ahead", now + 72h, 86'400s},
      {"retry 2 min ahead", now + 120s, 120s},
      {"no retry time", std::nullopt, 60s},
      {"retry in the past", now - 30s, 60s},
  };
  for (const auto& c : cases) {
    World w;
    auto run = w.run("ann", "Ann@Example.com");
    std::string error = "history: HTTP 429 Too Many Requests {\"error\":{\"code\":429}}";
    if (c.retry) error += " Retry after " + rfc3339(*c.retry);
    testing::internal::CaptureStderr();
    const std::string shown = run.refused(error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, c.retry ? "Gmail rate-limited ann@example.com until " + local_short(*c.retry)
                             : std::string("Gmail rate-limited ann@example.com"))
        << c.what;
    const auto left = rest_left(*w.boxes, "ann");
    EXPECT_LE(left, c.rest) << c.what;
    EXPECT_GE(left, c.rest - 5s) << c.what;
    EXPECT_NE(log.find("[mailbox] Gmail rate-limited ann@example.com; resting it for "), std::string::npos) << log;
    EXPECT_TRUE(w.boxes->cooling("ann"));
  }
}

TEST(MailboxRun, RefusedPassesOtherErrorsAndLengthensOnly) {
  World w;
  auto run = w.run("ann", kAnn);
  for (std::string other : {"message m1: HTTP 404 Not Found", "labels: HTTP 403 Forbidden insufficient scope",
                            "history too old; full backfill required"}) {
    EXPECT_EQ(run.refused(other), other);
    EXPECT_FALSE(w.boxes->cooling("ann")) << other;
  }

  const auto now = kclock::LocalTime::now().instant;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run.refused("labels: HTTP 403 Forbidden rateLimitExceeded Retry after " + rfc3339(now + 600s)),
            "Gmail rate-limited ann@example.com until " + local_short(now + 600s));
  // Shorter: the rest stays; longer: it grows. Neither writes a second line.
  (void)run.refused("labels: HTTP 429 Too Many Requests");
  EXPECT_GE(rest_left(*w.boxes, "ann"), 595s);
  (void)run.refused("labels: HTTP 429 Too Many Requests Retry after " + rfc3339(now + 1200s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(rest_left(*w.boxes, "ann"), 1195s);
  EXPECT_EQ(log, "[mailbox] Gmail rate-limited ann@example.com; resting it for 599s\n");

  // Once a rest has run out, the next rate limit is a new rest with its own line.
  w.boxes->advance_clock(1201s);
  testing::internal::CaptureStderr();
  (void)run.refused("labels: HTTP 429 Too Many Requests");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mailbox] Gmail rate-limited ann@example.com; resting it for 60s\n");
}

TEST(MailboxRun, OutsideTakesExactlyThreeIds) {
  struct Case {
    std::vector<std::string> ids;
    bool outside;
  };
  for (const auto& c : std::vector<Case>{{{"INBOX", "TRASH"}, true},
                                         {{"SPAM"}, true},
                                         {{"CHAT", "UNREAD"}, true},
                                         {{"INBOX", "trash"}, false},
                                         {{"Label_TRASH", "SPAMMY"}, false},
                                         {{}, false}})
    EXPECT_EQ(mailbox::outside(c.ids), c.outside) << testing::PrintToString(c.ids);
}

TEST(MailboxRun, RestEndsOnCancel) {
  World w;
  auto run = w.run("ann", kAnn);
  EXPECT_EQ(rt::block_on(run.rest(10ms)), mailbox::Run::Rested::Slept);
  const auto started = std::chrono::steady_clock::now();
  korvelith_core::cancel_after(run.cancel_token(), 50ms, korvelith_core::CancelToken{});
  EXPECT_EQ(rt::block_on(run.rest(600s)), mailbox::Run::Rested::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(MailboxRun, LabelRefresh) {
  World w;
  auto run = w.run("ann", kAnn);
  ASSERT_TRUE(run.account().put(held("m1", {"INBOX", "Label_gone", "Label_7"})));
  ASSERT_TRUE(run.account().put(held("m2", {"INBOX"})));
  const auto revision = run.account().index_revision();

  rt::block_on(run.refresh_labels());
  run.account().read_store([](const mailbox::Store& s) {
    ASSERT_EQ(s.labels.size(), 2u);
    EXPECT_EQ(s.labels[1], (gmail::Label{"Label_7", "Trips", "user", std::nullopt, "labelShow"}));
    EXPECT_EQ(s.index.at("m1").label_ids, (std::vector<std::string>{"INBOX", "Label_7"}));
    EXPECT_EQ(s.index.at("m2").label_ids, (std::vector<std::string>{"INBOX"}));
  });
  EXPECT_EQ(run.account().index_revision(), revision + 1) << "a lost label id saves the index";
  EXPECT_NE(korvelith_testing::read_file(run.account().folder() / "labels.json").find("\"Trips\""), std::string::npos);
  EXPECT_EQ(korvelith_testing::read_file(run.account().folder() / "index.json").find("Label_gone"), std::string::npos);
  EXPECT_EQ(w.standin.requests_of("labels.list").size(), 1u);

  // Nothing lost: the index is not saved again.
  rt::block_on(run.refresh_labels());
  EXPECT_EQ(run.account().index_revision(), revision + 1);

  // An empty list changes no message.
  auto bob = w.run("bob", kBob);
  ASSERT_TRUE(bob.account().put(held("b1", {"INBOX", "Label_1"})));
  rt::block_on(bob.refresh_labels());
  bob.account().read_store([](const mailbox::Store& s) {
    EXPECT_TRUE(s.labels.empty());
    EXPECT_EQ(s.index.at("b1").label_ids, (std::vector<std::string>{"INBOX", "Label_1"}));
  });
  EXPECT_EQ(korvelith_testing::read_file(bob.account().folder() / "labels.json"), "[]");

  // A rate limit on the refresh starts a rest and changes nothing.
  google_standin::Fault limited;
  limited.route = "labels.list";
  limited.status = 429;
  limited.headers = {{"Retry-After", "120"}};
  limited.body = google_standin::google_error(429, "Rate Limit Exceeded", "rateLimitExceeded", "RESOURCE_EXHAUSTED");
  w.standin.add_fault(limited);
  testing::internal::CaptureStderr();
  rt::block_on(run.refresh_labels());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(w.boxes->cooling("ann"));
  EXPECT_GE(rest_left(*w.boxes, "ann"), 110s);
  EXPECT_EQ(run.account().read_store([](const mailbox::Store& s) { return s.labels.size(); }), 2u);

  // A cancelled run does not ask at all.
  w.boxes->cancel("ann");
  rt::block_on(run.refresh_labels());
  EXPECT_EQ(w.standin.requests_of("labels.list").size(), 4u);
}

// Two runs of one account share the pacing: their requests start at least one interval
// apart, in the order they asked, so the stand-in's per-second limit never answers 429.
TEST(MailboxRun, PacingIsSharedByTheRunsOfAnAccount) {
  World w;
  w.standin.set_rate_limit(kAnn, 12);
  auto a = w.run("ann", kAnn);
  auto b = w.run("ann", kAnn);
  ASSERT_EQ(&a.account(), &b.account());
  const auto interval = w.boxes->config().pacing;
  ASSERT_EQ(interval, 100ms);

  std::mutex starts_mutex;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::atomic<int> failures = 0, finished = 0;
  auto requests = [&](const mailbox::Run& run) -> rt::Task<void> {
    for (int i = 0; i < 8; ++i) {
      auto token = co_await run.token();
      if (!token) {
        ++failures;
        continue;
      }
      co_await run.account().pace(run.mailboxes().config().pacing);
      {
        std::lock_guard lock(starts_mutex);
        starts.push_back(std::chrono::steady_clock::now());
      }
      auto call = gmail::get_profile(run.mailboxes().client(), run.mailboxes().gmail_base(), std::move(*token));
      auto profile = co_await std::move(call);
      if (!profile) ++failures;
    }
    ++finished;
  };
  rt::spawn("run a", requests(a));
  rt::spawn("run b", requests(b));
  ASSERT_TRUE(korvelith_testing::eventually([&] { return finished == 2; }));
  EXPECT_EQ(failures, 0);

  // Start k is due k intervals after the first, counted from the instants that pace read
  // the clock: a timer that fires late on a loaded machine delays one start, never the
  // grid, so every start is checked against the grid rather than its neighbour. The first
  // start is the grid's origin, and it too can be read late: the slack covers that, still
  // far under one interval.
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(starts.size(), 16u);
  for (std::size_t k = 1; k < starts.size(); ++k)
    EXPECT_GE(starts[k] - starts[0], static_cast<long>(k) * interval - 20ms) << k;

  // The stand-in sees the same grid, give or take the loopback's delay of the first
  // request, and its per-second limit never answered 429 (no failures above).
  auto seen = w.standin.requests_of("profile");
  ASSERT_EQ(seen.size(), 16u);
  for (std::size_t k = 1; k < seen.size(); ++k)
    EXPECT_GE(seen[k].at - seen[0].at, static_cast<long>(k) * interval - 50ms) << k;
}
