#pragma once

// The readability-style article extractor behind `extract_article`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_core/url.hpp"

namespace korvelith_agent::tools::web::detail {

struct Article {
  std::string title;
  std::optional<std::string> byline;
  std::optional<std::string> published;
  std::string markdown;  // links and image sources absolute against the document URL
};

struct ExtractOptions {
  std::size_t max_elements = 50'000;  // a larger document fails
  std::size_t top_candidates = 5;
  std::size_t char_threshold = 500;  // text an acceptable article holds
};

// Nothing when the page cannot be parsed, is too large, or holds no article.
std::optional<Article> extract(std::string_view html, const korvelith_core::url::Url* base,
                               const ExtractOptions& options = {});

}  // namespace korvelith_agent::tools::web::detail
