#pragma once

// The search component's text clean-up for what it scrapes and shows. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvelith_search::text {

// The words of `text` (split at Unicode White_Space) joined by single spaces.
std::string squash(std::string_view text);


// The readable text of an HTML fragment (read in a body context, references decoded),
// squashed. Text without "<" or "&" is only squashed.
std::string strip_html(std::string_view text);

// `text` when it has at most `max_chars` characters; else its first `max_chars`
// characters, ended at a late space and without trailing " ,.:;", followed by "…".
std::string cut(std::string_view text, std::size_t max_chars);

}  // namespace korvelith_search::text
