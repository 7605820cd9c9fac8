/*
 * Compiles the detectors' fixed regex sources, logging and aborting on a bad one, and answers
 * whether a pattern occurs in a text.
 */
#include "korvelith_agent/detect/patterns.hpp"

#include <korvelith_core/log.hpp>

#include <cstdlib>

namespace korvelith_agent::detect {

using korvelith_core::regex::Regex;

Regex fixed_pattern(std::string_view detector, std::string_view source, std::uint32_t match_limit) {
  auto re = Regex::compile(source, match_limit);
  if (!re) {
    korvelith_core::log::info("assistant", "{} pattern does not compile: {}", detector, re.error());
    std::abort();
  }
  return std::move(*re);
}

bool found(const Regex& re, std::string_view text) {
  auto m = re.search(text);
  // A search that failed, not just one without a match, reads as not found.
  return m && m->has_value();
}

}  // namespace korvelith_agent::detect
