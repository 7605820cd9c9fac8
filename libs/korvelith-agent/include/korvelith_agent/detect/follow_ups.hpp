#pragma once

// The follow-up detector and the reply drafts: the cheap signals of a mail (who sent it,
// whether it names a deadline, a return window, a booking, a question, dates), which mail
// is a follow-up candidate, the yes/no question that screens a candidate, the two
// messages that ask the chat model for the follow-up, the reading of its reply into facts
// for the organizer, and the messages that ask for a reply draft with the cleaning of the
// answer. Pure functions; the only shared state is the set of compiled patterns, built
// once on first use.
//
// Bodies are untrusted: every search runs under the pattern engine's work limit, and a
// search that runs out of it counts as no match, except the sender test: a From header
// it cannot judge is taken as automated, so hostile text never makes a person of it.

#include <korvelith_core/json.hpp>
#include <korvelith_core/regex.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/detect/decide.hpp"
#include "korvelith_agent/detect/records.hpp"
#include "korvelith_agent/detect/scanner.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer/proposals.hpp"
#include "korvelith_agent/organizer/records.hpp"

namespace korvelith_agent::follow_ups {

// At most this many dated phrases are kept.
inline constexpr std::size_t kMaxDates = 3;
// The characters of a body the screening question shows.
inline constexpr std::size_t kScreenBodyChars = 6'000;
// The characters of a title the reply gives that are kept.
inline constexpr std::size_t kTitleChars = 120;
// The characters of each thread message's body a draft prompt shows.
inline constexpr std::size_t kDraftBodyBudget = 4'000;
// The characters of a draft that are kept.
inline constexpr std::size_t kDraftChars = 4'000;

// The follow-up signals of one message, stored with its candidate.
struct Hints {
  bool personal = false;         // no category label, or the personal one
  bool human_sender = false;     // the sender does not look automated, and is not the owner
  bool owner_addressed = false;  // the owner's address stands in the To header
  bool deadline = false;
  bool return_window = false;
  bool booking = false;
  bool asks = false;               // a body line, not quoted, ends with a question mark
  std::vector<std::string> dates;  // dated phrases, distinct ignoring ASCII case, at most 3
  friend bool operator==(const Hints&, const Hints&) = default;
};
// The eight keys in field order.
korvelith_core::json::OrderedJson to_json(const Hints& hints);

using Candidate = detect::Candidate<Hints>;

// The six pattern sources, in the order of the Patterns members.
inline constexpr std::array<std::string_view, 6> kPatternSources{
    R"((?i)(?:^|[<\s"'(])(?:no[-_]?reply|do[-_]?not[-_]?reply|notifications?|notify|mailer-daemon|postmaster|bounces?|newsletters?|marketing|unsubscribe|calendar-notification|drive-shares|returns?|orders?|shipping|shipments?|billing|receipts?|confirm(?:ation)?s?|auto[-_]?confirm|accounts?|support|service|alerts?|updates?|info|news|digest|store|customer[-_.]?(?:service|care))[^@\s>]*@|\[bot\]|\bvia\b[^<]*<[^>]*@(?:github|gitlab|atlassian|slack|notion)\.com>)",
    R"((?i)\b(?:due(?:\s+(?:date|by|on))?|deadline|expir(?:e|es|ed|ing|ation|y)|renew(?:al|s|ing|ed)?|last\s+(?:day|chance|call)|action\s+(?:required|needed)|respond\s+by|reply\s+by|rsvp|(?:sign|signature)\s+(?:required|requested|by)|(?:updated\s+)?(?:license\s+)?agreement|accept\s+(?:the\s+|these\s+|updated\s+)?terms|statement\s+(?:is\s+)?(?:ready|available)|payment\s+(?:due|reminder)|invoice|bill(?:ing)?\s+(?:due|statement)|minimum\s+payment)\b)",
    R"((?i)\b(?:by|before|until|through|no\s+later\s+than|on\s+or\s+before|ends?\s+on|expires?\s+on)\s+(?:(?:mon|tue|tues|wed|wednes|thu|thur|thurs|fri|sat|satur|sun)(?:day)?,?\s+)?(?:(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s+\d{1,2}(?:st|nd|rd|th)?(?:,?\s+\d{4})?|\d{1,2}\s+(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*(?:\s+\d{4})?|\d{1,2}/\d{1,2}(?:/\d{2,4})?|\d{4}-\d{2}-\d{2}))",
    R"((?i)\b(?:returns?\s+(?:window|by|deadline|period|label|request|started|confirm(?:ed|ation)|accepted)|refund(?:ed|s)?|drop[-\s]?off\s+(?:by|deadline|before)|send\s+(?:it\s+)?back\s+by|return\s+(?:this|the)\s+item)\b)",
    R"((?i)\b(?:booking|reservation|itinerary|confirmation\s+(?:number|code|#)|check[-\s]?in|e-?ticket|boarding\s+pass|your\s+(?:stay|flight|trip|table|appointment|tickets?)|appointment\s+(?:confirmed|reminder|scheduled))\b)",
    R"((?m)^[^>\n]*\?\s*$)",
};

struct Patterns {
  korvelith_core::regex::Regex automated_sender;  // on the From header
  korvelith_core::regex::Regex deadline;
  korvelith_core::regex::Regex dated_phrase;  // every match, left to right
  korvelith_core::regex::Regex return_window;
  korvelith_core::regex::Regex booking;
  korvelith_core::regex::Regex question_line;  // on the body alone

