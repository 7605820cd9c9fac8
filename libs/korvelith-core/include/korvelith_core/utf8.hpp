#pragma once

#include <string>
#include <string_view>

namespace korvelith_core::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool valid(std::string_view bytes);

// `bytes` decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the WHATWG decoder's rule).
std::string lossy(std::string_view bytes);

}  // namespace korvelith_core::utf8
