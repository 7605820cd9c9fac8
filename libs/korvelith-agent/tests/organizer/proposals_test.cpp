// Facts from mail and conversations filed as inbox proposals on a real inbox file: their
// clean-up, matching and merging into existing cards, the purge of old dismissed
// proposals, closing replied follow-ups and storing drafts.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent_testing/local_zone.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvelith_agent;
using organizer::Date;
using organizer::FollowUpFacts;
using organizer::FollowUpKind;
using organizer::Item;
using organizer::ItemAction;
using organizer::ItemKind;
using organizer::OrderFacts;
using organizer::Organizer;
using organizer::ProposalOutcome;
using organizer::Tracking;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;

Date day(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}};
}

// The item an outcome carries, and which outcome it was.
std::string outcome_name(const ProposalOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProposalOutcome::Proposed>) return "Proposed";
        if constexpr (std::is_same_v<T, ProposalOutcome::Updated>) return "Updated";
        if constexpr (std::is_same_v<T, ProposalOutcome::AlreadyListed>) return "AlreadyListed";
        // Whatever is not named above ends up here, so an alternative added to the variant would
        // be reported as Ignored until it gets its own line.
        return "Ignored";
      },
      o.value);
}
Item item_of(const ProposalOutcome& o) {
  return std::visit(
      [](const auto& v) -> Item {
        // Asks whether the alternative has an item member instead of listing types. An outcome
        // without one fails the test but still returns an empty Item, so the test runs on.
        if constexpr (requires { v.item; }) return v.item;
        ADD_FAILURE() << "an outcome without an item";
        return {};
      },
      o.value);
}

// GoogleTest builds a new fixture for each test, so every test has its own temporary directory and
// inbox. The static helpers return facts that pass validation as they stand; a test changes just
// the fields it is about.
class Proposals : public ::testing::Test {
 protected:
  // ASSERT_* returns void and cannot be used in a function with a result, hence EXPECT_TRUE and a
  // null pointer on failure.
  std::shared_ptr<Organizer> open() {
    auto org = Organizer::open(path, nullptr);
    EXPECT_TRUE(org) << org.error();
    return org ? *org : nullptr;
  }
  // Orders built here share merchant and thread and differ by message id. That is enough for
  // separate cards, because neither a shared thread nor a shared merchant alone makes two orders
  // match.
  static OrderFacts order(std::string message_id = "m1") {
    return OrderFacts{.merchant = "Acme Outdoor",
                      .items = {"Tent"},
                      .summary = "Your tent has shipped.",
                      .account = "ann@example.com",
                      .message_id = std::move(message_id),
                      .thread_id = "t1",
                      .subject = "Order shipped"};
  }
  // Here the thread varies and the message id stays the same, the reverse of order(): mail
  // follow-ups are matched by account and thread, so a new thread gives a new card.
  static FollowUpFacts mail_follow_up(std::string thread = "t9") {
    return FollowUpFacts{.title = "Answer Bob about the lease",
                         .why = "Bob asks whether you renew.",
                         .subject = "Lease",
                         .account = "ann@example.com",
                         .message_id = "m9",
                         .thread_id = std::move(thread),
                         .kind = FollowUpKind::Reply};
  }
  // Leaves account, message and thread unset, which marks a follow-up that did not come from mail.
  // Such facts are matched by title or quote instead.
  static FollowUpFacts tool_follow_up(std::string title) {
    return FollowUpFacts{.title = std::move(title), .why = "Said in chat", .kind = FollowUpKind::Task};
  }
  // Files facts that must be accepted; the outcome.
  ProposalOutcome propose(Organizer& org, const OrderFacts& f, clock::LocalTime at) {
    auto o = org.propose_order(f, at);
    EXPECT_TRUE(o) << o.error();
    return o ? *o : ProposalOutcome{};
  }
  ProposalOutcome propose(Organizer& org, const FollowUpFacts& f, clock::LocalTime at) {
    auto o = org.propose_follow_up(f, at);
    EXPECT_TRUE(o) << o.error();
    return o ? *o : ProposalOutcome{};
  }
  std::string file() const { return korvelith_testing::read_file(path); }
  // Tests compare the inode and modification time from before and after a call to show that the
  // file was not written, which equal contents alone would not prove. The struct keyword is needed
  // because a function of the same name hides the type.
  struct stat stat_of() const {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }

  run_fixture::LocalZone utc{"UTC"};
  korvelith_testing::TempDir dir;
  // Initialised from dir, so dir must be declared first. Nothing here creates the state directory;
  // the first save has to do it.
  fs::path path = dir / "state/inbox.json";
  clock::LocalTime now = *clock::parse_rfc3339("2026-03-10T12:00:00Z");
  // Must remain the day of now: the window and notice tables mix both when they count days.
  Date today = day(2026, 3, 10);
};

