// The mail reading tools over accounts of the Google stand-in, a local mirror and a real
// mail index: what each asks Gmail for and what it answers, and the tools reached by a
// model through the turn loop.

#include <gtest/gtest.h>

#include <embed_standin/embed_standin.hpp>
#include <google_standin/google_standin.hpp>
#include <korvelith_agent/state/events.hpp>
#include <korvelith_agent/memory/embed.hpp>
#include <korvelith_agent/mail/index.hpp>
#include <korvelith_agent/mail/mailbox.hpp>
#include <korvelith_agent/tools/google_tools.hpp>
#include <korvelith_agent_testing/local_zone.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_core/runtime.hpp>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gt = korvelith_agent::tools::google_tools;
namespace gmail = korvelith_agent::tools::google::gmail;
namespace mail = korvelith_agent::mail;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using google_standin::GoogleStandin;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolResult;
using korvelith_core::SecretString;
using run_fixture::GoogleRoster;
using run_fixture::Json;
using run_fixture::LocalZone;

namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

// The result is dereferenced unchecked, so pass only well-formed literals.
kclock::LocalTime at(std::string_view rfc3339) { return *kclock::parse_rfc3339(rfc3339); }

Json message(std::string id, std::string thread, std::string subject, std::string date, std::string text) {
  return {{"id", id},
          {"threadId", thread},
          {"labelIds", Json::array({"INBOX"})},
          {"snippet", "snip " + id},
          {"headers", {{"From", "carol@example.com"}, {"To", kAnn}, {"Subject", subject}, {"Date", date}}},
          {"text", text}};
}

// Ann: a two-message thread about a Lisbon flight and a lone note; Bob: his payroll.
Json standin_fixture() {
  // The user label's id and name differ, which lets a test address it by either one. Bob gets no
  // labels at all, so a request by label fails for him alone.
  Json labels = Json::array({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                             {{"id", "Label_9"}, {"name", "Travel Plans"}, {"type", "user"}}});
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"accounts",
           {{{"email", kAnn},
             {"refresh_tokens", Json::array({"r-ann"})},
             {"labels", labels},
             {"messages", Json::array({message("a1", "tA", "Lisbon flight", "Fri, 1 Mar 2024 09:00:00 +0000",
                                               "Your flight to Lisbon is booked."),
                                       message("a2", "tA", "Re: Lisbon flight", "Sat, 2 Mar 2024 09:00:00 +0000",
                                               "Seat 12A confirmed."),
                                       message("a3", "tC", "Garden note", "Sun, 3 Mar 2024 09:00:00 +0000",
                                               "The roses need water.")})}},
            {{"email", kBob},
             {"refresh_tokens", Json::array({"r-bob"})},
             {"labels", Json::array()},
             {"messages", Json::array({message("b1", "tB", "Payroll secret", "Mon, 4 Mar 2024 09:00:00 +0000",
                                               "Bob's payroll figures.")})}}}}};
}

korvelith_agent::config::GoogleConfig config_for(const GoogleStandin& standin) {
  korvelith_agent::config::GoogleConfig c;
  c.client_id_setting = "cid";
  c.client_secret_setting = SecretString("cs");
  c.api_base = standin.base();
  return c;
}

// The mirrored or indexed counterpart of `message`: same sender, recipient, label and snippet
// pattern, filled in the record's field order.
gmail::FullMessage held(std::string id, std::string thread, std::string subject, std::string date, std::string body) {
  return {id, thread, "carol@example.com", kAnn, subject, date, "snip " + id, body, {"INBOX"}};
}

// The time is pinned to the same instant as the context's now, so entries do not depend on when
// the test runs.
mail::MailEntry entry_of(std::string account, gmail::FullMessage m) {
  return mail::MailEntry::from_message(account, m, at("2024-03-20T10:00:00+01:00"));
}

// Ann (and Bob when asked) shared; Ann's mirror holds a1 only (a part of thread tA) and
// Bob's holds b1; the index holds b1 and a Lisbon hotel mail of Ann's.
struct Mail {
  LocalZone zone{"Europe/Berlin"};
  GoogleStandin standin{standin_fixture()};
  GoogleRoster roster{config_for(standin)};
  korvelith_testing::TempDir dir;
  std::shared_ptr<korvelith_agent::mailbox::Mailboxes> boxes = run_fixture::empty_mailboxes(dir.path() / "mirrors");
  std::shared_ptr<mail::MailIndexer> index;
  ToolContext ctx;
  // Each file step of the mirrors, and whether it ran on one of the runtime's threads.
  mutable std::mutex steps_mu;
  std::vector<std::pair<std::string, bool>> steps;

