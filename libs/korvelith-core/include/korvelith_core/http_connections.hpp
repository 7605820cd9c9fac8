#pragma once

// A client that keeps its connections: HTTP/2 over TLS (HTTP/1.1 where the server offers
// no HTTP/2, and always over plain http), connections and TLS sessions kept open between
// requests and used again by the next one, for as long as the client lives.
//
//   auto client = http::Client::create(options);
//   auto res = co_await (*client)->fetch(http::Request("POST", url, headers, body));
//
// fetch() and open_stream() in http_client.hpp never share a connection; this is for a
// peer that is talked to often and expects its clients to stay connected (a push
// service). The transfers run on the same thread as every other asynchronous
// transfer, so concurrent requests each get a connection of their own and later ones
// reuse them.

#include <expected>
#include <memory>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_core::http {

class Client {
 public:
  // The options apply to every request. `resolve_to` is refused (InvalidRequest): pinned
  // names would stay in the client's kept name cache.
  static std::expected<std::shared_ptr<Client>, Error> create(Options options);

  // The whole response, as http::fetch gives it.
  rt::Task<std::expected<Response, Error>> fetch(Request request, CancelToken token = {}) const;

  struct Shared;  // the kept connections, names and TLS sessions
  Client(Options options, std::shared_ptr<Shared> shared);

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvelith_core::http