// validated works on the facts alone, without an inbox. An order that cannot be identified is
// refused with an error; a bad optional field is only shortened or dropped, and the rest of the
// order is kept.
TEST_F(Proposals, OrderFactsAreRepairedOrRefusedStepByStep) {
  auto with = [](auto change) {
    OrderFacts f = order();
    change(f);
    return f;
  };
  const std::string ok;
  // No-break spaces and tabs count as white space too, so this merchant is blank after trimming.
  EXPECT_EQ(with([](auto& f) { f.merchant = " \u00a0\t "; }).validated(now).error(), "Order has no merchant");
  EXPECT_EQ(with([](auto& f) { f.message_id = ""; }).validated(now).error(), "Order has no source message");
  EXPECT_EQ(with([](auto& f) { f.account = ""; }).validated(now).error(), "Order has no source message");
  EXPECT_TRUE(with([](auto& f) { f.thread_id = ""; }).validated(now));

  // Characters, not bytes: 90 two-byte letters keep 80 of them.
  std::string long_merchant;
  for (int i = 0; i < 90; ++i) long_merchant += "\u00e9";
  // The padding is trimmed before the cut. Cutting first would count the two leading spaces and
  // leave only 78 letters.
  auto v = *with([&](auto& f) { f.merchant = "  " + long_merchant + " "; }).validated(now);
  EXPECT_EQ(v.merchant, long_merchant.substr(0, 160));
  EXPECT_EQ(v.summary, "Your tent has shipped.");

  // After trimming, a reference may have up to 40 characters. An inner space, an underscore or a
  // non-ASCII letter drops the reference but not the order.
  struct RefCase {
    std::optional<std::string> given, kept;
  } refs[] = {{" #12-34 ", "#12-34"},     {"12 34", std::nullopt},       {std::string(40, '7'), std::string(40, '7')},
              {std::string(41, '7'), std::nullopt}, {"", std::nullopt}, {"A\u00e91", std::nullopt},
              {"ab_1", std::nullopt}};
  for (const auto& c : refs)
    EXPECT_EQ(with([&](auto& f) { f.order_ref = c.given; }).validated(now)->order_ref, c.kept) << *c.given;

  v = *with([](auto& f) {
    // Blank entries are removed before counting, or they would use up places among the eight items
    // kept. The last two entries fall beyond the eighth.
    f.items = {"a", " ", "b", "c", "", " d ", "e", "f", "g", "h", "i", std::string(90, 'x')};
  }).validated(now);
  EXPECT_EQ(v.items, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(with([](auto& f) { f.items = {std::string(90, 'x')}; }).validated(now)->items,
            (std::vector<std::string>{std::string(80, 'x')}));

  v = *with([](auto& f) {
    f.summary = "\u2003 ";
    f.subject = " Your\u00a0 order\n" + std::string(300, 's');
  }).validated(now);
  // A blank summary is replaced by one made from the merchant.
  EXPECT_EQ(v.summary, "Acme Outdoor order");
  // Each run of white space, line breaks included, becomes one space before the cut at 200
  // characters: "Your order " takes 11, which leaves 189.
  EXPECT_EQ(v.subject, "Your order " + std::string(189, 's'));
  EXPECT_EQ(with([](auto& f) { f.summary = std::string(300, 'z'); }).validated(now)->summary, std::string(240, 'z'));

  // Limits count in days from 10 March: 8 February is 30 days back and 8 July 120 days ahead, both
  // still allowed. A start alone becomes a one-day window, while an end alone is dropped. When one
  // end is out of range both are dropped, so no half window remains.
  struct WindowCase {
    const char* name;
    std::optional<Date> from, until, want_from, want_until;
  } windows[] = {
      {"one day stands for both", day(2026, 3, 12), std::nullopt, day(2026, 3, 12), day(2026, 3, 12)},
      {"only an end", std::nullopt, day(2026, 3, 12), std::nullopt, std::nullopt},
      {"thirty days ago to today", day(2026, 2, 8), today, day(2026, 2, 8), today},
      {"thirty-one days ago", day(2026, 2, 7), today, std::nullopt, std::nullopt},
      {"reversed", day(2026, 3, 20), day(2026, 3, 15), day(2026, 3, 15), day(2026, 3, 20)},
      {"ends 120 days ahead", today, day(2026, 7, 8), today, day(2026, 7, 8)},
      {"ends 121 days ahead", today, day(2026, 7, 9), std::nullopt, std::nullopt},
  };
  for (const auto& c : windows) {
    v = *with([&](auto& f) {
      f.expected_from = c.from;
      f.expected_until = c.until;
    }).validated(now);
    EXPECT_EQ(v.expected_from, c.want_from) << c.name;
    EXPECT_EQ(v.expected_until, c.want_until) << c.name;
  }

  // The carrier and the number fail separately. A carrier that is not recognised is dropped and
  // the number kept, but a number with a space or more than 64 characters takes the whole tracking
  // with it, carrier included.
  struct TrackingCase {
    Tracking given;
    std::optional<Tracking> kept;
  } trackings[] = {
      {{"FedEx", "1Z999"}, Tracking{"fedex", "1Z999"}},
      {{"DHL", "JD01"}, Tracking{"dhl", "JD01"}},
      {{"Royal Mail", "RM1"}, Tracking{std::nullopt, "RM1"}},
      {{std::nullopt, "1Z 999"}, std::nullopt},
      {{"ups", std::string(64, '9')}, Tracking{"ups", std::string(64, '9')}},
      {{"ups", std::string(65, '9')}, std::nullopt},
  };
  for (const auto& c : trackings)
    EXPECT_EQ(with([&](auto& f) { f.tracking = c.given; }).validated(now)->tracking, c.kept) << c.given.number;

  // The fixed part of the long links has 20 characters, so 1980 more reach exactly 2000, the
  // longest link kept. A link with a user name and password, or with a script scheme, is dropped
  // while the order stays.
  struct LinkCase {
    std::string given;
    bool kept;
  } links[] = {{"https://mail.example.com/t/1", true},
               {"https://ann:pw@example.com/", false},
               {"javascript:alert(1)", false},
               {"https://example.com/" + std::string(1980, 'a'), true},
               {"https://example.com/" + std::string(1981, 'a'), false}};
  for (const auto& c : links)
    EXPECT_EQ(with([&](auto& f) { f.source_url = c.given; }).validated(now)->source_url.has_value(), c.kept)
        << c.given.size();
}

TEST_F(Proposals, FollowUpFactsAreRepairedOrRefusedStepByStep) {
  auto with = [](FollowUpFacts f, auto change) {
    change(f);
    return f;
  };
  EXPECT_EQ(with(tool_follow_up(" \u2028 "), [](auto&) {}).validated(now).error(), "Follow-up has no title");
  // Account, message and thread come together or not at all. Only the account is set here; below,
  // only the thread is missing. Both are refused, because a source with gaps could not be matched
  // to later mail.
  EXPECT_EQ(with(tool_follow_up("t"), [](auto& f) { f.account = "a"; }).validated(now).error(),
            "Follow-up has a partial source");
  EXPECT_EQ(with(mail_follow_up(), [](auto& f) { f.thread_id.reset(); }).validated(now).error(),
            "Follow-up has a partial source");
  EXPECT_EQ(with(mail_follow_up(""), [](auto&) {}).validated(now).error(), "Follow-up has an empty source");
  EXPECT_EQ(with(mail_follow_up(), [](auto& f) { f.account = ""; }).validated(now).error(),
            "Follow-up has an empty source");
  EXPECT_TRUE(with(mail_follow_up(), [](auto& f) { f.message_id = ""; }).validated(now));

  // White space is collapsed before the cut at 120 characters: "Sign the form " takes 14 and
  // leaves 106.
  auto v = *with(tool_follow_up(" Sign \n the  form " + std::string(200, 'x')), [](auto& f) {
    f.why = std::string(300, 'w');
    f.subject = "";
  }).validated(now);
  EXPECT_EQ(v.title, "Sign the form " + std::string(106, 'x'));
  EXPECT_EQ(v.why, std::string(240, 'w'));
  EXPECT_EQ(v.source, "Assistant");
  // The label is derived from the subject for mail and is a fixed word for facts from chat. A
  // source given with the facts is trimmed and wins over both.
  EXPECT_EQ(mail_follow_up().validated(now)->source, "Email: Lease");
  EXPECT_EQ(with(mail_follow_up(), [](auto& f) { f.source = "  Bob's mail "; }).validated(now)->source, "Bob's mail");

  // Both limits are inclusive and exact to the second. A due time beyond them is dropped without
  // refusing the follow-up.
  struct DueCase {
    seconds offset;
    bool kept;
  } dues[] = {{-days(7), true}, {-days(7) - seconds(1), false}, {days(365), true}, {days(365) + seconds(1), false}};
  for (const auto& c : dues)
    EXPECT_EQ(with(tool_follow_up("t"), [&](auto& f) { f.due = now.plus(c.offset); }).validated(now)->due.has_value(),
              c.kept)
        << c.offset.count();

  // List markers are stripped repeatedly, so "- 1. [ ] Send the slides" loses a bullet, a number
  // and a checkbox in turn. A number is a marker only with a full stop or bracket after it, which
  // is why "12 monkeys" stays whole. If only markers were given there is no quote; the rest is cut
  // at 300 characters.
  struct QuoteCase {
    std::string given;
    std::optional<std::string> kept;
  } quotes[] = {
      {"- Send the slides", "Send the slides"},
      {"  * + \u2022 Send the slides", "Send the slides"},
      {"12. Send the slides", "Send the slides"},
      {"3)   Send the slides", "Send the slides"},
      {"- 1. [ ] Send the slides", "Send the slides"},
      {"[x] done it", "done it"},
      {"[X]done", "done"},
      {"12 monkeys", "12 monkeys"},
      {"- * 4. [ ]", std::nullopt},
      {"  ", std::nullopt},
      {std::string(310, 'q'), std::string(300, 'q')},
  };
  for (const auto& c : quotes)
    EXPECT_EQ(with(tool_follow_up("t"), [&](auto& f) { f.quote = c.given; }).validated(now)->quote, c.kept) << c.given;
  // A quote serves to match follow-ups from chat. Mail has its thread for that, so the quote is
  // dropped.
  EXPECT_EQ(with(mail_follow_up(), [](auto& f) { f.quote = "Please reply"; }).validated(now)->quote, std::nullopt);
}

TEST_F(Proposals, ANewOrderCardTakesTheFactsAndANoticeWhenDeliveryStartsByTomorrow) {
  auto org = open();
  auto f = order();
  f.order_ref = "A-17";
  f.items = {"Tent", "Stakes"};
  f.expected_from = day(2026, 3, 11);
  f.expected_until = day(2026, 3, 13);
  f.tracking = Tracking{"ups", "1Z1"};
  f.source_url = "https://mail.example.com/t1";
  auto o = propose(*org, f, now);
  ASSERT_EQ(outcome_name(o), "Proposed");
  const Item card = item_of(o);
  EXPECT_EQ(card.title, "Acme Outdoor order A-17");
  // The items get a line of their own under the summary; without items that line is left out, as
  // the cases below show.
  EXPECT_EQ(card.notes, "Your tent has shipped.\nItems: Tent, Stakes");
  EXPECT_EQ(card.source, "Email: Order shipped");
  EXPECT_EQ(card.source_url, "https://mail.example.com/t1");
  EXPECT_EQ(card.status, "Proposed");
  EXPECT_TRUE(card.proposed);
  // One check for three optionals: it fails if any of them is set. A proposal is not scheduled for
  // a check before it is accepted.
  EXPECT_FALSE(card.done || card.next_check || card.due_at);
  EXPECT_EQ(card.created_at, now);
  // The notice is there because the window starts on 11 March, the day after now.
  EXPECT_EQ(card.pending_notice, "Order from Acme Outdoor: Your tent has shipped.\nAdd it to Commitments & alerts?");
  // The watch holds what later mails are matched by and merged into; summary, subject and link
  // went into the card's own fields. std::get throws, and so fails the test, if the card is of
  // another kind.
  const auto& w = std::get<ItemKind::Order>(card.watch.value);
  EXPECT_EQ(w, (ItemKind::Order{.merchant = "Acme Outdoor",
                                .order_ref = "A-17",
                                .items = {"Tent", "Stakes"},
                                .expected_from = day(2026, 3, 11),
                                .expected_until = day(2026, 3, 13),
                                .tracking = Tracking{"ups", "1Z1"},
                                .account = "ann@example.com",
                                .message_id = "m1",
                                .thread_id = "t1"}));
  auto stored = organizer::read_inbox(path);
  ASSERT_TRUE(stored && stored->size() == 1);
  // Compares the file read back with the list in memory, so a field lost in saving or loading
  // shows up here.
  EXPECT_EQ(organizer::inbox_text(*stored), organizer::inbox_text(org->list()));

  // Only the start of the window decides, and a start in the past counts as well. One three days
  // ahead makes a card without a notice.
  struct NoticeCase {
    const char* name;
    std::optional<Date> from;
    bool notice;
  } cases[] = {{"in three days", day(2026, 3, 13), false},
               {"today", today, true},
               {"a week ago", day(2026, 3, 3), true},
               {"no window", std::nullopt, false}};
  // Message m1 is already on the first card. Using it again would update that card instead of
  // creating one.
  int n = 2;
  for (const auto& c : cases) {
    auto g = order("m" + std::to_string(n++));
    g.expected_from = c.from;
    g.items.clear();
    const Item made = item_of(propose(*org, g, now));
    EXPECT_EQ(made.pending_notice.has_value(), c.notice) << c.name;
    EXPECT_EQ(made.notes, "Your tent has shipped.") << c.name;
    EXPECT_EQ(made.title, "Acme Outdoor order") << c.name;
  }
}

TEST_F(Proposals, OrdersMatchByReferenceAndMerchantTrackingOrMessageAndTakeWhatTheyLack) {
  auto org = open();
  auto first = order();
  first.order_ref = "ab-100";
  first.merchant = "Acme";
  const Item card = item_of(propose(*org, first, now));

  // Another mail of the same order: the reference differs in case, the merchant is the
  // shop's full name.
  auto second = order("m2");
  second.order_ref = "AB-100";
  second.merchant = "  ACME Outdoor GmbH ";
  second.tracking = Tracking{"dhl", "JD1"};
  second.summary = "It is on its way.";
  second.subject = "Shipped";
  auto o = propose(*org, second, now);
  ASSERT_EQ(outcome_name(o), "Updated");
  Item updated = item_of(o);
  EXPECT_EQ(updated.id, card.id);
  // A new card has revision 0, and a merge adds one however many fields it changes: here both
  // tracking and notes.
  EXPECT_EQ(updated.revision, 1u);
  EXPECT_EQ(std::get<ItemKind::Order>(updated.watch.value).tracking, (Tracking{"dhl", "JD1"}));
  // Merging fills gaps and does not overwrite: the card keeps the spelling of its first mail.
  EXPECT_EQ(std::get<ItemKind::Order>(updated.watch.value).order_ref, "ab-100");
  // The addition is one line, the new summary and the mail's subject. The item in the second mail
  // is already on the card and is not listed again.
  EXPECT_EQ(updated.notes, "Your tent has shipped.\nItems: Tent\nIt is on its way. \u2014 Shipped");
  EXPECT_FALSE(updated.pending_notice) << "a proposal takes no notice for an update";
  EXPECT_FALSE(updated.next_check);

  // The same reference at an unrelated shop is another order.
  auto other = order("m3");
  other.order_ref = "AB-100";
  other.merchant = "Bolt Bikes";
  EXPECT_EQ(outcome_name(propose(*org, other, now)), "Proposed");

  // A number seen before, in another case, finds the card without reference or message.
  auto by_number = order("m4");
  // The merchant must not be compared here: a tracking number is enough by itself, so mail under
  // another name still reaches the card.
  by_number.merchant = "Somebody else";
  by_number.tracking = Tracking{std::nullopt, "jd1"};
  by_number.expected_from = day(2026, 3, 14);
  o = propose(*org, by_number, now);
  ASSERT_EQ(outcome_name(o), "Updated");
  EXPECT_EQ(item_of(o).id, card.id);
  // The mail gave only a start. Validation turned it into a one-day window before the merge, so
  // the end is filled too.
  EXPECT_EQ(std::get<ItemKind::Order>(item_of(o).watch.value).expected_until, day(2026, 3, 14));

  // The first mail again brings nothing new: listed already, revision and file unchanged.
  const auto before = stat_of();
  const std::string text = file();
  o = propose(*org, first, now);
  ASSERT_EQ(outcome_name(o), "AlreadyListed");
  EXPECT_EQ(item_of(o).revision, 2u);
  EXPECT_EQ(org->get(card.id)->revision, 2u);
  EXPECT_EQ(file(), text);
  // A save with the same contents would pass the text comparison above; an unchanged inode and
  // modification time show that nothing was written at all.
  EXPECT_EQ(stat_of().st_ino, before.st_ino);
  EXPECT_EQ(stat_of().st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(org->list().size(), 2u);
}

TEST_F(Proposals, AnAcceptedOrderHearsOfItsUpdatesAndLongNotesStayAsTheyAre) {
  auto org = open();
  const Item proposed = item_of(propose(*org, order(), now));
  // Acceptance changes how a later merge behaves: a proposal takes new facts silently, an accepted
  // card also gets a notice.
  ASSERT_TRUE(org->act(proposed.id, {ItemAction::Accept{.track = true}}, now));
  auto later = now.plus(hours(2));
  auto f = order();
  f.tracking = Tracking{"ups", "1Z2"};
  f.summary = "Out for delivery";
  auto o = propose(*org, f, later);
  ASSERT_EQ(outcome_name(o), "Updated");
  Item card = item_of(o);
  // An update is announced by merchant and new summary, without the question about adding the
  // card, since it has been accepted.
  EXPECT_EQ(card.pending_notice, "Acme Outdoor: Out for delivery");
  EXPECT_FALSE(card.notified_at);
  EXPECT_EQ(card.fingerprint, "");
  // The next check is set to the moment of the update, so the card is due for one at once. On a
  // proposal it stays unset.
  EXPECT_EQ(card.next_check, later);
  EXPECT_EQ(card.status, "Accepted");

  EXPECT_EQ(item_of(o).notes, "Your tent has shipped.\nItems: Tent\nOut for delivery \u2014 Order shipped");
}

TEST_F(Proposals, NotesNearTheirLimitTakeNoFurtherLineWhileTheRestIsMerged) {
  Item seeded;
  seeded.id = "item-long";
  seeded.title = "Long order";
  // Written straight into the file, because one set of facts cannot build notes this long:
  // summaries are cut at 240 characters. The inbox is opened only afterwards so that it loads this
  // card.
  seeded.notes = std::string(15'990, 'n');
  seeded.created_at = now;
  seeded.status = "Proposed";
  seeded.proposed = true;
  // The account and merchant differ from those in order(). The message id alone connects the two.
  seeded.watch.value = ItemKind::Order{.merchant = "Long Notes Shop", .account = "a", .message_id = "m7", .thread_id = ""};
  ASSERT_TRUE(organizer::write_inbox(path, {seeded}));
  auto org = open();
  auto g = order("m7");
  g.tracking = Tracking{std::nullopt, "LN1"};
  g.summary = "short";
  g.subject = "s";
  auto o = propose(*org, g, now);  // "\nshort — s" is 12 bytes: 16002 in all
  ASSERT_EQ(outcome_name(o), "Updated");
  // The line is left out whole, not cut to fit. The size counts bytes: the dash takes three, so
  // the same line measured in characters would have been 10 long and come to 16,000.
  EXPECT_EQ(item_of(o).notes, seeded.notes);
  // Only the note is given up; the other new facts still reach the card, and the outcome is still
  // Updated.
  EXPECT_EQ(std::get<ItemKind::Order>(item_of(o).watch.value).tracking, (Tracking{std::nullopt, "LN1"}));
  EXPECT_EQ(std::get<ItemKind::Order>(item_of(o).watch.value).items, std::vector<std::string>{"Tent"});
  g.expected_from = today;
  g.summary = "ok";
  g.subject = "";
  o = propose(*org, g, now);  // "\nok — " is 8 bytes: 15998 in all
  EXPECT_EQ(item_of(o).notes, seeded.notes + "\nok \u2014 ");
  EXPECT_EQ(item_of(o).revision, 2u);
}

TEST_F(Proposals, ADismissedMatchIsIgnoredUntilItIsPurgedNinetyDaysOn) {
  auto org = open();
  const Item card = item_of(propose(*org, order(), now));
  ASSERT_TRUE(org->act(card.id, {ItemAction::Dismiss{}}, now));
  // The dismissed card stays on the list so that the same mail is recognised and not proposed
  // again.
  auto o = propose(*org, order(), now.plus(days(90)));
  EXPECT_EQ(outcome_name(o), "Ignored");
  EXPECT_EQ(org->list().size(), 1u) << "exactly ninety days old stays";
  EXPECT_EQ(org->get(card.id)->revision, 1u);

  // A second more: the dismissed card goes, and with it the memory of the mail.
  o = propose(*org, order(), now.plus(days(90) + seconds(1)));
  ASSERT_EQ(outcome_name(o), "Proposed");
  EXPECT_NE(item_of(o).id, card.id);
  EXPECT_FALSE(org->get(card.id));
  ASSERT_EQ(organizer::read_inbox(path)->size(), 1u);

  // Both kinds of proposal purge: the dismissed follow-up and order are gone for a third.
  const Item f = item_of(propose(*org, mail_follow_up(), now));
  ASSERT_TRUE(org->act(f.id, {ItemAction::Dismiss{}}, now));
  ASSERT_TRUE(org->act(item_of(o).id, {ItemAction::Dismiss{}}, now));
  // Filing an order also removes the dismissed follow-up, so the purge does not depend on the kind
  // of facts being filed.
  auto repeat = propose(*org, order("m-other"), now.plus(days(200)));
  ASSERT_EQ(outcome_name(repeat), "Proposed");
  EXPECT_EQ(org->list().size(), 1u);
  auto stored = organizer::read_inbox(path);
  ASSERT_EQ(stored->size(), 1u);
  // With its card gone the thread is unknown again, and the same mail makes a new proposal.
  EXPECT_EQ(outcome_name(propose(*org, mail_follow_up(), now.plus(days(200)))), "Proposed");
}

TEST_F(Proposals, AFullInboxRefusesOnlyNewCardsAndThePurgeReachesTheFileWithoutOne) {
  std::vector<Item> seeded;
  // 1000 cards are the limit. One of them is turned into an order below, so that an update can be
  // tried on a full inbox.
  for (int i = 0; i < 1000; ++i) {
    Item it;
    it.id = "item-" + std::to_string(i);
    it.title = "t" + std::to_string(i);
    it.created_at = now;
    it.status = "Waiting";
    seeded.push_back(std::move(it));
  }
  seeded[0].watch.value = ItemKind::Order{.merchant = "Acme", .account = "a", .message_id = "m1", .thread_id = ""};
  seeded[0].status = "Proposed";
  seeded[0].proposed = true;
  ASSERT_TRUE(organizer::write_inbox(path, seeded));
  auto org = open();
  const std::string text = file();
  EXPECT_EQ(org->propose_order(order("m-new"), now).error(),
            "Inbox is full; delete completed items before adding more");
  EXPECT_EQ(org->propose_follow_up(mail_follow_up(), now).error(),
            "Inbox is full; delete completed items before adding more");
  // The refusal leaves the file exactly as it was.
  EXPECT_EQ(file(), text);
  // Facts that match a card need no free place, so the limit must be applied only after matching
  // has failed.
  auto o = propose(*org, order("m1"), now);
  ASSERT_EQ(outcome_name(o), "Updated");
  EXPECT_EQ(std::get<ItemKind::Order>(item_of(o).watch.value).items, std::vector<std::string>{"Tent"});

  // An old dismissed proposal makes room and leaves the file even though nothing is new.
  ASSERT_TRUE(org->act("item-0", {ItemAction::Dismiss{}}, now));
  EXPECT_EQ(outcome_name(propose(*org, order("m1"), now.plus(days(90)))), "Ignored");
  EXPECT_EQ(organizer::read_inbox(path)->size(), 1000u);
  // The title equals that of a seeded card, so the outcome is AlreadyListed and adds nothing. The
  // save that follows can therefore come only from the purge.
  auto t = tool_follow_up("t5");
  EXPECT_EQ(outcome_name(propose(*org, t, now.plus(days(91)))), "AlreadyListed");
  EXPECT_EQ(organizer::read_inbox(path)->size(), 999u);
  // The purged card's place is free again, so a new card now fits.
  EXPECT_EQ(outcome_name(propose(*org, order("m-new"), now.plus(days(91)))), "Proposed");
}

TEST_F(Proposals, FollowUpsOfOneThreadNeverMakeASecondCard) {
  auto org = open();
  auto f = mail_follow_up();
  const Item card = item_of(propose(*org, f, now));
  EXPECT_EQ(card.title, "Answer Bob about the lease");
  EXPECT_EQ(card.notes, "Bob asks whether you renew.");
  EXPECT_EQ(card.source, "Email: Lease");
  EXPECT_FALSE(card.pending_notice) << "no due, no notice";
  EXPECT_EQ(std::get<ItemKind::FollowUp>(card.watch.value),
            (ItemKind::FollowUp{FollowUpKind::Reply, "ann@example.com", "m9", "t9", std::nullopt}));

  f.title = "Something else entirely";
  // A different title alone is no news: the thread already identifies the card, which keeps its
  // own title.
  EXPECT_EQ(outcome_name(propose(*org, f, now)), "AlreadyListed");
  f.why = "Bob writes again.";
  f.subject = "Re: Lease";
  // A new reason is added to the notes together with the subject of its mail, as for orders.
  auto o = propose(*org, f, now);
  ASSERT_EQ(outcome_name(o), "Updated");
  EXPECT_EQ(item_of(o).notes, "Bob asks whether you renew.\nBob writes again. \u2014 Re: Lease");
  EXPECT_EQ(item_of(o).revision, 1u);
  EXPECT_EQ(outcome_name(propose(*org, f, now)), "AlreadyListed") << "the why is in the notes already";

  // A due on a new day: the card takes it; once accepted it also tells the owner.
  f.due = *clock::parse_rfc3339("2026-03-12T09:00:00Z");
  o = propose(*org, f, now);
  ASSERT_EQ(outcome_name(o), "Updated");
  EXPECT_EQ(item_of(o).due_at, f.due);
  EXPECT_FALSE(item_of(o).pending_notice);
  ASSERT_TRUE(org->act(card.id, {ItemAction::Accept{}}, now));
  // Due times are compared by day. Moving from 09:00 to 17:00 on 12 March changes nothing, so the
  // owner is not told again over an hour's difference.
  f.due = *clock::parse_rfc3339("2026-03-12T17:00:00Z");
  EXPECT_EQ(outcome_name(propose(*org, f, now)), "AlreadyListed") << "the same day";
  f.due = *clock::parse_rfc3339("2026-04-02T17:00:00Z");
  o = propose(*org, f, now);
  // The card is accepted by now, so the new day is announced; the same kind of change above, on
  // the proposal, was taken silently.
  EXPECT_EQ(item_of(o).pending_notice, "Answer Bob about the lease: now due April 2");

  // Another account's thread of that id is another follow-up; a closed card swallows its thread.
  auto g = mail_follow_up();
  g.account = "bob@example.com";
  EXPECT_EQ(outcome_name(propose(*org, g, now)), "Proposed");
  ASSERT_TRUE(org->act(card.id, {ItemAction::Complete{}}, now));
  // Completing a card has the same effect on later mail as dismissing it: the thread is recognised
  // and makes no new card.
  EXPECT_EQ(outcome_name(propose(*org, mail_follow_up(), now)), "Ignored");
  EXPECT_EQ(org->list().size(), 2u);
}

TEST_F(Proposals, ToolFollowUpsMatchBySimilarTitlesOrQuotes) {
  auto org = open();
  // A commitment made directly, not a follow-up: titles are compared across kinds of card, so
  // something the owner already lists is not proposed again.
  ASSERT_TRUE(org->create({.title = "Call the Dentist!", .watch = {ItemKind::Commitment{}}}, now));
  auto o = propose(*org, tool_follow_up("call the dentist"), now);
  EXPECT_EQ(outcome_name(o), "AlreadyListed");
  EXPECT_EQ(item_of(o).title, "Call the Dentist!");

  // No tokens (only stop words and one letter): the normalised titles decide.
  ASSERT_TRUE(org->create({.title = "It is A", .watch = {ItemKind::Commitment{}}}, now));
  EXPECT_EQ(outcome_name(propose(*org, tool_follow_up("it, is: a"), now)), "AlreadyListed");
  // Neither title has tokens, and the normalised texts "is it" and "it is a" differ, so this is a
  // new card. Treating two empty token sets as equal would wrongly join them.
  EXPECT_EQ(outcome_name(propose(*org, tool_follow_up("is it"), now)), "Proposed");

  // A card filed with a quote is found by it; a card that lacks one takes it.
  auto q = tool_follow_up("Send Lena the holiday photos");
  q.quote = "- [ ] send the photos from Lisbon to Lena";
  const Item quoted = item_of(propose(*org, q, now));
  EXPECT_EQ(std::get<ItemKind::FollowUp>(quoted.watch.value).quote, "send the photos from Lisbon to Lena");
  auto by_quote = tool_follow_up("Lisbon photos");
  // Case and the final full stop differ from the stored quote, and the titles share only one word,
  // so it is the quote that finds the card.
  by_quote.quote = "Send the photos from Lisbon to Lena.";
  o = propose(*org, by_quote, now);
  EXPECT_EQ(outcome_name(o), "AlreadyListed");
  EXPECT_EQ(item_of(o).id, quoted.id);

  auto bare = tool_follow_up("Renew the passport");
  const Item plain = item_of(propose(*org, bare, now));
  // The title finds the card, and the quote is then filled in because the card had none.
  bare.quote = "renew passport before May";
  o = propose(*org, bare, now);
  ASSERT_EQ(outcome_name(o), "Updated");
  EXPECT_EQ(std::get<ItemKind::FollowUp>(item_of(o).watch.value).quote, "renew passport before May");

  // Four shared of five in all is 0.8: similar; three of six is not.
  ASSERT_TRUE(org->create({.title = "alpha bravo charlie delta", .watch = {ItemKind::Commitment{}}}, now));
  EXPECT_EQ(outcome_name(propose(*org, tool_follow_up("alpha bravo charlie delta echo"), now)), "AlreadyListed");
  // Three shared words, alpha, bravo and charlie, out of six different ones make 0.5, below the
  // limit that 4 of 5 just reached.
  EXPECT_EQ(outcome_name(propose(*org, tool_follow_up("alpha bravo charlie foxtrot golf"), now)), "Proposed");

  ASSERT_TRUE(org->act(plain.id, {ItemAction::Dismiss{}}, now));
  // A dismissed card is found by its title as well, with case and full stop ignored, and keeps the
  // follow-up from coming back.
  EXPECT_EQ(outcome_name(propose(*org, tool_follow_up("renew the PASSPORT."), now)), "Ignored");
}

TEST_F(Proposals, PastReturnsAreIgnoredUntouchedAndNewFollowUpsSayWhenTheyAreDueSoon) {
  auto org = open();
  auto ret = tool_follow_up("Return the boots");
  ret.kind = FollowUpKind::Return;
  ret.due = now.plus(-days(1));
  // A return whose day has passed is turned away before the inbox is locked, so not even the state
  // directory's file appears.
  auto o = propose(*org, ret, now);
  EXPECT_EQ(outcome_name(o), "Ignored");
  EXPECT_FALSE(fs::exists(path)) << "neither locked nor written";
  // Earlier today is still today.
  ret.due = *clock::parse_rfc3339("2026-03-10T00:30:00Z");
  EXPECT_EQ(outcome_name(propose(*org, ret, now)), "Proposed");

  auto deadline = tool_follow_up("File the tax form");
  // Only returns lapse with their day. A deadline missed by one day is still worth a card and even
  // gets a notice.
  deadline.kind = FollowUpKind::Deadline;
  deadline.why = "The office asks for it by Monday";
  deadline.due = now.plus(-days(1));
  o = propose(*org, deadline, now);
  ASSERT_EQ(outcome_name(o), "Proposed");
  EXPECT_EQ(item_of(o).due_at, deadline.due);
  EXPECT_EQ(item_of(o).pending_notice,
            "Deadline: File the tax form\nThe office asks for it by Monday\nAdd it to Commitments & alerts?");

  auto old = tool_follow_up("Pay the plumber");
  old.kind = FollowUpKind::Event;
  // Eight days back is past the seven that validation allows for a due time.
  old.due = now.plus(-days(8));
  o = propose(*org, old, now);
  ASSERT_EQ(outcome_name(o), "Proposed") << "a due out of range is dropped, not the facts";
  EXPECT_FALSE(item_of(o).due_at);

  // The limit of 24 hours is inclusive: one second more and the card is made without a notice.
  struct SoonCase {
    seconds in;
    bool notice;
  } soon[] = {{hours(24), true}, {hours(24) + seconds(1), false}};
  int n = 0;
  for (const auto& c : soon) {
    auto f = mail_follow_up("thread-" + std::to_string(n++));
    f.due = now.plus(c.in);
    const Item card = item_of(propose(*org, f, now));
    EXPECT_EQ(card.pending_notice.has_value(), c.notice) << c.in.count();
    if (c.notice)
      EXPECT_EQ(card.pending_notice,
                "Reply owed: Answer Bob about the lease\nBob asks whether you renew.\nAdd it to Commitments & alerts?");
  }
}

TEST_F(Proposals, RepliedFollowUpsCloseOnlyWhenAcceptedAndAnsweredAfterTheyWereFiled) {
  auto org = open();
  const Item proposal = item_of(propose(*org, mail_follow_up("t-proposal"), now));
  const Item accepted = item_of(propose(*org, mail_follow_up("t-accepted"), now));
  // Filed five hours after now, that is three hours after the reply used below, so that reply
  // cannot have answered it.
  const Item earlier = item_of(propose(*org, mail_follow_up("t-earlier"), now.plus(hours(5))));
  auto task = mail_follow_up("t-task");
  // Same mail source but another kind: a reply in the thread does not settle a deadline, so this
  // card must not be offered to the callback.
  task.kind = FollowUpKind::Deadline;
  const Item deadline = item_of(propose(*org, task, now));
  for (const auto& id : {accepted.id, earlier.id, deadline.id})
    ASSERT_TRUE(org->act(id, {ItemAction::Accept{}}, now));
  // Snoozed so that closing has something to clear.
  ASSERT_TRUE(org->act(accepted.id, {ItemAction::Snooze{now.plus(hours(3))}}, now));

  // The owner answered every thread two hours after `now`, as the agent's test sees it.
  const auto reply_at = now.plus(hours(2)).instant;
  std::vector<std::string> asked;
  // resolve_replied chooses the candidates and the callback judges each one. The list of ids it
  // records shows that the unaccepted proposal and the deadline were never offered, even though
  // the callback would have said yes to both.
  auto closed = org->resolve_replied([&](const Item& card) {
    asked.push_back(card.id);
    return reply_at > card.created_at.instant;
  });
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(asked, (std::vector<std::string>{accepted.id, earlier.id}));
  ASSERT_EQ(closed->size(), 1u);
  const Item& done = (*closed)[0];
  EXPECT_EQ(done.id, accepted.id);
  EXPECT_TRUE(done.done);
  EXPECT_EQ(done.status, "Replied");
  EXPECT_FALSE(done.snoozed_until || done.pending_notice);
  // One revision each for accepting, snoozing and closing.
  EXPECT_EQ(done.revision, 3u);
  EXPECT_TRUE(org->get(proposal.id)->is_proposal());
  EXPECT_FALSE(org->get(earlier.id)->done);
  EXPECT_EQ(organizer::read_inbox(path)->at(1).status, "Replied");

  const auto before = stat_of();
  // Nothing was closed, so the file must not be saved: the inode and time below stay the same.
  auto none = org->resolve_replied([](const Item&) { return false; });
  ASSERT_TRUE(none && none->empty());
  EXPECT_EQ(stat_of().st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(stat_of().st_ino, before.st_ino);
}

TEST_F(Proposals, DraftsAreStoredOnAnyCardAndAnUnknownIdWritesNothing) {
  auto org = open();
  const Item reply = item_of(propose(*org, mail_follow_up(), now));
  auto order_card = item_of(propose(*org, order(), now));
  ASSERT_TRUE(org->set_draft(reply.id, "Hi Bob, yes."));
  EXPECT_EQ(org->get(reply.id)->draft, "Hi Bob, yes.");
  // Each stored change of the draft counts as one revision; clearing it below is the second.
  EXPECT_EQ(org->get(reply.id)->revision, 1u);
  ASSERT_TRUE(org->set_draft(order_card.id, "x"));
  // nullopt removes the draft instead of storing an empty one.
  ASSERT_TRUE(org->set_draft(reply.id, std::nullopt));
  EXPECT_FALSE(org->get(reply.id)->draft);
  EXPECT_EQ(org->get(reply.id)->revision, 2u);
  EXPECT_EQ(organizer::read_inbox(path)->at(1).draft, "x");

  const std::string text = file();
  const auto before = stat_of();
  EXPECT_EQ(org->set_draft("item-none", "y").error(), "No such inbox item");
  // The id without its last character must not find the card: ids are compared whole, not by
  // prefix.
  EXPECT_EQ(org->set_draft(reply.id.substr(0, reply.id.size() - 1), "y").error(), "No such inbox item");
  EXPECT_EQ(file(), text);
  EXPECT_EQ(stat_of().st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(Proposals, AFailedSaveLeavesTheListAsItWas) {
  auto org = open();
  const Item card = item_of(propose(*org, order(), now));
  // The file has to go first, since a directory cannot be created over it. With a directory in its
  // place, and an entry inside that keeps it from being empty, every later save fails.
  fs::remove(path);
  fs::create_directories(path / "blocker");
  auto f = order("m2");
  // Gives facts that would make a new card, so that the call gets as far as saving.
  f.order_ref = "R1";
  EXPECT_FALSE(org->propose_order(f, now));
  EXPECT_FALSE(org->propose_follow_up(mail_follow_up(), now));
  EXPECT_FALSE(org->set_draft(card.id, "d"));
  // Whatever was prepared for a failed save must not stay in memory, or the list would show cards
  // and drafts that are gone after a restart. One card, no draft and revision 0 are the state
  // before the three calls.
  ASSERT_EQ(org->list().size(), 1u);
  EXPECT_FALSE(org->list()[0].draft);
  EXPECT_EQ(org->list()[0].revision, 0u);
}

}  // namespace
