#pragma once

// The detectors' fixed patterns: compiled once from constant sources, searched under the
// engine's work limit.

#include <korvelith_core/regex.hpp>

#include <cstdint>
#include <string_view>

namespace korvelith_agent::detect {

// The pattern of a constant source; a source that does not compile is a defect of the
// build and ends the process, with "{detector} pattern does not compile: ..." said first.
korvelith_core::regex::Regex fixed_pattern(std::string_view detector, std::string_view source,
                                           std::uint32_t match_limit);

// Whether the pattern matches somewhere; a search out of its work limit does not.
bool found(const korvelith_core::regex::Regex& re, std::string_view text);

}  // namespace korvelith_agent::detect
