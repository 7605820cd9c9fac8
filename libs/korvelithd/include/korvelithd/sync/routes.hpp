#pragma once

// The daemon's HTTP face of the sync store: state, change pages, pushes, a
// conversation's messages, the asset routes and the event stream that tells devices the
// log grew. Mounted at the root and under /v1 behind the daemon's authentication.

#include <korvelith_core/decode.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelithd/router.hpp"
#include "korvelithd/sync/config.hpp"
#include "korvelithd/sync/model.hpp"

namespace korvelithd::sync::routes {

namespace rt = korvelith_core::rt;

// The largest page a change request gets, and the page size when it names none.
inline constexpr std::uint64_t kMaxPage = 2000;
inline constexpr std::uint64_t kDefaultPage = 500;
// An event stream without events sends a comment this often, so proxies keep it open.
inline constexpr std::chrono::seconds kKeepAlive{15};

struct MissingReq {
  std::vector<std::string> sha256;  // candidate asset names
};

struct ChangesQuery {
  std::int64_t since = 0;
  std::optional<std::string> epoch;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> kinds;
};

// The routes in their table order; the push route limited to `max_push_bytes`, the
// asset pair to `max_asset_bytes`.
router::Routes router(const SyncConfig& config);

rt::Task<http::Response> state(http::Request& request);
rt::Task<http::Response> changes(http::Request& request);
rt::Task<http::Response> push(http::Request& request);
rt::Task<http::Response> conversation_messages(http::Request& request);
rt::Task<http::Response> events(http::Request& request);
rt::Task<http::Response> assets_missing(http::Request& request);
rt::Task<http::Response> asset_get(http::Request& request);
rt::Task<http::Response> asset_put(http::Request& request);

// The media type an upload's Content-Type header gives: its printable text before ";",
// trimmed and lower-cased; empty without a printable header.
std::string upload_media_type(std::optional<std::string_view> content_type);

// `limit` as a page size: missing 500, 0 as 1, at most 2000.
std::uint64_t page_size(std::optional<std::uint64_t> limit);
// A `kinds` text as a filter: none for an empty text (every kind); else the piece that
// names no kind, untrimmed, as the error.
std::expected<std::optional<std::vector<model::Kind>>, std::string> kind_filter(std::string_view kinds);

}  // namespace korvelithd::sync::routes

namespace korvelith_core::decode {

template <>
struct Record<korvelithd::sync::routes::MissingReq> {
  using T = korvelithd::sync::routes::MissingReq;
  static constexpr std::string_view expecting = "struct MissingReq";
  static constexpr auto fields = std::tuple{required("sha256", &T::sha256)};
};

template <>
struct Record<korvelithd::sync::routes::ChangesQuery> {
  using T = korvelithd::sync::routes::ChangesQuery;
  static constexpr std::string_view expecting = "struct ChangesQuery";
  static constexpr auto fields = std::tuple{field("since", &T::since), field("epoch", &T::epoch),
                                            field("limit", &T::limit), field("kinds", &T::kinds)};
};

}  // namespace korvelith_core::decode
