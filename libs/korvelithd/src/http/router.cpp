/*
 * Maps a request head to what should be done with it before its body is read. build gathers the
 * route groups into one table, and the Router constructor registers each route twice, bare and
 * under /v1. find picks the most specific pattern for a path, and plan combines that with the
 * health check, the key check and the method to yield either a ready answer or a handler with its
 * body limit.
 */
#include "korvelithd/router.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>

#include "korvelithd/assistant/routes.hpp"
#include "korvelithd/auth.hpp"
#include "korvelithd/chat.hpp"
#include "korvelithd/deletion.hpp"
#include "korvelithd/pull.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/routes/models.hpp"
#include "korvelithd/speech.hpp"
#include "korvelithd/state.hpp"
#include "korvelithd/sync/routes.hpp"

namespace korvelithd::router {

namespace {

// Empty segments are kept, so "/models/" gives "models" and "" and does not match the one-segment
// pattern "/models". The path "/" gives a single empty segment.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }
bool is_rest(std::string_view s) { return is_param(s) && s[1] == '*'; }
// Drops the braces, and the star where there is one: "{job_id}" has 8 characters and yields the 6
// from index 1, "{*path}" has 7 and yields the 4 from index 2.
std::string param_name(std::string_view s) { return std::string(s.substr(is_rest(s) ? 2 : 1, s.size() - (is_rest(s) ? 3 : 2))); }

// Static segments before parameters before the rest, segment by segment.
int rank(std::string_view s) { return is_rest(s) ? 0 : is_param(s) ? 1 : 2; }

}  // namespace

// Paths are written without /v1, which the Router constructor adds. The order of the rows does not
// decide between a fixed and a parameter segment; find does that by rank.
Routes core_routes(const state::AppState&) {
  Routes r;
  r.push_back(Route{Verb::get, "/connection", routes::connection});
  r.push_back(Route{Verb::get, "/models", routes::list_models});
  r.push_back(Route{Verb::post, "/models/load", routes::load_model});
  r.push_back(Route{Verb::post, "/models/unload", routes::unload_model});
  r.push_back(Route{Verb::post, "/models/config", routes::get_model_config});
  r.push_back(Route{Verb::put, "/models/config", routes::set_model_config});
  r.push_back(Route{Verb::post, "/models/delete", deletion::delete_model});
  r.push_back(Route{Verb::post, "/models/pull", pull::pull});
  r.push_back(Route{Verb::get, "/models/downloads", pull::downloads});
  r.push_back(Route{Verb::post, "/models/downloads/discard", pull::cancel_path});
  r.push_back(Route{Verb::get, "/models/pull/{job_id}/events", pull::events});
  r.push_back(Route{Verb::post, "/models/pull/{job_id}/cancel", pull::cancel});
  r.push_back(Route{Verb::post, "/models/pull/{job_id}/pause", pull::pause});
  r.push_back(Route{Verb::post, "/chat/completions", chat::chat_endpoint});
  r.push_back(Route{Verb::post, "/completions", chat::chat_endpoint});
  r.push_back(Route{Verb::post, "/embeddings", chat::embeddings_endpoint});
  r.push_back(Route{Verb::get, "/audio/models", speech::models});
  r.push_back(Route{Verb::post, "/audio/speech", speech::speech});
  // Streamed: the upload is read while the route runs, its pause and record checks before
  // any of it, and its file goes to disk as it arrives.
  r.push_back(Route{Verb::post, "/audio/transcriptions", speech::transcriptions, kTranscriptionBodyLimit, true});
  r.push_back(Route{Verb::post, "/audio/engines/{engine}/install", speech::install});
  return r;
}

Routes assistant_routes(const state::AppState&) { return assistant::routes::router(); }

Routes sync_routes(const state::AppState& state) { return sync::routes::router(state.file.sync); }

// ---- the router ------------------------------------------------------------------------

Router::Router(Routes api, http::Handler healthz, http::Handler catch_all)
    : healthz_(std::move(healthz)), catch_all_(std::move(catch_all)) {
  for (auto& route : api) {
    // The copy must be taken before `route` is moved into the table on the way to the second
    // registration.
    Route nested = route;
    nested.path = "/v1" + route.path;
    add(std::move(route));
    add(std::move(nested));
  }
}

void Router::add(Route route) {
  // Routes with the same path text share one pattern, so POST and PUT on "/models/config" become
  // two rows of it. plan relies on this to find the method and to list the allowed ones.
  auto it = std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.text == route.path; });
  if (it == patterns_.end()) {
    patterns_.push_back(Pattern{route.path, split(route.path), {}});
    it = std::prev(patterns_.end());
  }
  // The size before the push is the index the route is about to get. Indexes stay right when rows_
  // grows and moves its elements, which pointers would not.
  it->rows.push_back(rows_.size());
  rows_.push_back(std::move(route));
}

