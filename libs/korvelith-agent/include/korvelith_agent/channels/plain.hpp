#pragma once

#include <string>
#include <string_view>

namespace korvelith_agent::plain {

// Plain text of the assistant's Markdown for places that cannot render it (push
// notification bodies): words kept, markup dropped, list bullets, numbers, task boxes and
// table columns kept readable, and no blank lines.
std::string markdown_to_plain(std::string_view markdown);

}  // namespace korvelith_agent::plain
