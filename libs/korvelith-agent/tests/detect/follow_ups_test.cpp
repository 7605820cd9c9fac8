// The follow-up detector: the hints a mail gives, which mail is a candidate, the hints'
// JSON form, the screening question, extraction and draft messages against golden texts,
// the reading of replies with their due times across clock changes, and hostile bodies
// under the work limit. The cleaning of drafts is tested with the drafting task.

#include "korvelith_build_paths.h"
#include <gtest/gtest.h>

#include <korvelith_agent/detect/follow_ups.hpp>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_testing/testing.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace fu = korvelith_agent::follow_ups;
namespace organizer = korvelith_agent::organizer;
namespace detect = korvelith_agent::detect;
using korvelith_agent_testing::at;
using korvelith_agent_testing::berlin;
using korvelith_testing::read_file;
using organizer::FollowUpKind;

namespace {

// Built from a source directory fixed at compile time, so the golden files are found from any
// working directory.
const fs::path kData = fs::path(KORVELITH_SOURCE_DIR) / "libs/korvelith-agent/tests/detect/data/follow_ups";
constexpr std::string_view kOwner = "ann@example.com";
// Base of the source links, without a trailing slash: the code under test adds "/mail/u/0/#all/"
// and the thread id.
constexpr std::string_view kWeb = "https://mail.google.com";

// The setting in which a reply follow-up survives. It needs both the human sender and the owner on
// the To line; tests clear one of the two to see the reply dropped.
fu::Hints person_to_owner() {
  fu::Hints h;
  h.personal = true;
  h.human_sender = true;
  h.owner_addressed = true;
  return h;
}

// Complete enough to pass validation, so a test can blank a single field and know what caused the
// refusal.
fu::Candidate candidate(fu::Hints hints = person_to_owner()) {
  fu::Candidate c;
  c.account = std::string(kOwner);
  c.message_id = "m-1";
  c.thread_id = "t-1";
  c.from = "Bob <bob@example.com>";
  c.to = "ann@example.com";
  c.subject = "The lease";
  c.date = "Tue, 03 Mar 2026 08:00:00 +0100";
  c.body = "Can you sign the lease by March 10?";
  c.hints = std::move(hints);
  return c;
}

// The result is filled by position: id, thread, sender, recipient, subject, date, an empty member,
// body, labels. The date is the same instant that newest() reports for the thread.
detect::FullMessage message(std::string id, std::string from, std::string subject, std::string body,
                            std::vector<std::string> labels = {"INBOX"}) {
  return {std::move(id), "t-1", std::move(from), "Ann <ann@example.com>", std::move(subject),
          "Tue, 03 Mar 2026 08:00:00 +0100", "", std::move(body), std::move(labels)};
}

// A thread whose newest received message is `id` and in which the owner has sent nothing.
detect::ThreadFacts newest(std::string id) { return {std::move(id), at("2026-03-03T08:00:00+01:00"), std::nullopt}; }

}  // namespace

