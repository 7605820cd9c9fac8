// The detection scanner over real mirror folders written with the mailbox writer, with a
// small detector of its own: opening (missing, damaged and foreign files), the due test,
// what a scan lets through and in which order, the queue's cap and the 30-day memory,
// the loop's verdicts and attempts, the saved file's exact form, and failed saves.

#include "korvelith_build_paths.h"
#include <gtest/gtest.h>

#include <korvelith_agent/detect/scanner.hpp>
#include <korvelith_agent/mail/mailbox.hpp>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/local_zone.hpp>
#include <korvelith_agent_testing/pipe_swap.hpp>
#include <korvelith_agent_testing/rename_hold.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/chrono.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace detect = korvelith_agent::detect;
namespace mailbox = korvelith_agent::mailbox;
namespace kclock = korvelith_agent::clock;
using detect::FullMessage;
using detect::SeenOutcome;
using korvelith_agent_testing::at;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::chrono_literals;

namespace {

const fs::path kData = fs::path(KORVELITH_SOURCE_DIR) / "libs/korvelith-agent/tests/detect/data";

// What the test detector was shown, in order.
struct Shown {
  std::string account, id, body, latest_received_id;
};
std::vector<Shown> g_shown;
// Called by the test detector after it recorded what it was shown.
std::function<void()> g_on_classify;

}  // namespace

namespace scan_test {
struct Hints {
  std::string why;
};
korvelith_core::json::OrderedJson to_json(const Hints& h) { return {{"why", h.why}}; }
}  // namespace scan_test

template <>
struct korvelith_core::decode::Record<scan_test::Hints> {
  static constexpr std::string_view expecting = "struct Hints";
  static constexpr auto fields = std::tuple{required("why", &scan_test::Hints::why)};
};

namespace {

using scan_test::Hints;

// A candidate is any message whose subject mentions an order.
struct TestDetector {
  using Hints = scan_test::Hints;
  static std::optional<Hints> classify(std::string_view account, const FullMessage& m, std::string_view body,
                                       const detect::ThreadFacts& facts) {
    g_shown.push_back({std::string(account), m.id, std::string(body), facts.latest_received_id});
    if (g_on_classify) g_on_classify();
    if (m.subject.find("order") == std::string::npos) return std::nullopt;
    return Hints{"subject " + m.subject};
  }
};
using Scanner = detect::Scanner<TestDetector>;

class NoTokens : public mailbox::TokenSource {
 public:
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return std::unexpected(std::string("no tokens here"));
  }
};

// 10:00 in Berlin on a Tuesday.
const kclock::LocalTime kNow = at("2026-03-10T10:00:00+01:00");

// A mail Date header `ago` before kNow.
std::string date_before(std::chrono::seconds ago) {
  // Broken down in UTC by hand: fmt would show a time point in the process's zone.
  const std::time_t t = std::chrono::floor<std::chrono::seconds>(kNow.instant - ago).time_since_epoch().count();
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000", utc);
}

FullMessage mail(std::string id, std::string subject, std::chrono::seconds ago, std::vector<std::string> labels = {"INBOX"},
                 std::string thread = "") {
  return FullMessage{id,        thread.empty() ? "t-" + id : thread, "Shop <shop@example.com>", "ann@example.com",
                     subject,   date_before(ago), "",                 "Body of " + id,
                     std::move(labels)};
}

struct World {
  TempDir dir;
  fs::path state = dir.path() / "state";
  std::shared_ptr<mailbox::Mailboxes> boxes =
      mailbox::Mailboxes::create(dir.path() / "mirror", "", korvelith_agent::http::client(), std::make_shared<NoTokens>());
  std::vector<std::string> accounts{"ann@example.com"};

  World() {
    g_shown.clear();
    g_on_classify = nullptr;
  }

  void hold(const std::vector<FullMessage>& messages, std::string_view id = "acc", std::string_view email = "ann@example.com") {
    auto account = boxes->account(id, email);
    ASSERT_TRUE(account) << account.error();
    for (const auto& m : messages) ASSERT_TRUE((*account)->put(m));
    ASSERT_TRUE((*account)->persist_index());
  }
  std::shared_ptr<Scanner> open(detect::Kind kind = detect::Kind::Orders, korvelith_agent::config::ScanConfig config = {}) {
    auto s = Scanner::open(kind, state, config);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(nullptr);
  }
  fs::path file(detect::Kind kind = detect::Kind::Orders) const { return state / std::string(detect::file_name(kind)); }
};

