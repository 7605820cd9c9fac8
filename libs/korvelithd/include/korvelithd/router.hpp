#pragma once

// The route table of one daemon instance: every route at its path and again under
// "/v1" behind the authentication layer, `/healthz` at the root only and outside it, a
// 405 with the allowed methods for a listed path, and the catch-all for the rest.
//
// Route groups add their rows by replacing the placeholders of `core_routes` (and the
// group functions below it) with their handlers; a row carries its own body limit.

#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelithd/http.hpp"

namespace korvelithd::state {
class AppState;
}

namespace korvelithd::router {

using Verb = boost::beast::http::verb;

struct Route {
  Verb method;
  std::string path;  // "{name}" is one segment, "{*name}" the rest of the path
  http::Handler handler;
  std::size_t body_limit = korvelith_core::decode::default_body_limit;
  // The handler starts once the head is read and pulls the body from `Request::body`.
  bool streamed = false;
};
using Routes = std::vector<Route>;

// The request-body limit of the transcription route.
inline constexpr std::size_t kTranscriptionBodyLimit = 512u << 20;

// The groups of the table, in its order.
Routes core_routes(const state::AppState& state);
Routes assistant_routes(const state::AppState& state);
Routes sync_routes(const state::AppState& state);

class Router {
 public:
  // `api` is mounted at the root and under "/v1".
  Router(Routes api, http::Handler healthz, http::Handler catch_all);

  // What to do with a request whose head has been read.
  struct Plan {
    std::optional<http::Response> answer;  // answered without the body (405, 401, 403, bad parameter)
    http::Handler handler;                 // otherwise: the handler, once the body is read
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t body_limit = korvelith_core::decode::default_body_limit;  // 0: the route takes no body
    bool streamed = false;  // the handler reads the body itself, within `body_limit`
  };
  Plan plan(const state::AppState& state, const http::Message& head) const;

  // The path of a request target: origin form up to '?', or the path of an absolute form.
  static std::string_view target_path(std::string_view target);
  static std::string_view target_query(std::string_view target);
  // Whether a request target is one this server answers: the origin form (a path from
  // '/', with an optional query) or "*" for OPTIONS. An absolute or authority form, or
  // anything else, would let the target name another host where it is passed on.
  static bool serves_target(std::string_view method, std::string_view target);

 private:
  struct Pattern {
    std::string text;
    std::vector<std::string> segments;
    std::vector<std::size_t> rows;  // into rows_
  };
  struct Found {
    const Pattern* pattern = nullptr;
    std::vector<std::pair<std::string, std::string>> raw_params;
  };
  void add(Route route);
  Found find(std::string_view path) const;

  std::vector<Route> rows_;
  std::vector<Pattern> patterns_;
  http::Handler healthz_;
  http::Handler catch_all_;
};

// The instance's router over `state`'s table.
std::shared_ptr<const Router> build(std::shared_ptr<state::AppState> state);

}  // namespace korvelithd::router