  explicit Mail(std::vector<std::pair<std::string, std::string>> shared = {{kAnn, "r-ann"}}) {
    // The probe holds `this`, so the fixture must stay where it was built; the mutex member rules
    // out copying and moving. The lock is needed because the mirrors' steps may run on other
    // threads than the test's.
    boxes->set_file_probe([this](std::string_view step) {
      std::lock_guard lock(steps_mu);
      steps.emplace_back(step, rt::on_runtime_thread());
    });
    for (const auto& [email, token] : shared)
      EXPECT_TRUE(roster->add(email, SecretString(token), {}, kclock::LocalTime::now()));
    korvelith_agent::config::MailConfig c;
    c.every = "5m";
    c.limit = 3000;
    c.enabled = true;
    auto opened = mail::MailIndexer::open(dir.path() / "state", c);
    EXPECT_TRUE(opened) << opened.error();
    index = *opened;
    // The body differs from the text Gmail holds for a1, so an answer shows which of the two it
    // was read from. a1 is kept out of the index, where the listing test later checks that it is
    // still absent.
    mirror("ann", kAnn, {held("a1", "tA", "Lisbon flight", "Fri, 1 Mar 2024 09:00:00 +0000", "Booked.")});
    mirror("bob", kBob, {held("b1", "tB", "Payroll secret", "Mon, 4 Mar 2024 09:00:00 +0000", "Figures.")});
    // Bob's subject gains the word Lisbon in the index, so a Lisbon search without limits finds
    // two entries, b1 of the 4th and h1 of the 5th. That gives the account and date cases
    // something to cut.
    EXPECT_TRUE(index->upsert(entry_of(kBob, held("b1", "tB", "Payroll secret Lisbon", "Mon, 4 Mar 2024 09:00:00 +0000", ""))));
    EXPECT_TRUE(index->upsert(entry_of(kAnn, held("h1", "tH", "Lisbon hotel", "Tue, 5 Mar 2024 09:00:00 +0000", ""))));
    ctx.google = roster.accounts;
    ctx.mailboxes = boxes;
    ctx.mail_index = index;
    // Windows given in days count back from this instant, so the expected matches do not drift
    // with the real date.
    ctx.now = at("2024-03-20T10:00:00+01:00");
    ctx.result_budget = 20'000;
  }
  // `id` names the mirror and `email` its owner. Calling again with the same pair adds messages to
  // the mirror already there, as the thread test does for its undated one.
  void mirror(std::string_view id, std::string_view email, const std::vector<gmail::FullMessage>& messages) {
    auto account = boxes->account(id, email);
    ASSERT_TRUE(account) << account.error();
    for (const auto& m : messages) EXPECT_TRUE((*account)->put(m));
  }
  // Runs the tool through the registry's dispatch and blocks until it answers. The context is used
  // as it stands at that moment, so a test can change `ctx` between two calls.
  ToolResult call(std::shared_ptr<const korvelith_agent::tools::Tool> tool, Json args = Json::object()) const {
    // Read before the tool is moved from: within the call below the order of the arguments is not
    // fixed, and the pointer could already be empty.
    const auto name = tool->spec().name;
    return rt::block_on(korvelith_agent::tools::ToolRegistry::dispatch(std::move(tool), ctx, {"c", name, std::move(args)}));
  }
  ToolResult labels(Json args = Json::object()) const { return call(std::make_shared<gt::ListEmailLabels>(), args); }
  ToolResult list(Json args = Json::object()) const { return call(std::make_shared<gt::ListEmails>(), args); }
  ToolResult thread(Json args) const { return call(std::make_shared<gt::ReadEmailThread>(), args); }
  ToolResult search(Json args) const { return call(std::make_shared<gt::SearchEmails>(), args); }
  std::size_t asked(std::string_view route) const { return standin.requests_of(route).size(); }
  // The `q` and `maxResults` of the last listing request.
  std::pair<std::string, std::string> last_listing() const {
    auto seen = standin.requests_of("messages.list");
    std::pair<std::string, std::string> out;
    // With no listing yet both texts are empty, which matches none of the expected values.
    if (seen.empty()) return out;
    for (const auto& [k, v] : seen.back().query) {
      if (k == "q") out.first = v;
      if (k == "maxResults") out.second = v;
    }
    return out;
  }
};

bool has(const ToolResult& r, std::string_view text) { return r.text.find(text) != std::string::npos; }

}  // namespace

