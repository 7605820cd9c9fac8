/*
 * Exposes web fetching and web searching as commands for the page. A fetch is passed straight on,
 * while a search first has its time range and query text checked, so a bad request is refused
 * before the search starts.
 */
#include "korvelith_lib/web/web.hpp"

#include "korvelith_core/decode.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_search/text.hpp"

namespace korvelith_lib::web {

namespace fetcher = korvelith_agent::tools::web;
namespace search = korvelith_search;
using korvelith_core::rt::Task;

Task<std::expected<fetcher::WebFetchResult, fetcher::Error>> web_fetch(ipc::Call&, std::string url,
                                                                       std::optional<std::uint64_t> max_bytes) {
  auto fetch = fetcher::web_fetch(std::move(url), max_bytes);
  co_return co_await std::move(fetch);
}

Task<std::expected<search::SearchResult, std::string>> web_search(ipc::Call&, std::string query,
                                                                  std::optional<std::string> time_range,
                                                                  search::SearchConfig config, std::optional<bool> probe) {
  search::Query q{std::move(query), std::nullopt, std::nullopt};
  // A blank time range counts as none given. " week " is trimmed and then parsed, and anything
  // unknown is refused rather than searched without a limit.
  if (time_range) {
    const std::string_view given = korvelith_core::utf8::trim_space(*time_range);
    if (!given.empty()) {
      q.time_range = search::parse_time_range(given);
      if (!q.time_range)
        co_return std::unexpected("time_range must be day, week, month or year, not " +
                                  korvelith_core::decode::quote(given));
    }
  }
  // Trimming serves only this test; the query goes on with its spaces as typed.
  if (korvelith_core::utf8::trim_space(q.text).empty()) co_return std::unexpected(std::string("query is empty"));
  // `config` and `q` live in this coroutine's frame, so they last until the awaited search is
  // done. A `probe` left out means false.
  auto run = search::run(config, q, search::health::Health::global(), probe.value_or(false));
  co_return co_await std::move(run);
}

void install_web_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("web_fetch", web_fetch, ipc::arg<std::string>("url"), ipc::opt<std::uint64_t>("maxBytes"));
  dispatcher.handle("web_search", web_search, ipc::arg<std::string>("query"), ipc::opt<std::string>("timeRange"),
                    ipc::arg<search::SearchConfig>("config"), ipc::opt<bool>("probe"));
}

}  // namespace korvelith_lib::web