std::vector<std::string> queued_ids(const Scanner& s) {
  std::vector<std::string> ids;
  for (const auto& c : s.state().queued) ids.push_back(c.message_id);
  return ids;
}

std::vector<std::string> shown_ids() {
  std::vector<std::string> ids;
  for (const auto& s : g_shown) ids.push_back(s.id);
  return ids;
}

template <class T>
std::optional<T> outcome_of(const Scanner& s, const std::string& id) {
  const auto state = s.state();
  auto it = state.seen.find(id);
  if (it == state.seen.end()) return std::nullopt;
  if (const auto* o = std::get_if<T>(&it->second.outcome.value)) return *o;
  return std::nullopt;
}

// A candidate's file entry with only the given keys beside the required ones.
std::string candidate_json(std::string_view extra) {
  return fmt::format(
      R"({{"account": "ann@example.com", "message_id": "m1", "thread_id": "t1", "from": "f", "subject": "s",
           "date": "d", "body": "b"{}}})",
      extra);
}

}  // namespace

// No file: an empty state and nothing written, not even the folder; the first scan makes
// both, the file owner-only.
TEST(DetectScanner, MissingFileIsEmptyAndTheFirstScanCreatesIt) {
  World w;
  w.hold({mail("m1", "Your order", 1h)});
  auto s = w.open();
  EXPECT_TRUE(s->state().seen.empty());
  EXPECT_FALSE(fs::exists(w.state));
  ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 1u);
  ASSERT_TRUE(fs::is_regular_file(w.file()));
  EXPECT_EQ(fs::status(w.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(w.state).permissions() & fs::perms::all, fs::perms::owner_all);
  // Another scan with nothing new still saves its time.
  EXPECT_EQ(s->scan(*w.boxes, w.accounts, kNow.plus(5min)), 0u);
  EXPECT_EQ(s->state().last_scan->instant, kNow.plus(5min).instant);
}

// Broken files start over with one line and stay until the next save; foreign keys and a
// repeated id do not break a file; a read that fails for another reason fails the open.
TEST(DetectScanner, OpeningDamagedAndForeignFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;  // empty: loads
  };
  const std::string at_key = R"("at": "2026-03-10T10:00:00+01:00")";
  const std::vector<Case> cases{
      {"syntax", R"({"seen": {)", "EOF while parsing"},
      {"no at", R"({"seen": {"m1": {"outcome": "queued"}}})", "missing field `at`"},
      {"unknown outcome", R"({"seen": {"m1": {)" + at_key + R"(, "outcome": "maybe"}}})", "unknown variant `maybe`"},
      {"no hints", R"({"queued": [)" + candidate_json(R"(, "first_seen": "2026-03-10T10:00:00Z")") + "]}",
       "missing field `hints`"},
      {"no first_seen", R"({"queued": [)" + candidate_json(R"(, "hints": {"why": "x"})") + "]}",
       "missing field `first_seen`"},
      {"p_yes text", R"({"seen": {"m1": {)" + at_key + R"(, "outcome": "screened", "p_yes": "low"}}})", "expected f32"},
      {"foreign keys", R"({"seen": {"m1": {)" + at_key + R"(, "outcome": "failed", "attempts": 1, "error": "e", "x": 1}},
         "queued": [], "last_scan": null, "version": 7})",
       ""},
  };
  for (const auto& c : cases) {
    World w;
    write_file(w.file(), c.text);
    testing::internal::CaptureStderr();
    auto s = w.open();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(log, "") << c.name;
      ASSERT_TRUE(outcome_of<SeenOutcome::Failed>(*s, "m1")) << c.name;
      continue;
    }
    EXPECT_TRUE(log.starts_with("[assistant] orders-scan.json: starting over (")) << c.name << ": " << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
    EXPECT_TRUE(s->state().seen.empty() && s->state().queued.empty()) << c.name;
    EXPECT_EQ(read_file(w.file()), c.text) << c.name;
    ASSERT_TRUE(s->record("m9", {SeenOutcome::Nothing{}}, kNow));
    EXPECT_NE(read_file(w.file()), c.text) << c.name;
  }

  World w;
  write_file(w.file(), R"({"seen": {"m1": {"at": "2026-03-01T10:00:00Z", "outcome": "nothing"},
                                    "m1": {"at": "2026-03-02T10:00:00Z", "outcome": "ignored"}}})");
  auto s = w.open();
  ASSERT_TRUE(outcome_of<SeenOutcome::Ignored>(*s, "m1"));
  EXPECT_EQ(s->state().seen.at("m1").at.instant, at("2026-03-02T10:00:00Z").instant);

  World folder;
  fs::create_directories(folder.file(detect::Kind::FollowUps));
  auto refused = Scanner::open(detect::Kind::FollowUps, folder.state, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Is a directory");
  fs::remove(folder.file(detect::Kind::FollowUps));
  ASSERT_EQ(::mkfifo(folder.file(detect::Kind::FollowUps).c_str(), 0600), 0);
  refused = Scanner::open(detect::Kind::FollowUps, folder.state, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), folder.file(detect::Kind::FollowUps).string() + " is not a regular file");
}

