#pragma once

// The follow-up detector's reply drafting: the chat messages that ask the model for a
// reply the owner owes on a mail thread, and the cleaning of what the model answers.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer/records.hpp"
#include "korvelith_agent/tools/google/gmail.hpp"

namespace korvelith_agent::follow_ups {

// The longest draft stored on a card, in characters (Unicode scalar values); each body
// of the thread is cut to the same.
inline constexpr std::size_t kDraftChars = 4000;

// The system and the user message asking for a reply to `thread` (oldest first) in the
// name of `owner`, the address the follow-up came from; the item's title and notes say
// what is owed. The mail is marked as untrusted text in the prompt.
std::vector<oai::ChatMessage> draft_messages(std::string_view owner, const organizer::Item& item,
                                             std::span<const tools::google::gmail::FullMessage> thread,
                                             clock::LocalTime now);

// The model's reply without white space and code fences around it, at most kDraftChars
// characters; none when it is empty or the word "none" (any case, dots after it).
std::optional<std::string> clean_draft(std::string_view text);

}  // namespace korvelith_agent::follow_ups
