#pragma once

// Text helpers shared inside the speech component.

#include <string>
#include <string_view>

namespace korvelith_speech::detail {

// `text` without Unicode white space at either end.
std::string_view trim_white(std::string_view text);

// `text` in double quotes with quotes, backslashes and control characters escaped, as
// log lines quote outside text.
std::string quoted(std::string_view text);

// The JSON readers' error texts: "missing field `key`" and "invalid type for `key`:
// expected {want}".
std::string missing_field(std::string_view key);
std::string bad_type(std::string_view key, std::string_view want);

}  // namespace korvelith_speech::detail
