#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests and stand-ins: hubs, model servers,
// anything the code under test talks to over HTTP. One handler answers every request;
// each connection is served on its own thread, so a handler may block, sleep or stream
// for as long as it likes (handlers run concurrently: guard shared test state).
//
//   korvelith_testing::HttpTestServer server([](const HttpRequest& req, HttpExchange& ex) {
//     if (req.path() == "/health") return ex.respond(200, "ok");
//     ex.start(200, {{"Content-Type", "text/event-stream"}});
//     ex.send("data: one\n\n");
//     ex.pause(std::chrono::milliseconds(200));      // a slow server; or a stall
//     ex.send("data: [DONE]\n\n");
//     ex.finish();
//   });
//   auto url = server.url("/v1/chat/completions");  // "http://127.0.0.1:<port>/v1/..."
//
// With a TlsIdentity the server speaks HTTPS (url() then starts "https://"): point the
// client's CA file at the identity's certificate, or pin its key.
//
// A handler that returns without answering sends 500; one that throws sends 500 with the
// exception's text. stop() (or the destructor) closes the listener and every connection,
// ends pauses early, and waits for the handlers to return.

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvelith_testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: "/v1/models?limit=2"
  HttpHeaders headers;
  std::string body;         // empty when the server discards bodies
  std::uint64_t body_bytes = 0;  // the body's length, kept or not

  // The first value of header `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

class HttpTestServer;

// A fresh self-signed certificate (EC P-256) for 127.0.0.1 and localhost.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string pin;  // "sha256//<base64 of the SHA-256 of the public key>", as libcurl pins

  static TlsIdentity self_signed();
};

// The answer to one request. Either respond() once, or start() then send()... finish().
// Every call returns false once the client has gone or the server is stopping.
class HttpExchange {
 public:
  // A complete response with Content-Length.
  bool respond(int status, std::string_view body = {}, const HttpHeaders& headers = {});

  // A chunked response: the head now, each send() as one chunk written at once.
  bool start(int status, const HttpHeaders& headers = {});
  bool send(std::string_view piece);
  bool finish();

  // Waits `d`; false early if the client disconnects or the server stops. Use it for
  // pauses between pieces and, with a long `d`, for a server that stalls.
  bool pause(std::chrono::milliseconds d);

  // Bytes straight onto the socket (for malformed responses); the connection is closed
  // after the handler returns.
  bool send_raw(std::string_view bytes);

  // Closes the connection now, answered or not.
  void drop();

  bool answered() const { return answered_; }

 private:
  friend class HttpTestServer;

// A fresh self-signed certificate (EC P-256) for 127.0.0.1 and localhost.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string pin;  // "sha256//<base64 of the SHA-256 of the public key>", as libcurl pins

  static TlsIdentity self_signed();
};
  HttpExchange(HttpTestServer& server, int fd, bool keep_alive, std::function<bool(std::string_view)> write)
      : server_(server), fd_(fd), keep_alive_(keep_alive), write_(std::move(write)) {}
  bool write_all(std::string_view bytes);

  HttpTestServer& server_;
  int fd_;
  bool keep_alive_;
  std::function<bool(std::string_view)> write_;
  bool answered_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpExchange&)>;

class HttpTestServer {
 public:
  // The name of every thread the server runs (see /proc/self/task/*/comm).
  static constexpr const char* kThreadName = "test-http";

  // Listens on `address` (an IPv4 loopback address) at a port the system picks, before
  // returning.
  explicit HttpTestServer(HttpHandler handler, std::optional<TlsIdentity> tls = std::nullopt,
                          std::string address = "127.0.0.1");
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or "https://...", or the other address) followed by `path`.
  std::string url(std::string_view path = "") const;
  const std::string& address() const { return address_; }

  // Requests read so far.
  size_t request_count() const { return requests_.load(); }
  // Connections accepted so far, whether or not a request came over them.
  size_t connection_count() const { return accepted_.load(); }

  void stop();

  // From now on request bodies are read and counted (`body_bytes`) but not kept, so that
  // a test of what the code under test holds in memory is not measuring the server.
  void discard_bodies() { discard_bodies_ = true; }

 private:
  friend class HttpExchange;
  void accept_loop();
  void serve(int fd);
  template <typename Stream>
  void serve_stream(Stream& stream, int fd);
  bool stopping() const { return stopping_.load(); }
  // Sleeps up to `d`, waking early on stop; false if stopping.
  bool sleep_for(std::chrono::milliseconds d);

  struct Tls;
  HttpHandler handler_;
  std::unique_ptr<Tls> tls_;
  std::string address_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> requests_{0};
  std::atomic<bool> discard_bodies_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  // Connection threads that have ended, joined at the next accept so that a long-running
  // server (a stand-in program) does not keep one per connection ever made.
  std::vector<std::thread::id> finished_;
};

}  // namespace korvelith_testing
