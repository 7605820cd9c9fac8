/*
 * Runs one search across several engines at once and joins their answers into a single result.
 * `run` turns the configuration into a plan of engines and endpoints, `run_plan` starts one
 * `branch` per entry and waits for them all, and `assemble` merges the hits and writes a report
 * per engine. A failing engine ends up as an error in its report and does not stop the others. The
 * branches share the `Health` book, which decides who is skipped and learns from each outcome.
 */
#include "korvelith_search/search.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_search/request.hpp"
#include "korvelith_search/text.hpp"

namespace korvelith_search {

namespace asio = boost::asio;
namespace json = korvelith_core::json;
using engine::EngineError;
using engine::EngineId;
using korvelith_core::rt::Task;

namespace {

// Whole seconds, never less than 1: a report never says "suspended for 0 s".
std::uint64_t whole_secs(std::chrono::steady_clock::duration d) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// `health` is held by reference across suspensions, so it must outlive the task; endpoint and
// query are the branch's own copies.
Task<Asked> branch(EngineId id, Endpoint endpoint, Query query, health::Health& health,
                   std::chrono::milliseconds timeout, bool probe) {
  // A probe asks the engine even while it is suspended. A skipped engine returns before `record`,
  // so being skipped adds no strike.
  if (!probe) {
    if (auto left = health.suspended(id)) {
      Asked skipped{id, std::unexpected(EngineError::suspended()), whole_secs(*left)};
      co_return skipped;
    }
  }
  // Stays in place when the race below ends without an answer, so a timeout needs no branch of its
  // own.
  Outcome outcome = std::unexpected(EngineError::timed_out());
  if (!endpoint) {
    outcome = std::unexpected(std::move(endpoint.error()));
  } else {
    // The deadline runs from here; a query past it is dropped, its transfer with it.
    auto ask = engine::query(id, std::move(*endpoint), std::move(query));
    auto raced = korvelith_core::within(timeout, std::move(ask));
    auto answered = co_await std::move(raced);
    if (answered) outcome = std::move(*answered);
  }
  std::optional<std::uint64_t> secs;
  // Bad endpoints and timeouts are recorded too, but only a block or rate limit yields a
  // suspension; a success clears the engine's entry.
  if (auto length = health.record(id, outcome)) secs = whole_secs(*length);
  Asked asked{id, std::move(outcome), secs};
  co_return asked;
}

std::string failure_of(const EngineReport& report) {
  return std::string(engine::name(report.engine)) + ": " + report.error.value_or("failed");
}

}  // namespace

std::vector<EngineId> default_engines() {
  return {EngineId::duckduckgo, EngineId::brave, EngineId::bing, EngineId::wikipedia};
}

std::uint64_t SearchConfig::limit() const {
  // A configured 0 becomes 1, and values above the maximum are lowered to it.
  return std::clamp<std::uint64_t>(max_results.value_or(kDefaultResults), 1, kMaxResults);
}

// The order follows `default_engines`, not the configuration, and an engine listed twice appears
// once. SearXNG is switched on by a non-blank URL alone; naming it in `engines` has no effect
// here.
std::vector<EngineId> SearchConfig::active() const {
  std::vector<EngineId> out;
  for (EngineId id : default_engines())
    if (std::find(engines.begin(), engines.end(), id) != engines.end()) out.push_back(id);
  if (searxng_url && !korvelith_core::utf8::trim_space(*searxng_url).empty()) out.push_back(EngineId::searxng);
  return out;
}

// The shorter view: hits go without the engines that found them, and failed engines become one
// line of text each under `unavailable`. `answers` and `unavailable` are left out when empty.
json::Json SearchResult::model_view() const {
  json::Json results = json::Json::array();
  for (const auto& hit : this->results) {
    json::Json item{{"title", hit.title}, {"url", hit.url}, {"snippet", hit.snippet}};
    if (hit.published) item["published"] = *hit.published;
    results.push_back(std::move(item));
  }
  json::Json view{{"query", query}, {"results", std::move(results)}};
  if (!answers.empty()) view["answers"] = answers;
  json::Json unavailable = json::Json::array();
  for (const auto& report : engines)
    if (!report.ok) unavailable.push_back(failure_of(report));
  if (!unavailable.empty()) view["unavailable"] = std::move(unavailable);
  return view;
}

std::string SearchResult::failure_summary() const {
  std::string out;
  for (const auto& report : engines) {
    if (report.ok) continue;
    if (!out.empty()) out += "; ";
    out += failure_of(report);
  }
  return out;
}

// False when no engine was asked. An engine that answered with no hits still counts as a success.
bool SearchResult::all_failed() const {
  return !engines.empty() && std::none_of(engines.begin(), engines.end(), [](const EngineReport& r) { return r.ok; });
}

void to_json(json::OrderedJson& j, const EngineReport& report) {
  j = json::OrderedJson::object();
  j["engine"] = std::string(engine::name(report.engine));
  j["ok"] = report.ok;
  j["count"] = report.count;
  if (report.error) j["error"] = *report.error;
  if (report.suspended_secs) j["suspended_secs"] = *report.suspended_secs;
}

// The full form, with a report per engine. `results` and `engines` are present even when empty,
// whereas `answers` appears only when there are some.
void to_json(json::OrderedJson& j, const SearchResult& result) {
  j = json::OrderedJson::object();
  j["query"] = result.query;
  json::OrderedJson hits = json::OrderedJson::array();
  for (const auto& hit : result.results) {
    json::OrderedJson h;
    to_json(h, hit);
    hits.push_back(std::move(h));
  }
  j["results"] = std::move(hits);
  if (!result.answers.empty()) j["answers"] = result.answers;
  json::OrderedJson reports = json::OrderedJson::array();
  for (const auto& report : result.engines) {
    json::OrderedJson r;
    to_json(r, report);
    reports.push_back(std::move(r));
  }
  j["engines"] = std::move(reports);
}

// `query` and `health` are references, so the caller must keep both alive until the task finishes.
// The result has one entry per plan entry, in plan order, whichever engine answers first.
Task<std::vector<Asked>> run_plan(std::vector<PlanEntry> plan, const Query& query, health::Health& health,
                                  std::chrono::milliseconds timeout, bool probe) {
  std::vector<Asked> out;
  // Returns early so that no group is ever built from zero branches.
  if (plan.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<Asked>>(), asio::deferred));
  std::vector<Op> branches;
  branches.reserve(plan.size());
  // Moves the endpoints out of the plan but leaves the ids, which the loop after the wait still
  // needs.
  for (auto& [id, endpoint] : plan) {
    auto task = branch(id, std::move(endpoint), query, health, timeout, probe);
    // A deferred operation does not start here; the branches all start when the group is awaited.
    branches.push_back(asio::co_spawn(ex, std::move(task), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(branches));
  auto joined = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, failures, answers] = co_await std::move(joined);
  out.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Set when an exception escaped the branch. It is turned into an ordinary request error for
    // that engine, so the other answers survive.
    if (failures[i]) {
      Asked broken{plan[i].first, std::unexpected(EngineError::request("the search branch failed")), std::nullopt};
      out.push_back(std::move(broken));
    } else {
      out.push_back(std::move(answers[i]));
    }
  }
  co_return out;
}

