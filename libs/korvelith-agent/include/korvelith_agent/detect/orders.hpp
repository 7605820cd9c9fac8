#pragma once

// The order detector: the cheap order signals of a mail (tracking numbers, order
// references, the subject's words), which mail is an order candidate, the yes/no question
// that screens a candidate, the two messages that ask the chat model for the order's
// facts, and the reading of its reply into facts for the organizer. Pure functions; the
// only shared state is the set of compiled patterns, built once on first use.
//
// Bodies are untrusted: every search runs under the pattern engine's work limit, and a
// search that runs out of it counts as no match.

#include <korvelith_core/json.hpp>
#include <korvelith_core/regex.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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

namespace korvelith_agent::orders {

// At most this many tracking numbers and order references are kept.
inline constexpr std::size_t kMaxHintNumbers = 3;
// The characters of a body the screening question shows.
inline constexpr std::size_t kScreenBodyChars = 6'000;
// The item names a reply gives that are kept.
inline constexpr std::size_t kMaxItems = 8;

// The order signals of one message, stored with its candidate.
struct Hints {
  std::vector<organizer::Tracking> tracking;  // carrier code or none; distinct numbers
  std::vector<std::string> order_refs;        // as written; distinct ignoring ASCII case
  bool subject_keyword = false;               // the subject has an order word
  bool strong_subject = false;                // the subject has a strong order phrase
  friend bool operator==(const Hints&, const Hints&) = default;
};
// The four keys in field order.
korvelith_core::json::OrderedJson to_json(const Hints& hints);

using Candidate = detect::Candidate<Hints>;

// The eleven pattern sources, in the order of the Patterns members.
inline constexpr std::array<std::string_view, 11> kPatternSources{
    R"(\b1Z[A-Z0-9]{16}\b)",
    R"(\bTBA\d{12}\b)",
    R"(\b(?:9\d{19,21}|[A-Z]{2}\d{9}US)\b)",
    R"(\b(?:\d{22}|\d{20}|\d{15}|\d{12})\b)",
    R"(\b\d{10}\b)",
    R"((?i)fedex)",
    R"((?i)\bdhl\b)",
    R"((?i)\border\s*(?:number|no\.?|id|#)?\s*[:#]?\s*([A-Z0-9][A-Z0-9-]{4,30})\b)",
    R"(\b\d{3}-\d{7}-\d{7}\b)",
    R"((?i)\b(?:order|shipped|shipping|shipment|delivery|delivered|tracking|dispatched|on its way|out for delivery|arriving|your package)\b)",
    R"((?i)(?:your order|has shipped|out for delivery|has been delivered|order confirmation))",
};

struct Patterns {
  korvelith_core::regex::Regex ups;            // carrier "ups"
  korvelith_core::regex::Regex tba;            // no carrier
  korvelith_core::regex::Regex usps;           // carrier "usps"
  korvelith_core::regex::Regex fedex;          // carrier "fedex", only when fedex_mention matches
  korvelith_core::regex::Regex dhl;            // carrier "dhl", only when dhl_mention matches
  korvelith_core::regex::Regex fedex_mention;
  korvelith_core::regex::Regex dhl_mention;
  korvelith_core::regex::Regex order_ref;      // the reference is group 1
  korvelith_core::regex::Regex order_number;   // 3-7-7 digits, the whole match
  korvelith_core::regex::Regex subject_word;
  korvelith_core::regex::Regex strong_subject;

  // All eleven under one work limit per search.
  static Patterns compile(std::uint32_t match_limit = korvelith_core::regex::Regex::kDefaultMatchLimit);
};
// The process's patterns, compiled on first use.
const Patterns& patterns();

// The hints of a message from its subject, sender and body text.
Hints hints(std::string_view subject, std::string_view from, std::string_view body);
// The same with other patterns (a tighter work limit, in tests).
Hints hints(const Patterns& patterns, std::string_view subject, std::string_view from, std::string_view body);

// The hints when the message is an order candidate: it has a tracking number, or an order
// reference and an order word in its subject, or a strong order phrase in its subject.
std::optional<Hints> classify(std::string_view account, const detect::FullMessage& message, std::string_view body,
                              const detect::ThreadFacts& facts);

// Whether the candidate is a purchase on its way, asked of the decision model.
decide::Question screen_question(const Candidate& candidate);

// The system and user messages that ask the chat model for the order's facts as JSON.
std::vector<oai::ChatMessage> extraction_messages(const Candidate& candidate, const clock::LocalTime& now);

// The facts the reply gives, or none when it says the mail is no order; "the reply held
// no JSON object" or "the reply named no merchant" when it cannot be used. The source
// link opens the thread in the Gmail web app at `gmail_web` (no trailing "/").
std::expected<std::optional<organizer::OrderFacts>, std::string> parse_extraction(std::string_view reply,
                                                                                  const Candidate& candidate,
                                                                                  std::string_view gmail_web);

// The detector as the scanner takes it.
struct Detector {
  using Hints = orders::Hints;
  static std::optional<Hints> classify(std::string_view account, const detect::FullMessage& message,
                                       std::string_view body, const detect::ThreadFacts& facts) {
    return orders::classify(account, message, body, facts);
  }
};
using Scanner = detect::Scanner<Detector>;

}  // namespace korvelith_agent::orders

// Every key optional, unknown keys ignored, a key given twice refused; also the four
// values as an array in field order.
template <>
struct korvelith_core::decode::Record<korvelith_agent::orders::Hints> {
  using R = korvelith_agent::orders::Hints;
  static constexpr std::string_view expecting = "struct Hints";
  static constexpr auto fields = std::tuple{field("tracking", &R::tracking), field("order_refs", &R::order_refs),
                                            field("subject_keyword", &R::subject_keyword),
                                            field("strong_subject", &R::strong_subject)};
};
