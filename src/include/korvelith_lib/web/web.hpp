#pragma once

// The page's ways onto the web: one page fetched as readable text, through the same
// checked fetch the assistant's tool uses.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "korvelith_agent/tools/web.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::web {

// `web_fetch`: `url` and `maxBytes` go to the fetch unchanged.
korvelith_core::rt::Task<std::expected<korvelith_agent::tools::web::WebFetchResult, korvelith_agent::tools::web::Error>>
web_fetch(ipc::Call& call, std::string url, std::optional<std::uint64_t> max_bytes);

// Installs `web_fetch`.
void install_web_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::web
