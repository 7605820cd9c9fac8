/*
 * Serves pages, IPC calls and event streams over HTTP on 127.0.0.1. LoopbackBridge::start opens
 * the acceptor and spawns accept_loop, which runs each connection as a session coroutine on its
 * own strand. The session checks the head with refuse, reads the body, then goes to respond, or to
 * serve_events, which keeps the connection until the stream ends. Host callbacks reach a session
 * through a Waiter or EventStream: data goes in under a mutex, then a timer is cancelled on the
 * strand to wake the coroutine.
 */
#include "korvelith_lib/ipc/bridge.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/shell/manifest.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace korvelith_lib::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using korvelith_core::rt::Task;

namespace {

// A request carries one message, whose argument text has the same bound wherever it comes from.
constexpr std::size_t kBodyLimit = korvelith_core::json::kMaxArgumentBytes;
// Counted in frames for each stream, not in bytes.
constexpr std::size_t kMaxQueuedEvents = 10'000;
// Connections served at once (pages, IPC calls and event streams together); more are closed
// as they arrive, so a flood on the loopback port cannot exhaust the process.
constexpr int kMaxSessions = 64;
// The event type of a channel message on the event stream.
constexpr std::string_view kChannelFrame = "event: korvelith.channel";

// Gives 64 hex digits for 32 random bytes; the byte 0xa7 becomes "a7". The exception is caught in
// start and returned as its error.
std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness for the bridge token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  korvelith_core::secure_zero(bytes, sizeof bytes);
  return out;
}

// Looks at every byte even after a difference, so the time taken does not show how long a matching
// prefix was. Only a difference in length returns early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool known_window(std::string_view label) {
  return label == manifest::kMainWindow || label == manifest::kIndicatorWindow ||
         label == manifest::kMeetingPromptWindow;
}

// For "/__events?window=a%20b&x=1" and the key "window" this gives "a b". The first match wins,
// keys are compared undecoded, and a key without "=" is passed over. A missing key and an empty
// value both give an empty string.
std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) return pages::percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Sets no length: the session calls prepare_payload before it writes the response.
Response text_response(const Request& req, http::status status, std::string body,
                       std::string_view type = "text/plain; charset=utf-8") {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// One waiting reply: set from any thread, awaited on the session's strand.
struct Waiter : std::enable_shared_from_this<Waiter> {
  explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
  std::mutex mutex;
  std::optional<std::string> value;
  asio::steady_timer timer;

  // The first value wins and later ones are dropped. An asio timer must not be used from two
  // threads at once, so the cancel is posted to the timer's strand. The captured pointer keeps the
  // Waiter alive until it has run.
  void set(std::string v) {
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value = std::move(v);
    }
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
  bool ready() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
};

// An open event stream: frames queued by the host's sink, written by the session.
struct EventStream : std::enable_shared_from_this<EventStream> {
  explicit EventStream(asio::any_io_executor ex) : wake(ex) {}
  std::mutex mutex;
  std::deque<std::string> frames;
  bool closed = false;
  asio::steady_timer wake;

  // The wake is posted on overflow too, so the session learns that the stream has closed. Frames
  // still queued then are not sent, because serve_events checks closed before it writes.
  void push(std::string frame) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (frames.size() >= kMaxQueuedEvents) {
        closed = true;  // a reader this far behind is gone; it reconnects and starts afresh
      } else {
        frames.push_back(std::move(frame));
      }
    }
    asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }
};

}  // namespace

struct LoopbackBridge::State : std::enable_shared_from_this<LoopbackBridge::State> {
  State(page_ipc::Host& h, const pages::AssetTable& a, std::string p)
      : host(h), assets(a), policy(std::move(p)), acceptor(korvelith_core::rt::io()) {}

