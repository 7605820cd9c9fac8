/*
 * Answers the HTTP requests that start, list, pause, cancel, discard and watch model downloads,
 * all of which are refused when enable_pull is off. Records travel over the state->progress
 * broadcast: events subscribes and spawns stream_progress, which forwards one job's records to one
 * client, while refresh_catalog listens for completions on a subscription of its own. Both drop
 * the cached model listing when a download completes, so the next listing scans the folder again.
 * Disk scans and discards go through rt::blocking rather than running in the handler itself.
 */
#include "korvelithd/pull.hpp"

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/hf/download.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/log.hpp>

#include <fmt/format.h>

#include "korvelithd/resolve.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/speech.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::pull {

namespace {

namespace rt = korvelith_core::rt;
namespace hf = korvelith_core::hf;
namespace json = korvelith_core::json;
using json::Json;
using Status = http::Status;

// How often a silent event stream (a paused job sends nothing more) looks whether its
// client is still there; nothing is sent to it.
constexpr std::chrono::seconds kClientCheck{5};

http::Response disabled() {
  return routes::api_error(Status::forbidden, "model downloads are disabled; start the daemon with --enable-pull",
                           "pull_disabled");
}

// The core's record with its keys sorted, as the daemon's own answers are.
template <class T>
Json sorted(const T& record) {
  // The record goes through text and back; if that text does not parse, the entry becomes an empty
  // object and the rest of the listing is still answered.
  return json::parse(json::dump(hf::to_json(record))).value_or(Json::object());
}

// done alone is not success: a record with done and error both set ends the stream through
// last_record, yet must not count as a finished model.
bool completed(const hf::ProgressPayload& p) { return p.done && !p.cancelled && !p.error; }
bool last_record(const hf::ProgressPayload& p) { return p.done || p.cancelled || p.error; }

// Runs detached from the request, so it takes its arguments by value and keeps the state alive
// itself. It ends when the daemon stops, the client goes away, the broadcast ends or the job's
// last record has been sent.
rt::Task<void> stream_progress(std::shared_ptr<state::AppState> state, korvelith_core::Subscriber<hf::ProgressPayload> sub,
                               std::string job_id, http::BodyChannel out) {
  // Closes the channel on every way out of the coroutine, exceptions included, so that the
  // response body does not stay open with nobody writing to it.
  struct Closer {
    http::BodyChannel& ch;
    ~Closer() { ch.close(); }
  } closer{out};
  for (;;) {
    auto next = korvelith_core::within(state->stop_token(), kClientCheck, sub.recv());
    auto got = co_await std::move(next);
    // Has to come before the check for an empty result, since both a stop and a timeout can end
    // the wait without a record. After this line an empty result means only that kClientCheck ran
    // out.
    if (state->stopping()) co_return;
    if (!got) {
      if (out.is_closed()) co_return;
      continue;
    }
    if (!*got) {
      // Falling behind loses records but not the subscription, so the stream goes on with the next
      // one; any other error ends it.
      if (got->error().kind == korvelith_core::BroadcastError::Kind::Lagged) continue;
      co_return;
    }
    const hf::ProgressPayload& record = **got;
    // The broadcast is shared between jobs, so records of other downloads arrive here too and are
    // skipped.
    if (record.job_id != job_id) continue;
    // The client that saw the download finish may list the models at once; the
    // refresher gets the same record, but perhaps only after that listing.
    if (completed(record)) state->catalog->invalidate();
    std::string data;
    try {
      data = json::dump(hf::to_json(record));
    } catch (const std::exception& e) {
      data = json::dump(Json{{"error", std::string("serialize: ") + e.what()}});
    }
    // The blank line marks the end of one server-sent event; without it the client would go on
    // waiting for more of the same event.
    auto sending = out.send("data: " + data + "\n\n");
    if (!co_await std::move(sending)) co_return;
    // Tested only after sending, so the client receives the final record before the channel
    // closes.
    if (last_record(record)) co_return;
  }
}

// Holds the catalog and a stop token and loops until the token is cancelled or the broadcast ends.
// Unlike stream_progress it needs no timeout, having no client to check on.
rt::Task<void> refresh_catalog(std::shared_ptr<resolve::Catalog> catalog, korvelith_core::CancelToken stop,
                               korvelith_core::Subscriber<hf::ProgressPayload> sub) {
  for (;;) {
    auto next = sub.recv();
    auto raced = korvelith_core::until_cancelled(stop, std::move(next));
    auto got = co_await std::move(raced);
    if (!got) co_return;
    if (!*got) {
      if (got->error().kind != korvelith_core::BroadcastError::Kind::Lagged) co_return;
      catalog->invalidate();  // a completion may have been among the missed records
      continue;
    }
    const hf::ProgressPayload& record = **got;
    // Progress, failed and cancelled records leave the cached listing in place; only a successful
    // completion drops it.
    if (!completed(record)) continue;
    if (record.dest) korvelith_core::log::info("korvelithd", "downloaded {}", *record.dest);
    catalog->invalidate();
  }
}

}  // namespace