// A pipe swapped in for the file at any moment is refused, never waited on: the file is
// opened once, without blocking, and what was opened is what gets checked and read.
TEST(DetectScanner, APipeSwappedInNeverBlocksTheOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "orders-scan.json";
  auto swapped = pipe_swap::race(path, "{}", [&] {
    auto text = detect::detail::read_scan_file(path);
    if (!text) {
      EXPECT_EQ(text.error(), path.string() + " is not a regular file");
    }
    return text ? pipe_swap::Read::Read : pipe_swap::Read::Refused;
  });
  EXPECT_TRUE(swapped.finished) << "a read waited on a pipe";
  EXPECT_GT(swapped.refused, 0);
  EXPECT_GT(swapped.read, 0);
}

// Missing optional keys take their defaults.
TEST(DetectScanner, CandidateDefaults) {
  World w;
  write_file(w.file(), R"({"queued": [)" +
                           candidate_json(R"(, "hints": {"why": "x"}, "first_seen": "2026-03-10T10:00:00+01:00")") + "]}");
  auto s = w.open();
  const auto queued = s->state().queued;
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].to, "");
  EXPECT_TRUE(queued[0].labels.empty());
  EXPECT_EQ(queued[0].attempts, 0u);
  EXPECT_EQ(queued[0].hints.why, "x");
  EXPECT_EQ(queued[0].first_seen.instant, kNow.instant);
}

// The interval rule: off in every spelling is never due, whatever the switch; a section
// switched off at open keeps its interval and is due once switched on; short ones are a
// minute, unparsable ones fail the open with the section's name, and one beyond a time
// span's reach is 15 minutes.
TEST(DetectScanner, IntervalsAndTheDueTest) {
  for (const std::string every : {"off", "OFF", "0", "", " "}) {
    World w;
    auto s = w.open(detect::Kind::Orders, {every, true});
    EXPECT_FALSE(s->enabled()) << every;
    EXPECT_FALSE(s->scan_due(kNow)) << every;
    s->set_enabled(true);
    EXPECT_FALSE(s->scan_due(kNow)) << every << ": no interval, whatever the switch";
  }
  {
    World w;
    auto s = w.open(detect::Kind::Orders, {"5m", false});
    EXPECT_FALSE(s->scan_due(kNow));
    EXPECT_EQ(s->interval(), 300s);
    s->set_enabled(true);
    EXPECT_TRUE(s->scan_due(kNow)) << "switched on after an open with the switch off";
  }
  World w;
  EXPECT_EQ(w.open(detect::Kind::Orders, {"30s", true})->interval(), 60s);
  auto bad = Scanner::open(detect::Kind::FollowUps, w.state, {"soon", true});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("[assistant.follow_ups] every: ")) << bad.error();
  EXPECT_TRUE(Scanner::open(detect::Kind::Orders, w.state, {"5x", true}).error().starts_with("[assistant.orders] every: "));

  auto s = w.open(detect::Kind::Orders, {"5m", true});
  ASSERT_TRUE(s->enabled());
  EXPECT_TRUE(s->scan_due(kNow));
  ASSERT_TRUE(s->scan(*w.boxes, w.accounts, kNow));
  EXPECT_FALSE(s->scan_due(kNow.plus(299s)));
  EXPECT_TRUE(s->scan_due(kNow.plus(300s)));
  EXPECT_FALSE(s->scan_due(kNow.plus(-1h)));
  s->set_enabled(false);
  EXPECT_FALSE(s->scan_due(kNow.plus(1h)));

  World far;
  auto centuries = far.open(detect::Kind::FollowUps, {"400000d", true});
  ASSERT_TRUE(centuries->scan(*far.boxes, far.accounts, kNow));
  EXPECT_FALSE(centuries->scan_due(kNow.plus(899s)));
  EXPECT_TRUE(centuries->scan_due(kNow.plus(900s)));
}

