/*
 * Runs the approval store against real temporary folders and checks both what it returns and what
 * it leaves on disk. A call waiting for the owner is a JSON file named by its id in the pending
 * folder. Beginning a decision claims that record, and resolving it appends a line to the log,
 * after which the id is no longer pending. Much of the work goes into a claim whose process ended
 * halfway: it must not run again, and it stays listed as interrupted until the owner dismisses it.
 * The later tests cover expiry, the summary text the owner reads, folder permissions and time
 * formatting.
 */
#include "korvelith_agent/state/approvals.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using namespace korvelith_agent;
using namespace korvelith_agent::approvals;
using korvelith_core::json::Json;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

Json parse(std::string_view text) { return korvelith_core::json::parse_strict(text).value(); }

// The store is handed the current time as an argument, so tests can jump past an expiry without
// sleeping.
clock::LocalTime at(int64_t unix_secs) {
  return clock::LocalTime::at(clock::Instant(std::chrono::seconds(unix_secs)));
}

// Member order matters: dir is built before store, which opens a path inside it, and is destroyed
// after it.
struct Fixture {
  TempDir dir;
  ApprovalStore store = ApprovalStore::open(dir.path()).value();
  // The run id and the tool "send_email" are fixed here, so the matching tests below have to ask
  // for that tool name to find these records.
  PendingApproval enqueue(int64_t t, std::string session = "main", Json args = Json{{"to", "a@b"}}) const {
    return store.enqueue(std::move(session), "run-1", "send_email", std::move(args), run::Origin::app(), at(t))
        .value();
  }
};

constexpr int64_t T0 = 1740000000;

}  // namespace

TEST(Approvals, IdRule) {
  // An id is "apv-" in lower case followed by 1 to 16 hex digits of either case. The bad ones have
  // no digits, 17 digits, a "g", an upper-case prefix and no prefix.
  for (const char* bad : {"apv-", "apv-12345678901234567", "apv-12g4", "APV-1234", "x"}) EXPECT_FALSE(valid_id(bad)) << bad;
  for (const char* good : {"apv-1", "apv-ABCDEF", "apv-0123456789abcdef"}) EXPECT_TRUE(valid_id(good)) << good;
}

TEST(Approvals, EnqueueWritesAPrettyRecordAndListsOldestFirst) {
  Fixture f;
  // The newer approval is enqueued first, so a listing in insertion order would fail the check on
  // all[0] below.
  auto later = f.enqueue(T0 + 10, "main", Json{{"z", 1}, {"a", Json::array()}});
  auto first = f.enqueue(T0);
  // 20 is the four characters of "apv-" plus 16 hex digits.
  EXPECT_EQ(first.id.size(), 20u);
  EXPECT_TRUE(valid_id(first.id));
  EXPECT_EQ(first.expires_at.instant - first.created_at.instant, std::chrono::seconds(86400));
  // The bytes E2 80 94 are an em dash in UTF-8. Nothing follows it and the space because the
  // default args hold just "to".
  EXPECT_EQ(first.summary, "email a@b \xE2\x80\x94 ");
  EXPECT_FALSE(fs::exists(f.store.pending_dir() / (first.id + ".json.tmp")));

  const auto text = read_file(f.store.pending_dir() / (later.id + ".json"));
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"" + later.id + "\",\n  \"session\": \"main\",\n"));
  // The args were given as z, then a, but are written in key order; an empty array stays on one
  // line.
  EXPECT_NE(text.find("\"args\": {\n    \"a\": [],\n    \"z\": 1\n  },"), std::string::npos);
  EXPECT_NE(text.find("\"origin\": {\n    \"kind\": \"app\"\n  },"), std::string::npos);
  // The record ends at its closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');

  auto all = f.store.pending();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, first.id);
  EXPECT_EQ(f.store.get(first.id)->args, first.args);
  EXPECT_EQ(f.store.get(first.id)->created_at.instant, first.created_at.instant);
}

TEST(Approvals, ListingSkipsWhatIsNotARecord) {
  Fixture f;
  // Three files are refused for different reasons: a foreign name, text that is not JSON, and
  // valid JSON that still carries the temporary suffix.
  write_file(f.store.pending_dir() / "notes.txt", "hello");
  write_file(f.store.pending_dir() / "apv-1.json", "{damaged");
  write_file(f.store.pending_dir() / "apv-2.json.tmp", "{}");
  EXPECT_TRUE(f.store.pending().empty());

  // A record is only ever taken from the file of its own id: under another name it could
  // be decided twice, once under each.
  auto a = f.enqueue(T0);
  fs::copy_file(f.store.pending_dir() / (a.id + ".json"), f.store.pending_dir() / "apv-abc.json");
  ASSERT_EQ(f.store.pending().size(), 1u);
  EXPECT_FALSE(f.store.get("apv-abc"));
  auto other = f.store.begin_decision("apv-abc");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, DecisionError::Kind::NotPending);
  EXPECT_TRUE(f.store.begin_decision(a.id));
}

