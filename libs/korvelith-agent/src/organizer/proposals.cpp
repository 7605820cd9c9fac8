/*
 * Turns facts read from a mail, a note or a chat into cards in the organizer's item list, and
 * updates cards that already cover the same matter. Both propose methods first run the facts
 * through validated(), which shortens text and drops doubtful details but fails when an essential
 * part is absent. Then, inside the callback given to transaction(), they purge old dismissed
 * proposals, look for a matching card, and either ignore the facts, merge them into that card or
 * append a new one. Purging comes first so that expired cards neither match nor take up room. The
 * outcome carries a copy of the card as it stands after the change.
 */
#include "korvelith_agent/organizer/stages.hpp"
#include "korvelith_agent/organizer/proposals.hpp"

#include <fmt/format.h>
#include <korvelith_core/utf8.hpp>
#include <korvelith_search/text.hpp>

#include <algorithm>
#include <set>

#include "korvelith_agent/memory/bm25.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::organizer {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr size_t kMerchantChars = 80;
constexpr size_t kItemChars = 80;
constexpr size_t kMaxItemNames = 8;
constexpr size_t kSummaryChars = 240;
constexpr size_t kSubjectChars = 200;
// Identifiers longer than these two limits are dropped rather than cut, because a shortened number
// would name a different order or parcel.
constexpr size_t kMaxOrderRefBytes = 40;
constexpr size_t kMaxTrackingNumberBytes = 64;
constexpr days kWindowBefore{30};
constexpr days kWindowAhead{120};
constexpr size_t kFollowUpTitleChars = 120;
constexpr size_t kWhyChars = 240;
constexpr size_t kSourceChars = 200;
constexpr size_t kQuoteChars = 300;
constexpr seconds kDueBefore{7 * 86'400};
constexpr seconds kDueAhead{365 * 86'400};
constexpr seconds kPurgeAfter{90 * 86'400};
constexpr seconds kSoonDue{86'400};
constexpr float kSimilar = 0.8f;
constexpr std::string_view kAskToAdd = "Add it to Commitments & alerts?";
constexpr std::string_view kInboxFull = "Inbox is full; delete completed items before adding more";

std::string collapsed(std::string_view text, size_t max_chars) {
  return std::string(util::utf8_take(korvelith_search::text::squash(text), max_chars));
}

std::string trimmed(std::string_view text, size_t max_chars) {
  return std::string(util::utf8_take(korvelith_core::utf8::trim_space(text), max_chars));
}

std::optional<std::string> safe_link(std::optional<std::string> url) {
  // A link that is too long or that safe_url rejects is removed whole; the record it belongs to
  // stays valid without it.
  if (url && (url->size() > kMaxSourceBytes || !safe_url(*url))) return std::nullopt;
  return url;
}

bool order_ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-';
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return korvelith_core::utf8::ascii_lower(a) == korvelith_core::utf8::ascii_lower(b);
}

// A quote without the list markers a note or a chat puts before a line: bullets, a
// number with "." or ")", a check box.
std::optional<std::string> cleaned_quote(std::string_view text) {
  const std::string squashed = korvelith_search::text::squash(text);
  std::string_view rest = squashed;
  // Markers can be stacked, so this runs until the front is neither a space nor a bullet. For "-
  // 1. [x] Call Ann" it leaves "1. [x] Call Ann", the number step leaves "[x] Call Ann", and the
  // check box step leaves "Call Ann".
  for (;;) {
    if (!rest.empty() && (rest.front() == ' ' || rest.front() == '*' || rest.front() == '+' || rest.front() == '-')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\u2022")) {
      rest.remove_prefix(std::string_view("\u2022").size());
    } else {
      break;
    }
  }
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Digits count as a list number only with "." or ")" right after them, so "2 tickets" keeps its
  // number. The size test comes first because a text made of digits alone has no character after
  // them.
  if (digits > 0 && digits < rest.size() && (rest[digits] == '.' || rest[digits] == ')'))
    rest = korvelith_core::utf8::trim_space(rest.substr(digits + 1));
  if (rest.starts_with("[ ]") || rest.starts_with("[x]") || rest.starts_with("[X]")) rest.remove_prefix(3);
  rest = korvelith_core::utf8::trim_space(rest);
  // A line that held nothing but markers gives no quote, so it cannot be compared with anything
  // later.
  if (rest.empty()) return std::nullopt;
  return std::string(util::utf8_take(rest, kQuoteChars));
}

// Dismissed proposals are kept for a while so that the same mail is not proposed again.
void purge(std::vector<Item>& items, const clock::LocalTime& now) {
  std::erase_if(items, [&](const Item& it) {
    // Age runs from creation, not from dismissal, and a card exactly 90 days old still stays.
    // Cards that are done but no longer proposed are not touched here.
    return it.proposed && it.done && it.created_at.instant + kPurgeAfter < now.instant;
  });
}

// A card as a proposal starts: everything but what the caller fills in at its default.
Item proposal_card(std::string id, clock::LocalTime now) {
  Item card;
  card.id = std::move(id);
  card.created_at = now;
  card.status = "Proposed";
  card.proposed = true;
  return card;
}

std::string ascii_lower_trimmed(std::string_view text) {
  return korvelith_core::utf8::ascii_lower(korvelith_core::utf8::trim_space(text));
}

// Any one of three signs is enough: the same order reference from a merchant whose name contains
// the other's, the same tracking number, or the same message. The reference needs the merchant
// beside it because two shops can use the same number; "birch" is found in "birch books ltd", so
// those two agree.
bool same_order(const ItemKind::Order& card, const OrderFacts& facts) {
  if (card.order_ref && facts.order_ref && equal_ignoring_ascii_case(*card.order_ref, *facts.order_ref)) {
    // A shop's short name and its full name both stand for it.
    const auto a = ascii_lower_trimmed(card.merchant);
    const auto b = ascii_lower_trimmed(facts.merchant);
    if (a.find(b) != std::string::npos || b.find(a) != std::string::npos) return true;
  }
  // The carrier is left out of the comparison, since validation may have dropped it from one side.
  if (card.tracking && facts.tracking && equal_ignoring_ascii_case(card.tracking->number, facts.tracking->number))
    return true;
  return card.message_id == facts.message_id;
}

// Being a set, it counts a repeated word once, which keeps the ratio in similar() between 0 and 1.
std::set<std::string> token_set(std::string_view text) {
  auto tokens = bm25::tokenize(text);
  return {std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end())};
}

// A text with the tokens it is compared by, made once for each text.
struct Compared {
  // This is a view, so the string it was made from must outlive the Compared. matching_follow_up
  // meets this by using the facts and the items themselves, which stay in place while it runs.
  std::string_view text;
  std::set<std::string> tokens;
};

Compared compared(std::string_view text) { return {text, token_set(text)}; }

bool similar(const Compared& a, const Compared& b) {
  // With no tokens on one side the ratio would say nothing, and with none on both it would divide
  // by zero, so the normalised titles must be equal instead. Two titles that both normalise to
  // nothing do not match.
  if (a.tokens.empty() || b.tokens.empty()) {
    const auto title = normalised_title(a.text);
    return !title.empty() && title == normalised_title(b.text);
  }
  size_t both = 0;
  for (const auto& t : a.tokens) both += b.tokens.count(t);
  // Shared tokens are in both sizes, so they are subtracted once. Sets of 4 and 5 tokens sharing 4
  // give 4 / 5 = 0.8, which just passes; two sets of 5 sharing 4 give 4 / 6, about 0.67, which
  // does not.
  const size_t either = a.tokens.size() + b.tokens.size() - both;
  return static_cast<float>(both) / static_cast<float>(either) >= kSimilar;
}

// Returns the first match in list order, done cards included, so callers must check done
// themselves. The pointer goes into the vector and is invalid once an item is added or erased.
Item* matching_follow_up(std::vector<Item>& items, const FollowUpFacts& facts) {
  if (facts.account && facts.thread_id) {
    for (auto& item : items) {
      const auto* f = std::get_if<ItemKind::FollowUp>(&item.watch.value);
      if (f && f->account == facts.account && f->thread_id == facts.thread_id) return &item;
    }
    // For mail the thread decides alone: two threads with the same title are two separate
    // follow-ups, so there is no fallback to comparing text.
    return nullptr;
  }
  std::vector<Compared> theirs{compared(facts.title)};
  if (facts.quote) theirs.push_back(compared(*facts.quote));
  // Without a thread, title and quote on one side are each compared with title and quote on the
  // other, because the same task may be worded as a title once and quoted the next time. Items of
  // every kind take part, not just follow-ups.
  for (auto& item : items) {
    std::vector<Compared> ours{compared(item.title)};
    if (const auto* f = std::get_if<ItemKind::FollowUp>(&item.watch.value); f && f->quote)
      ours.push_back(compared(*f->quote));
    for (const auto& a : theirs)
      for (const auto& b : ours)
        if (similar(a, b)) return &item;
  }
  return nullptr;
}

}  // namespace

std::string_view follow_up_label(FollowUpKind kind) {
  switch (kind) {
    case FollowUpKind::Reply: return "Reply owed";
    case FollowUpKind::Deadline: return "Deadline";
    case FollowUpKind::Return: return "Return";
    case FollowUpKind::Event: return "Event";
    case FollowUpKind::Task: return "To do";
  }
  // Reached only if the value is none of the enumerators; it falls back to the plainest label.
  return "To do";
}

// Works on a copy and leaves the input as it was. A missing merchant, account or message id is an
// error; any other bad detail is shortened, replaced or removed, so one odd field does not lose
// the order.
std::expected<OrderFacts, std::string> OrderFacts::validated(clock::LocalTime now) const {
  OrderFacts out = *this;
  out.merchant = trimmed(merchant, kMerchantChars);
  if (out.merchant.empty()) return std::unexpected("Order has no merchant");
  if (account.empty() || message_id.empty()) return std::unexpected("Order has no source message");

  if (out.order_ref) {
    const auto ref = korvelith_core::utf8::trim_space(*out.order_ref);
    if (ref.empty() || ref.size() > kMaxOrderRefBytes || !std::all_of(ref.begin(), ref.end(), order_ref_char))
      out.order_ref.reset();
    else
      out.order_ref = std::string(ref);
  }

  out.items.clear();
  // Reads the member list, not the copy that was just cleared. Blank names are skipped without
  // using up one of the eight places.
  for (const auto& name : items) {
    if (out.items.size() == kMaxItemNames) break;
    auto kept = trimmed(name, kItemChars);
    if (!kept.empty()) out.items.push_back(std::move(kept));
  }

  out.summary = collapsed(summary, kSummaryChars);
  if (out.summary.empty()) out.summary = out.merchant + " order";
  out.subject = collapsed(subject, kSubjectChars);

  // A single date stands for a window of one day. If only the end is known, the start stays empty
  // and the range check below drops both.
  if (!out.expected_until) out.expected_until = out.expected_from;
  if (out.expected_from && out.expected_until && *out.expected_until < *out.expected_from)
    std::swap(out.expected_from, out.expected_until);
  const auto today = date_of(now);
  // Both limits are inclusive. With today at 10 June, dates from 11 May to 8 October pass. The
  // window is kept or dropped as a pair, so later code can test expected_from alone.
  auto within = [&](const std::optional<Date>& d) {
    return d && sys_days(d->ymd) >= today - kWindowBefore && sys_days(d->ymd) <= today + kWindowAhead;
  };
  if (!within(out.expected_from) || !within(out.expected_until)) {
    out.expected_from.reset();
    out.expected_until.reset();
  }

  if (out.tracking) {
    // An unusable number removes the tracking altogether, while an unknown carrier removes just
    // the carrier and keeps the number.
    if (!identifier(out.tracking->number, kMaxTrackingNumberBytes)) {
      out.tracking.reset();
    } else if (out.tracking->carrier) {
      auto carrier = korvelith_core::utf8::ascii_lower(*out.tracking->carrier);
      if (carrier == "ups" || carrier == "usps" || carrier == "fedex" || carrier == "dhl")
        out.tracking->carrier = std::move(carrier);
      else
        out.tracking->carrier.reset();
    }
  }
  out.source_url = safe_link(std::move(out.source_url));
  return out;
}

std::expected<FollowUpFacts, std::string> FollowUpFacts::validated(clock::LocalTime now) const {
  FollowUpFacts out = *this;
  out.title = collapsed(title, kFollowUpTitleChars);
  if (out.title.empty()) return std::unexpected("Follow-up has no title");
  out.why = collapsed(why, kWhyChars);
  out.subject = collapsed(subject, kSubjectChars);
  out.source = trimmed(source, kSourceChars);
  if (out.source.empty()) out.source = out.subject.empty() ? "Assistant" : "Email: " + out.subject;

  // Account, message id and thread id come together or not at all. With none of them the follow-up
  // is treated as coming from a note or chat; one or two of them is an error.
  const int references = int(account.has_value()) + int(message_id.has_value()) + int(thread_id.has_value());
  if (references != 0 && references != 3) return std::unexpected("Follow-up has a partial source");
  if (references == 3 && (account->empty() || thread_id->empty()))
    return std::unexpected("Follow-up has an empty source");

  // A due time more than 7 days past or 365 days ahead is discarded, and the follow-up itself is
  // kept without one.
  if (out.due && (out.due->instant < now.instant - kDueBefore || out.due->instant > now.instant + kDueAhead))
    out.due.reset();
  out.source_url = safe_link(std::move(out.source_url));
  // A quote names the line of a note or chat; mail is matched by its thread instead.
  if (out.thread_id || !out.quote)
    out.quote.reset();
  else
    out.quote = cleaned_quote(*out.quote);
  return out;
}

std::expected<ProposalOutcome, std::string> Organizer::propose_order(const OrderFacts& input,
                                                                     clock::LocalTime now) const {
  auto valid = input.validated(now);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const OrderFacts& facts = *valid;
  ItemKind::Order watch;
  watch.merchant = facts.merchant;
  watch.order_ref = facts.order_ref;
  watch.items = facts.items;
  watch.tracking = facts.tracking;
  watch.expected_from = facts.expected_from;
  watch.expected_until = facts.expected_until;
  watch.account = facts.account;
  watch.message_id = facts.message_id;
  watch.thread_id = facts.thread_id;

  using R = std::expected<ProposalOutcome, std::string>;
  return transaction([&](std::vector<Item>& items) -> R {
    purge(items, now);
    auto match = std::find_if(items.begin(), items.end(), [&](const Item& it) {
      const auto* order = std::get_if<ItemKind::Order>(&it.watch.value);
      return order && same_order(*order, facts);
    });
    if (match != items.end()) {
      Item& card = *match;
      // A done card still matches, so later mail about a dismissed or finished order does not
      // bring it back.
      if (card.done) return ProposalOutcome{ProposalOutcome::Ignored{}};
      auto& order = std::get<ItemKind::Order>(card.watch.value);
      bool took = false;
      // Reference, tracking and item names fill gaps and do not replace what the card has. The
      // expected window below is different: newer dates overwrite older ones, since a delivery can
      // be moved.
      if (!order.order_ref && facts.order_ref) {
        order.order_ref = facts.order_ref;
        took = true;
      }
      if (!order.tracking && facts.tracking) {
        order.tracking = facts.tracking;
        took = true;
      }
      if (order.items.empty() && !facts.items.empty()) {
        order.items = facts.items;
        took = true;
      }
      if (facts.expected_from &&
          (order.expected_from != facts.expected_from || order.expected_until != facts.expected_until)) {
        order.expected_from = facts.expected_from;
        order.expected_until = facts.expected_until;
        took = true;
      }
      // A mail that adds nothing leaves notes and revision alone, so seeing the same message again
      // has no effect.
      if (!took) return ProposalOutcome{ProposalOutcome::AlreadyListed{card}};
      const std::string line = fmt::format("\n{} \u2014 {}", facts.summary, facts.subject);
      // A line that would pass the limit is left out whole; the fields taken above still count as
      // an update.
      if (card.notes.size() + line.size() <= kMaxNotesBytes) card.notes += line;
      if (!card.proposed) {
        // The owner keeps this order: they hear of the change, and its watch looks again
        // at the next tick.
        card.pending_notice = fmt::format("{}: {}", facts.merchant, facts.summary);
        card.notified_at.reset();
        card.fingerprint.clear();
        card.next_check = now;
      }
      ++card.revision;
      return ProposalOutcome{ProposalOutcome::Updated{card}};
    }
    // Tested after the search, so a full inbox still accepts updates to cards it already holds.
    if (items.size() >= kMaxItems) return std::unexpected(std::string(kInboxFull));
    Item card = proposal_card(unused_id(items), now);
    card.title = facts.merchant + " order";
    if (facts.order_ref) card.title += " " + *facts.order_ref;
    card.notes = facts.summary;
    if (!facts.items.empty()) {
      card.notes += "\nItems: ";
      for (size_t i = 0; i < facts.items.size(); ++i) card.notes += (i ? ", " : "") + facts.items[i];
    }
    card.source = "Email: " + facts.subject;
    card.source_url = facts.source_url;
    card.watch.value = std::move(watch);
    // A notice is set at once if the window starts tomorrow or earlier. Otherwise the card is
    // added with no pending notice.
    if (facts.expected_from && sys_days(facts.expected_from->ymd) <= date_of(now) + days(1))
      card.pending_notice = fmt::format("Order from {}: {}\n{}", facts.merchant, facts.summary, kAskToAdd);
    items.push_back(card);
    return ProposalOutcome{ProposalOutcome::Proposed{std::move(card)}};
  });
}

std::expected<ProposalOutcome, std::string> Organizer::propose_follow_up(const FollowUpFacts& input,
                                                                         clock::LocalTime now) const {
  auto valid = input.validated(now);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const FollowUpFacts& facts = *valid;
  // The day of a return or an event has gone: there is nothing left to propose.
  if ((facts.kind == FollowUpKind::Return || facts.kind == FollowUpKind::Event) && facts.due &&
      date_of(*facts.due) < date_of(now))
    return ProposalOutcome{ProposalOutcome::Ignored{}};
  ItemKind::FollowUp watch;
  watch.follow_up = facts.kind;
  watch.account = facts.account;
  watch.message_id = facts.message_id;
  watch.thread_id = facts.thread_id;
  watch.quote = facts.quote;

  using R = std::expected<ProposalOutcome, std::string>;
  return transaction([&](std::vector<Item>& items) -> R {
    purge(items, now);
    if (Item* card = matching_follow_up(items, facts)) {
      if (card->done) return ProposalOutcome{ProposalOutcome::Ignored{}};
      bool changed = false;
      // A thread can bring a new reason with each mail, so it is appended unless the notes already
      // contain that text.
      if (facts.thread_id && !facts.why.empty() && card->notes.find(facts.why) == std::string::npos) {
        const std::string note = facts.subject.empty() ? facts.why : fmt::format("{} \u2014 {}", facts.why, facts.subject);
        // The strict comparison leaves one byte for the newline that may go in front of the note.
        if (card->notes.size() + note.size() < kMaxNotesBytes) {
          if (!card->notes.empty()) card->notes += '\n';
          card->notes += note;
          changed = true;
        }
      }
      // The matched card may be of another kind, because text matching looks at all items; hence
      // the checked access. A quote is adopted only by a follow-up that has neither a quote nor a
      // thread.
      if (auto* f = std::get_if<ItemKind::FollowUp>(&card->watch.value);
          f && !f->quote && !f->thread_id && facts.quote) {
        f->quote = facts.quote;
        changed = true;
      }
      // Days are compared, not times: a card due on 3 May at 09:00 keeps that time when the facts
      // say 3 May at 17:00. Facts without a due time leave the card's own in place.
      if (facts.due && (!card->due_at || date_of(*card->due_at) != date_of(*facts.due))) {
        card->due_at = facts.due;
        card->notified_at.reset();
        if (!card->proposed) card->pending_notice = fmt::format("{}: now due {}", card->title, month_day(*facts.due));
        changed = true;
      }
      if (!changed) return ProposalOutcome{ProposalOutcome::AlreadyListed{*card}};
      ++card->revision;
      return ProposalOutcome{ProposalOutcome::Updated{*card}};
    }
    if (items.size() >= kMaxItems) return std::unexpected(std::string(kInboxFull));
    Item card = proposal_card(unused_id(items), now);
    card.title = facts.title;
    card.source = facts.source;
    card.source_url = facts.source_url;
    card.notes = facts.why;
    card.due_at = facts.due;
    card.watch.value = std::move(watch);
    // Also true for a due time already past, so an overdue follow-up gets its notice straight
    // away.
    if (facts.due && facts.due->instant <= now.instant + kSoonDue)
      card.pending_notice =
          fmt::format("{}: {}\n{}\n{}", follow_up_label(facts.kind), facts.title, facts.why, kAskToAdd);
    items.push_back(card);
    return ProposalOutcome{ProposalOutcome::Proposed{std::move(card)}};
  });
}

std::expected<std::vector<Item>, std::string> Organizer::resolve_replied(
    const std::function<bool(const Item&)>& test) const {
  return transaction([&](std::vector<Item>& items) -> std::expected<std::vector<Item>, std::string> {
    std::vector<Item> closed;
    for (auto& item : items) {
      const auto* f = std::get_if<ItemKind::FollowUp>(&item.watch.value);
      // Leaves accepted, open reply cards that name a mail thread. The caller's test runs after
      // these checks, and so is not called for any other card.
      if (item.done || item.proposed || !f || f->follow_up != FollowUpKind::Reply || !f->account || !f->thread_id)
        continue;
      if (!test(item)) continue;
      item.done = true;
      item.status = "Replied";
      item.pending_notice.reset();
      item.snoozed_until.reset();
      ++item.revision;
      // Copied after the changes, so the caller receives the closed state and the new revision.
      closed.push_back(item);
    }
    return closed;
  });
}

std::expected<void, std::string> Organizer::set_draft(std::string_view id, std::optional<std::string> draft) const {
  return transaction([&](std::vector<Item>& items) -> std::expected<void, std::string> {
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
    if (it == items.end()) return std::unexpected("No such inbox item");
    // Passing no draft clears the one the card had.
    it->draft = std::move(draft);
    ++it->revision;
    return {};
  });
}

}  // namespace korvelith_agent::organizer