// The cheap tests: already seen, trash/sent/spam by exact id, a Date that does not parse
// or is before the cutoff; none of those is recorded or shown to the detector. What
// passes is classified newest first, equal dates in the view's order, and a message that
// cannot be read in full is tried again by the next scan.
TEST(DetectScanner, WhatAScanLetsThroughAndInWhichOrder) {
  for (const auto kind : {detect::Kind::Orders, detect::Kind::FollowUps}) {
    const auto window = detect::look_back(kind);
    World w;
    auto undated = mail("m-undated", "order", 1h);
    undated.date = "someday";
    w.hold({mail("m-edge", "order at the cutoff", window), mail("m-early", "order", window + 1s),
            mail("m-sent", "order", 1h, {"SENT"}), mail("m-trash", "order", 1h, {"INBOX", "TRASH"}),
            mail("m-spam", "order", 1h, {"SPAM"}), mail("m-Sent", "order", 2h, {"Sent"}), undated,
            mail("m-b", "order", 3h), mail("m-a", "order", 3h), mail("m-new", "hello", 10min),
            mail("m-gone", "order", 20min)});
    fs::remove(w.dir.path() / "mirror/acc/messages/m-gone.json");
    // An account without a mirror is passed by.
    w.accounts = {"nobody@example.com", "ann@example.com"};
    auto s = w.open(kind);
    ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 4u);
    // The view is in id order: m-a before m-b at the same date.
    EXPECT_EQ(shown_ids(), (std::vector<std::string>{"m-new", "m-Sent", "m-a", "m-b", "m-edge"}));
    EXPECT_EQ(queued_ids(*s), (std::vector<std::string>{"m-Sent", "m-a", "m-b", "m-edge"}));
    EXPECT_TRUE(outcome_of<SeenOutcome::NotCandidate>(*s, "m-new"));
    for (const char* id : {"m-early", "m-sent", "m-trash", "m-spam", "m-undated", "m-gone"})
      EXPECT_FALSE(s->state().seen.contains(id)) << id;
    EXPECT_EQ(g_shown[0].account, "ann@example.com");
    EXPECT_EQ(g_shown[0].body, korvelith_agent::tools::google::gmail::clean_body("Body of m-new", detect::kBodyBudget));

    // The next scan sees only what it could not read before.
    write_file(w.dir.path() / "mirror/acc/messages/m-gone.json",
               mailbox::message_file(mail("m-gone", "order", 20min)));
    g_shown.clear();
    ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow.plus(5min)), 1u);
    EXPECT_EQ(shown_ids(), std::vector<std::string>{"m-gone"});
  }
}

// Many messages of one date keep the view's order among themselves while the newer and
// older ones around them move (a sort that is not stable reorders a run this long).
TEST(DetectScanner, EqualDatesKeepTheViewsOrder) {
  World w;
  std::vector<FullMessage> held{mail("a-old", "order", 3h), mail("z-new", "order", 1h)};
  std::vector<std::string> shown{"z-new"}, queued{"z-new"};
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("e{:02}", i);
    const bool candidate = i % 3 == 0;
    held.push_back(mail(id, candidate ? "order" : "hello", 2h));
    shown.push_back(id);
    if (candidate) queued.push_back(id);
  }
  shown.push_back("a-old");
  queued.push_back("a-old");
  w.hold(held);
  auto s = w.open();
  ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), queued.size());
  EXPECT_EQ(shown_ids(), shown);
  EXPECT_EQ(queued_ids(*s), queued);
}