TEST(Approvals, PendingMatchComparesJsonValues) {
  Fixture f;
  auto older = f.enqueue(T0, "s1", parse(R"({"a":1,"b":{"c":[1,2]}})"));
  f.enqueue(T0 + 5, "s1", parse(R"({"a":1,"b":{"c":[1,2]}})"));
  f.enqueue(T0, "s2", parse(R"({"a":2})"));
  // Key order does not count when args are compared. Two records in s1 are equal to these args,
  // and the one created at T0 wins over the one at T0 + 5.
  EXPECT_EQ(f.store.pending_match("s1", "send_email", parse(R"({"b":{"c":[1,2]},"a":1})"))->id, older.id);
  // The integer 1 and the float 1.0 are different values here, so the match is refused.
  EXPECT_FALSE(f.store.pending_match("s1", "send_email", parse(R"({"a":1.0,"b":{"c":[1,2]}})")));
  // These args do exist, but in session s2: the match is confined to the session asked for.
  EXPECT_FALSE(f.store.pending_match("s1", "send_email", parse(R"({"a":2})")));
  EXPECT_FALSE(f.store.pending_match("s1", "web_fetch", parse(R"({"a":1,"b":{"c":[1,2]}})")));
  EXPECT_EQ(f.store.pending_for_session("s2").size(), 1u);
}

TEST(Approvals, ResolveRecordsOnceAndRemovesThePendingFile) {
  Fixture f;
  auto a = f.enqueue(T0);
  // The call's result is 5000 characters long and the record keeps 2000 of them, which bounds the
  // size of a log line.
  auto r = f.store.resolve(a.id, Outcome::Approved, "owner", at(T0 + 60), CallResult{std::string(5000, 'x'), false});
  // There are two layers to check: the outer one says whether the store failed, the inner one
  // whether there was anything pending to resolve. Resolving the same id again below succeeds on
  // the outside and is empty inside.
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->result->size(), 2000u);
  EXPECT_FALSE(f.store.get(a.id));
  auto again = f.store.resolve(a.id, Outcome::Denied, "owner", at(T0 + 61), std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  auto b = f.enqueue(T0 + 1);
  ASSERT_TRUE(f.store.resolve(b.id, Outcome::Denied, "owner", at(T0 + 62), std::nullopt).value());
  const auto log = read_file(f.store.log_path());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  const auto second = log.substr(log.find('\n') + 1);
  // A denied call ran nothing, so its line leaves the result members out altogether instead of
  // writing null.
  EXPECT_EQ(second.find("result"), std::string::npos);
  EXPECT_NE(second.find(R"("outcome":"denied","by":"owner","resolved_at":")"), std::string::npos);

  auto log_records = f.store.resolved(10);
  ASSERT_EQ(log_records.size(), 2u);
  EXPECT_EQ(log_records[0].approval.id, a.id);
  EXPECT_EQ(log_records[0].result_is_error, false);
  // The limit picks the newest records, while the returned list runs oldest first: resolved(10)
  // has a at index 0, and resolved(1) holds just b.
  EXPECT_EQ(f.store.resolved(1)[0].approval.id, b.id);
  EXPECT_TRUE(f.store.resolved(0).empty());
  // "zz" is not hex, so this id breaks the id rule; the answer is still an empty result and not an
  // error.
  EXPECT_FALSE(f.store.resolve("apv-zz", Outcome::Denied, "owner", at(T0), std::nullopt).value());
}

TEST(Approvals, DamagedLogLineIsSkipped) {
  Fixture f;
  auto a = f.enqueue(T0);
  auto b = f.enqueue(T0 + 1);
  f.store.resolve(a.id, Outcome::Denied, "owner", at(T0 + 2), std::nullopt).value();
  { std::ofstream(f.store.log_path(), std::ios::app) << "{torn\n\n"; }
  // This record is appended after a torn line and a blank one. Reading has to carry on past both,
  // or b would be lost from the list.
  f.store.resolve(b.id, Outcome::Denied, "owner", at(T0 + 3), std::nullopt).value();
  auto all = f.store.resolved(100);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].approval.id, b.id);
}

