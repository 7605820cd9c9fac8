// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvelithd/sync/routes.hpp"

#include <boost/beast/http/field.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/utf8.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "korvelithd/routes.hpp"
#include "korvelithd/state.hpp"
#include "korvelithd/sync/assets.hpp"
#include "korvelithd/sync/sync_store.hpp"

namespace korvelithd::sync::routes {

namespace {

using korvelith_core::json::Json;
using http::Status;
using Verb = router::Verb;

// Asset uploads hashed, written and synced at once on the shared blocking pool: each may
// hold a thread for a while, and the pool serves every other blocking job of the process.
constexpr std::size_t kAssetWrites = 4;

// The channel works as a counting semaphore. It is filled with kAssetWrites tokens on first use;
// recv takes one, waiting while none is left, and try_send puts one back. The char in it means
// nothing, only its presence counts. The channel is never deleted, so a turn dropped during static
// destruction still finds it.
korvelith_core::Channel<char>& asset_writes() {
  static korvelith_core::Channel<char>* tokens = [] {
    auto* made = new korvelith_core::Channel<char>(kAssetWrites);
    for (std::size_t i = 0; i < kAssetWrites; ++i) (void)made->try_send(0);
    return made;
  }();
  return *tokens;
}

// One of the asset writes, given back when dropped.
struct AssetWrite {
  AssetWrite() = default;
  // The move takes the flag from the source, so one token is given back once however often the
  // turn is moved. A plain copy of the flag would return it twice and let a fifth upload in.
  AssetWrite(AssetWrite&& o) noexcept : held(std::exchange(o.held, false)) {}
  AssetWrite& operator=(AssetWrite&&) = delete;
  ~AssetWrite() {
    // A destructor cannot wait, hence try_send. There is room for the token, as it was taken out
    // of this same channel.
    if (held) (void)asset_writes().try_send(0);
  }
  bool held = false;
};

// A turn to write; none when the client leaves or the daemon stops first.
rt::Task<std::optional<AssetWrite>> asset_write_turn(korvelith_core::CancelToken cancel) {
  auto waiting = korvelith_core::until_cancelled(cancel, asset_writes().recv());
  auto token = co_await std::move(waiting);
  // Two layers are tested: the wait may be cut short, or recv may end without a token. In both
  // cases no AssetWrite with held set exists yet, so nothing is given back that was never taken.
  if (!token || !*token) co_return std::nullopt;
  AssetWrite turn;
  turn.held = true;
  co_return turn;
}

constexpr std::string_view kDisabled =
    "conversation sync is disabled on this daemon ([sync] enabled = false or --no-sync)";

// The handlers below answer with this when the daemon has no sync store. The routes exist either
// way, so the sync_disabled code is what tells this 404 from an unknown conversation or asset.
http::Response disabled() { return korvelithd::routes::api_error(Status::not_found, kDisabled, "sync_disabled"); }
http::Response store_error(const std::string& text) {
  return korvelithd::routes::api_error(Status::internal_server_error, text, "sync_error");
}
http::Response ok(const Json& body) { return http::json(Status::ok, body); }

// Returns a view into s, not a copy, so it lives only as long as the text behind it. For " ab "
// first is 1 and the last match 2, which gives length 2; a string of blanks only gives an empty
// view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

http::Response bad_sha() {
  return korvelithd::routes::api_error(Status::bad_request, "asset name must be a lowercase sha256", "bad_sha");
}
http::Response asset_not_found(std::string_view message) {
  return korvelithd::routes::api_error(Status::not_found, message, "asset_not_found");
}

// A stored blob: how it was stored and the size its row records.
using StoredBlob = std::expected<std::pair<assets::PutOutcome, std::uint64_t>, std::string>;

// The size recorded is the stored blob's: a blob already stored is not replaced by the
// body, which may differ.
StoredBlob store_blob(const assets::AssetStore& blobs, const std::string& name, const std::string& body) {
  auto outcome = blobs.put(name, body);
  if (!outcome) return std::unexpected(outcome.error());
  // A fresh write stored exactly this body, so its length is the size and the disk need not be
  // asked.
  if (*outcome == assets::PutOutcome::Written) return std::pair{*outcome, std::uint64_t{body.size()}};
  std::error_code ec;
  // The blob was there before. The dereference counts on a name that is_name has accepted, which
  // asset_put checks first.
  auto size = std::filesystem::file_size(*blobs.path(name), ec);
  if (ec) return std::unexpected("store asset: " + ec.message());
  return std::pair{*outcome, static_cast<std::uint64_t>(size)};
}

http::Response put_failed(const std::string& text) {
  // The start of the error text decides who is at fault: this prefix means the body does not match
  // its name, a 400, and other text becomes a 500. Rewording the blob store's message would change
  // the status.
  if (text.starts_with("hash_mismatch"))
    return korvelithd::routes::api_error(Status::bad_request, text, "hash_mismatch");
  return store_error(text);
}

// One server-sent event. event("changed", 42) gives an event line, then a data line holding
// {"seq":42}, then the blank line that tells the client the event is complete.
std::string event(std::string_view name, std::int64_t seq) {
  return "event: " + std::string(name) + "\ndata: {\"seq\":" + std::to_string(seq) + "}\n\n";
}

// Runs as its own task after the events handler has returned, so it takes everything by value, and
// the shared pointer keeps the daemon's state alive while the stream lasts.
rt::Task<void> stream_events(std::shared_ptr<state::AppState> state, korvelith_core::Subscriber<std::int64_t> sub,
                             std::int64_t ready, http::BodyChannel out) {
  // Closes the channel on each way out, an exception included, so the response body ends. The
  // reference is to the parameter, which outlives this local in the coroutine's frame.
  struct Closer {
    http::BodyChannel& ch;
    ~Closer() { ch.close(); }
  } closer{out};
  std::string first = event("ready", ready);
  auto sending = out.send(std::move(first));
  bool open = co_await std::move(sending);
  if (!open) co_return;
  for (;;) {
    // One wait ends on an announcement, the daemon's stop, or the keep-alive's time.
    auto next = korvelith_core::within(state->stop_token(), kKeepAlive, sub.recv());
    auto got = co_await std::move(next);
    // Tested before the result: a stop can also end the wait with nothing received, and would
    // otherwise pass for a keep-alive.
    if (state->stopping()) co_return;
    std::string chunk;
    if (!got) {
      // A line that starts with a colon is a comment in an event stream, which clients skip.
      // Sending it also shows when the client has gone, as a failed send ends the loop.
      chunk = ":\n\n";
    } else if (*got) {
      chunk = event("changed", **got);
    } else if (got->error().kind == korvelith_core::BroadcastError::Kind::Lagged) {
      // The listener was too slow and missed announcements, but the subscription still stands.
      // Since an event carries only a sequence number, a client that calls /sync/changes from its
      // own cursor can still pick up what was skipped.
      continue;
    } else {
      co_return;  // the store is gone
    }
    auto sent = out.send(std::move(chunk));
    bool delivered = co_await std::move(sent);
    if (!delivered) co_return;
  }
}

}  // namespace

// Out-of-range limits are bent, not refused: 0 becomes 1, and anything above kMaxPage becomes
// kMaxPage.
std::uint64_t page_size(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultPage;
  return std::clamp<std::uint64_t>(*limit, 1, kMaxPage);
}

// There are three outcomes: an empty optional for no filter, a list of kinds, or the first unknown
// piece as the error, untrimmed as the client sent it. "x, y" is cut into "x" and " y", each
// trimmed before the lookup. Duplicates stay in the list.
std::expected<std::optional<std::vector<model::Kind>>, std::string> kind_filter(std::string_view kinds) {
  if (kinds.empty()) return std::optional<std::vector<model::Kind>>();
  std::vector<model::Kind> out;
  for (;;) {
    auto comma = kinds.find(',');
    // Without a comma, substr takes the whole rest, and the loop ends after that piece. A trailing
    // comma leaves one last empty piece, which is looked up like the others.
    auto piece = kinds.substr(0, comma);
    auto kind = model::kind_named(trim(piece));
    if (!kind) return std::unexpected(std::string(piece));
    out.push_back(*kind);
    if (comma == std::string_view::npos) break;
    kinds.remove_prefix(comma + 1);
  }
  return std::optional<std::vector<model::Kind>>(std::move(out));
}

rt::Task<http::Response> state(http::Request& request) {
  auto store = request.state->sync();
  if (!store) co_return disabled();
  Json limits = {{"max_asset_bytes", store->config().max_asset_bytes},
                 {"max_page", kMaxPage},
                 {"max_push_bytes", store->config().max_push_bytes}};
  // Both reads sit in one job, so no other job of the store comes between them and the devices
  // belong to the sequence number sent with them.
  auto work = [](store::Store& s) -> std::expected<std::pair<std::int64_t, std::vector<Json>>, std::string> {
    auto seq = s.seq();
    if (!seq) return std::unexpected(seq.error());
    auto devices = s.devices();
    if (!devices) return std::unexpected(devices.error());
    return std::pair{*seq, std::move(*devices)};
  };
  auto job = store->with(std::move(work));
  auto read = co_await std::move(job);
  if (!read) co_return store_error(read.error());
  co_return ok(Json{{"daemon_id", request.state->daemon_id},
                    {"devices", std::move(read->second)},
                    {"epoch", store->epoch()},
                    {"limits", std::move(limits)},
                    {"seq", read->first}});
}

rt::Task<http::Response> changes(http::Request& request) {
  auto query = request.query_as<ChangesQuery>();
  if (!query) co_return std::move(query.error());
  auto store = request.state->sync();
  if (!store) co_return disabled();
  // The epoch is drawn when the database is created, so a different one means the client's cursor
  // counts the log of another database and cannot be continued. A client that sends no epoch is
  // not checked.
  if (query->epoch && *query->epoch != store->epoch())
    co_return korvelithd::routes::api_error(Status::gone, "this store's epoch is " + store->epoch() + "; resync from 0",
                                            "epoch_mismatch");
  auto kinds = kind_filter(query->kinds.value_or(""));
  if (!kinds)
    co_return korvelithd::routes::api_error(Status::bad_request, "unknown kind " + Json(kinds.error()).dump(),
                                            "bad_kind");
  // A negative cursor is read as 0, the start of the log. The job owns the filter's list, as it
  // may run after this statement is done.
  auto work = [since = std::max<std::int64_t>(query->since, 0), limit = page_size(query->limit),
               filter = std::move(*kinds)](store::Store& s) {
    // The span points into the list held by the lambda and is valid only during this call.
    return s.changes(since, limit, filter ? std::optional<std::span<const model::Kind>>(*filter) : std::nullopt);
  };
  auto job = store->with(std::move(work));
  auto page = co_await std::move(job);
  if (!page) co_return store_error(page.error());
  co_return http::text(Status::ok, model::to_json(*page), "application/json");
}

rt::Task<http::Response> push(http::Request& request) {
  // The body is parsed before the store is looked up, so a malformed or oversized batch gets its
  // own error even when sync is off.
  auto batch = request.json<model::PushBatch>(request.state->file.sync.max_push_bytes);
  if (!batch) co_return std::move(batch.error());
  auto store = request.state->sync();
  if (!store) co_return disabled();
  if (!model::valid_id(batch->device_id))
    co_return korvelithd::routes::api_error(Status::bad_request, "malformed device_id", "bad_device_id");
  auto read_head = store->with([](store::Store& s) { return s.seq(); });
  auto before = co_await std::move(read_head);
  // The head before the push is what the result is compared with. With a head of 7, a result of 10
  // is announced and a result of 7 stays silent. If this read fails the cursor is 0, which risks a
  // needless announcement but not a missed one.
  const std::int64_t cursor = before.value_or(0);
  auto work = [pushed = std::move(*batch), blobs = store->assets()](store::Store& s) {
    return s.push(pushed, now_ms(), blobs);
  };
  auto job = store->with(std::move(work));
  auto result = co_await std::move(job);
  if (!result) co_return store_error(result.error());
  if (result->seq > cursor) store->events().send(result->seq);
  co_return http::text(Status::ok, model::to_json(*result), "application/json");
}

rt::Task<http::Response> conversation_messages(http::Request& request) {
  auto store = request.state->sync();
  if (!store) co_return disabled();
  std::string id(request.param("id"));
  if (!model::valid_id(id)) co_return korvelithd::routes::api_error(Status::bad_request, "malformed id", "bad_id");
  auto work = [id](store::Store& s) { return s.conversation_messages(id); };
  auto job = store->with(std::move(work));
  auto read = co_await std::move(job);
  if (!read) co_return store_error(read.error());
  // The outer result tells a failed read, the inner one a conversation the store does not have: a
  // 500 and a 404.
  if (!*read)
    co_return korvelithd::routes::api_error(Status::not_found, "no such conversation", "conversation_not_found");
  co_return ok(Json{{"conversation_id", id}, {"messages", std::move((*read)->second)}, {"seq", (*read)->first}});
}

rt::Task<http::Response> events(http::Request& request) {
  auto store = request.state->sync();
  if (!store) co_return disabled();
  // Subscribed before the cursor is read, so no push finishing after the read goes unannounced.
  auto sub = store->events().subscribe();
  // A push that lands between the subscription and this read shows up twice, in the ready event
  // and as a changed event, so listeners must accept a number they have already seen.
  auto read_head = store->with([](store::Store& s) { return s.seq(); });
  auto head = co_await std::move(read_head);
  http::BodyChannel channel(http::kStreamCapacity);
  // The writer gets a copy of the channel handle and the response takes the original. If the head
  // could not be read, the ready event says 0.
  rt::spawn("sync events", stream_events(request.state, std::move(sub), head.value_or(0), channel));
  auto response = http::streamed(Status::ok, "text/event-stream", std::move(channel));
  response.message.set(boost::beast::http::field::cache_control, "no-cache");
  co_return response;
}

// "Image/PNG; q=1" becomes "image/png". A missing header, or one with control or non-ASCII bytes,
// gives an empty string, which asset_put refuses. The result is stored and later sent back as a
// response header by asset_get, so no line break may get through.
std::string upload_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  for (unsigned char c : *content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  auto type = trim(content_type->substr(0, content_type->find(';')));
  return korvelith_core::utf8::ascii_lower(type);
}

rt::Task<http::Response> assets_missing(http::Request& request) {
  auto body = request.json<MissingReq>();
  if (!body) co_return std::move(body.error());
  auto store = request.state->sync();
  if (!store) co_return disabled();
  auto work = [names = std::move(body->sha256), blobs = store->assets()](store::Store& s) {
    return s.missing_assets(names, blobs);
  };
  auto job = store->with(std::move(work));
  auto missing = co_await std::move(job);
  if (!missing) co_return store_error(missing.error());
  co_return ok(Json{{"missing", std::move(*missing)}});
}

rt::Task<http::Response> asset_get(http::Request& request) {
  auto store = request.state->sync();
  if (!store) co_return disabled();
  std::string name(request.param("sha"));
  // Checked before the name reaches the store or the blob folder.
  if (!assets::is_name(name)) co_return bad_sha();
  auto lookup = store->with([name](store::Store& s) { return s.asset_media_type(name); });
  auto media_type = co_await std::move(lookup);
  if (!media_type) co_return store_error(media_type.error());
  if (!*media_type) co_return asset_not_found("no such asset");
  // The file is read on the blocking pool and not inside store->with, so a large asset does not
  // hold up other store jobs. The blob may therefore be gone by now although its row was found.
  auto reading = rt::blocking([store, name] { return store->assets().read(name); });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return asset_not_found("asset record without a blob");
  auto response = http::text(Status::ok, std::move(*bytes), **media_type);
  // The name is the hash of the content, so what this address serves does not change and may be
  // cached for long.
  response.message.set(boost::beast::http::field::cache_control, "private, max-age=31536000, immutable");
  // An uploaded SVG is a document that runs script: served from the daemon's origin it
  // must neither be sniffed into one nor be given the origin's rights.
  response.message.set("X-Content-Type-Options", "nosniff");
  response.message.set("Content-Security-Policy", "sandbox");
  co_return response;
}

rt::Task<http::Response> asset_put(http::Request& request) {
  auto store = request.state->sync();
  if (!store) co_return disabled();
  std::string name(request.param("sha"));
  if (!assets::is_name(name)) co_return bad_sha();
  const std::string media_type = upload_media_type(request.header("content-type"));
  if (!media_type.starts_with("image/"))
    co_return korvelithd::routes::api_error(Status::unsupported_media_type,
                                            "assets must be images (Content-Type: image/\u2026)", "bad_media_type");
  // Shared because two jobs need the bytes: the first write and, if the file has vanished, the
  // second one. Neither copies the upload.
  auto body = std::make_shared<const std::string>(std::move(request.message.body()));
  auto turning = asset_write_turn(request.cancel);
  // The turn is a local of this coroutine, so it is held through both the write and the recording
  // and goes back on every return below.
  auto turn = co_await std::move(turning);
  if (!turn)
    co_return korvelithd::routes::api_error(Status::service_unavailable, "the upload was cancelled", "cancelled");
  auto storing = rt::blocking([blobs = store->assets(), name, body] { return store_blob(blobs, name, *body); });
  auto stored = co_await std::move(storing);
  if (!stored) co_return put_failed(stored.error());
  // The collector removes files while it holds the store: checked again under the same
  // lock, the blob this row vouches for is there, or it is stored again now.
  auto work = [blobs = store->assets(), name, media_type, body, blob = *stored](store::Store& s) -> StoredBlob {
    auto kept = blob;
    if (!blobs.holds(name)) {
      auto again = store_blob(blobs, name, *body);
      if (!again) return again;
      kept = *again;
    }
    auto recorded = s.record_asset(name, media_type, kept.second, now_ms());
    if (!recorded) return std::unexpected(recorded.error());
    return kept;
  };
  auto recording = store->with(std::move(work));
  stored = co_await std::move(recording);
  if (!stored) co_return put_failed(stored.error());
  // This looks at the second job's result: a blob that was removed and stored again counts as
  // written and answers 201, one that was already there 200.
  const bool written = stored->first == assets::PutOutcome::Written;
  co_return http::json(written ? Status::created : Status::ok, Json{{"stored", true}});
}

// The table is the same whether sync is on or off, as each handler looks up the store per request.
// The byte limits are copied from config here, so later changes to it do not reach the table.
router::Routes router(const SyncConfig& config) {
  router::Routes r;
  r.push_back({Verb::get, "/sync/state", state});
  r.push_back({Verb::get, "/sync/changes", changes});
  r.push_back({Verb::post, "/sync/push", push, config.max_push_bytes});
  r.push_back({Verb::post, "/sync/assets/missing", assets_missing});
  r.push_back({Verb::get, "/sync/assets/{sha}", asset_get, config.max_asset_bytes});
  r.push_back({Verb::put, "/sync/assets/{sha}", asset_put, config.max_asset_bytes});
  r.push_back({Verb::get, "/sync/conversations/{id}/messages", conversation_messages});
  r.push_back({Verb::get, "/sync/events", events});
  return r;
}

}  // namespace korvelithd::sync::routes