// What the model is told of each tool, word for word: the description, every parameter's
// type and description, the required list and nothing else in the schema.
TEST(MailTools, WhatTheModelIsToldOfThem) {
  struct Param {
    std::string name, type, description;
  };
  struct Case {
    std::shared_ptr<const korvelith_agent::tools::Tool> tool;
    std::string name, description;
    std::vector<Param> params;
    std::vector<std::string> required;
  };
  const std::vector<Case> cases{
      {std::make_shared<gt::ListEmailLabels>(),
       "list_email_labels",
       "List Gmail labels for a shared account. Call with no `account_id` to see the shared accounts and their "
       "labels. Returned `account_id` values are email addresses; returned `label_id` values are display names — use "
       "these as inputs to `list_emails` and `read_email_thread`.",
       {{"account_id", "string", "Optional. Email address of a shared account."}},
       {}},
      {std::make_shared<gt::ListEmails>(),
       "list_emails",
       "List recent email from the shared Gmail account(s) as a digest — one line per message with date, sender, "
       "subject, labels and a short summary (or snippet), newest first, never full bodies. Omit `account_id` to cover "
       "every shared account in one call. Optional `label_id` (display name, e.g. \"Inbox\") and Gmail `query` (e.g. "
       "\"from:alice newer_than:2d\") narrow it. Open one thread with `read_email_thread`; find mail by topic with "
       "`search_emails`.",
       {{"account_id", "string", "Email address of a shared account. Optional — omit for every shared account."},
        {"label_id", "string", "Optional. Restrict to messages carrying this label, by display name."},
        {"query", "string", "Optional Gmail search query."},
        {"max", "integer", "Max messages per account (default 20, at most 50)."}},
       {}},
      {std::make_shared<gt::ReadEmailThread>(),
       "read_email_thread",
       "Read one email thread in full (every message, with headers and bodies cleaned of quoted replies and cut to "
       "about 16k characters each). Use it when a digest from `list_emails` or `search_emails` is not enough.",
       {{"account_id", "string", "Email address of the shared account. Optional — omit or pass \"me\" for the sole one."},
        {"thread_id", "string", "Opaque Gmail thread ID, as shown by `list_emails`."}},
       {"thread_id"}},
      {std::make_shared<gt::SearchEmails>(),
       "search_emails",
       "Find email by topic, sender or wording: a keyword (BM25) + semantic search over the mail index's digests (the "
       "newest few thousand messages of every shared account, summarised in the background — often more than a "
       "year). Returns the best matches as digest lines, never bodies; open one with `read_email_thread`. For a "
       "period, pass `after` / `before` (Gmail's `after:` / `before:` in the query work too). A receipt, ticket or "
       "booking is usually sent before the thing it is for, so search a little wider than the period asked about. "
       "Prefer this over `list_emails` with a Gmail query when you are looking for something rather than listing "
       "what is new.",
       {{"query", "string", "What to look for, in plain words."},
        {"account_id", "string", "Optional email address of a shared account; omit for all."},
        {"days", "integer", "Optional. Only mail from the last N days."},
        {"after", "string", "Optional. Only mail on or after this date, YYYY-MM-DD."},
        {"before", "string", "Optional. Only mail before this date (exclusive), YYYY-MM-DD."},
        {"limit", "integer", "Max hits (default 10, at most 50)."}},
       {"query"}},
  };
  // The schema is rebuilt from the table and compared as dumped text, so an extra key fails as
  // surely as a changed word. A tool with no required parameter must leave `required` out and not
  // send an empty list.
  for (const auto& c : cases) {
    const auto spec = c.tool->spec();
    EXPECT_EQ(spec.name, c.name);
    EXPECT_EQ(spec.description, c.description) << c.name;
    Json properties = Json::object();
    for (const auto& p : c.params) properties[p.name] = Json{{"type", p.type}, {"description", p.description}};
    Json expected{{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    if (!c.required.empty()) expected["required"] = c.required;
    EXPECT_EQ(spec.parameters.dump(), expected.dump()) << c.name;
    // All four must stay read-only and send nothing out; a change of either would alter how the
    // tools may be used.
    EXPECT_EQ(c.tool->tool_class(), korvelith_agent::tools::ToolClass::ReadOnly) << c.name;
    EXPECT_FALSE(c.tool->sends_out()) << c.name;
  }
}

TEST(MailListing, LabelsAreAllOrNothing) {
  Mail m;
  // `label_id` carries the display name, so INBOX is shown as Inbox, the form the other tools take
  // as input.
  EXPECT_EQ(m.labels().text,
            R"({"accounts":[{"account_id":"ann@example.com","labels":[{"label_id":"Inbox","type":"system"},)"
            R"({"label_id":"Travel Plans","type":"user"}]}]})");
  // A limit that matches no shared account gives an empty list and not an error.
  m.ctx.allowed_accounts = std::vector<std::string>{"nobody@example.com"};
  auto none = m.labels();
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(none.text, R"({"accounts":[]})");

  Mail two({{kAnn, "r-ann"}, {kBob, "not-a-token"}});
  auto failed = two.labels();
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.text.starts_with("Error: ")) << failed.text;
  EXPECT_FALSE(has(failed, "accounts")) << failed.text;
}

TEST(MailListing, MaxQueryAndLabelShapeTheRequest) {
  Mail m;
  // Whole numbers from 0 up are brought into 1 to 50: 0 is sent as 1 and 500 as 50. A fraction, a
  // negative number or a string counts as not given, so -3 gives the default 20 and not 1.
  const std::vector<std::pair<Json, std::string>> maxes = {
      {0, "1"}, {500, "50"}, {7.5, "20"}, {-3, "20"}, {"9", "20"}, {7, "7"}};
  for (const auto& [max, sent] : maxes) {
    auto r = m.list({{"max", max}});
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(m.last_listing().second, sent) << max;
  }
  // A label is found by display name in any case or by its id, then written into the search by
  // name with hyphens for blanks: `Label_9` becomes `label:Travel-Plans`. The caller's query
  // follows, trimmed.
  const std::vector<std::pair<Json, std::string>> labels = {
      {{{"label_id", "inbox"}, {"query", "  from:carol  "}}, "label:INBOX from:carol"},
      {{{"label_id", "Travel Plans"}}, "label:Travel-Plans"},
      {{{"label_id", "Label_9"}}, "label:Travel-Plans"},
  };
  for (const auto& [args, q] : labels) {
    auto r = m.list(args);
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(m.last_listing().first, q) << args;
    EXPECT_TRUE(has(r, fmt::format(" matching `{}`", q))) << r.text;
  }
  // The label, unlike the query, is not trimmed: " Inbox" matches nothing, and the error quotes it
  // with its blank.
  auto padded = m.list({{"label_id", " Inbox"}});
  EXPECT_TRUE(padded.is_error);
  EXPECT_EQ(padded.text,
            "Error: list_emails failed: ann@example.com: label \" Inbox\" not found; call list_email_labels");
  // "me" covers every visible account, like no account_id.
  EXPECT_TRUE(has(m.list({{"account_id", "ME"}}), "## ann@example.com — 3 message(s)"));
}

TEST(MailListing, OneFailingAccountIsANoteBesideTheOther) {
  Mail m({{kAnn, "r-ann"}, {kBob, "r-bob"}});
  // Bob has no such label, so his part fails while Ann's succeeds. The answer is no error: he gets
  // a note at the end and no heading of his own.
  auto r = m.list({{"label_id", "Travel Plans"}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_TRUE(r.text.starts_with("## ann@example.com — ")) << r.text;
  EXPECT_FALSE(has(r, "## bob@example.com")) << r.text;
  EXPECT_TRUE(has(r, "\n\n(Note: bob@example.com: label \"Travel Plans\" not found; call list_email_labels)")) << r.text;

  // No ids: the header with 0 and no closing text.
  auto empty = m.list({{"account_id", kAnn}, {"query", "nothing-matches-this"}});
  ASSERT_FALSE(empty.is_error) << empty.text;
  EXPECT_EQ(empty.text, "## ann@example.com — 0 message(s) matching `nothing-matches-this`");
}

TEST(MailListing, OnlyMessagesHeldNowhereAreFetchedAndThenIndexed) {
  Mail m;
  // The fetch count below depends on this: had the index held a2 already, it would cost no
  // request.
  ASSERT_FALSE(m.index->get("a2"));
  auto first = m.list();
  ASSERT_FALSE(first.is_error) << first.text;
  // a1 is mirrored; a2 and a3 cost one metadata request each.
  auto gets = m.standin.requests_of("messages.get");
  ASSERT_EQ(gets.size(), 2u);
  for (const auto& g : gets) {
    std::vector<std::string> headers;
    std::string format;
    for (const auto& [k, v] : g.query) {
      if (k == "metadataHeaders") headers.push_back(v);
      if (k == "format") format = v;
    }
    EXPECT_EQ(format, "metadata");
    // Only the four headers a digest line needs are asked for, and the metadata format brings no
    // body with them.
    EXPECT_EQ(headers, (std::vector<std::string>{"From", "To", "Subject", "Date"}));
  }
  ASSERT_TRUE(m.index->get("a2"));
  EXPECT_EQ(m.index->get("a2")->subject, "Re: Lisbon flight");
  EXPECT_FALSE(m.index->get("a1")) << "a mirrored message is not indexed by the listing";
  EXPECT_TRUE(has(first, "thread_id=tC")) << first.text;
  EXPECT_TRUE(first.text.ends_with("search_emails to find mail by topic.")) << first.text;
  auto again = m.list();
  // The total is still 2, so the second listing fetched nothing.
  EXPECT_EQ(m.asked("messages.get"), 2u) << "held in the index now";
  // The digest reads the same whether a message was just fetched or came from the index.
  EXPECT_EQ(again.text, first.text);
}

// A listing whose save of the index fails says so in a mail_index event, and so does the
// first save that succeeds after it: the settings show the index as it is without a reload.
TEST(MailListing, ASaveThatFailsAndTheOneThatMendsItAreAnnounced) {
  namespace fs = std::filesystem;
  Mail m;
  std::vector<Json> told;
  // Called where the agent announces the index's status; a read-only context has it too.
  m.ctx.mail_changed = [&told, index = m.index] { told.push_back({{"status", mail::to_json(index->status())}}); };
  // A directory with something in it takes the file's place, so the save cannot put its file
  // there. This fails for any user, which a permission change would not do when the tests run as
  // root.
  const auto file = m.index->path();
  fs::remove(file);
  fs::create_directories(file / "kept");
  // Taken after the fixture's own entries went in, so the difference below belongs to the listing
  // alone.
  const auto revision = m.index->revision();
  auto failed = m.list();
  ASSERT_FALSE(failed.is_error) << failed.text;
  ASSERT_TRUE(m.index->get("a2")) << "held in memory all the same";
  ASSERT_TRUE(m.index->get("a3"));
  EXPECT_EQ(m.index->revision(), revision + 1) << "one save for both fetched messages, not one per message";
  ASSERT_EQ(told.size(), 1u) << "one event for the failure, not one per message";
  EXPECT_TRUE(told[0]["status"].contains("save_error")) << told[0];

  // Taken out again (their saves fail the same way), then fetched once more with the
  // file's place free.
  ASSERT_FALSE(m.index->remove("a2"));
  ASSERT_FALSE(m.index->remove("a3"));
  fs::remove_all(file);
  // Cleared so that the count below covers only the listing that mends the save.
  told.clear();
  auto mended = m.list();
  ASSERT_FALSE(mended.is_error) << mended.text;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0]["status"].contains("save_error")) << told[0];
  // The save created the file anew where the directory stood.
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A listing that indexes new mail changes the index's counts: the settings hear of it at
// once; a listing that indexes nothing new says nothing.
TEST(MailListing, NewEntriesAloneAreAnnounced) {
  Mail m;
  std::vector<Json> told;
  m.ctx.mail_changed = [&told, index = m.index] { told.push_back({{"status", mail::to_json(index->status())}}); };
  // The baseline holds the fixture's two entries. The checks compare against it, so they hold if
  // the fixture grows.
  const auto before = m.index->status();
  auto first = m.list();
  ASSERT_FALSE(first.is_error) << first.text;
  ASSERT_EQ(told.size(), 1u) << "a2 and a3 entered the index";
  EXPECT_EQ(told[0]["status"]["messages"], before.messages + 2) << told[0];
  // The two new entries also count as pending, since the listing stores them without waiting for
  // further work on them.
  EXPECT_EQ(told[0]["status"]["pending"], before.pending + 2) << told[0];
  EXPECT_FALSE(told[0]["status"].contains("save_error")) << told[0];

  told.clear();
  auto again = m.list();
  ASSERT_FALSE(again.is_error) << again.text;
  EXPECT_TRUE(told.empty()) << "held already: nothing changed";

  // Fetched from Gmail but indexed under Bob: nothing enters the index, so nothing is
  // announced, though background work moves the index's counts (here the vectors'
  // backlog) all the while.
  Mail o;
  std::size_t heard = 0;
  o.ctx.mail_changed = [&heard] { ++heard; };
  // The same ids under Bob's account: the index does not serve them to Ann, so the listing fetches
  // both, and the entries present are left alone.
  for (const char* id : {"a2", "a3"})
    ASSERT_TRUE(o.index->upsert(entry_of(kBob, held(id, "tB", "Payroll", "Mon, 4 Mar 2024 09:00:00 +0000", ""))));
  std::atomic<bool> stop = false;
  std::jthread background([&] {
    // Keeps changing a count in the status while the listing runs. A listing that announced
    // whenever the status differed before and after would be caught here.
    for (std::size_t n = 1; !stop.load(); ++n) o.index->set_unembedded(n);
  });
  auto busy = o.list();
  // Set before the join and before the assertion. The loop watches this flag and not the thread's
  // own stop request, so leaving the test with the flag unset would wait for ever in the thread's
  // destructor.
  stop = true;
  background.join();
  ASSERT_FALSE(busy.is_error) << busy.text;
  EXPECT_EQ(o.asked("messages.get"), 2u) << "a2 and a3 are not Ann's in the index";
  EXPECT_EQ(heard, 0u) << "the listing indexed nothing";
}

// Gmail's reply is held to the `max` asked for: ids past it cost no request and no entry.
TEST(MailListing, AReplyWithMoreIdsThanAskedIsCut) {
  Mail m;
  m.standin.add_fault({.route = "messages.list",
                       .status = 200,
                       .body = R"({"messages":[{"id":"a1","threadId":"tA"},{"id":"a2","threadId":"tA"},)"
                               R"({"id":"a3","threadId":"tC"}],"resultSizeEstimate":3})"});
  auto r = m.list({{"max", 2}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(m.last_listing().second, "2");
  EXPECT_TRUE(r.text.starts_with("## ann@example.com — 2 message(s)\n")) << r.text;
  EXPECT_FALSE(has(r, "thread_id=tC")) << r.text;
  EXPECT_EQ(m.asked("messages.get"), 1u) << "a2 alone: a1 is mirrored, a3 past the maximum";
}

// The index is keyed by message id alone: an id Gmail lists for Ann that the index holds
// under Bob is Ann's own message, never Bob's digest, and Bob's entry stays as it was.
TEST(MailListing, AnIdIndexedUnderAnotherAccountShowsTheAccountsOwnMessage) {
  Mail m({{kAnn, "r-ann"}, {kBob, "r-bob"}});
  m.ctx.allowed_accounts = std::vector<std::string>{kAnn};
  ASSERT_TRUE(m.index->upsert(entry_of(kBob, held("a3", "tB", "Payroll secret", "Mon, 4 Mar 2024 09:00:00 +0000", ""))));
  // Two rounds, because the first fetches a3 and could have replaced or adopted Bob's entry; the
  // second would show it.
  for (int round = 0; round < 2; ++round) {
    auto r = m.list();
    ASSERT_FALSE(r.is_error) << r.text;
    EXPECT_TRUE(r.text.starts_with("## ann@example.com — 3 message(s)\n")) << r.text;
    EXPECT_TRUE(has(r, "Subject: Garden note")) << r.text;
    EXPECT_FALSE(has(r, "Payroll") || has(r, "thread_id=tB")) << r.text;
  }
  EXPECT_EQ(m.index->get("a3")->account, kBob);
}

TEST(MailThread, TheMirrorFirstElseGmailInItsOrder) {
  Mail m;
  // The mirror holds a1 of tA: the answer holds it alone, with no token or request.
  const auto tokens = m.asked("token");
  auto local = m.thread({{"thread_id", "  tA  "}});
  ASSERT_FALSE(local.is_error) << local.text;
  // Gmail holds two messages of tA, so a count of 1 shows that the mirror's part is taken as the
  // answer and not completed from Gmail.
  EXPECT_TRUE(local.text.starts_with("Subject: Lisbon flight\nMessages: 1\n\nFrom: carol@example.com")) << local.text;
  EXPECT_EQ(m.asked("threads.get"), 0u);
  EXPECT_EQ(m.asked("token"), tokens);

  // tC is not mirrored: read live, the padded id trimmed for the request.
  auto live = m.thread({{"thread_id", " tC "}});
  ASSERT_FALSE(live.is_error) << live.text;
  EXPECT_TRUE(has(live, "The roses need water.")) << live.text;
  ASSERT_EQ(m.asked("threads.get"), 1u);
  // The question mark right after the id shows that no blank, plain or encoded, went into the
  // path.
  EXPECT_TRUE(m.standin.requests_of("threads.get")[0].target.find("/threads/tC?") != std::string::npos)
      << m.standin.requests_of("threads.get")[0].target;

  auto missing = m.thread({{"thread_id", "nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.text.starts_with("Error: read_email_thread failed: thread nope: HTTP 404")) << missing.text;
  // An id of blanks only is treated as not given.
  EXPECT_EQ(m.thread({{"thread_id", "  "}}).text, "Error: `thread_id` is required");

  // An undated message of the thread comes before the dated ones.
  m.mirror("ann", kAnn, {held("u1", "tA", "Lisbon flight", "", "Undated.")});
  auto both = m.thread({{"thread_id", "tA"}});
  ASSERT_FALSE(both.is_error) << both.text;
  EXPECT_TRUE(both.text.starts_with("Subject: Lisbon flight\nMessages: 2\n")) << both.text;
  // Both texts must be present before their positions are compared: a failed search gives the
  // largest possible value, so a lost "Booked." would pass the check below.
  ASSERT_TRUE(has(both, "Undated.") && has(both, "Booked.")) << both.text;
  EXPECT_LT(both.text.find("Undated."), both.text.find("Booked.")) << both.text;

  Mail two({{kAnn, "r-ann"}, {kBob, "r-bob"}});
  // Leaving the account out works for a sole shared account. With two, the call fails even though
  // Ann's mirror holds part of this thread.
  auto unnamed = two.thread({{"thread_id", "tA"}});
  EXPECT_TRUE(unnamed.is_error);
  EXPECT_TRUE(has(unnamed, "more than one account is shared")) << unnamed.text;
}

TEST(MailSearch, ArgumentsWindowsAndTexts) {
  Mail m;
  auto hits = m.search({{"query", "Lisbon"}});
  ASSERT_FALSE(hits.is_error) << hits.text;
  EXPECT_TRUE(hits.text.starts_with("## 2 match(es) for `Lisbon` (keywords only)\n")) << hits.text;
  // With one ranking the best hit scores 1/61, about 0.0164, and the second 1/62, about 0.0161;
  // both print as 0.016.
  EXPECT_TRUE(has(hits, " · score 0.016")) << hits.text;
  EXPECT_TRUE(has(hits, "awaiting a summary)")) << hits.text;
  EXPECT_FALSE(has(hits, "semantic")) << "no embedder is no failure: " << hits.text;

  // A limit of 0 is raised to 1. The string "20" is not read as a number, so the default applies
  // and both entries show.
  EXPECT_TRUE(m.search({{"query", "Lisbon"}, {"limit", 0}}).text.starts_with("## 1 match(es)"));
  EXPECT_TRUE(m.search({{"query", "Lisbon"}, {"limit", "20"}}).text.starts_with("## 2 match(es)"));
  // "me" in any case and a blank account both mean no account was named.
  EXPECT_TRUE(m.search({{"query", "Lisbon"}, {"account_id", "ME"}}).text.starts_with("## 2 match(es)"));
  EXPECT_TRUE(m.search({{"query", "Lisbon"}, {"account_id", "  "}}).text.starts_with("## 2 match(es)"));
  // The mail is of early March; the context's now is 20 March.
  for (const auto& [days, n] : std::vector<std::pair<Json, std::string>>{
           {0, "No indexed mail matched"}, {1000, "## 2 match(es)"}, {-3, "## 2 match(es)"}, {2.5, "## 2 match(es)"}})
    EXPECT_TRUE(m.search({{"query", "Lisbon"}, {"days", days}}).text.starts_with(n)) << days;

  // The operators are taken out of the query as bounds. With no words left but a period given, the
  // answer is the newest mail of that period and not a ranked search.
  const auto march = m.search({{"query", "after:2024/03/01 before:2024/04/01"}});
  EXPECT_TRUE(march.text.starts_with("## 2 newest message(s) from 2024-03-01 to 2024-04-01\n")) << march.text;
  EXPECT_EQ(m.search({{"query", "after:2025/03/01 before:2025/04/01"}}).text,
            "No indexed mail from 2025-03-01 to 2025-04-01.");
  EXPECT_EQ(m.search({{"query", "the of"}}).text,
            "Error: `query` needs words to search for; use list_emails to list what is new");
  // A window in days does not rescue a query made of common words; it is still refused and not
  // turned into a listing.
  EXPECT_EQ(m.search({{"query", "the of"}, {"days", 30}}).text,
            "Error: `query` needs words to search for; use list_emails to list what is new");
  // The argument replaces the operator's date of 5 March, so Bob's mail of the 4th comes back in.
  EXPECT_TRUE(m.search({{"query", "Lisbon after:2024/03/05"}, {"after", "2024-01-01"}})
                  .text.starts_with("## 2 match(es) for `Lisbon` from 2024-01-01 to now"));
  // A blank `after` keeps the operator's bound: Bob's mail of the 4th is before it.
  const auto blank = m.search({{"query", "Lisbon after:2024/03/05"}, {"after", "  "}});
  // The hotel mail is of the 5th itself and is found: the lower bound includes its day.
  EXPECT_TRUE(blank.text.starts_with("## 1 match(es) for `Lisbon` from 2024-03-05 to now")) << blank.text;
  // Both dates are wrong and the error speaks of `after`, so that one is checked first.
  EXPECT_EQ(m.search({{"query", "x"}, {"after", "2024-13-01"}, {"before", "soon"}}).text,
            "Error: invalid `after` \"2024-13-01\": use YYYY-MM-DD");
  EXPECT_EQ(m.search({{"query", "x"}, {"before", "soon"}}).text, "Error: invalid `before` \"soon\": use YYYY-MM-DD");
  EXPECT_EQ(m.search({{"account_id", kAnn}}).text, "Error: `query` is required");
  // Naming an account that is not shared is an error that repeats the name, whereas the limited
  // context further down merely finds nothing.
  auto nobody = m.search({{"query", "Lisbon"}, {"account_id", "nobody@example.com"}});
  EXPECT_TRUE(nobody.is_error);
  EXPECT_TRUE(has(nobody, "nobody@example.com")) << nobody.text;

  // A context limited to an account that is not shared sees nothing.
  m.ctx.allowed_accounts = std::vector<std::string>{"nobody@example.com"};
  auto unshared = m.search({{"query", "Lisbon"}});
  EXPECT_FALSE(unshared.is_error);
  EXPECT_TRUE(unshared.text.starts_with("No indexed mail matched `Lisbon`.")) << unshared.text;
  // The limit is lifted before the next check, so its error comes from the absent index and not
  // from an earlier setting.
  m.ctx.allowed_accounts.reset();

  m.ctx.mail_index = nullptr;
  EXPECT_EQ(m.search({{"query", "Lisbon"}}).text, "Error: the mail index is off; use list_emails with a Gmail query");
  // The length is in bytes, so the long dash counts as three. An edit of the description has to
  // change this number as well.
  EXPECT_EQ(gt::SearchEmails().spec().description.size(), 649u);
}

// Over more matches than any limit, and mail older than a year: what the limits and the
// age window cut.
TEST(MailSearch, LimitsAndTheAgeWindowCutALargerIndex) {
  Mail m;
  // 55 notes and the fixture's two entries make 57 Lisbon matches, more than the top limit of 50.
  // `i` also serves as the minute, so it has to stay below 60.
  for (int i = 0; i < 55; ++i)
    ASSERT_TRUE(m.index->upsert(entry_of(
        kAnn, held(fmt::format("n{:02}", i), fmt::format("tN{:02}", i), fmt::format("Lisbon note {}", i),
                   fmt::format("Mon, 11 Mar 2024 09:{:02}:00 +0000", i), ""))));
  ASSERT_TRUE(m.index->upsert(entry_of(kAnn, held("p1", "tP1", "Porto trip", "Wed, 13 Mar 2024 09:00:00 +0000", ""))));
  // Some 400 days before the context's now: beyond any window, which is at most 365 days.
  ASSERT_TRUE(m.index->upsert(entry_of(kAnn, held("p0", "tP0", "Porto archive", "Tue, 14 Feb 2023 09:00:00 +0000", ""))));
  // Null stands for an argument that is not sent. A string counts as not sent and gives the
  // default 10, while 500 is cut to 50.
  for (const auto& [limit, heading] : std::vector<std::pair<Json, std::string>>{{nullptr, "## 10 match(es)"},
                                                                                 {"20", "## 10 match(es)"},
                                                                                 {20, "## 20 match(es)"},
                                                                                 {11, "## 11 match(es)"},
                                                                                 {500, "## 50 match(es)"}}) {
    Json args = {{"query", "Lisbon"}};
    if (!limit.is_null()) args["limit"] = limit;
    EXPECT_TRUE(m.search(args).text.starts_with(heading)) << limit;
  }
  // Without `days` there is no window and both Porto mails match. 1000 is lowered to 365, which
  // leaves out the older one; taken as given, it would have let it in at 400 days.
  for (const auto& [days, heading] : std::vector<std::pair<Json, std::string>>{{nullptr, "## 2 match(es)"},
                                                                                {1000, "## 1 match(es)"},
                                                                                {365, "## 1 match(es)"}}) {
    Json args = {{"query", "Porto"}};
    if (!days.is_null()) args["days"] = days;
    auto r = m.search(args);
    EXPECT_TRUE(r.text.starts_with(heading)) << days << ": " << r.text;
  }
}

TEST(MailTools, AContextLimitedToAnnNeverShowsBobsMail) {
  Mail m({{kAnn, "r-ann"}, {kBob, "r-bob"}});
  // Both accounts are shared in the roster, so it is this limit alone that keeps Bob's mail out of
  // the answers.
  m.ctx.allowed_accounts = std::vector<std::string>{kAnn};
  for (const auto& r : {m.list(), m.list({{"account_id", kBob}}), m.thread({{"thread_id", "tB"}}),
                        m.thread({{"thread_id", "tB"}, {"account_id", kBob}}), m.search({{"query", "Payroll Lisbon"}}),
                        m.search({{"query", "Payroll"}, {"account_id", kBob}}), m.labels()}) {
    // Three markers for three sources: the subject, the text Gmail holds, and the body in Bob's
    // mirror.
    EXPECT_FALSE(has(r, "Payroll secret") || has(r, "payroll figures") || has(r, "Figures.")) << r.text;
    // An error may name the account the caller asked for; an answer that succeeds may not mention
    // it.
    EXPECT_FALSE(has(r, "bob@example.com") && !r.is_error) << r.text;
  }
}

TEST(MailTools, AModelSearchesThenReadsAThreadThroughTheTurnLoop) {
  Mail m;
  run_fixture::World w;
  // The mailboxes, the clock and the registry are set before `open()`, while the Google accounts
  // and the index are handed to the agent after it.
  w.host->mail = m.boxes;
  w.host->clock = m.ctx.now;
  w.registry = std::make_shared<korvelith_agent::tools::ToolRegistry>(korvelith_agent::tools::ToolRegistry::builtin());
  w.open();
  w.agent->accounts().set_google(m.roster.accounts);
  w.agent->accounts().set_mail_index(m.index);
  // The model's four replies are queued in advance, three tool calls and a closing text. What is
  // tested is that each call reaches its tool and its result gets back into the conversation.
  w.client->push(run_fixture::calls({run_fixture::call("c1", "search_emails", {{"query", "Lisbon"}})}));
  w.client->push(run_fixture::calls({run_fixture::call("c2", "read_email_thread", {{"thread_id", "tA"}})}));
  w.client->push(run_fixture::calls({run_fixture::call("c3", "list_emails", {{"max", 5}})}));
  w.client->push(run_fixture::text("Your Lisbon flight is booked."));
  auto out = w.run("when do I fly to Lisbon?");
  EXPECT_EQ(out.text, "Your Lisbon flight is booked.");
  const auto requests = w.client->requests();
  ASSERT_FALSE(requests.empty());
  std::string names;
  // Read from the first request, so the tools have to be on offer before the model has called one.
  for (const auto& t : requests[0].tools) names += t.name + " ";
  for (const char* tool : {"list_email_labels", "list_emails", "search_emails", "read_email_thread"})
    EXPECT_NE(names.find(tool), std::string::npos) << names;
  auto rows = w.rows();
  // The question, three pairs of call and result, and the final text make 1 + 6 + 1 = 8 rows, with
  // the results at 2, 4 and 6.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_TRUE(rows[2].content.starts_with("## 2 match(es) for `Lisbon`")) << rows[2].content;
  EXPECT_TRUE(rows[4].content.starts_with("Subject: Lisbon flight\nMessages: 1")) << rows[4].content;
  EXPECT_TRUE(rows[6].content.starts_with("## ann@example.com — 3 message(s)")) << rows[6].content;
}

TEST(MailTools, MirrorFilesAreReadOffTheRuntime) {
  Mail m;
  {
    // Drops the steps recorded while the fixture filled the mirrors. The inner block frees the
    // lock before the tools run, because the probe takes the same mutex and a lock still held here
    // would block it.
    std::lock_guard lock(m.steps_mu);
    m.steps.clear();
  }
  ASSERT_FALSE(m.list().is_error);
  ASSERT_FALSE(m.thread({{"thread_id", "tA"}}).is_error);
  std::lock_guard lock(m.steps_mu);
  std::size_t reads = 0;
  for (const auto& [step, on_runtime] : m.steps) {
    EXPECT_FALSE(on_runtime) << step;
    // Adds 1 for a step named "read" and 0 for others, so writes or other steps do not disturb the
    // count.
    reads += step == "read";
  }
  EXPECT_EQ(reads, 2u) << "a1 for the listing and for the thread";
}

// With the embeddings stand-in as the embedder both sides rank: a hit first in both lists
// scores 2/61, one second in both 2/62.
TEST(MailSearch, TheSemanticSideFusesWithTheKeywords) {
  Mail m;
  embed_standin::EmbedStandin standin;
  korvelith_agent::host::LlmEndpoint endpoint;
  endpoint.base_url = standin.base();
  endpoint.model = "standin";
  m.ctx.embedder = std::make_shared<korvelith_agent::embed::OpenAiEmbedder>(endpoint);
  auto hits = m.search({{"query", "Lisbon hotel"}});
  ASSERT_FALSE(hits.is_error) << hits.text;
  // The heading ends after the query, with no mark for keywords only: both rankings took part.
  EXPECT_TRUE(hits.text.starts_with("## 2 match(es) for `Lisbon hotel`\n")) << hits.text;
  // The trailing space skips the heading, where a backtick follows the query, and finds the hotel
  // mail's own line.
  const auto first = hits.text.find("Lisbon hotel ");
  // 2/61 is about 0.0328 and prints as 0.033; 2/62 is about 0.0323 and prints as 0.032. So the top
  // score belongs to a hit that leads both rankings, and the check below places the hotel mail
  // before it.
  const auto top = hits.text.find(" · score 0.033");
  ASSERT_NE(top, std::string::npos) << hits.text;
  EXPECT_LT(first, top) << hits.text;
  EXPECT_TRUE(has(hits, " · score 0.032")) << hits.text;
  EXPECT_FALSE(has(hits, "not yet in the semantic index")) << hits.text;

  // A failing embedder: the keywords alone, first at 1/61, and the reason.
  embed_standin::EmbedStandin failing(embed_standin::Script{.status = 500});
  endpoint.base_url = failing.base();
  // Only the embedder changes; the index and its entries are those of the first search, so the
  // difference in the answer comes from the failure.
  m.ctx.embedder = std::make_shared<korvelith_agent::embed::OpenAiEmbedder>(endpoint);
  auto alone = m.search({{"query", "Lisbon hotel"}});
  EXPECT_TRUE(alone.text.starts_with("## 2 match(es) for `Lisbon hotel` (keywords only)\n")) << alone.text;
  EXPECT_TRUE(has(alone, " · score 0.016")) << alone.text;
  EXPECT_TRUE(has(alone, "(Note: semantic search unavailable: ")) << alone.text;
}