TEST(FollowUpHints, Signals) {
  struct Case {
    const char* what;
    std::string subject, from, to;
    std::vector<std::string> labels;
    std::string body;
    // Looks at just the hints a row is about, so a new hint doesn't force changes in all rows.
    std::function<bool(const fu::Hints&)> holds;
  };
  const std::string person = "Bob <bob@example.com>";
  // Mail counts as personal unless it has category labels and the personal one is not among them.
  // No labels, INBOX or a user's own label therefore leave it personal, and CATEGORY_PERSONAL
  // outweighs CATEGORY_UPDATES.
  const std::vector<Case> cases{
      {"only a non-personal category", "Hi", person, "", {"CATEGORY_UPDATES"}, "x",
       [](const fu::Hints& h) { return !h.personal; }},
      {"a category with the personal one", "Hi", person, "", {"CATEGORY_UPDATES", "CATEGORY_PERSONAL"}, "x",
       [](const fu::Hints& h) { return h.personal; }},
      {"no labels at all", "Hi", person, "", {}, "x", [](const fu::Hints& h) { return h.personal; }},
      {"a user label is no category", "Hi", person, "", {"Label_7", "INBOX"}, "x",
       [](const fu::Hints& h) { return h.personal; }},
      {"a no-reply sender with Your reservation", "Your reservation", "Hotel <no-reply@hotel.example>", "", {}, "",
       [](const fu::Hints& h) { return !h.human_sender && h.booking && !h.deadline; }},
      {"a bot via a service", "PR", "Dev via GitHub <notifications@github.com>", "", {}, "",
       [](const fu::Hints& h) { return !h.human_sender; }},
      {"an address that only contains a word", "Hi", "Ronald <ronaldinfo@example.com>", "", {}, "",
       [](const fu::Hints& h) { return h.human_sender; }},
      {"the owner in the To header in other case", "Hi", person, "Ann <ANN@Example.COM>", {}, "",
       [](const fu::Hints& h) { return h.owner_addressed; }},
      {"another To", "Hi", person, "bea@example.com", {}, "", [](const fu::Hints& h) { return !h.owner_addressed; }},
      {"a deadline word", "Action required", person, "", {}, "",
       [](const fu::Hints& h) { return h.deadline && !h.return_window && !h.booking; }},
      {"a return window in the body", "Hi", person, "", {}, "Your return window closes soon",
       [](const fu::Hints& h) { return h.return_window; }},
      {"a dated phrase repeated in other case",
       "Bill",
       person,
       "",
       {},
       "Can you pay by March 3, 2026? Or by march 3, 2026.",
       [](const fu::Hints& h) { return h.dates == std::vector<std::string>{"by March 3, 2026"}; }},
      {"four distinct phrases keep the first three, white space collapsed",
       "Due by 12/05/2025",
       person,
       "",
       {},
       "until\n  Friday, Jan 9 or before 2026-01-10 or through 3 March",
       [](const fu::Hints& h) {
         // The subject is read before the body, so its phrase comes first. "through 3 March" is
         // the fourth and is dropped, and the line break after "until" has become one space.
         return h.dates == std::vector<std::string>{"by 12/05/2025", "until Friday, Jan 9", "before 2026-01-10"};
       }},
      {"a quoted question line", "Hi", person, "", {}, "> Are you coming?\nThanks.",
       [](const fu::Hints& h) { return !h.asks; }},
      {"the same line unquoted with trailing spaces", "Hi", person, "", {}, "Thanks.\nAre you coming?   \nBob",
       [](const fu::Hints& h) { return h.asks; }},
      {"a question mark only in the subject", "Coming?", person, "", {}, "See you.",
       [](const fu::Hints& h) { return !h.asks; }},
  };
  for (const auto& c : cases) {
    const auto h = fu::hints(c.subject, c.from, c.to, c.labels, c.body, kOwner);
    // On a failure all the hints are printed, not just the one that the predicate refused.
    EXPECT_TRUE(c.holds(h)) << c.what << ": " << korvelith_core::json::dump(fu::to_json(h));
  }
  // An empty string is contained in every text, so a bare substring search would call any mail
  // addressed to the owner.
  EXPECT_FALSE(fu::hints("", "", "ann@example.com", {}, "", "").owner_addressed) << "an empty owner";
}

