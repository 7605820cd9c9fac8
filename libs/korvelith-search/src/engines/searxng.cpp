/*
 * Turns the HTTP status and body of a SearXNG JSON answer into a page of hits and direct answers,
 * or into an error. The status is judged before the body is parsed, then `results` and `answers`
 * are read in turn. Either list may be missing or null, so an object with neither gives an empty
 * page rather than an error.
 */
#include "korvelith_core/json.hpp"
#include "korvelith_search/engines.hpp"
#include "korvelith_search/text.hpp"

namespace korvelith_search::engines::searxng {

namespace {

// An optional text member; present but of another type makes the answer unreadable.
bool read_text(const korvelith_core::json::Json& item, const char* key, std::optional<std::string>& out) {
  auto it = item.find(key);
  // Missing and null both leave `out` untouched and count as success.
  if (it == item.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<engine::Page, engine::EngineError> parse(std::uint16_t status, std::string_view body) {
  using engine::EngineError;
  const auto not_searxng = std::unexpected(EngineError::unexpected("not a SearXNG JSON response \u2014 is this the instance's URL?"));
  if (status == 403)
    return std::unexpected(EngineError::config(
        "SearXNG refused format=json \u2014 add `json` to `search.formats` in its settings.yml"));
  if (status != 200) return std::unexpected(EngineError::http_status(status));
  auto json = korvelith_core::json::parse(body);
  if (!json || !json->is_object()) return not_searxng;
  engine::Page page;
  if (auto results = json->find("results"); results != json->end() && !results->is_null()) {
    if (!results->is_array()) return not_searxng;
    // One malformed result rejects the whole answer, whereas a result without an http or https
    // address is merely skipped.
    for (const auto& item : *results) {
      if (!item.is_object()) return not_searxng;
      std::optional<std::string> url, title, content, published;
      if (!read_text(item, "url", url) || !read_text(item, "title", title) || !read_text(item, "content", content) ||
          !read_text(item, "publishedDate", published))
        return not_searxng;
      const std::string address = url.value_or("");
      if (!address.starts_with("http://") && !address.starts_with("https://")) continue;
      // An empty date becomes no date, so whoever reads the hit needs to test only for presence.
      if (published && published->empty()) published.reset();
      page.hits.push_back(RawHit{text::strip_html(title.value_or("")), address,
                                 content ? text::strip_html(*content) : "", std::move(published)});
    }
  }
  if (auto answers = json->find("answers"); answers != json->end() && !answers->is_null()) {
    if (!answers->is_array()) return not_searxng;
    // An entry may be a plain string or an object with a string `answer`; other shapes are passed
    // over without failing the page. Text that is empty once its markup is stripped is dropped.
    for (const auto& answer : *answers) {
      std::string raw;
      if (answer.is_string()) raw = answer.get<std::string>();
      else if (answer.is_object() && answer.contains("answer") && answer["answer"].is_string()) raw = answer["answer"].get<std::string>();
      else continue;
      std::string clean = text::strip_html(raw);
      if (!clean.empty()) page.answers.push_back(std::move(clean));
    }
  }
  return page;
}

}  // namespace korvelith_search::engines::searxng
