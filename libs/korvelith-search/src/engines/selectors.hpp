#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "korvelith_core/html.hpp"
#include "korvelith_search/engine.hpp"

namespace korvelith_search::engines::detail {

// A selector of the readers: a constant, so one that does not parse is a programming
// error and stops the process.
const korvelith_core::html::Selector& selector(std::string_view text);

// The parsed result page of an HTML engine; a status other than 200 is `Status`.
std::expected<korvelith_core::html::Document, engine::EngineError> read_page(std::uint16_t status, std::string_view body);

// The squashed text of an element.
std::string element_text(korvelith_core::html::Node node);

// Whether the body, its ASCII letters lower-cased, contains `word` (lower case).
bool contains_lower(std::string_view body, std::string_view word);

}  // namespace korvelith_search::engines::detail