// A scan asked to stop ends before its next message and leaves the state and the file as
// they were, still due; the next scan reads everything again.
TEST(DetectScanner, AStoppedScanMergesNothing) {
  World w;
  std::vector<FullMessage> held;
  for (int i = 0; i < 10; ++i) held.push_back(mail(fmt::format("m{}", i), "order", std::chrono::hours(i + 1)));
  w.hold(held);
  auto s = w.open(detect::Kind::Orders, {"5m", true});
  ASSERT_TRUE(s->record("m-old", {SeenOutcome::Nothing{}}, kNow.plus(-1h)));
  const std::string before = read_file(w.file());
  std::stop_source stop;
  g_on_classify = [&] {
    if (g_shown.size() == 3) stop.request_stop();
  };
  auto stopped = s->scan(*w.boxes, w.accounts, kNow, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), detect::kScanStopped);
  EXPECT_EQ(g_shown.size(), 3u);
  EXPECT_TRUE(s->state().queued.empty());
  EXPECT_EQ(s->state().seen.size(), 1u);
  EXPECT_FALSE(s->state().last_scan);
  EXPECT_TRUE(s->scan_due(kNow));
  EXPECT_EQ(read_file(w.file()), before);

  // Asked before it starts, a scan reads nothing.
  g_shown.clear();
  EXPECT_FALSE(s->scan(*w.boxes, w.accounts, kNow, stop.get_token()));
  EXPECT_TRUE(g_shown.empty());

  g_on_classify = nullptr;
  g_shown.clear();
  ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 10u);
  EXPECT_EQ(g_shown.size(), 10u);
}

// The candidate is a copy of the full message with its cleaned body, its labels and the
// thread's facts given to the detector.
TEST(DetectScanner, CandidatesCarryTheMessageAndTheDetectorSeesItsThread) {
  World w;
  auto long_body = mail("m2", "order shipped", 2h, {"INBOX", "CATEGORY_UPDATES"}, "t1");
  long_body.body = std::string(13'000, 'x');
  w.hold({mail("m1", "order placed", 3h, {"INBOX"}, "t1"), long_body, mail("m3", "re: order", 1h, {"SENT"}, "t1")});
  auto s = w.open();
  ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 2u);
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[0].latest_received_id, "m2");
  const auto c = s->next_candidates(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].account, "ann@example.com");
  EXPECT_EQ(c[0].message_id, "m2");
  EXPECT_EQ(c[0].thread_id, "t1");
  EXPECT_EQ(c[0].from, "Shop <shop@example.com>");
  EXPECT_EQ(c[0].to, "ann@example.com");
  EXPECT_EQ(c[0].subject, "order shipped");
  EXPECT_EQ(c[0].date, date_before(2h));
  EXPECT_EQ(c[0].body, korvelith_agent::tools::google::gmail::clean_body(long_body.body, 12'000));
  EXPECT_LT(c[0].body.size(), 12'100u);
  EXPECT_EQ(c[0].labels, (std::vector<std::string>{"INBOX", "CATEGORY_UPDATES"}));
  EXPECT_EQ(c[0].hints.why, "subject order shipped");
  EXPECT_EQ(c[0].first_seen, kNow);
  EXPECT_EQ(c[0].attempts, 0u);
}

// A queue above 500 drops its oldest as failed "queue full" with their attempts; the scan
// still counts what it queued. Entries 30 days old are forgotten, younger ones kept.
TEST(DetectScanner, QueueCapAndThirtyDayMemory) {
  World w;
  detect::ScanState<Hints> state;
  for (int i = 0; i < 500; ++i) {
    const std::string id = fmt::format("q{:03}", i);
    state.queued.push_back({"ann@example.com", id, "t", "f", "", "s", "d", "b", {}, {"old"}, kNow.plus(-1h),
                            static_cast<uint32_t>(i % 4)});
    state.seen[id] = {kNow.plus(-1h), {SeenOutcome::Queued{}}};
  }
  state.seen["old"] = {kNow.plus(-detect::kSeenFor), {SeenOutcome::Nothing{}}};
  state.seen["young"] = {kNow.plus(-detect::kSeenFor + 1s), {SeenOutcome::Nothing{}}};
  write_file(w.file(), detect::scan_file_text(state));
  w.hold({mail("n1", "order 1", 1h), mail("n2", "order 2", 2h), mail("n3", "order 3", 3h)});
  auto s = w.open();
  ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 3u);
  const auto after = s->state();
  ASSERT_EQ(after.queued.size(), 500u);
  EXPECT_EQ(after.queued.front().message_id, "q003");
  EXPECT_EQ(after.queued.back().message_id, "n3");
  for (uint32_t i = 0; i < 3; ++i) {
    const auto failed = outcome_of<SeenOutcome::Failed>(*s, fmt::format("q{:03}", i));
    ASSERT_TRUE(failed) << i;
    EXPECT_EQ(failed->error, "queue full");
    EXPECT_EQ(failed->attempts, i);
    EXPECT_EQ(after.seen.at(fmt::format("q{:03}", i)).at, kNow);
  }
  EXPECT_FALSE(after.seen.contains("old"));
  EXPECT_TRUE(after.seen.contains("young"));
  // Of q003..q499, every fourth has used its three attempts.
  EXPECT_EQ(s->pending(), 500u - 125u);
  const auto next = s->next_candidates(2);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].message_id, "q004");
  EXPECT_EQ(next[1].message_id, "q005");
}