SearchResult assemble(std::string query, std::uint64_t limit, std::vector<Asked> asked) {
  SearchResult result;
  result.query = std::move(query);
  std::vector<aggregate::EnginePage> pages;
  for (auto& a : asked) {
    EngineReport report;
    report.engine = a.engine;
    if (!a.outcome) {
      report.error = a.outcome.error().text();
      report.suspended_secs = a.suspended_secs;
    } else {
      report.ok = true;
      report.count = a.outcome->hits.size();
      for (auto& answer : a.outcome->answers) result.answers.push_back(std::move(answer));
      // The hits are moved away here, so they have to be counted before this line.
      pages.emplace_back(a.engine, std::move(a.outcome->hits));
    }
    result.engines.push_back(std::move(report));
  }
  result.results = aggregate::merge(std::move(pages), static_cast<std::size_t>(limit));
  // Snippets are cut only after merging, so the merge sees them at full length and dropped hits
  // cost no work.
  for (auto& hit : result.results) hit.snippet = text::cut(hit.snippet, kSnippetChars);
  result.answers.erase(std::unique(result.answers.begin(), result.answers.end()), result.answers.end());
  return result;
}

Task<SearchResult> run(const SearchConfig& config, const Query& query, health::Health& health, bool probe) {
  std::vector<PlanEntry> plan;
  for (EngineId id : config.active()) {
    // A bad SearXNG URL is not fatal: its error travels in the plan and ends up in that engine's
    // report.
    if (id == EngineId::searxng) plan.emplace_back(id, engine::searxng_endpoint(config.searxng_url));
    else plan.emplace_back(id, engine::builtin_endpoint(id));
  }
  // This copy lives in the coroutine frame until the end, which keeps the reference given to
  // `run_plan` valid while the engines are awaited.
  Query trimmed = query;
  trimmed.text = std::string(korvelith_core::utf8::trim_space(query.text));
  auto planned = run_plan(std::move(plan), trimmed, health, kEngineTimeout, probe);
  auto asked = co_await std::move(planned);
  co_return assemble(trimmed.text, config.limit(), std::move(asked));
}

}  // namespace korvelith_search
