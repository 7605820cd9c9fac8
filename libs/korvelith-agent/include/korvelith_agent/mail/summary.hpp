#pragma once

// Mail turned into text for the model and a model's reply back into data: the prompt that
// asks for one message's summary, the reading of the reply, and the two-line digest the
// mail tools list. Pure: no file, no network, no shared state.

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/mail/index.hpp"
#include "korvelith_agent/oai.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_agent::mail {

// The summary's length in characters (Unicode scalar values) before "…" cuts it.
inline constexpr std::size_t kSummaryChars = 600;
// What the mail loop passes as the body: the mirror's text cleaned to this many characters.
inline constexpr std::size_t kSummaryBodyBudget = 16'000;

// How every prompt asks the model to write dates.
inline constexpr std::string_view kDateStyle =
    "When you write a date, spell the month in full (October 21, never Oct 21 or Oct. 21), even when your source "
    "abbreviates it.";

// The system message of a model asked about mail: the instructions, one space, the
// date-style sentence, a line feed and "Today is {%Y-%m-%d of now}.". The summary, the
// detectors and the reply drafts end their instructions alike.
std::string dated_instructions(std::string_view instructions, const clock::LocalTime& now);
// The same with `before_date` (its own final space included) ahead of "Today is".
std::string dated_instructions(std::string_view instructions, const clock::LocalTime& now,
                               std::string_view before_date);

// [system, user]: the instructions with today's date, then the message with its body
// (the snippet when the body is blank) fenced as untrusted.
std::vector<oai::ChatMessage> summary_messages(const MailEntry& entry, std::string_view body,
                                               const clock::LocalTime& now);
// The reply without fences, quotes and runs of white space, cut to kSummaryChars;
// "the reply held no text" when nothing is left.
std::expected<std::string, std::string> parse_summary(std::string_view reply);
// "- thread_id=… · date · From: … · Subject: …[ · Labels: …]\n  Summary: …" (or the snippet).
std::string format_digest(const MailEntry& entry);
// A system label id in its display form (INBOX → Inbox, CATEGORY_UPDATES → Updates); a user
// label id unchanged.
std::string label_name(std::string_view label);

}  // namespace korvelith_agent::mail