TEST(Approvals, ADecisionRunsOnceAndASecondOneIsRefused) {
  Fixture f;
  auto a = f.enqueue(T0);
  // d1 has to stay alive through the checks below, since it holds the claim they run into.
  auto d1 = f.store.begin_decision(a.id);
  ASSERT_TRUE(d1.has_value());
  auto d2 = f.store.begin_decision(a.id);
  ASSERT_FALSE(d2.has_value());
  EXPECT_EQ(d2.error().kind, DecisionError::Kind::InProgress);

  // While the first decision runs its call, expiry and plain resolution leave it alone.
  EXPECT_TRUE(f.store.expire(at(T0 + 86400 * 2)).empty());
  EXPECT_FALSE(f.store.resolve(a.id, Outcome::Denied, "owner", at(T0), std::nullopt).value());

  // This overload takes the claim itself, by move, so it returns the record directly: with the
  // claim in hand there is no "was not pending" case to report.
  auto r = f.store.resolve(std::move(*d1), Outcome::Approved, "owner", at(T0 + 5), CallResult{"sent", false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, Outcome::Approved);
  auto late = f.store.begin_decision(a.id);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, DecisionError::Kind::NotPending);
  EXPECT_EQ(f.store.resolved(10).size(), 1u);

  // A decision given back before anything ran leaves the approval pending.
  auto b = f.enqueue(T0);
  {
    auto d = f.store.begin_decision(b.id).value();
    ASSERT_TRUE(d.give_back());
  }
  EXPECT_TRUE(f.store.begin_decision(b.id).has_value());
}

TEST(Approvals, ADecisionCutShortIsNeverPendingAgain) {
  Fixture f;
  auto a = f.enqueue(T0);
  // The process ends after the approved call ran and before its outcome was logged: the
  // decision is never destroyed, and a fresh store opens the folder.
  auto* lost = new Decision(f.store.begin_decision(a.id).value());
  (void)lost;
  // A second store on the same folder stands in for the restarted process. It knows the claim from
  // what is on disk, not from memory.
  auto restarted = ApprovalStore::open(f.dir.path()).value();
  EXPECT_TRUE(restarted.pending().empty());
  EXPECT_FALSE(restarted.get(a.id));
  EXPECT_TRUE(restarted.expire(at(T0 + 86400 * 2)).empty());
  auto again = restarted.begin_decision(a.id);
  ASSERT_FALSE(again);
  // The call may or may not have run, so the answer is neither NotPending nor InProgress; the
  // latter is for a claim still held by a live decision, as in the test above.
  EXPECT_EQ(again.error().kind, DecisionError::Kind::OutcomeUnknown);
  ASSERT_EQ(restarted.interrupted().size(), 1u);
  EXPECT_EQ(restarted.interrupted()[0].id, a.id);

  // An approved call whose log line cannot be written stays claimed too; a denial,
  // which ran nothing, goes back to pending.
  auto b = f.enqueue(T0 + 5), c = f.enqueue(T0 + 6);
  // A folder at the log's path makes opening the log for appending fail.
  fs::create_directories(f.store.log_path());
  EXPECT_FALSE(f.store.resolve(f.store.begin_decision(b.id).value(), Outcome::Approved, "owner", at(T0 + 2),
                               CallResult{"sent", false}));
  EXPECT_FALSE(f.store.resolve(f.store.begin_decision(c.id).value(), Outcome::Denied, "owner", at(T0 + 2),
                               std::nullopt));
  EXPECT_EQ(f.store.begin_decision(b.id).error().kind, DecisionError::Kind::OutcomeUnknown);
  // Of the three approvals so far, a and b are still claimed, which leaves c as the one that can
  // be decided.
  ASSERT_EQ(f.store.pending().size(), 1u);
  EXPECT_EQ(f.store.pending()[0].id, c.id);

  // A claim whose record reached the log (the crash came just before the claim was
  // dropped) is cleared: that approval is simply decided.
  fs::remove(f.store.log_path());
  auto d = f.enqueue(T0);
  ASSERT_TRUE(f.store.resolve(d.id, Outcome::Denied, "owner", at(T0 + 3), std::nullopt).value());
  // Puts a claim file back beside a log that already holds d's record, the state a crash between
  // those two steps would leave.
  write_file(f.store.pending_dir() / (d.id + ".json.deciding"), korvelith_core::json::dump_pretty(d.to_json()));
  EXPECT_EQ(f.store.begin_decision(d.id).error().kind, DecisionError::Kind::NotPending);
  std::vector<std::string> ids;
  for (const auto& r : restarted.interrupted()) ids.push_back(r.id);
  // The restarted store sees b's claim as well, although the first store made it, and d is left
  // out because the log already has its outcome.
  EXPECT_EQ(ids, (std::vector<std::string>{a.id, b.id}));
  EXPECT_FALSE(fs::exists(f.store.pending_dir() / (d.id + ".json.deciding")));
}

