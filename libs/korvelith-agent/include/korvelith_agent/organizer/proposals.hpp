#pragma once

// What the assistant found in mail or a conversation, before it becomes an inbox card:
// the facts of an order and of a follow-up, their clean-up, and what filing them did.
// Facts that are merely out of bounds are repaired (cut, or the field dropped); only
// facts that cannot make a card are refused.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/organizer/records.hpp"

namespace korvelith_agent::organizer {

// The facts of one order email.
struct OrderFacts {
  std::string merchant;
  std::vector<std::string> items;
  std::string summary;  // one sentence; may be empty before validation
  std::string account;  // the linked mail account it came from
  std::string message_id;
  std::string thread_id;
  std::string subject;
  std::optional<std::string> order_ref;
  std::optional<Tracking> tracking;
  std::optional<std::string> source_url;
  std::optional<Date> expected_from, expected_until;

  // The facts cleaned up for filing on the day of `now`: "Order has no merchant", "Order
  // has no source message".
  std::expected<OrderFacts, std::string> validated(clock::LocalTime now) const;
};

// The facts of one follow-up: something the owner must answer, sign, return or attend.
// From mail they carry all three mail references; from a conversation none.
struct FollowUpFacts {
  std::string title;
  std::string why;
  std::string subject;  // empty when not from mail
  std::string source;   // in words; may be empty before validation
  std::optional<std::string> account, message_id, thread_id;
  std::optional<std::string> source_url;
  std::optional<std::string> quote;  // the words that ask for it (from a conversation only)
  std::optional<clock::LocalTime> due;
  bool waiting_on_owner = false;  // carried for the callers; the organizer does not read it
  FollowUpKind kind = FollowUpKind::Task;

  // The facts cleaned up for filing at `now`: "Follow-up has no title", "Follow-up has a
  // partial source", "Follow-up has an empty source".
  std::expected<FollowUpFacts, std::string> validated(clock::LocalTime now) const;
};

// What filing facts did: a new proposed card, a matching open card that took new facts,
// one that already had them all (a copy, unchanged), or nothing (the match is closed, or
// a return or event whose day is past).
struct ProposalOutcome {
  struct Proposed {
    Item item;
  };
  struct Updated {
    Item item;
  };
  struct AlreadyListed {
    Item item;
  };
  struct Ignored {};
  using Value = std::variant<Proposed, Updated, AlreadyListed, Ignored>;
  Value value;
};

// The owner's word for a follow-up kind, as notices and the prompt show it ("Reply owed",
// "Deadline", "Return", "Event", "To do").
std::string_view follow_up_label(FollowUpKind kind);

}  // namespace korvelith_agent::organizer
