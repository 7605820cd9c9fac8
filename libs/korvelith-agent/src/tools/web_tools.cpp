// The assistant's web tools: thin layers over the fetch and the search, which check the
// model's arguments and turn the outcome into the model's answer.

#include <fmt/format.h>

#include "korvelith_agent/tools/builtin.hpp"

namespace korvelith_agent::tools::builtin {

using korvelith_core::rt::Task;

oai::ToolSpec WebFetch::spec() const {
  return {"web_fetch",
          "Fetch a URL over HTTP(S) and return its content. For an HTML page, the main content (the article, without "
          "navigation, banners or footers) is returned as Markdown with absolute links; `extracted: false` means no "
          "article was found and the whole page is rendered as text instead. JSON and other text/* responses are "
          "passed through. Binary responses are rejected. Use this to read pages the owner mentions or links to, and "
          "the results web_search finds.",
          Json{{"type", "object"},
               {"properties", {{"url", {{"type", "string"}, {"description", "Absolute http or https URL."}}}}},
               {"required", Json::array({"url"})},
               {"additionalProperties", false}}};
}

ToolResult web_fetch_answer(std::string_view url, const std::expected<web::WebFetchResult, web::Error>& outcome) {
  if (!outcome) return ToolResult::error(fmt::format("web_fetch failed: {}", outcome.error().message()));
  const auto& page = *outcome;
  if (page.kind == web::ContentKind::unsupported)
    return ToolResult::error(fmt::format("web_fetch: {} is not supported (status {})", page.content_type, page.status));
  if (page.status >= 400) return ToolResult::error(fmt::format("web_fetch: {} returned HTTP {}", url, page.status));
  return ToolResult::json(Json{{"content", page.content},
                               {"content_type", page.content_type},
                               {"extracted", page.extracted},
                               {"final_url", page.final_url},
                               {"kind", std::string(web::name(page.kind))},
                               {"status", page.status},
                               {"truncated", page.truncated},
                               {"url", url}});
}

Task<ToolResult> WebFetch::call(const ToolContext&, const Json& args) const {
  auto url = arg_str_required(args, "url");
  if (!url) co_return url.error();
  auto fetch = web::web_fetch(*url, kWebFetchBodyLimit);
  auto outcome = co_await std::move(fetch);
  co_return web_fetch_answer(*url, outcome);
}

}  // namespace korvelith_agent::tools::builtin