// Attempts: two are kept and saved, the third ends the candidate as failed with the
// error's first 200 characters (not bytes); an id not queued saves nothing. A verdict
// removes the candidate and is written even for an id never queued. The queue survives a
// reopen with its attempts.
TEST(DetectScanner, VerdictsAttemptsAndReopen) {
  World w;
  w.hold({mail("m1", "order 1", 1h), mail("m2", "order 2", 2h), mail("m3", "order 3", 3h)});
  {
    auto s = w.open();
    ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 3u);
    fs::remove(w.file());
    ASSERT_TRUE(s->note_attempt("nope", "e", kNow));
    EXPECT_FALSE(fs::exists(w.file()));

    ASSERT_TRUE(s->note_attempt("m1", "first", kNow));
    ASSERT_TRUE(fs::exists(w.file()));
    fs::remove(w.file());
    ASSERT_TRUE(s->note_attempt("m1", "second", kNow));
    ASSERT_TRUE(fs::exists(w.file()));
    EXPECT_EQ(s->next_candidates(5).front().attempts, 2u);
    EXPECT_EQ(s->pending(), 3u);
  }
  auto s = w.open();
  ASSERT_EQ(s->state().queued.size(), 3u);
  EXPECT_EQ(s->state().queued[0].attempts, 2u);
  std::string error;
  for (int i = 0; i < 150; ++i) error += "é";
  error += std::string(150, 'x');
  ASSERT_TRUE(s->note_attempt("m1", error, kNow.plus(1min)));
  EXPECT_EQ(queued_ids(*s), (std::vector<std::string>{"m2", "m3"}));
  const auto failed = outcome_of<SeenOutcome::Failed>(*s, "m1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->attempts, 3u);
  EXPECT_EQ(failed->error, error.substr(0, 300 + 50));  // 150 two-byte characters, then 50 of 'x'

  ASSERT_TRUE(s->record("m2", {SeenOutcome::Proposed{"item-1"}}, kNow.plus(2min)));
  EXPECT_EQ(queued_ids(*s), std::vector<std::string>{"m3"});
  fs::remove(w.file());
  ASSERT_TRUE(s->record("never", {SeenOutcome::Ignored{}}, kNow.plus(3min)));
  auto reopened = w.open();
  EXPECT_TRUE(outcome_of<SeenOutcome::Ignored>(*reopened, "never"));
  EXPECT_TRUE(outcome_of<SeenOutcome::Proposed>(*reopened, "m2"));
  EXPECT_EQ(queued_ids(*reopened), std::vector<std::string>{"m3"});
}

// One entry of each outcome in the file's exact form; it reads back to the same state.
TEST(DetectScanner, FileFormMatchesTheGoldenFile) {
  World w;
  auto s = w.open();
  const auto t = at("2026-03-10T10:00:00.250+01:00");
  const std::vector<std::pair<std::string, SeenOutcome>> outcomes{
      {"a1", {SeenOutcome::NotCandidate{}}},  {"a2", {SeenOutcome::Queued{}}},
      {"a3", {SeenOutcome::Nothing{}}},       {"a4", {SeenOutcome::Screened{0.05f}}},
      {"a5", {SeenOutcome::Proposed{"item-1a"}}}, {"a6", {SeenOutcome::Updated{"item-2b"}}},
      {"a7", {SeenOutcome::Ignored{}}},       {"a8", {SeenOutcome::Failed{3, "model: \"busy\""}}},
      {"a9", {SeenOutcome::Screened{std::numeric_limits<float>::quiet_NaN()}}},
      {"B0", {SeenOutcome::Screened{0.1f}}}};
  for (const auto& [id, outcome] : outcomes) ASSERT_TRUE(s->record(id, outcome, t));
  w.hold({mail("m1", "order", 1h)});
  ASSERT_TRUE(s->scan(*w.boxes, w.accounts, at("2026-03-10T11:00:00Z")));
  EXPECT_EQ(read_file(w.file()), read_file(kData / "golden-scan.json"));

  // Read in the zone it was written in, it gives the same text again.
  run_fixture::LocalZone berlin("Europe/Berlin");
  auto back = w.open();
  EXPECT_EQ(detect::scan_file_text(back->state()), read_file(w.file()));
  EXPECT_EQ(std::get<SeenOutcome::Screened>(back->state().seen.at("a4").outcome.value).p_yes, 0.05f);
  EXPECT_EQ(std::get<SeenOutcome::Screened>(back->state().seen.at("a9").outcome.value).p_yes, 0.0f);
}

