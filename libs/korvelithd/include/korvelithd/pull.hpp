#pragma once

// Model downloads through the daemon: start one from the hub into the models folder,
// follow its progress as an event stream, pause, cancel or discard it, list the running
// and the interrupted ones; and the task that makes the catalog see a finished download.
// Every route but the refresher works only when the daemon runs with --enable-pull.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>

#include <memory>
#include <string>

#include "korvelithd/http.hpp"

namespace korvelithd::state {
class AppState;
}

namespace korvelithd::pull {

// {"repo": "owner/name", "file": "path/in/repo"}, or the two strings as an array.
struct PullRequest {
  std::string repo;
  std::string file;
};

// POST /models/pull: {"job_id"}; a running download of the same file answers its id.
korvelith_core::rt::Task<http::Response> pull(http::Request& request);
// GET /models/downloads: {"active", "interrupted"}.
korvelith_core::rt::Task<http::Response> downloads(http::Request& request);
// POST /models/downloads/discard: cancels the file's download, or removes its partial file.
korvelith_core::rt::Task<http::Response> cancel_path(http::Request& request);
// POST /models/pull/{job_id}/pause and /cancel; an id that runs nothing changes nothing.
korvelith_core::rt::Task<http::Response> pause(http::Request& request);
korvelith_core::rt::Task<http::Response> cancel(http::Request& request);
// GET /models/pull/{job_id}/events: the job's progress records as unnamed events, ending
// after the record that says how it ended; after a pause it stays open and silent.
korvelith_core::rt::Task<http::Response> events(http::Request& request);

// Invalidates the catalog after every completed download (and after missed records,
// which may have held one) until the daemon stops. Once per daemon instance.
void spawn_catalog_refresher(std::shared_ptr<state::AppState> state);

}  // namespace korvelithd::pull

template <>
struct korvelith_core::decode::Record<korvelithd::pull::PullRequest> {
  using R = korvelithd::pull::PullRequest;
  static constexpr std::string_view expecting = "struct PullRequest";
  static constexpr auto fields = std::tuple{korvelith_core::decode::required("repo", &R::repo),
                                            korvelith_core::decode::required("file", &R::file)};
};
