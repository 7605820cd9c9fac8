#pragma once

// The page's ways onto the web: one page fetched as readable text, through the same
// checked fetch the assistant's tool uses, and one web search over the owner's engines
// with the process-wide engine health book the assistant's tool shares.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "korvelith_agent/tools/web.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_search/search.hpp"

namespace korvelith_lib::web {

// `web_fetch`: `url` and `maxBytes` go to the fetch unchanged.
korvelith_core::rt::Task<std::expected<korvelith_agent::tools::web::WebFetchResult, korvelith_agent::tools::web::Error>>
web_fetch(ipc::Call& call, std::string url, std::optional<std::uint64_t> max_bytes);

// `web_search`: the time range is checked before the query; absent or null `probe` is
// false. The search itself never fails: engine failures are in its reports.
korvelith_core::rt::Task<std::expected<korvelith_search::SearchResult, std::string>> web_search(
    ipc::Call& call, std::string query, std::optional<std::string> time_range, korvelith_search::SearchConfig config,
    std::optional<bool> probe);

// Installs `web_fetch` and `web_search`.
void install_web_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::web