// A body that is not UTF-8 is saved with replacement characters and reads back, so one
// odd message cannot make every later save fail.
TEST(DetectScanner, InvalidUtf8IsSavedAndReadBack) {
  World w;
  auto odd = mail("m1", "order \xC3", 1h);
  odd.body = "caf\xE9 \xFF\xFE au lait";
  w.hold({odd});
  auto s = w.open();
  ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 1u);
  ASSERT_TRUE(s->record("m2", {SeenOutcome::Failed{1, "bad \xC0 byte"}}, kNow));
  testing::internal::CaptureStderr();
  auto back = w.open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto queued = back->state().queued;
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].body.find("caf\uFFFD"), std::string::npos) << queued[0].body;
  EXPECT_EQ(queued[0].subject, "order \uFFFD");
  EXPECT_EQ(back->state().seen.at("m2").outcome.value.index(), 7u);
  EXPECT_EQ(std::get<SeenOutcome::Failed>(back->state().seen.at("m2").outcome.value).error, "bad \uFFFD byte");
}

// A failed save is the operation's error with the file's name; the change stays in memory
// and the next save writes it.
TEST(DetectScanner, FailedSavesAreReportedAndKept) {
  World w;
  auto s = w.open(detect::Kind::FollowUps);
  fs::create_directories(w.file(detect::Kind::FollowUps));
  auto failed = s->record("m1", {SeenOutcome::Nothing{}}, kNow);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("save follow-ups-scan.json: ")) << failed.error();
  auto scanned = s->scan(*w.boxes, w.accounts, kNow);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(s->state().last_scan, kNow);
  EXPECT_FALSE(s->scan_due(kNow.plus(1min)));
  fs::remove(w.file(detect::Kind::FollowUps));
  ASSERT_TRUE(s->record("m2", {SeenOutcome::Nothing{}}, kNow));
  auto back = w.open(detect::Kind::FollowUps);
  EXPECT_TRUE(back->state().seen.contains("m1"));

  // A file where the folder must be.
  World file;
  auto blocked = file.open();
  write_file(file.state, "x");
  auto refused = blocked->record("m1", {SeenOutcome::Nothing{}}, kNow);
  ASSERT_FALSE(refused);
  // The system's own text, nothing added.
  EXPECT_EQ(refused.error(), std::error_code(ENOTDIR, std::generic_category()).message());
}

// The pending count is kept beside the queue, so the status never waits for a save: it is
// right at open, after a scan, an attempt and a verdict, and after a change whose save
// failed (the change stays in memory).
TEST(DetectScanner, ThePendingCountFollowsTheQueue) {
  World w;
  detect::ScanState<Hints> state;
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string id = fmt::format("q{}", i);
    state.queued.push_back({"ann@example.com", id, "t", "f", "", "s", "d", "b", {}, {"old"}, kNow.plus(-1h), i});
    state.seen[id] = {kNow.plus(-1h), {SeenOutcome::Queued{}}};
  }
  write_file(w.file(), detect::scan_file_text(state));
  auto s = w.open();
  auto counted = [&] {
    const auto queued = s->state().queued;
    return static_cast<uint64_t>(
        std::count_if(queued.begin(), queued.end(), [](const auto& c) { return c.attempts < detect::kMaxAttempts; }));
  };
  EXPECT_EQ(s->pending(), 3u) << "the one with three attempts is done with";
  w.hold({mail("n1", "order 1", 1h)});
  ASSERT_EQ(s->scan(*w.boxes, w.accounts, kNow), 1u);
  EXPECT_EQ(s->pending(), 4u);
  ASSERT_TRUE(s->note_attempt("q2", "third", kNow));
  EXPECT_EQ(s->pending(), 3u);
  ASSERT_TRUE(s->record("q0", {SeenOutcome::Nothing{}}, kNow));
  EXPECT_EQ(s->pending(), 2u);
  fs::remove(w.file());
  fs::create_directories(w.file());
  ASSERT_FALSE(s->record("q1", {SeenOutcome::Nothing{}}, kNow));
  EXPECT_EQ(s->pending(), 1u);
  EXPECT_EQ(s->pending(), counted());
}