  // Held by reference, as is the asset table. Sessions keep State alive by shared_ptr, possibly
  // after the LoopbackBridge is gone, so both objects must outlive the last session.
  page_ipc::Host& host;
  const pages::AssetTable& assets;
  std::string policy;
  // Token and port are set in start before the accept loop is spawned and only read after that, so
  // they need no lock.
  korvelith_core::SecretString token;
  std::uint16_t port = 0;
  tcp::acceptor acceptor;

  std::atomic<int> sessions{0};
  // Guards stopped, next_stream and streams.
  std::mutex mutex;
  bool stopped = false;
  std::uint64_t next_stream = 1;
  // Open event streams and how to end their subscriptions.
  std::unordered_map<std::uint64_t, std::pair<std::shared_ptr<EventStream>, std::function<void()>>> streams;

  std::string host_value() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host_value(); }

  // Null when the request may go on; otherwise the refusal.
  std::optional<Response> refuse(const Request& req, bool ipc_route) const {
    // An exact match with the port: "localhost:49152" is refused even when it reaches the same
    // socket. This keeps out pages that point their own host name at 127.0.0.1.
    if (req[http::field::host] != host_value()) {
      return text_response(req, http::status::misdirected_request, "wrong host");
    }
    if (!ipc_route) return std::nullopt;
    // An absent Origin passes, since browsers leave it out of some same-origin requests. The token
    // is required either way.
    auto origin_header = req[http::field::origin];
    if (!origin_header.empty() && origin_header != origin()) {
      return text_response(req, http::status::forbidden, "foreign origin");
    }
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    if (!auth.starts_with(bearer) || !same_secret(auth.substr(bearer.size()), token.view())) {
      return text_response(req, http::status::unauthorized, "missing or wrong token");
    }
    return std::nullopt;
  }

  Task<void> accept_loop() {
    // Keeps State alive for as long as the coroutine exists.
    auto self = shared_from_this();
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(korvelith_core::rt::io()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Closing the acceptor in State::stop ends the loop here; other accept errors only lose
        // one attempt.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // Counted before the test: with 63 running, fetch_add returns 63 and the connection is
      // served; with 64 it returns 64, and the count is taken back.
      if (sessions.fetch_add(1) >= kMaxSessions) {
        sessions.fetch_sub(1);
        socket.close(ec);
        continue;
      }
      auto ex = socket.get_executor();
      // The completion handler runs whether the session returns or throws, so its place is given
      // back in both cases.
      asio::co_spawn(ex, self->session(std::move(socket)), [self](std::exception_ptr) { self->sessions.fetch_sub(1); });
    }
  }

  Task<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request, because a read may already have taken in bytes of the next one
    // on a kept-alive connection.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // Set again for each request, so an idle kept-alive connection ends too.
      stream.expires_after(std::chrono::seconds(120));
      beast::error_code ec;
      // The head is checked before any body is read: a caller without the token gets its
      // refusal having sent at most a head, and the connection ends.
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        const Request& head = parser.get();
        std::string_view target = head.target();
        std::string_view path = target.substr(0, target.find('?'));
        // Paths starting with "/__" also need the token; page paths need only the right host.
        if (auto refusal = refuse(head, path.starts_with("/__"))) {
          // The body may still be unread on the connection, so it cannot be used for another
          // request.
          refusal->keep_alive(false);
          refusal->prepare_payload();
          co_await http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
      }
      // A request without a body is complete after its head. The read is then skipped and ec is
      // still clear.
      if (!parser.is_done()) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Request req = parser.release();
      // Taken again from req: the earlier views pointed into the parser, whose message has been
      // moved out.
      std::string_view target = req.target();
      std::string_view path = target.substr(0, target.find('?'));

      // The stream uses up the connection, so no further request is read from it. A method other
      // than GET goes on to respond, which answers 404 for this path.
      if (path == "/__events" && req.method() == http::verb::get) {
        co_await serve_events(stream, query_value(target, "window"));
        co_return;
      }

      Response res = co_await respond(req, path);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  Task<Response> respond(const Request& req, std::string_view path) {
    bool ipc_route = path.starts_with("/__");
    // Checked again here, so the routes below do not rely on the caller having done it.
    if (auto refusal = refuse(req, ipc_route)) co_return *refusal;

    if (!ipc_route) {
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_return text_response(req, http::status::method_not_allowed, "method not allowed");
      }
      pages::Response page = pages::serve(assets, path, policy);
      Response res{static_cast<http::status>(page.status), req.version()};
      res.set(http::field::content_type, page.content_type);
      for (auto& [name, value] : page.headers) res.set(name, value);
      if (req.method() != http::verb::head) res.body() = std::move(page.body);
      co_return res;
    }

    if (path != "/__ipc" && path != "/__page") co_return text_response(req, http::status::not_found, "no such route");
    if (req.method() != http::verb::post) {
      co_return text_response(req, http::status::method_not_allowed, "method not allowed");
    }
    // A prefix test, so "application/json; charset=utf-8" passes. Browsers send this type to
    // another origin only after a preflight request.
    if (!std::string_view(req[http::field::content_type]).starts_with("application/json")) {
      co_return text_response(req, http::status::unsupported_media_type, "expected application/json");
    }

    // The main window stands in when the body does not parse, is not an object or names no window.
    // The body is read here only for the label; handle_message gets the raw text.
    std::string window(manifest::kMainWindow);
    if (auto parsed = korvelith_core::json::parse_arguments(req.body()); parsed && parsed->is_object()) {
      if (auto it = parsed->find("window"); it != parsed->end()) {
        if (!it->is_string() || !known_window(it->get_ref<const std::string&>())) {
          co_return text_response(req, http::status::bad_request, "unknown window");
        }
        window = it->get<std::string>();
      }
    }

    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    if (path == "/__page") {
      // A browser has no load signal to give: a page says it starts, before its first
      // call, and what the window's page before it held ends. Closing watches waits for
      // their threads, so not on the runtime.
      asio::post(korvelith_core::rt::blocking_pool(), [self = shared_from_this(), window, waiter] {
        self->host.page_reset(window);
        waiter->set(page_ipc::envelope(page_ipc::Json(nullptr)));
      });
    } else {
      // The reply may be set before this call returns or later from another thread. The loop below
      // asks ready() before it waits, so an early reply is not missed.
      page_ipc::handle_message(host, window, req.body(), [waiter](std::string reply) { waiter->set(std::move(reply)); });
    }
    while (!waiter->ready()) {
      // Never runs out by itself, so only the cancel from set() ends the wait. A set() between
      // ready() and the wait is not lost: its cancel is queued on this strand and runs once the
      // coroutine is suspended.
      waiter->timer.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return text_response(req, http::status::ok, std::move(*waiter->value), "application/json");
  }

  Task<void> serve_events(beast::tcp_stream& stream, std::string window) {
    if (window.empty()) window = manifest::kMainWindow;
    beast::error_code ec;
    if (!known_window(window)) co_return;

    auto events = std::make_shared<EventStream>(co_await asio::this_coro::executor);
    std::uint64_t id;
    {
      // Held across subscribe and emplace, so stop() either finds this stream in the map or has
      // already set stopped. No subscription can slip in between.
      std::lock_guard lock(mutex);
      if (stopped) co_return;
      id = next_stream++;
      auto unsubscribe = host.subscribe([events, window](const page_ipc::PageEvent& e) {
        // An event without a target goes to every window's stream.
        if (e.target && *e.target != window) return;
        if (e.channel) {
          // A type no page event can have ("." is not allowed in event names).
          page_ipc::Json frame{{"id", *e.channel}, {"message", e.payload}};
          events->push(std::string(kChannelFrame) + "\ndata: " + korvelith_core::json::dump(frame) + "\n\n");
          return;
        }
        // A line break would end the event line early and turn the rest of the name into further
        // fields of the stream.
        if (e.name.find_first_of("\r\n") != std::string::npos) return;
        events->push("event: " + e.name + "\ndata: " + korvelith_core::json::dump(e.payload) + "\n\n");
      });
      streams.emplace(id, std::pair{events, std::move(unsubscribe)});
    }

    // Lifts the session's 120 second limit, since a stream may stay open for as long as the page
    // does.
    stream.expires_never();
    // Written by hand because the body has no known length; it ends with the connection. The line
    // starting with a colon is a comment that event stream readers ignore.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    while (!ec) {
      std::string out;
      bool closed;
      {
        // Takes all waiting frames at once and writes them outside the lock, so push never waits
        // for the network. Frames that arrive during the write are picked up on the next pass,
        // before any wait.
        std::lock_guard lock(events->mutex);
        closed = events->closed;
        for (auto& f : events->frames) out += f;
        events->frames.clear();
      }
      if (closed) break;
      if (out.empty()) {
        // After 15 quiet seconds a comment line is sent. On a connection that is gone, such a
        // write fails in the end and lets the loop finish.
        events->wake.expires_after(std::chrono::seconds(15));
        beast::error_code wait_ec;
        co_await events->wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        if (!wait_ec) out = ": keep-alive\n\n";  // timer ran out: nothing arrived
        else continue;
      }
      co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    }
    end_stream(id);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  // Either this or stop() takes the entry out under the lock, and the one that does runs its
  // unsubscribe, so it runs once. The call itself is made after the lock is released.
  void end_stream(std::uint64_t id) {
    std::function<void()> unsubscribe;
    {
      std::lock_guard lock(mutex);
      auto it = streams.find(id);
      if (it == streams.end()) return;
      unsubscribe = std::move(it->second.second);
      streams.erase(it);
    }
    if (unsubscribe) unsubscribe();
  }

  // May be called again without effect. Unsubscribing comes before close, and close wakes each
  // stream's session so that it can end. Requests already being answered are not interrupted.
  void stop() {
    std::vector<std::pair<std::shared_ptr<EventStream>, std::function<void()>>> open;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      for (auto& [id, s] : streams) open.push_back(std::move(s));
      streams.clear();
    }
    for (auto& [events, unsubscribe] : open) {
      if (unsubscribe) unsubscribe();
      events->close();
    }
    // The acceptor is in use by accept_loop, so it is closed from its own executor rather than
    // from the caller's thread.
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor.close(ec);
    });
  }
};