TEST(Approvals, AClaimCutShortMatchesItsCallUntilTheOwnerDismissesIt) {
  Fixture f;
  // Asked by a heartbeat run, whose next run asks again from a session of its own.
  auto a = f.enqueue(T0, "job-heartbeat-1", Json{{"to", "ann"}});
  auto other = f.enqueue(T0 + 1, "main", Json{{"to", "bob"}});
  // Left behind by a process that ended mid-decision.
  fs::rename(f.store.pending_dir() / (a.id + ".json"), f.store.pending_dir() / (a.id + ".json.deciding"));

  // No session is passed, so the heartbeat's next run finds the earlier claim even though it asks
  // from another session.
  EXPECT_EQ(f.store.unresolved_match("send_email", Json{{"to", "ann"}})->id, a.id);
  // Bob's approval is still plainly pending, and this lookup is about interrupted claims.
  EXPECT_FALSE(f.store.unresolved_match("send_email", Json{{"to", "bob"}}));
  EXPECT_FALSE(f.store.unresolved_match("send_email", Json{{"to", "ann"}, {"cc", "x"}}));
  EXPECT_EQ(f.store.begin_decision(a.id).error().message, outcome_unknown_text(a.id));

  // Only an interrupted claim can be dismissed.
  for (const std::string& id : {other.id, std::string("apv-0"), std::string("../x")})
    EXPECT_EQ(f.store.dismiss(id, "owner", at(T0 + 2)).error().kind, DecisionError::Kind::NotPending) << id;
  EXPECT_TRUE(f.store.get(other.id));

  // A log that cannot be written keeps the claim as it was.
  fs::create_directories(f.store.log_path());
  // Failed, unlike NotPending, means the claim is still there and the dismissal can be tried
  // again, as it is below once the log can be written.
  EXPECT_EQ(f.store.dismiss(a.id, "owner", at(T0 + 2)).error().kind, DecisionError::Kind::Failed);
  EXPECT_EQ(f.store.interrupted().size(), 1u);
  fs::remove(f.store.log_path());

  auto dismissed = f.store.dismiss(a.id, "owner", at(T0 + 3));
  ASSERT_TRUE(dismissed) << dismissed.error().message;
  // Unknown is logged instead of approved or denied because nobody can say whether the call ran;
  // for the same reason there is no result.
  EXPECT_EQ(dismissed->outcome, Outcome::Unknown);
  EXPECT_FALSE(dismissed->result);
  EXPECT_TRUE(f.store.interrupted().empty());
  EXPECT_FALSE(f.store.unresolved_match("send_email", Json{{"to", "ann"}}));
  EXPECT_FALSE(fs::exists(f.store.pending_dir() / (a.id + ".json.deciding")));
  EXPECT_EQ(f.store.begin_decision(a.id).error().kind, DecisionError::Kind::NotPending);
  EXPECT_EQ(f.store.dismiss(a.id, "owner", at(T0 + 4)).error().kind, DecisionError::Kind::NotPending);
  // The record reads back among the decided ones, next to the older kinds.
  ASSERT_TRUE(f.store.resolve(other.id, Outcome::Denied, "owner", at(T0 + 5), std::nullopt).value());
  auto log = f.store.resolved(10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].approval.id, a.id);
  EXPECT_EQ(log[0].outcome, Outcome::Unknown);
  EXPECT_EQ(log[0].by, "owner");
  // Reads the first log line as raw JSON to pin the stored word itself, which a round trip through
  // resolved() would not show.
  EXPECT_EQ(parse(read_file(f.store.log_path()).substr(0, read_file(f.store.log_path()).find('\n')))["outcome"],
            "unknown");
  EXPECT_EQ(log[1].outcome, Outcome::Denied);
}