// A scan holds the scanner while it saves its file: the pending count read meanwhile from
// another thread does not wait for that save.
TEST(DetectScanner, ThePendingCountDoesNotWaitForAScansSave) {
  World w;
  auto s = w.open();
  w.hold({mail("n1", "order 1", 1h), mail("n2", "order 2", 2h)});
  rename_hold::Hold hold(w.file().filename().string());
  auto scanning = std::async(std::launch::async, [&] { return s->scan(*w.boxes, w.accounts, kNow); });
  const bool held = hold.wait_held();
  if (!held) hold.release();  // the scan still waited on goes on before the test ends
  ASSERT_TRUE(held) << "the scan never reached its save";
  auto reading = std::async(std::launch::async, [&] { return s->pending(); });
  const bool answered = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  hold.release();
  ASSERT_TRUE(answered) << "the pending count waited for the scan's save";
  EXPECT_EQ(reading.get(), 2u);
  auto scanned = scanning.get();
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(*scanned, 2u);
}

TEST(DetectRecords, JsonObjectOfAReply) {
  struct Case {
    std::string reply;
    std::optional<std::string> object;
  };
  const std::vector<Case> cases{
      {R"(Here you go: {"merchant": "Shop", "items": ["a}"]} -- hope that helps)",
       R"({"items":["a}"],"merchant":"Shop"})"},
      {R"({"a": 1})", R"({"a":1})"},
      {R"({"a": 1} and {"b": 2})", std::nullopt},
      {"[1, 2, 3]", std::nullopt},
      {"} before {", std::nullopt},
      {"no braces", std::nullopt},
      {R"({"a": )", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = detect::json_object(c.reply);
    ASSERT_EQ(got.has_value(), c.object.has_value()) << c.reply;
    if (got) {
      EXPECT_EQ(korvelith_core::json::dump(*got), *c.object) << c.reply;
    }
  }
}

TEST(DetectRecords, ThreadFacts) {
  auto sent_only = mail("s1", "re", 2h, {"SENT"}, "ts");
  auto undated = mail("u1", "x", 1h, {"INBOX"}, "tu");
  undated.date = "not a date";
  const auto facts = detect::thread_facts(std::vector<FullMessage>{
      sent_only, mail("s2", "re", 3h, {"SENT"}, "ts"), undated, mail("b", "x", 1h, {"INBOX"}, "tt"),
      mail("c", "x", 1h, {"INBOX"}, "tt"), mail("a", "x", 1h, {"INBOX"}, "tt"), mail("z", "x", 5h, {"INBOX"}, "tt"),
      mail("r1", "x", 4h, {"INBOX"}, "tr"), mail("r2", "re", 1h, {"SENT"}, "tr")});
  EXPECT_FALSE(facts.contains("tu"));
  const auto& ts = facts.at("ts");
  EXPECT_EQ(ts.latest_received_id, "");
  EXPECT_EQ(ts.latest_received_at.instant, kNow.instant - 2h - 1'576'800'000s);
  EXPECT_EQ(ts.last_sent_at->instant, kNow.instant - 2h);
  EXPECT_EQ(facts.at("tt").latest_received_id, "c");
  EXPECT_EQ(facts.at("tt").latest_received_at.instant, kNow.instant - 1h);
  EXPECT_FALSE(facts.at("tt").last_sent_at);
  EXPECT_EQ(facts.at("tr").latest_received_id, "r1");
  EXPECT_EQ(facts.at("tr").last_sent_at->instant, kNow.instant - 1h);
}

TEST(DetectRecords, DetectStatusKeyOrder) {
  EXPECT_EQ(korvelith_core::json::dump(detect::to_json(detect::DetectStatus{3, 7})), R"({"pending":3,"done":7})");
}