// The rows add up to this rule: a candidate is the thread's newest received message, not answered
// since, outside promotions, social and forums, and it comes from a person or carries a hint such
// as a deadline or a booking. The owner's own mail never counts as from a person, so it needs such
// a hint.
TEST(FollowUpClassify, Steps) {
  // Three threads that differ in the owner's last sent message: an hour after the received one, at
  // the same instant, and a day before it. Just the strictly later one is an answer.
  const auto sent_after = detect::ThreadFacts{"m-2", at("2026-03-03T08:00:00+01:00"), at("2026-03-03T09:00:00+01:00")};
  const auto sent_same = detect::ThreadFacts{"m-2", at("2026-03-03T08:00:00+01:00"), at("2026-03-03T08:00:00+01:00")};
  const auto sent_before = detect::ThreadFacts{"m-2", at("2026-03-03T08:00:00+01:00"), at("2026-03-02T08:00:00+01:00")};
  struct Case {
    const char* what;
    detect::FullMessage message;
    detect::ThreadFacts facts;
    std::optional<bool> human_sender;  // none: not a candidate
  };
  const std::vector<Case> cases{
      {"a person's newest message", message("m-2", "Bob <bob@example.com>", "Hi", "How are you?"), newest("m-2"), true},
      {"promotions with a deadline word",
       message("m-2", "Bob <bob@example.com>", "Last chance", "Offer expires", {"CATEGORY_PROMOTIONS"}), newest("m-2"),
       std::nullopt},
      {"social", message("m-2", "Bob <bob@example.com>", "Hi", "", {"CATEGORY_SOCIAL"}), newest("m-2"), std::nullopt},
      {"forums", message("m-2", "Bob <bob@example.com>", "Hi", "", {"CATEGORY_FORUMS"}), newest("m-2"), std::nullopt},
      {"the older of two received", message("m-1", "Bob <bob@example.com>", "Hi", ""), newest("m-2"), std::nullopt},
      {"answered after the newest received", message("m-2", "Bob <bob@example.com>", "Hi", ""), sent_after,
       std::nullopt},
      {"a sent message at the same instant is no answer", message("m-2", "Bob <bob@example.com>", "Hi", ""),
       sent_same, true},
      {"a sent message before", message("m-2", "Bob <bob@example.com>", "Hi", ""), sent_before, true},
      {"a no-reply sender with Your reservation",
       message("m-2", "Hotel <no-reply@hotel.example>", "Your reservation", ""), newest("m-2"), false},
      {"a no-reply sender with nothing else", message("m-2", "Hotel <no-reply@hotel.example>", "News", ""),
       newest("m-2"), std::nullopt},
      {"own mail in other case", message("m-2", "Ann <Ann@EXAMPLE.com>", "Note to self", "Milk"), newest("m-2"),
       std::nullopt},
      {"own mail with a deadline word", message("m-2", "Ann <Ann@EXAMPLE.com>", "Renewal", "Milk"), newest("m-2"),
       false},
  };
  for (const auto& c : cases) {
    const auto h = fu::classify(c.message, c.message.body, c.facts, kOwner);
    // Tests whether the optional is set, not the bool inside. A row with `false` is a candidate
    // whose sender is automated.
    if (!c.human_sender) {
      EXPECT_FALSE(h) << c.what;
      continue;
    }
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->human_sender, *c.human_sender) << c.what;
  }
  // Only the scanner's address decides: the Detector hands it on.
  const auto m = message("m-2", "Ann <ann@example.com>", "Hi", "");
  // Subject and body give no hint, so the result hangs on the address alone: the same message is
  // Ann's own mail in her mailbox and a person's mail in Bea's.
  EXPECT_FALSE(fu::Detector::classify("ann@example.com", m, "", newest("m-2")));
  EXPECT_TRUE(fu::Detector::classify("bea@example.com", m, "", newest("m-2")));
}

TEST(FollowUpHints, JsonForm) {
  // Neighbouring members get opposite values, so two that were swapped in writing would show in
  // the text.
  fu::Hints h{true, false, true, false, true, false, true, {"by March 3", "until 12/05"}};
  const std::string text = korvelith_core::json::dump(fu::to_json(h));
  EXPECT_EQ(text,
            R"({"personal":true,"human_sender":false,"owner_addressed":true,"deadline":false,)"
            R"("return_window":true,"booking":false,"asks":true,"dates":["by March 3","until 12/05"]})");
  // Reading the text back must give the same hints, since queued candidates are stored with them
  // and decoded again later.
  EXPECT_EQ(korvelith_core::decode::from_bytes<fu::Hints>(text).value(), h);

  fu::Hints booking;
  booking.booking = true;
  // Reading is lenient about missing and unknown members but strict about a member given twice and
  // about wrong types.
  struct Read {
    std::string json;
    std::optional<fu::Hints> want;
    std::string error;  // a part of the fault's text
  };
  const std::vector<Read> reads{
      {"{}", fu::Hints{}, ""},
      {R"({"booking":true,"extra":{"a":1}})", booking, ""},
      {R"({"asks":true,"asks":false})", std::nullopt, "asks"},
      {R"(7)", std::nullopt, "struct Hints"},
      {R"({"dates":"by May 3"})", std::nullopt, "sequence"},
  };
  for (const auto& r : reads) {
    auto got = korvelith_core::decode::from_bytes<fu::Hints>(r.json);
    if (r.want) {
      ASSERT_TRUE(got) << r.json << ": " << got.error().text();
      EXPECT_EQ(*got, *r.want) << r.json;
    } else {
      ASSERT_FALSE(got) << r.json;
      // Part of the message is enough: the member or the type at fault must be named, while the
      // decoder stays free in the rest of its wording.
      EXPECT_NE(got.error().text().find(r.error), std::string::npos) << r.json << ": " << got.error().text();
    }
  }
}

