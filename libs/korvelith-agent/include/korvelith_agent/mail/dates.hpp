#pragma once

// Dates read out of mail and out of search queries. Pure: unreadable text gives none,
// never an error, and no input can overflow a count or a span. Every instant is given
// with the machine's local offset at it.

#include "korvelith_agent/clock.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_agent::mail {

// A mail query with its date operators (after:, before:, newer_than:, older_than:) taken out.
struct DatedQuery {
  std::string query;                 // the other words, joined by single blanks
  std::vector<std::string> ignored;  // date operators whose value did not read, in order
  std::optional<clock::LocalTime> after;   // mail dated at or after it
  std::optional<clock::LocalTime> before;  // mail dated before it
};

// An RFC 2822 date-time (the Date header and HTTP date form) with the obsolete forms
// mail still carries: named zones, two-digit years, trailing comments.
std::optional<clock::Instant> parse_rfc2822(std::string_view text);
// A Date header: RFC 2822 (named zones, a trailing comment and two-digit years
// accepted), else what follows its first comma.
std::optional<clock::LocalTime> parse_mail_date(std::string_view header);
// 9 or more digits: seconds since 1970; else year-month-day ("-" or "/") at local
// midnight (the earlier of a repeated one; none for one the clock skips).
std::optional<clock::LocalTime> parse_query_date(std::string_view text);
DatedQuery split_date_operators(std::string_view query, const clock::LocalTime& now);

}  // namespace korvelith_agent::mail
