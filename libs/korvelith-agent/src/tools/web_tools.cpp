// The assistant's web tools: thin layers over the fetch and the search, which check the
// model's arguments and turn the outcome into the model's answer.

#include <fmt/format.h>

#include "korvelith_agent/tools/builtin.hpp"
#include "korvelith_core/decode.hpp"
#include "korvelith_search/search.hpp"

namespace korvelith_agent::tools::builtin {

using korvelith_core::rt::Task;

// The property name and its required entry have to match the "url" that call reads from the
// arguments.
oai::ToolSchema WebFetch::schema() const {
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

// Maps a finished fetch to an answer without doing any I/O. The order of the checks decides which
// message the model sees: first a failed fetch, then an unsupported type, then an HTTP error
// status. An image sent with status 404 is therefore reported as unsupported, with the 404 in the
// message.
ToolResult web_fetch_answer(std::string_view url, const std::expected<web::WebFetchResult, web::Error>& outcome) {
  if (!outcome) return ToolResult::error(fmt::format("web_fetch failed: {}", outcome.error().message()));
  const auto& page = *outcome;
  if (page.kind == web::ContentKind::unsupported)
    return ToolResult::error(fmt::format("web_fetch: {} is not supported (status {})", page.content_type, page.status));
  // From 400 upwards the body is discarded and only the status is reported, so an error page is
  // not read as content.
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

// A missing or invalid url ends the call with the argument error before any request is made. The
// url local lives in the coroutine frame, so it is still valid for the answer after the wait.
Task<ToolResult> WebFetch::call(const ToolContext&, const Json& args) const {
  auto url = arg_str_required(args, "url");
  if (!url) co_return url.error();
  auto fetch = web::web_fetch(*url, kWebFetchBodyLimit);
  auto outcome = co_await std::move(fetch);
  co_return web_fetch_answer(*url, outcome);
}

// The time_range values appear three times: in this enum, in what parse_time_range accepts and in
// the error text of call. A change to one has to be carried to the others.
oai::ToolSchema WebSearch::schema() const {
  return {"web_search",
          "Search the web. Returns ranked results (title, url, snippet) merged from several search engines. Use it for "
          "anything current or outside what you know, then web_fetch the most promising urls to read them before "
          "answering \u2014 snippets are often incomplete. Cite the urls you used.",
          Json{{"type", "object"},
               {"properties",
                {{"query",
                  {{"type", "string"},
                   {"description", "What to search for, as you would type it into a search engine."}}},
                 {"time_range",
                  {{"type", "string"},
                   {"enum", Json::array({"day", "week", "month", "year"})},
                   {"description", "Only results from this recent period. Omit unless recency matters."}}}}},
               {"required", Json::array({"query"})},
               {"additionalProperties", false}}};
}

// Coroutine parameters taken by reference are not copied into the frame, so ctx and args must
// outlive their use in here.
Task<ToolResult> WebSearch::call(const ToolContext& ctx, const Json& args) const {
  // A null search pointer means the tool is switched off. It has to be ruled out here because the
  // pointer is dereferenced below.
  if (!ctx.search) co_return ToolResult::error("web_search is not enabled");
  auto text = arg_str_required(args, "query");
  if (!text) co_return text.error();
  korvelith_search::Query query{std::move(*text), std::nullopt, std::nullopt};
  // The period is optional. A missing or non-string value leaves the search unrestricted, while a
  // string that does not parse, such as "decade", is answered with an error so that the model can
  // correct it.
  if (auto it = args.find("time_range"); it != args.end() && it->is_string()) {
    const auto& given = it->get_ref<const std::string&>();
    query.time_range = korvelith_search::parse_time_range(given);
    if (!query.time_range)
      co_return ToolResult::error(
          fmt::format("web_search: time_range must be day, week, month or year, not {}", korvelith_core::decode::quote(given)));
  }
  auto search = korvelith_search::run(*ctx.search, query, korvelith_search::health::Health::global(), false);
  auto result = co_await std::move(search);
  // Only a failure of every engine becomes an error. If some of them answered, their results are
  // returned.
  if (result.all_failed())
    co_return ToolResult::error(fmt::format("web_search: no search engine answered \u2014 {}", result.failure_summary()));
  co_return ToolResult::json(result.model_view());
}

}  // namespace korvelith_agent::tools::builtin
