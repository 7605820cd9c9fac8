#include "korvelith_lib/web/web.hpp"

namespace korvelith_lib::web {

namespace fetcher = korvelith_agent::tools::web;
using korvelith_core::rt::Task;

Task<std::expected<fetcher::WebFetchResult, fetcher::Error>> web_fetch(ipc::Call&, std::string url,
                                                                       std::optional<std::uint64_t> max_bytes) {
  auto fetch = fetcher::web_fetch(std::move(url), max_bytes);
  co_return co_await std::move(fetch);
}

void install_web_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("web_fetch", web_fetch, ipc::arg<std::string>("url"), ipc::opt<std::uint64_t>("maxBytes"));
}

}  // namespace korvelith_lib::web
