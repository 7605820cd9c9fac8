#include "korvelith_agent/host.hpp"

namespace korvelith_agent::host {

namespace {
constexpr std::string_view kDialects[] = {"none", "enable_thinking", "reasoning_effort", "reasoning_strength"};
}

std::string_view to_string(ThinkingDialect dialect) { return kDialects[static_cast<size_t>(dialect)]; }

std::expected<ThinkingDialect, std::string> parse_thinking_dialect(std::string_view text) {
  for (size_t i = 0; i < std::size(kDialects); ++i)
    if (text == kDialects[i]) return static_cast<ThinkingDialect>(i);
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `none`, `enable_thinking`, `reasoning_effort`, `reasoning_strength`");
}

}  // namespace korvelith_agent::host