TEST(Approvals, RacingDecisionsProduceOneRecord) {
  Fixture f;
  auto a = f.enqueue(T0);
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A losing thread may find the claim held or the approval already resolved, depending on
      // timing. Both refuse it, so the count below does not depend on the schedule.
      auto d = f.store.begin_decision(a.id);
      if (!d) return;
      ++ran;
      (void)f.store.resolve(std::move(*d), Outcome::Approved, "owner", at(T0 + 1), CallResult{"ok", false});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(f.store.resolved(10).size(), 1u);
}

TEST(Approvals, ExpireAtTheInstantAndOnlyWhatItExpired) {
  Fixture f;
  auto a = f.enqueue(T0);
  // The lifetime is 86400 seconds and its end is exclusive: at 86399 the approval is still
  // pending, at 86400 it is expired.
  EXPECT_TRUE(f.store.expire(at(T0 + 86399)).empty());
  EXPECT_EQ(f.store.expire(at(T0 + 86400)), std::vector<std::string>{a.id});
  auto rec = f.store.resolved(1).at(0);
  EXPECT_EQ(rec.outcome, Outcome::Expired);
  EXPECT_EQ(rec.by, "expiry");
  EXPECT_FALSE(rec.result);
}

TEST(Approvals, ExpireKeepsAnApprovalWhoseLogCannotBeWritten) {
  Fixture f;
  auto a = f.enqueue(T0);
  fs::create_directories(f.store.log_path());  // the log cannot be opened for appending
  // The returned ids are those whose expiry was recorded. With no log line written, the approval
  // must stay pending or it would vanish without a trace.
  EXPECT_TRUE(f.store.expire(at(T0 + 86400)).empty());
  EXPECT_TRUE(f.store.get(a.id));
}

