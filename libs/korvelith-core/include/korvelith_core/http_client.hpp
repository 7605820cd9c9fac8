#pragma once

// The one HTTP client of the app, over libcurl.
//
//   http::Request req("POST", url, {{"Content-Type", "application/json"}}, json);
//   http::Options opt;
//   opt.low_speed_time = std::chrono::seconds(60);
//   auto res = co_await http::fetch(req, opt, token);            // whole body
//   auto stream = co_await http::open_stream(req, opt, token);   // body in pieces
//   while (auto piece = co_await stream->next()) { if (!*piece) break; parse(**piece); }
//
// Request and Options have constructors on purpose: g++ 12 frees twice a temporary made
// by aggregate initialisation inside a co_await expression (see runtime.hpp), so
// `co_await fetch({.url = u})` must not compile.
//
// An HTTP error status is a Response, not an Error: the caller decides what 404 means.
// Errors are failures to get a response at all, with a message for the owner.
//
// Every fetch() and open_stream() of the process is driven by one thread that runs one
// libcurl multi handle, however many are in flight (a stream may stay open for minutes,
// which would starve the blocking pool; a thread each would let a fan-out start hundreds).
// Results are reported to the awaiting coroutine. A cancelled token stops a transfer
// within milliseconds, even mid-stream. No connection is shared between requests. Requests to loopback never go through a
// proxy (nor any request whose options say so). Nothing is logged: headers (Authorization, API keys) never reach a log.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_core::http {

// A header's value, zeroed when it goes: an Authorization or API key header carries a
// secret, and no copy of it should linger in freed memory.
class HeaderValue : public std::string {
 public:
  using std::string::basic_string;
  HeaderValue() = default;
  HeaderValue(const std::string& text) : std::string(text) {}
  HeaderValue(std::string&& text) noexcept : std::string(std::move(text)) {}
  HeaderValue(const HeaderValue&) = default;
  HeaderValue(HeaderValue&&) noexcept = default;
  HeaderValue& operator=(const HeaderValue& other) {
    wipe();
    std::string::operator=(other);
    return *this;
  }
  HeaderValue& operator=(HeaderValue&& other) noexcept {
    wipe();
    std::string::operator=(std::move(other));
    return *this;
  }
  ~HeaderValue() { wipe(); }

 private:
  void wipe() noexcept;
};

// Name/value pairs in order; names compared without regard to case.
using Headers = std::vector<std::pair<std::string, HeaderValue>>;

// `Bearer <token>` built in place, with no passing copy of the token left behind.
HeaderValue bearer_value(std::string_view token);

// The first value of header `name` (any case), if present.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The standard reason phrase of a status ("Not Found"), none for a status without one.
std::optional<std::string_view> reason_phrase(long status);

struct Request {
  Request() = default;
  explicit Request(std::string url_) : url(std::move(url_)) {}
  Request(std::string method_, std::string url_, Headers headers_ = {}, std::string body_ = {})
      : method(std::move(method_)), url(std::move(url_)), headers(std::move(headers_)), body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers;  // sent as given; names and values must not hold CR or LF
  std::string body; // sent when non-empty, or always for POST/PUT/PATCH
  // Sent instead of `body` when set: one body for several attempts, none of them copying it.
  std::shared_ptr<const std::string> shared_body;

  const std::string& body_to_send() const { return shared_body ? *shared_body : body; }
};

inline constexpr size_t kDefaultMaxBodyBytes = 16u << 20;

struct Options {
  Options() = default;

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A transfer moving fewer than `low_speed_bytes` a second for `low_speed_time` fails as
  // stalled. Zero time turns the check off.
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1;
  // The whole transfer, body included; none: no limit (streams usually want none).
  std::optional<std::chrono::milliseconds> timeout;
  bool verify_tls = true;
  // Trust these certificates (PEM) instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Accept only a server whose public key has this hash: "sha256//<base64>", several
  // separated by ';'.
  std::optional<std::string> pinned_public_key;
  // Accept a server whose whole certificate has this pin (cert_pin::pin_of: the SHA-256
  // of its DER in URL-safe base64) with no chain, name or date check. Any other
  // certificate must pass the ordinary verification, host name included. Unlike
  // pinned_public_key this names one certificate, not a key.
  std::optional<std::string> certificate_pin;
  bool follow_redirects = false;
  long max_redirects = 5;
  // A request made over https follows redirects to https addresses only; a redirect to
  // plain http fails the transfer.
  bool redirects_keep_https = false;
  std::string user_agent;  // empty: "Korvelith/<version>"
  // False: no User-Agent header at all (unless the request names one).
  bool send_user_agent = true;
  // False: never through a proxy, whatever the environment or the system configures.
  bool use_proxy = true;
  // Ask for and undo gzip/deflate/brotli/zstd content encoding.
  bool decompress = true;
  // A longer body fails as TooLarge, in fetch() and in streams alike. Reset it only for
  // downloads and for streams whose reader caps each line or piece itself.
  std::optional<size_t> max_body_bytes = kDefaultMaxBodyBytes;
  // A bulk transfer (a file download): what arrives while the stream's reader is busy joins
  // the piece waiting for it, up to a MiB, so a reader that falls behind takes large pieces.
  // Off for streams whose pieces are events a reader wants as they come (server-sent
  // events, chat answers, forwarded bodies). Such a transfer also speaks HTTP/1.1 with
  // large reads, even through a Client that keeps HTTP/2 connections for its small requests.
  bool join_pieces = false;