// Returns the job id as soon as the download has started, without waiting for it to finish; events
// takes that id to follow the progress. The body is read before the enable_pull check, so a
// malformed request gets its own error even when downloads are off.
rt::Task<http::Response> pull(http::Request& request) {
  auto body = request.json<PullRequest>();
  if (!body) co_return std::move(body.error());
  auto state = request.state;
  if (!state->cli.enable_pull) co_return disabled();
  auto starting = hf::start_download(state->hf, state->progress, body->repo, body->file);
  auto started = co_await std::move(starting);
  if (!started) co_return routes::api_error(Status::bad_request, started.error(), "pull_failed");
  co_return http::json(Status::ok, Json{{"job_id", *started}});
}

// Joins two sources of running jobs, the hf downloads and those of the optional speech part, then
// adds the interrupted ones found by a scan.
rt::Task<http::Response> downloads(http::Request& request) {
  auto state = request.state;
  if (!state->cli.enable_pull) co_return disabled();
  Json active = Json::array();
  for (const auto& info : hf::downloads_active(*state->hf)) active.push_back(sorted(info));
  if (state->speech)
    for (const auto& info : state->speech->active_downloads()) active.push_back(sorted(info));
  auto scanning = rt::blocking([hf = state->hf] { return hf::downloads_interrupted(*hf); });
  auto found = co_await std::move(scanning);
  Json interrupted = Json::array();
  // A failed scan is not reported as an error: "interrupted" stays an empty array and the active
  // jobs are still returned.
  if (found) {
    for (const auto& item : *found) {
      Json entry = sorted(item);
      entry.erase("total_bytes");  // a partial file alone does not tell the size
      interrupted.push_back(std::move(entry));
    }
  }
  co_return http::json(Status::ok, Json{{"active", std::move(active)}, {"interrupted", std::move(interrupted)}});
}

// Names the download by repo and file instead of a job id, so it also fits an interrupted
// download, which has no entry among the running jobs.
rt::Task<http::Response> cancel_path(http::Request& request) {
  auto body = request.json<PullRequest>();
  if (!body) co_return std::move(body.error());
  auto state = request.state;
  if (!state->cli.enable_pull) co_return disabled();
  auto discarding = rt::blocking(
      [hf = state->hf, repo = body->repo, file = body->file] { return hf::cancel_path(*hf, repo, file); });
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return routes::api_error(Status::bad_request, discarded.error(), "discard_failed");
  co_return http::json(Status::ok, Json{{"status", "discarded"}});
}

// Only passes the request on. The answer says "pausing" because nothing here waits for the job to
// stop or checks that the id belongs to one.
rt::Task<http::Response> pause(http::Request& request) {
  if (!request.state->cli.enable_pull) co_return disabled();
  std::string id(request.param("job_id"));
  hf::pause(*request.state->hf, id);
  co_return http::json(Status::ok, Json{{"job_id", id}, {"status", "pausing"}});
}

rt::Task<http::Response> cancel(http::Request& request) {
  if (!request.state->cli.enable_pull) co_return disabled();
  std::string id(request.param("job_id"));
  hf::cancel(*request.state->hf, id);
  co_return http::json(Status::ok, Json{{"job_id", id}, {"status", "cancelling"}});
}

rt::Task<http::Response> events(http::Request& request) {
  auto state = request.state;
  if (!state->cli.enable_pull) co_return disabled();
  // Subscribed before the job is looked up, so no record sent in between is lost.
  auto sub = state->progress.subscribe();
  std::string id(request.param("job_id"));
  bool running = false;
  {
    // The lock covers just the lookup and is released before the speech downloads are read and the
    // stream is spawned.
    std::lock_guard lock(state->hf->mutex);
    running = state->hf->jobs.contains(id);
  }
  // Speech downloads are listed apart from hf->jobs, so an id missing there may still be running.
  if (!running && state->speech)
    for (const auto& info : state->speech->active_downloads()) running = running || info.job_id == id;
  if (!running)
    co_return routes::api_error(Status::not_found, fmt::format("no active download '{}' (it may have already finished)", id),
                                "job_not_found");
  http::BodyChannel channel(http::kStreamCapacity);
  // The task gets a copy of the channel and the response takes the original, so what one writes
  // the other sends. The id is moved away here and must not be read afterwards.
  rt::spawn("pull events", stream_progress(state, std::move(sub), std::move(id), channel));
  auto response = http::streamed(Status::ok, "text/event-stream", std::move(channel));
  response.message.set(boost::beast::http::field::cache_control, "no-cache");
  co_return response;
}

// The subscription is made during this call, not when the task first runs, so completions sent in
// between still reach the refresher.
void spawn_catalog_refresher(std::shared_ptr<state::AppState> state) {
  // The task keeps what it needs, not the state, which it would otherwise keep alive.
  rt::spawn("catalog refresher", refresh_catalog(state->catalog, state->stop_token(), state->progress.subscribe()));
}

}  // namespace korvelithd::pull