std::expected<std::unique_ptr<LoopbackBridge>, std::string> LoopbackBridge::start(page_ipc::Host& host,
                                                                                  const pages::AssetTable& assets,
                                                                                  std::string policy,
                                                                                  std::uint16_t port) {
  auto state = std::make_shared<State>(host, assets, std::move(policy));
  try {
    state->token = korvelith_core::SecretString(random_token());
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    state->acceptor.open(endpoint.protocol());
    state->acceptor.set_option(asio::socket_base::reuse_address(true));
    state->acceptor.bind(endpoint);
    state->acceptor.listen();
    // With port 0 the system picks one. The Host check and the origin need the real number, so it
    // is read back before the accept loop starts.
    state->port = state->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("loopback bridge: ") + e.what());
  }
  korvelith_core::rt::spawn("bridge accept", state->accept_loop());
  korvelith_core::log::info("bridge", "serving the pages and IPC on {}", state->origin());
  return std::unique_ptr<LoopbackBridge>(new LoopbackBridge(std::move(state)));
}

// State may live on after this, held by the accept loop and sessions until they finish.
LoopbackBridge::~LoopbackBridge() { stop(); }

std::uint16_t LoopbackBridge::port() const { return state_->port; }
const korvelith_core::SecretString& LoopbackBridge::token() const { return state_->token; }
std::string LoopbackBridge::origin() const { return state_->origin(); }
std::string LoopbackBridge::page_url(std::string_view route) const {
  return state_->origin() + "/" + std::string(route) + "#korvelith-bridge=" + std::string(state_->token.view());
}
void LoopbackBridge::stop() { state_->stop(); }

}  // namespace korvelith_lib::bridge
