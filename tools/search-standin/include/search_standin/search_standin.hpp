#pragma once

// A stand-in for the search engines in tests: an HTTP server on 127.0.0.1 that answers
// each request from a table of routes (result pages, API answers, bot checks, rate
// limits, oversized or broken bodies, slow answers) and logs every request: method,
// path, query, form body, headers.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvelith_testing/http_server.hpp"

namespace search_standin {

struct Route {
  std::string path;  // the request's path, exactly
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::size_t repeat = 1;  // the body sent this many times (for oversized answers)
  std::chrono::milliseconds delay{0};  // a slow engine: the answer waits this long
};

struct Logged {
  std::string method;
  std::string path;
  std::string query;  // without '?'
  std::string body;
  korvelith_testing::HttpHeaders headers;

  std::optional<std::string> header(std::string_view name) const;
};

class SearchStandin {
 public:
  explicit SearchStandin(std::vector<Route> routes);

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<Logged> requests() const;

 private:
  void answer(const korvelith_testing::HttpRequest& request, korvelith_testing::HttpExchange& exchange);

  std::vector<Route> routes_;
  mutable std::mutex mutex_;
  std::vector<Logged> log_;
  korvelith_testing::HttpTestServer server_;
};

}  // namespace search_standin
