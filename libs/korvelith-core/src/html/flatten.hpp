#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_core::html::detail {

// Rewrites markup whose elements would nest deeper than `max_depth` or whose tags carry
// more than `max_attributes` attributes: start tags past the depth (and their end tags)
// and the extra attributes are left out. Nothing when the markup needs no change. The
// nesting is estimated from the tags alone: elements whose end tag is optional do not
// count, and formatting elements closed by another element's end tag still count, since
// the tree builder re-opens them later.
std::optional<std::string> flatten(std::string_view html, std::size_t max_depth, std::size_t max_attributes);

}  // namespace korvelith_core::html::detail
