#pragma once

// How one engine is asked: its endpoint, the exact request (method, fields, headers)
// and one query that reads at most 2 MiB of the answer and hands it to the readers.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_search/engine.hpp"

namespace korvelith_search::engine {

// The settings of the component's one client: up to 3 redirects, a 4 s connect limit,
// no cookies (the client keeps none) and no agent of its own (every request sets one).
// The client opens a connection per request.
extern const korvelith_core::http::Options CLIENT;

// What is read of an answer; the rest is left unsent.
inline constexpr std::size_t kMaxAnswerBytes = 2'097'152;

// The user agents: scraped result pages get a browser's, the APIs the bot's.
inline constexpr std::string_view kBrowserAgent = "Mozilla/5.0";
inline constexpr std::string_view kBotAgent = "KorvelithBot/0.1 (+https://korvelith.org/)";

// The endpoint of one of the four public engines (not searxng, which is configured).
korvelith_core::url::Url builtin_endpoint(EngineId id);

// The owner's SearXNG address made the instance's base address, or a Config error.
std::expected<korvelith_core::url::Url, EngineError> searxng_endpoint(std::optional<std::string_view> configured);

// The engine's request for `query`, built but not sent (no user agent yet).
korvelith_core::http::Request request(EngineId id, const korvelith_core::url::Url& endpoint, const Query& query);

// The client error's text for the owner, which names at most the host: never the
// address or the query.
std::string without_url(const korvelith_core::http::Error& error);

// One request, one answer read into a page or an engine error.
korvelith_core::rt::Task<std::expected<Page, EngineError>> query(EngineId id, korvelith_core::url::Url endpoint,
                                                                  Query query, korvelith_core::CancelToken token = {});

}  // namespace korvelith_search::engine