  // All six under one work limit per search.
  static Patterns compile(std::uint32_t match_limit = korvelith_core::regex::Regex::kDefaultMatchLimit);
};
// The process's patterns, compiled on first use.
const Patterns& patterns();

// The hints of a message; `owner` is the scanned mailbox's address.
Hints hints(std::string_view subject, std::string_view from, std::string_view to,
            std::span<const std::string> labels, std::string_view body, std::string_view owner);
// The same with other patterns (a tighter work limit, in tests).
Hints hints(const Patterns& patterns, std::string_view subject, std::string_view from, std::string_view to,
            std::span<const std::string> labels, std::string_view body, std::string_view owner);

// The hints when the message is a follow-up candidate: not social, forum or promotion
// mail, the newest received message of a thread not answered since, and from a person or
// naming a deadline, a return window or a booking. Mail the owner sent is never from a
// person waiting for them.
std::optional<Hints> classify(const detect::FullMessage& message, std::string_view body,
                              const detect::ThreadFacts& facts, std::string_view owner);

// Whether the candidate leaves the owner anything to act on, asked of the decision model.
decide::Question screen_question(const Candidate& candidate);

// The system and user messages that ask the chat model for the follow-up as JSON.
std::vector<oai::ChatMessage> extraction_messages(const Candidate& candidate, const clock::LocalTime& now);

// The validated facts the reply gives, or none when the mail holds no follow-up; an error
// text when the reply cannot be used. The due date and time are read as a wall-clock time
// of `zone`: one the clock skips or repeats gives no due. The source link opens the
// thread in the Gmail web app at `gmail_web` (no trailing "/").
std::expected<std::optional<organizer::FollowUpFacts>, std::string> parse_follow_up(
    std::string_view reply, const Candidate& candidate, const clock::LocalTime& now, std::string_view gmail_web,
    const clock::Zone& zone = clock::Zone::local());

namespace detail {
// The `due` and `due_time` of a reply's follow-up object as a wall-clock time of `zone`
// that the clock shows exactly once; none without a readable date, or for a day no
// instant holds.
std::optional<clock::LocalTime> due_of(const korvelith_core::json::Json& object, const clock::Zone& zone);
}  // namespace detail

// The system and user messages that ask the chat model for the owner's reply to a thread
// (oldest first; at most six messages, chosen by the caller) for an accepted follow-up.
std::vector<oai::ChatMessage> draft_messages(std::string_view owner, const organizer::Item& item,
                                             std::span<const detect::FullMessage> thread,
                                             const clock::LocalTime& now);

// The draft a reply holds, without a code fence around it and cut to kDraftChars; none
// when it is empty or only says NONE.
std::optional<std::string> clean_draft(std::string_view reply);

// The detector as the scanner takes it.
struct Detector {
  using Hints = follow_ups::Hints;
  static std::optional<Hints> classify(std::string_view account, const detect::FullMessage& message,
                                       std::string_view body, const detect::ThreadFacts& facts) {
    return follow_ups::classify(message, body, facts, account);
  }
};
using Scanner = detect::Scanner<Detector>;

}  // namespace korvelith_agent::follow_ups

// Every key optional, unknown keys ignored, a key given twice refused.
template <>
struct korvelith_core::decode::Record<korvelith_agent::follow_ups::Hints> {
  using R = korvelith_agent::follow_ups::Hints;
  static constexpr std::string_view expecting = "struct Hints";
  static constexpr auto fields =
      std::tuple{field("personal", &R::personal),         field("human_sender", &R::human_sender),
                 field("owner_addressed", &R::owner_addressed), field("deadline", &R::deadline),
                 field("return_window", &R::return_window), field("booking", &R::booking),
                 field("asks", &R::asks),                 field("dates", &R::dates)};
};