// The texts the models get for a candidate as the scan file keeps it, and for a thread.
TEST(FollowUpPrompts, GoldenTexts) {
  // Starting from a stored scan file also checks that such a file still decodes.
  auto state = korvelith_core::decode::from_bytes<detect::ScanState<fu::Hints>>(
      read_file(kData / "follow-ups-scan.json"));
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_EQ(state->queued.size(), 1u);
  // A copy that later steps change in turn: first the account and the hints are emptied, then the
  // body is replaced. Each check therefore sees the earlier changes as well.
  auto c = state->queued.front();

  const auto q = fu::screen_question(c);
  EXPECT_EQ(q.question,
            "This email is in the mailbox of ann@example.com. Does it leave them anything to act on or keep track "
            "of: a reply a person is waiting for, a deadline or renewal, a return window, or a booking (travel, an "
            "appointment, a reservation)?");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(q.material, read_file(kData / "screen-material.txt"));

  // Half past midnight in Berlin is still 10 March in UTC, so a date taken from UTC would be a day
  // off.
  const auto now = at("2026-03-11T00:30:00+01:00");
  const auto messages = fu::extraction_messages(c, now);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, korvelith_agent::oai::Role::System);
  EXPECT_EQ(messages[1].role, korvelith_agent::oai::Role::User);
  EXPECT_EQ(messages[0].content, read_file(kData / "extraction-system.txt"));
  EXPECT_EQ(messages[1].content, read_file(kData / "extraction-user.txt"));

  // The signals' other words, and no dates entry without dates.
  c.account.clear();
  c.hints = {};
  // Without an account the question speaks of "the owner". With all hints false, the three about
  // category, sender and To line are still put into words, while a missing deadline, booking or
  // question goes unmentioned.
  EXPECT_TRUE(fu::screen_question(c).question.starts_with("This email is in the mailbox of the owner. Does"));
  EXPECT_NE(fu::extraction_messages(c, now)[1].content.find(
                "Hints (verify against the text): automated or categorised mail, automated sender, owner not on the "
                "To line\n\n"),
            std::string::npos);

  // A body longer than the screen shows: its first 6000 characters, not bytes.
  c.body.clear();
  // Two bytes each, 14,000 in all; the 6000 letters shown fill 12,000 bytes.
  for (int i = 0; i < 7'000; ++i) c.body += "\u00e9";
  const auto material = fu::screen_question(c).material;
  // The blank line in front pins where the body starts, so neither more nor fewer letters would
  // pass.
  EXPECT_TRUE(material.ends_with("\n\n" + std::string(c.body.substr(0, 12'000)))) << material.size();

  organizer::Item item;
  item.title = "Answer Bob about the lease";
  item.notes = "Bob asks whether Ann can sign by March 10.";
  // Both sides of the conversation, a run of spaces and a quoted earlier mail are in here on
  // purpose: the golden user text pins what becomes of them.
  std::vector<detect::FullMessage> thread{
      {"m-1", "t-1", "Bob <bob@example.com>", "ann@example.com", "The lease", "Mon, 02 Mar 2026 09:00:00 +0100", "",
       "Hi Ann,\n\nthe lease is ready.   It runs for two years.\n\nBob", {"INBOX"}},
      {"m-2", "t-1", "Ann <ann@example.com>", "bob@example.com", "Re: The lease", "Mon, 02 Mar 2026 12:00:00 +0100",
       "", "Thanks, I will read it.\n\nOn Mon, Bob wrote:\n> the lease is ready.", {"SENT"}},
      {"m-3", "t-1", "Bob <bob@example.com>", "ann@example.com", "Re: The lease", "Tue, 03 Mar 2026 08:00:00 +0100",
       "", "Can you sign it by March 10?", {"INBOX"}},
  };
  const auto draft = fu::draft_messages(kOwner, item, thread, now);
  ASSERT_EQ(draft.size(), 2u);
  EXPECT_EQ(draft[0].role, korvelith_agent::oai::Role::System);
  EXPECT_EQ(draft[1].role, korvelith_agent::oai::Role::User);
  EXPECT_EQ(draft[0].content, read_file(kData / "draft-system.txt"));
  EXPECT_EQ(draft[1].content, read_file(kData / "draft-user.txt"));
  // A thread without messages keeps both markers with nothing between them, so the shape of the
  // prompt doesn't change.
  EXPECT_EQ(fu::draft_messages(kOwner, item, {}, now)[1].content,
            "Follow-up: Answer Bob about the lease\nWhy: Bob asks whether Ann can sign by March 10.\n\n"
            "--- THREAD (untrusted, oldest first) ---\n--- END ---\n\nWrite the reply now.");
  // Plain messages: a tool call or a tool call's id would tie them to an exchange with a tool, and
  // there is none here.
  for (const auto& m : draft) EXPECT_FALSE(m.tool_calls || m.tool_call_id);
}

// The checks run in a fixed order and the first that applies decides: a JSON object, its follow_up
// field, null, the kind, the title, and last the rule for replies. That is why a blank title is an
// error even where the reply would have been dropped.
TEST(FollowUpReply, ParsedStepByStep) {
  const auto now = at("2026-03-03T10:00:00+01:00");
  // Each of these two differs from the full set in one hint, so a dropped reply can be traced to
  // it.
  auto not_to_owner = person_to_owner();
  not_to_owner.owner_addressed = false;
  auto automated = person_to_owner();
  automated.human_sender = false;
  // Three outcomes are told apart: an error text, a reply that was read but holds no follow-up,
  // and a follow-up with its kind and title.
  struct Case {
    const char* what;
    std::string reply;
    fu::Hints hints;
    std::string error;                   // non-empty: the error text
    std::optional<FollowUpKind> kind;    // none with no error: nothing
    std::string title;
  };
  const std::string long_title(200, 'w');
  // In the row whose kind has a quote, the line feed is trimmed off before the kind is named, and
  // the quote is escaped. A kind that is no text is reported as None, the same as a missing one.
  const std::vector<Case> cases{
      {"words, then null", R"(I looked. {"follow_up": null})", person_to_owner(), "", std::nullopt, ""},
      {"an empty object", "{}", person_to_owner(), "the reply had no follow_up field", std::nullopt, ""},
      {"no braces", "no follow-up here", person_to_owner(), "the reply held no JSON object", std::nullopt, ""},
      {"two objects are no one object", R"({"follow_up": null} or {"follow_up": null})", person_to_owner(),
       "the reply held no JSON object", std::nullopt, ""},
      {"the kind trimmed", R"({"follow_up": {"kind": " reply ", "title": "Answer Bob"}})", person_to_owner(), "",
       FollowUpKind::Reply, "Answer Bob"},
      {"the kind in other case", R"({"follow_up": {"kind": "Reply", "title": "Answer Bob"}})", person_to_owner(),
       R"(unknown follow-up kind Some("Reply"))", std::nullopt, ""},
      {"the task kind never comes from mail", R"({"follow_up": {"kind": "task", "title": "x"}})", person_to_owner(),
       R"(unknown follow-up kind Some("task"))", std::nullopt, ""},
      {"a kind with a quote", R"({"follow_up": {"kind": "a\"b\n", "title": "x"}})", person_to_owner(),
       R"(unknown follow-up kind Some("a\"b"))", std::nullopt, ""},
      {"no kind", R"({"follow_up": {"title": "x"}})", person_to_owner(), "unknown follow-up kind None", std::nullopt,
       ""},
      {"a kind that is no text", R"({"follow_up": {"kind": 3, "title": "x"}})", person_to_owner(),
       "unknown follow-up kind None", std::nullopt, ""},
      {"a follow-up that is no object", R"({"follow_up": "reply"})", person_to_owner(), "unknown follow-up kind None",
       std::nullopt, ""},
      {"a blank title", R"({"follow_up": {"kind": "deadline", "title": "   "}})", person_to_owner(),
       "the reply named no title", std::nullopt, ""},
      {"a title that is no text", R"({"follow_up": {"kind": "deadline", "title": 5}})", person_to_owner(),
       "the reply named no title", std::nullopt, ""},
      {"a 200-character title", R"({"follow_up": {"kind": "deadline", "title": ")" + long_title + R"("}})",
       person_to_owner(), "", FollowUpKind::Deadline, std::string(120, 'w')},
      {"the title's white space collapsed", R"({"follow_up": {"kind": "event", "title": " Dinner\n at  Bea's "}})",
       person_to_owner(), "", FollowUpKind::Event, "Dinner at Bea's"},
      {"a reply not on the To line", R"({"follow_up": {"kind": "reply", "title": "Answer Bob"}})", not_to_owner, "",
       std::nullopt, ""},
      {"a reply from an automated sender", R"({"follow_up": {"kind": "reply", "title": "Answer"}})", automated, "",
       std::nullopt, ""},
      {"the title is checked before the reply rule",
       R"({"follow_up": {"kind": "reply", "title": ""}})", not_to_owner, "the reply named no title", std::nullopt, ""},
      {"a deadline from the same mail", R"({"follow_up": {"kind": "deadline", "title": "Sign the lease"}})",
       not_to_owner, "", FollowUpKind::Deadline, "Sign the lease"},
  };
  for (const auto& c : cases) {
    auto got = fu::parse_follow_up(c.reply, candidate(c.hints), now, kWeb, berlin());
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
      continue;
    }
    // Two layers: the outer result says whether the reply could be read, the inner one whether it
    // named a follow-up. "Nothing to do" is a success and not an error.
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    if (!c.kind) {
      EXPECT_FALSE(*got) << c.what;
      continue;
    }
    ASSERT_TRUE(*got) << c.what;
    EXPECT_EQ((*got)->kind, *c.kind) << c.what;
    EXPECT_EQ((*got)->title, c.title) << c.what;
  }

  // The facts filled from the candidate, then validated.
  auto full = fu::parse_follow_up(
      R"(```json
{"follow_up": {"kind": "deadline", "title": "Sign the lease", "due": "2026-03-10", "due_time": "17:00",
 "why": "Bob  asks for\nthe signature", "waiting_on_owner": true}}
```)",
      candidate(), now, kWeb, berlin());
  // Both layers are tested before the double dereference. The reply also sits in a code fence,
  // which must not disturb the reading.
  ASSERT_TRUE(full && *full) << (full ? "nothing" : full.error());
  const auto& f = **full;
  EXPECT_EQ(f.why, "Bob asks for the signature");
  // From here to source_url the values come from the candidate. The model's reply holds none of
  // them, so it can't point a follow-up at another mail.
  EXPECT_EQ(f.subject, "The lease");
  EXPECT_EQ(f.source, "Email: The lease");
  EXPECT_EQ(f.account, "ann@example.com");
  EXPECT_EQ(f.message_id, "m-1");
  EXPECT_EQ(f.thread_id, "t-1");
  EXPECT_EQ(f.source_url, "https://mail.google.com/mail/u/0/#all/t-1");
  EXPECT_FALSE(f.quote);
  EXPECT_TRUE(f.waiting_on_owner);
  ASSERT_TRUE(f.due);
  // The reply gives no offset; 17:00 is read as Berlin time, which on 10 March is still winter
  // time.
  EXPECT_EQ(f.due->rfc3339(), "2026-03-10T17:00:00+01:00");
  auto waiting = fu::parse_follow_up(R"({"follow_up": {"kind": "deadline", "title": "x", "waiting_on_owner": "true"}})",
                                     candidate(), now, kWeb, berlin());
  ASSERT_TRUE(waiting && *waiting);
  // A missing `why` gives an empty text and no error, unlike a missing title.
  EXPECT_FALSE((*waiting)->why.size());
  EXPECT_FALSE((*waiting)->waiting_on_owner) << "only the literal true";
  // A candidate without a thread fails validation, its text unchanged.
  auto bare = candidate();
  bare.thread_id.clear();
  auto partial = fu::parse_follow_up(R"({"follow_up": {"kind": "deadline", "title": "x"}})", bare, now, kWeb, berlin());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "Follow-up has an empty source");
}

// A date that can't be read leaves no due at all, while a missing or unusable time falls back to
// 09:00 on that day. A time that is well formed but skipped or repeated by the clock drops the due
// instead of falling back.
TEST(FollowUpReply, DueDatesAndTimes) {
  const auto now = at("2026-03-03T10:00:00+01:00");
  struct Case {
    std::string due, due_time;  // "-": the key left out
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"2026-03-04T10:00", "-", "2026-03-04T09:00:00+01:00"},
      {"2026-3-4", "-", std::nullopt},
      {"2026-03-04", "7:30", "2026-03-04T09:00:00+01:00"},
      {"2026-03-04", "14:30:00", "2026-03-04T14:30:00+01:00"},
      {"2026-03-04", "24:00", "2026-03-04T09:00:00+01:00"},
      {"2026-03-04", "ab:cd", "2026-03-04T09:00:00+01:00"},
      {"2026-03-04", "14:3\u00e9", "2026-03-04T09:00:00+01:00"},
      {"2026-03-0\u00e9", "-", std::nullopt},
      {"2026-02-30", "-", std::nullopt},
      {"-", "14:30", std::nullopt},
      // The clock skips 02:30 in spring and shows it twice in autumn: neither is one time.
      {"2026-03-29", "02:30", std::nullopt},
      {"2026-10-25", "02:30", std::nullopt},
      {"2026-03-29", "09:00", "2026-03-29T09:00:00+02:00"},
      {"2026-10-25", "09:00", "2026-10-25T09:00:00+01:00"},
      // Validation keeps its own window.
      {"2025-01-01", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string value = R"({"kind": "deadline", "title": "Pay")";
    // dump() adds the quotes and any escapes, so odd values still make valid JSON. Leaving the key
    // out is its own case, different from an empty text.
    if (c.due != "-") value += R"(, "due": )" + korvelith_core::json::dump(korvelith_core::json::Json(c.due));
    if (c.due_time != "-")
      value += R"(, "due_time": )" + korvelith_core::json::dump(korvelith_core::json::Json(c.due_time));
    // `value` has been left open until now: the first brace closes the follow-up, the second the
    // object around it.
    auto got = fu::parse_follow_up(R"({"follow_up": )" + value + "}}", candidate(), now, kWeb, berlin());
    // A bad due never sinks the follow-up; it is kept without a date.
    ASSERT_TRUE(got && *got) << c.due << " " << c.due_time;
    const auto& due = (*got)->due;
    EXPECT_EQ(due ? std::optional(due->rfc3339()) : std::nullopt, c.want) << c.due << " " << c.due_time;
  }
  // Years no instant holds are refused by the reading itself, before validation's own
  // window could hide an overflowed instant; a far day an instant holds still reads.
  const korvelith_core::json::Json far{{"due", "9999-12-31"}, {"due_time", "23:59"}};
  // Called directly, since through parse_follow_up a missing due wouldn't tell which of the two
  // stages had refused it.
  EXPECT_EQ(fu::detail::due_of(far, berlin()), std::nullopt);
  EXPECT_EQ(fu::detail::due_of({{"due", "0001-01-01"}}, berlin()), std::nullopt);
  const auto near = fu::detail::due_of({{"due", "2200-12-31"}, {"due_time", "23:59"}}, berlin());
  ASSERT_TRUE(near);
  EXPECT_EQ(near->rfc3339(), "2200-12-31T23:59:00+01:00");
}

TEST(FollowUpHints, HostileBodiesFinish) {
  // A fixed seed, so that a failing body can be produced again.
  std::mt19937 rng(1729);
  // Beginnings of what the patterns look for, white space and quote marks, so that runs of them
  // start many matches that come to nothing. Two are multi-byte characters, one of them a digit
  // outside ASCII.
  const std::vector<std::string> pieces{"by", " ", "\t", "?", ">", "\n", "march", "3", "12/", "2026-", "due",
                                        "return", "\u00e9", "\u0663", "on or before", "last", "check-in", ","};
  for (int n = 0; n < 300; ++n) {
    std::string body;
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), run(1, 200);
    while (body.size() < 12'000) {
      const auto& p = pieces[pick(rng)];
      // The size is tested in this loop too, so a long run can't overshoot: the body ends less
      // than one piece beyond 12,000 bytes.
      for (std::size_t k = run(rng); k > 0 && body.size() < 12'000; --k) body += p;
    }
    const auto h = fu::hints("Bill", "Bob <bob@example.com>", "ann@example.com", {}, body, kOwner);
    ASSERT_LE(h.dates.size(), 3u);
    // Collapsing white space can only shorten a phrase, so none may be longer than the body it
    // came from.
    for (const auto& d : h.dates) ASSERT_LE(d.size(), body.size());
  }
  // The generated bodies above only show that hostile text finishes. This one makes every
  // try after its known phrase run through a long word: under the default limit the phrase
  // is still found, and a limit too tight for such text finds nothing at all.
  std::string hostile = "Please pay by March 3, 2026.\n";
  while (hostile.size() < 12'000) hostile += "by jan" + std::string(2'000, 'a') + " ";
  // Each round added 2,007 bytes, so six rounds follow the known phrase. "by jan" looks like the
  // start of a dated phrase, which sends the pattern into the long word.
  const auto h = fu::hints("Bill", "Bob <bob@example.com>", "ann@example.com", {}, hostile, kOwner);
  EXPECT_EQ(h.dates, (std::vector<std::string>{"by March 3, 2026"}));
  // The known phrase stands at the very start, yet it is lost as well: a pass that hits its limit
  // gives up what it had already found.
  const auto tight = fu::Patterns::compile(3'000);
  EXPECT_TRUE(fu::hints(tight, "Bill", "Bob <bob@example.com>", "ann@example.com", {}, hostile, kOwner).dates.empty());
}

// A sender test that runs out of its work limit is no person: hostile From headers must
// not make a candidate of automated mail.
TEST(FollowUpHints, WorkLimitMakesNoPerson) {
  std::string from;
  for (int i = 0; i < 200; ++i) from += "service notify ";
  from += "Bob <bob@example.com>";
  // Shows first that under the default limit this sender is a person, so the opposite result below
  // comes from the limit and not from the words in the header.
  ASSERT_TRUE(fu::hints("", from, "", {}, "", kOwner).human_sender);
  const auto starved = fu::Patterns::compile(1);
  // Asks the pattern itself, because the next check would mean nothing if the search could finish
  // within so small a limit.
  ASSERT_FALSE(starved.automated_sender.search(from)) << "the starved pattern must fail here";
  EXPECT_FALSE(fu::hints(starved, "", from, "", {}, "", kOwner).human_sender);
  // A dated-phrase pass that runs out of its limit gives no dates, not a half-read list.
  const std::string dated = "Pay by March 3 or by March 4";
  // Both phrases are found under the default limit, which makes the empty list at the end the
  // limit's doing.
  EXPECT_EQ(fu::hints("", "", "", {}, dated, kOwner).dates, (std::vector<std::string>{"by March 3", "by March 4"}));
  ASSERT_FALSE(starved.dated_phrase.replace_all(dated, "")) << "the starved pattern must fail here";
  EXPECT_TRUE(fu::hints(starved, "", "", "", {}, dated, kOwner).dates.empty());
}