  // The name `host` at `port` stands for exactly these addresses for this transfer: it is
  // not looked up again (the caller looked it up and judged the answer). `host` as it is
  // written in the URL, without brackets.
  struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address> addresses;
  };
  std::optional<Pin> resolve_to;
  // TCP keep-alive on the connection: the first probe after `idle` without traffic, then
  // every `interval`, the connection given up after `count` unanswered probes. None: the
  // system's default (off).
  struct KeepAlive {
    std::chrono::seconds idle{10};
    std::chrono::seconds interval{5};
    int count = 3;
  };
  std::optional<KeepAlive> keep_alive;
  // Asked before every connection with the address and port it would go to; false
  // refuses it before a socket exists. Runs on the client's own thread: keep it quick.
  std::function<bool(const boost::asio::ip::tcp::endpoint&)> admit_socket;
};

struct ResponseHead {
  long status = 0;
  Headers headers;  // of the final response (after redirects)

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
  std::string body;
};

struct Error {
  enum class Kind {
    InvalidRequest,  // bad URL, scheme, method or header
    Resolve,         // the host name is unknown
    Connect,         // refused, unreachable, or the connect time-out passed
    Tls,             // certificate, host name or pinned key did not verify
    Timeout,         // the overall time-out passed
    Stalled,         // the low-speed limit: the server stopped sending
    Cancelled,       // the token was cancelled (or the stream's reader went away)
    TooLarge,        // over max_body_bytes
    Transfer,        // anything else: reset connection, bad response, too many redirects
  };
  Kind kind;
  std::string message;  // for the owner: "Could not connect to 127.0.0.1:8080."
  std::string detail;   // libcurl's own words, for the log (never holds headers)
};

// The response body in pieces as they arrive, for SSE and NDJSON readers. Destroying it
// stops the transfer. Pieces are queued with backpressure: a reader that falls behind
// slows the transfer down rather than growing memory.
class BodyStream {
 public:
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  const ResponseHead& head() const { return head_; }
  long status() const { return head_.status; }

  // The next piece (never empty); std::nullopt once the body is complete. An Error if the
  // transfer failed or was cancelled mid-way.
  rt::Task<std::expected<std::optional<std::string>, Error>> next();

  // The rest of the body in one string (for error bodies); TooLarge past `max_bytes`.
  rt::Task<std::expected<std::string, Error>> read_rest(size_t max_bytes = 1 << 20);

  // Stops the transfer now; next() then reports Cancelled.
  void cancel();

  // Made by open_stream().
  struct State;
  BodyStream(std::shared_ptr<State> state, ResponseHead head);

 private:
  std::shared_ptr<State> state_;
  ResponseHead head_;
  bool done_ = false;
};

// The whole response. Suspends the coroutine, not a runtime thread.
rt::Task<std::expected<Response, Error>> fetch(Request request, Options options = {},
                                               CancelToken token = {});

// Starts a transfer and returns once the response head (status and headers) is in.
rt::Task<std::expected<BodyStream, Error>> open_stream(Request request, Options options = {},
                                                       CancelToken token = {});

// The same on the calling thread, for code outside the runtime (never on a runtime thread).
std::expected<Response, Error> fetch_blocking(const Request& request, const Options& options = {},
                                              const CancelToken& token = {});

// Streams on the calling thread: `on_head` once the head is in, then `on_data` for each
// piece. Either returning false stops the transfer (an Error of kind Cancelled).
std::expected<ResponseHead, Error> stream_blocking(const Request& request, const Options& options,
                                                   const CancelToken& token,
                                                   const std::function<bool(const ResponseHead&)>& on_head,
                                                   const std::function<bool(std::string_view)>& on_data);

}  // namespace korvelith_core::http