namespace {

// Compares segment by segment and collects raw parameter values. On a mismatch `params` may
// already hold some entries, so find passes a fresh vector for each pattern.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::vector<std::pair<std::string, std::string>>& params) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& want = pattern[i];
    if (i >= segments.size()) return false;
    // A rest parameter takes one or more segments and joins them again: "/files/{*path}" against
    // "/files/a/b" gives "a/b". It ends the match, so anything after it in a pattern would not be
    // looked at.
    if (is_rest(want)) {
      std::string rest = segments[i];
      for (std::size_t j = i + 1; j < segments.size(); ++j) rest += "/" + segments[j];
      if (rest.empty()) return false;
      params.emplace_back(param_name(want), std::move(rest));
      return true;
    }
    if (is_param(want)) {
      if (segments[i].empty()) return false;
      params.emplace_back(param_name(want), segments[i]);
    } else if (want != segments[i]) {
      return false;
    }
  }
  // The loop has already rejected paths that are too short; this rejects those with segments left
  // over.
  return segments.size() == pattern.size();
}

// The more specific of two patterns: the first segment where their kinds differ decides.
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
    if (rank(a[k]) != rank(b[k])) return rank(a[k]) > rank(b[k]);
  return false;
}

}  // namespace

Router::Found Router::find(std::string_view path) const {
  const auto segments = split(path);
  Found best;
  for (const auto& pattern : patterns_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!matches(pattern.segments, segments, params)) continue;
    // On a tie the pattern registered first stays. An example of a clear win: for
    // "/models/pull/x", a fixed "pull" (rank 2) beats a parameter in that place (rank 1).
    if (best.pattern && !more_specific(pattern.segments, best.pattern->segments)) continue;
    // Points into patterns_, so a Found is valid only while the router lives and gets no new
    // patterns.
    best = Found{&pattern, std::move(params)};
  }
  return best;
}

std::string_view Router::target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    target = rest.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Stricter than target_path: the absolute form is refused, and "*" is accepted for OPTIONS only.
// Spaces, control bytes, non-ASCII bytes and '#' must arrive percent-encoded.
bool Router::serves_target(std::string_view method, std::string_view target) {
  if (target == "*") return method == "OPTIONS";
  if (!target.starts_with('/')) return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  return true;
}

std::string_view Router::target_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  return query.substr(0, query.find('#'));
}

Router::Plan Router::plan(const state::AppState& state, const http::Message& head) const {
  Plan plan;
  auto target = head.target();
  std::string_view path = target_path(std::string_view(target.data(), target.size()));

  if (path == "/healthz") {
    if (head.method() == Verb::get) {
      // Outside the key check: a body it cannot use must not be buffered either.
      plan.handler = healthz_;
      plan.body_limit = 0;
      return plan;
    }
    auto refused = http::text(http::Status::method_not_allowed, "");
    refused.message.set(boost::beast::http::field::allow, "GET");
    plan.answer = std::move(refused);
    return plan;
  }

  // Comes before the lookup, so a caller without the key gets the same refusal for paths that
  // exist and paths that do not.
  if (auto refused = auth::require(state, head)) {
    plan.answer = std::move(*refused);
    return plan;
  }

  auto found = find(path);
  if (!found.pattern) {
    plan.handler = catch_all_;
    return plan;
  }
  const Route* route = nullptr;
  std::string allow;
  // Walks the rows to the end even after a hit, because the allow list has to be complete if no
  // method fits. A GET on "/models/config" with the core routes gives "POST,PUT".
  for (std::size_t index : found.pattern->rows) {
    const Route& row = rows_[index];
    if (row.method == head.method()) route = &row;
    if (!allow.empty()) allow += ",";
    allow += std::string(boost::beast::http::to_string(row.method));
  }
  if (!route) {
    auto refused = http::text(http::Status::method_not_allowed, "");
    refused.message.set(boost::beast::http::field::allow, allow);
    plan.answer = std::move(refused);
    return plan;
  }
  // Matching worked on the raw path, so an encoded slash (%2F) stayed inside its segment. Decoding
  // first would have split it in two.
  for (auto& [name, raw] : found.raw_params) {
    auto decoded = korvelith_core::decode::path_param(name, raw);
    if (!decoded) {
      plan.answer = http::rejection(decoded.error());
      return plan;
    }
    plan.params.emplace_back(name, std::move(*decoded));
  }
  plan.handler = route->handler;
  plan.body_limit = route->body_limit;
  plan.streamed = route->streamed;
  return plan;
}

// The core routes go in first, so they win ties in find against the assistant and sync groups. The
// result is const, which lets one router serve several listeners.
std::shared_ptr<const Router> build(std::shared_ptr<state::AppState> state) {
  Routes api = core_routes(*state);
  for (auto* group : {&assistant_routes, &sync_routes}) {
    Routes more = (*group)(*state);
    for (auto& route : more) api.push_back(std::move(route));
  }
  return std::make_shared<const Router>(std::move(api), routes::healthz, chat::catch_all);
}

}  // namespace korvelithd::router