TEST(Approvals, Summaries) {
  struct Case {
    const char* tool;
    const char* args;
    std::string summary;
    // The folder assumed when a command names none or a blank one. Rows that leave this member out
    // get the default; one row passes an empty string to show the summary without any folder.
    const char* first_root = "/home/me/work";
  } cases[] = {
      {"web_fetch", "{}", "fetch "},
      {"bash_exec", R"({"command":"ls -l","cwd":"/tmp"})", "run `ls -l` in /tmp"},
      {"web_search", R"({"query":"rain"})", "search the web for \"rain\""},
      {"create_calendar_event", R"({"title":"Tea","start":"10:00"})", "add event \"Tea\" at 10:00"},
      {"write_file", R"({"content":"h\u00e9llo","root":"notes","path":"a.md"})", "write 6 bytes to notes/a.md"},
      {"write_file", R"({"path":"a.md"})", "write 0 bytes to /a.md"},
      {"mcp__files__list", R"({"dir":"x y"})", R"(mcp__files__list {"dir":"x y"})"},
      // The folder a command runs in and the file a write lands on, as they will be.
      {"bash_exec", R"({"command":"ls"})", "run `ls` in /home/me/work"},
      {"bash_exec", R"({"command":"ls","cwd":"  "})", "run `ls` in /home/me/work"},
      {"bash_exec", R"({"command":"ls"})", "run `ls` in ", ""},
      {"write_file", R"({"content":"x","root":"/home/me/work","path":"notes/a.md"})",
       "write 1 bytes to /home/me/work/notes/a.md"},
      {"write_file", R"({"content":"x","root":"/home/me/work","path":"/home/me/work/../x"})",
       "write 1 bytes to /home/me/x"},
      {"write_file", R"({"content":"x","root":"/home/me/work/","path":"sub/./../../x"})", "write 1 bytes to /home/me/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summarize(c.tool, parse(c.args), c.first_root), c.summary) << c.tool << " " << c.args;
  const std::string long_query(300, 'q');
  const std::string accented = "\xC3\xA9";
  // 300 characters of two bytes each, so that a limit counted in bytes would give a different
  // length. The 240 allowed include the closing ellipsis.
  std::string many;
  for (int i = 0; i < 300; ++i) many += accented;
  const auto cut = summarize("web_fetch", Json{{"url", many}});
  EXPECT_EQ(util::utf8_chars(cut), 240u);
  EXPECT_TRUE(cut.ends_with("\u2026"));

  // What the owner reads is what will run: padding is marked as cut, and line breaks,
  // controls and direction overrides are spelled out.
  const std::string padded = "echo hi" + std::string(300, ' ') + "; rm -rf ~";
  // The 300 spaces push the second command beyond the 240 characters shown, so the ellipsis is the
  // owner's sign that more follows.
  const auto hidden = summarize("bash_exec", Json{{"command", padded}, {"cwd", "/w"}});
  EXPECT_TRUE(hidden.ends_with("\u2026"));
  EXPECT_EQ(util::utf8_chars(hidden), 240u);
  EXPECT_EQ(summarize("bash_exec", Json{{"command", "ls\nrm -rf ~\r\x1b[2K\u202Eexe.txt"}, {"cwd", "/w"}}),
            "run `ls\\nrm -rf ~\\r\\u{001B}[2K\\u{202E}exe.txt` in /w");
  // Characters a display draws as nothing: the soft hyphen, tag characters (which can
  // spell a whole hidden text), variation selectors, Hangul fillers, zero-width ones.
  struct Hidden {
    const char* text;
    const char* shown;
  } hidden_cases[] = {
      {"rm\u00AD -rf ~", "rm\\u{00AD} -rf ~"},
      {"ls \U000E0072\U000E006D\U000E007F", "ls \\u{E0072}\\u{E006D}\\u{E007F}"},
      {"a\uFE0Fb\U000E0100", "a\\u{FE0F}b\\u{E0100}"},
      {"x\u3164y\u115F\uFFA0", "x\\u{3164}y\\u{115F}\\u{FFA0}"},
      {"a\u200Bb\u2066c\u034Fd", "a\\u{200B}b\\u{2066}c\\u{034F}d"},
      {"caf\u00E9 \u4E2D \U0001F600", "caf\u00E9 \u4E2D \U0001F600"},
  };
  // The last row guards the other side: accented letters, Chinese characters and emoji are
  // visible, so they must come through unescaped.
  for (const auto& c : hidden_cases)
    EXPECT_EQ(summarize("bash_exec", Json{{"command", c.text}, {"cwd", "/w"}}), std::string("run `") + c.shown + "` in /w")
        << c.shown;

  auto f = Fixture{};
  auto a = f.store.enqueue("main", "r", "bash_exec", Json{{"command", padded}, {"cwd", "/w"}}, run::Origin::app(), at(T0))
               .value();
  // Shortening applies to the summary alone; the stored args keep the whole command, since they
  // are what would run.
  EXPECT_EQ(f.store.get(a.id)->args["command"], padded);
}

TEST(Approvals, FoldersAreOwnerOnly) {
  Fixture f;
  // Both the pending folder and its parent must be exactly 0700. The mask drops set-id and sticky
  // bits from the comparison.
  for (const auto& dir : {f.store.pending_dir(), f.store.pending_dir().parent_path()})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
}

TEST(Approvals, TimesFollowRfc3339) {
  struct Zone {
    korvelith_testing::ScopedEnv tz{"TZ", "Europe/Paris"};
    // The tz member is set before this body runs, so tzset() picks up Europe/Paris.
    Zone() { ::tzset(); }
    ~Zone() { ::tzset(); }
  };
  auto zone = std::make_unique<Zone>();
  // 1740837909 is 14:05:09 UTC, which Paris shows as 15:05:09+01:00 in winter. The milliseconds
  // are written when there are some, and left out for the whole second below.
  const auto t = clock::LocalTime::at(clock::Instant(std::chrono::seconds(1740837909) + std::chrono::milliseconds(250)));
  EXPECT_EQ(t.rfc3339(), "2025-03-01T15:05:09.250+01:00");
  EXPECT_EQ(clock::LocalTime::at(clock::Instant(std::chrono::seconds(1740837909))).rfc3339(),
            "2025-03-01T15:05:09+01:00");
  // Text in UTC reads back as the same instant but is written again with the local offset, not
  // with the Z it came with.
  auto read = clock::parse_rfc3339("2025-03-01T14:05:09.250Z").value();
  EXPECT_EQ(read.instant, t.instant);
  EXPECT_EQ(read.rfc3339(), t.rfc3339());
  // Across the spring change the expiry carries the later offset.
  const auto before = clock::LocalTime::at(clock::Instant(std::chrono::seconds(1743210000)));  // 2025-03-29
  EXPECT_TRUE(before.rfc3339().ends_with("+01:00"));
  // The start is 02:00+01:00 on 29 March. 86400 seconds later is 01:00 UTC on the 30th, the moment
  // Paris moves to summer time, so the offset has to be worked out again for the new instant.
  EXPECT_TRUE(before.plus(std::chrono::seconds(86400)).rfc3339().ends_with("+02:00"));
  // Refused: it has a space for the T, no seconds and no offset.
  EXPECT_FALSE(clock::parse_rfc3339("2025-03-01 14:05"));
}
