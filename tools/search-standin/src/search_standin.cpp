/*
 * Logs each incoming request, then answers it from the first route with the same path, or with 404
 * when none matches. The server's callback leads into answer(), while tests read a copy of the log
 * through requests(). The two share the log under a mutex; the routes stay unchanged after
 * construction and are read without it.
 */
#include "search_standin/search_standin.hpp"

#include <strings.h>

namespace search_standin {

std::optional<std::string> Logged::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

// server_ is the last member, so the routes, mutex and log its callback uses exist before it and
// outlive it.
SearchStandin::SearchStandin(std::vector<Route> routes)
    : routes_(std::move(routes)),
      server_([this](const korvelith_testing::HttpRequest& request, korvelith_testing::HttpExchange& exchange) {
        answer(request, exchange);
      }) {}

std::vector<Logged> SearchStandin::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void SearchStandin::answer(const korvelith_testing::HttpRequest& request, korvelith_testing::HttpExchange& exchange) {
  const std::string path = request.path();
  const std::size_t q = request.target.find('?');
  {
    // The lock ends before the reply, so a delayed route does not hold up requests().
    std::lock_guard lock(mutex_);
    log_.push_back(Logged{request.method, path, q == std::string::npos ? "" : request.target.substr(q + 1), request.body,
                          request.headers});
  }
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    if (route.delay.count() > 0 && !exchange.pause(route.delay)) return;  // the client gave up
    if (route.repeat <= 1) {
      exchange.respond(route.status, route.body, {{"Content-Type", route.content_type}});
      return;
    }
    if (!exchange.start(route.status, {{"Content-Type", route.content_type}})) return;
    for (std::size_t i = 0; i < route.repeat; ++i)
      if (!exchange.send(route.body)) return;  // the client stopped reading
    exchange.finish();
    return;
  }
  exchange.respond(404, "not here", {{"Content-Type", "text/plain"}});
}

}  // namespace search_standin
