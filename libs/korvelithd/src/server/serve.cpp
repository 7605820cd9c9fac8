// Each connection runs on a strand of its own: its request loop, the deadline timer, the
// stop callback and, while a streamed body is written, the read that notices a client
// going away.

#include "korvelithd/server.hpp"

#include "../socket_move.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/log.hpp>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <korvelith_core/base64.hpp>
#include <openssl/ssl.h>

#include "korvelithd/linger.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/state.hpp"
#include "server/h2.hpp"
#include "server/listening.hpp"

namespace korvelithd::server {

namespace {

namespace rt = korvelith_core::rt;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The first read of the next request, started while a streamed body is being written so
// that a client going away is seen at once.
// It also tells a handler still at work after its body that the client left.
struct EarlyRead {
  korvelith_core::Channel<char> done{1};
  error_code ec;
  std::optional<http::BodyChannel> channel;          // a streamed response's body, closed on a failed read
  std::optional<korvelith_core::CancelToken> gone;   // a handler's request, cancelled on a failed read
};

bool has_body(const bhttp::request_parser<bhttp::string_body>& parser) {
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

}  // namespace

std::chrono::steady_clock::time_point body_deadline(const Limits& limits, std::chrono::steady_clock::time_point since,
                                                    std::uint64_t received) {
  const auto bought = std::chrono::seconds(received / std::max<std::uint64_t>(limits.body_min_rate, 1));
  return since + limits.io_time + bought;
}

router::Router::Plan plan_for(Listening& l, const http::Message& head) {
  auto method = head.method_string();
  auto target = head.target();
  if (router::Router::serves_target(std::string_view(method.data(), method.size()),
                                    std::string_view(target.data(), target.size())))
    return l.plan(head);
  router::Router::Plan refused;
  refused.answer = http::text(http::Status::bad_request, "Bad Request");
  return refused;
}

namespace {

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, Strand strand, std::shared_ptr<Listening> listening, asio::ip::address peer,
             std::shared_ptr<void> peer_slot, rt::ConnectionThread thread)
      : thread_(std::move(thread)),
        io_(std::move(stream), linger::LingerLimits{.shut_time = listening->limits.io_time}),
        strand_(strand),
        deadline_(strand),
        stop_timer_(strand),
        l_(std::move(listening)),
        alive_(l_->alive),
        peer_(peer),
        peer_slot_(std::move(peer_slot)) {}

  // `self` is a parameter so that the frame holds the connection from its creation on.
  static rt::Task<void> run(std::shared_ptr<Connection> self) { co_await self->serve_connection(); }

 private:
  rt::Task<void> serve_connection() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    stop_callback_ = l_->stop.on_cancel([weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) {
          c->stop_seen_ = true;
          if (c->idle_) c->cancel_io();
          c->end_streams_after_grace();
        }
      });
    });
    auto closer = l_->closers.add([weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) {
          error_code ignored;
          c->io_.socket().close(ignored);
        }
      });
    });
    co_await serve_connection_protocol();
    become_busy();
    l_->closers.remove(closer);
    disarm();
    error_code ignored;
    io_.socket().close(ignored);
  }

  void cancel_io() {
    error_code ignored;
    io_.socket().cancel(ignored);
  }

  void end_streams_after_grace() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    stop_timer_.expires_after(l_->limits.stop_grace);
    stop_timer_.async_wait([weak](error_code ec) {
      auto c = weak.lock();
      if (ec || !c) return;
      c->stop_grace_over_ = true;
      if (c->streaming_) c->streaming_->close();
    });
  }

  void become_idle() {
    become_busy();
    idle_ = true;
    std::weak_ptr<Connection> weak = this->shared_from_this();
    idle_id_ = l_->idle.add([weak, strand = strand_] {
      asio::post(strand, [weak] {
        auto c = weak.lock();
        if (!c || !c->idle_) return;  // a request arrived meanwhile
        c->timed_out_ = true;         // ends as an idle connection whose time ran out
        c->cancel_io();
      });
    }, peer_);
  }
  void become_busy() {
    idle_ = false;
    if (idle_id_) l_->idle.remove(std::exchange(idle_id_, 0));
  }

  void arm(std::chrono::steady_clock::duration d) {
    std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(d);
    std::weak_ptr<Connection> weak = this->shared_from_this();
    deadline_.async_wait([weak, generation](error_code ec) {
      auto c = weak.lock();
      if (ec || !c || c->deadline_generation_ != generation) return;
      c->timed_out_ = true;
      c->cancel_io();
    });
  }
  void disarm() {
    ++deadline_generation_;
    deadline_.cancel();
  }

  bool stopping() const { return stop_seen_ || l_->stop.is_cancelled(); }

  // The read started during a streamed body must end before any other read starts.
  rt::Task<void> settle_early_read() {
    if (!early_) co_return;
    auto pending = std::move(early_);
    if (!pending->done.is_closed()) cancel_io();
    (void)co_await pending->done.recv();
  }

  rt::Task<void> linger_close() {
    disarm();
    co_await settle_early_read();
    (void)co_await io_.shutdown();
  }

  static constexpr bool kTls = std::is_same_v<Stream, linger::TlsStream>;

  enum class Protocol { Http1, Http2, Ended };

  // HTTP/2 when TLS negotiated "h2" or the client opens with the HTTP/2 preface; the
  // first bytes are read only as far as they can still be the preface.
  rt::Task<Protocol> choose_protocol() {
    if constexpr (kTls) {
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(io_.inner().native_handle(), &alpn, &alpn_len);
      if (std::string_view(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0) == "h2") co_return Protocol::Http2;
    }
    for (;;) {
      auto seen = beast::buffers_to_string(buffer_.data());
      const auto n = std::min(seen.size(), kH2Preface.size());
      if (seen.compare(0, n, kH2Preface.substr(0, n)) != 0) co_return Protocol::Http1;
      if (n == kH2Preface.size()) co_return Protocol::Http2;
      if (stopping()) {
        co_await linger_close();
        co_return Protocol::Ended;
      }
      become_idle();
      arm(l_->limits.head_time);
      auto space = buffer_.prepare(4096);
      auto [ec, got] = co_await io_.inner().async_read_some(space, kTuple);
      become_busy();
      disarm();
      buffer_.commit(got);
      if (!ec) continue;
      if (timed_out_) co_return Protocol::Ended;
      if (ec == asio::error::eof || stopping()) co_await linger_close();
      co_return Protocol::Ended;
    }
  }

  rt::Task<void> serve_connection_protocol() {
    auto protocol = co_await choose_protocol();
    if (protocol == Protocol::Ended) co_return;
    if (protocol == Protocol::Http1) co_return co_await serve_requests();
    H2Start start;
    start.preread = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto serving = serve_http2(std::move(start));  // named first: see write()
    co_await std::move(serving);
  }

  rt::Task<void> serve_http2(H2Start start) {
    start.peer = peer_;
    auto serving = serve_h2(io_, this->shared_from_this(), strand_, l_, std::move(start));
    // g++ 12 miscompiles a co_await inside a condition: take the result first.
    const bool orderly = co_await std::move(serving);
    if (orderly) co_await linger_close();
  }

  // An h2c upgrade is taken for a whole HTTP/1.1 request on a plain connection that
  // names it and carries readable settings.
  std::optional<std::string> upgrade_settings(const bhttp::request_parser<bhttp::string_body>& parser) const {
    if constexpr (kTls) return std::nullopt;
    const auto& head = parser.get();
    if (!parser.is_done() || head.version() != 11 || stopping()) return std::nullopt;
    // A request that carried a body is answered here, over HTTP/1.1 (a server may leave an
    // upgrade untaken): handed over, its body would wait for the client's preface outside
    // the plan that admitted it.
    if (!head.body().empty()) return std::nullopt;
    bool named = false;
    for (auto token : bhttp::token_list(head[bhttp::field::upgrade]))
      named = named || beast::iequals(token, "h2c");
    if (!named || head.count("HTTP2-Settings") != 1) return std::nullopt;
    auto value = head["HTTP2-Settings"];
    std::string_view text(value.data(), value.size());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    auto settings = korvelith_core::base64::decode_url_unpadded(text);
    if (!settings) settings = korvelith_core::base64::decode_url(text);
    if (!settings || settings->size() % 6 != 0) return std::nullopt;
    return settings;
  }

  rt::Task<void> serve_requests() {
    for (;;) {
      if (stopping()) co_return co_await linger_close();
      become_idle();
      arm(l_->limits.head_time);
      if (early_) {
        auto pending = std::move(early_);
        (void)co_await pending->done.recv();
        if (pending->ec) {
          become_busy();
          if (pending->ec == asio::error::eof || stopping()) co_return co_await linger_close();
          co_return;
        }
        if (stopping()) {
          become_busy();
          co_return co_await linger_close();
        }
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(l_->limits.header_limit);
      parser.body_limit(boost::none);  // each route's own limit is applied once it is known
      auto [ec, n] = co_await bhttp::async_read_header(io_.inner(), buffer_, parser, kTuple);
      become_busy();
      if (ec) {
        if (timed_out_) co_return;
        if (ec == bhttp::error::end_of_stream || stopping()) co_return co_await linger_close();
        if (ec == bhttp::error::header_limit) {
          auto large = http::text(http::Status::request_header_fields_too_large, "Request Header Fields Too Large");
          (void)co_await write(large, false, 11);
          co_return co_await linger_close();
        }
        if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
          auto bad = http::text(http::Status::bad_request, "Bad Request");
          (void)co_await write(bad, false, 11);
          co_return co_await linger_close();
        }
        co_return;  // the connection failed
      }
      auto next = co_await answer(parser);
      if (next == Next::Upgrade) {
        bhttp::response<bhttp::empty_body> switching{bhttp::status::switching_protocols, 11};
        switching.set(bhttp::field::connection, "Upgrade");
        switching.set(bhttp::field::upgrade, "h2c");
        arm(l_->limits.io_time);
        auto [wec, wn] = co_await bhttp::async_write(io_.inner(), switching, kTuple);
        disarm();
        if (wec) co_return;
        H2Start start;
        start.upgrade_settings = std::move(*upgrade_);
        start.upgraded = std::move(upgraded_);
        upgrade_.reset();
        start.preread = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        auto serving = serve_http2(std::move(start));
        co_return co_await std::move(serving);
      }
      if (next == Next::Close) co_return co_await linger_close();
    }
  }

  enum class Next { KeepAlive, Close, Upgrade };

  // Answers one request whose head is read, or hands it to HTTP/2 when it asks for the
  // upgrade.
  rt::Task<Next> answer(bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
      // A request whose codings do not end in chunked has no length it can be read by
      // (RFC 9112 6.3): its body could be taken for the next request.
      auto bad = http::text(http::Status::bad_request, "Bad Request");
      (void)co_await write(bad, false, version);
      co_return Next::Close;
    }
    auto plan = plan_for(*l_, head);
    std::optional<http::Response> response = std::move(plan.answer);

    if (!response && plan.streamed) {
      auto answering = answer_streamed(parser, plan, version);
      response = co_await std::move(answering);
      // A body left unread cannot be told from the next request.
      if (!parser.is_done() || body_failed_) keep_alive = false;
      if (stopping() || refused_for_key(*response)) keep_alive = false;
      const bool written = co_await write(*response, keep_alive, version);
      co_return written && keep_alive && !stopping() ? Next::KeepAlive : Next::Close;
    }
    if (!response && !parser.is_done()) {
      if (parser.content_length() && *parser.content_length() > plan.body_limit) {
        response = http::rejection(korvelith_core::decode::body_too_large());
      } else {
        auto expect = head[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
          arm(l_->limits.io_time);
          auto [wec, wn] = co_await bhttp::async_write(io_.inner(), proceed, kTuple);
          if (wec) co_return Next::Close;
        }
        parser.body_limit(plan.body_limit);
        const auto body_since = std::chrono::steady_clock::now();
        std::uint64_t body_bytes = 0;
        while (!parser.is_done()) {
          const auto left = body_deadline(l_->limits, body_since, body_bytes) - std::chrono::steady_clock::now();
          if (left <= std::chrono::steady_clock::duration::zero()) co_return Next::Close;
          arm(std::min<std::chrono::steady_clock::duration>(l_->limits.io_time, left));
          auto [rec, rn] = co_await bhttp::async_read_some(io_.inner(), buffer_, parser, kTuple);
          body_bytes += rn;
          if (rec == bhttp::error::body_limit) {
            response = http::rejection(korvelith_core::decode::body_too_large());
            break;
          }
          if (rec) co_return Next::Close;
        }
        disarm();
      }
    }
    if (auto settings = upgrade_settings(parser)) {
      upgrade_ = std::move(settings);
      upgraded_ = parser.release();
      co_return Next::Upgrade;
    }
    if (response) {
      // A body left unread cannot be told from the next request.
      if (!parser.is_done() && has_body(parser)) keep_alive = false;
    } else {
      auto request = make_request(parser.release(), std::move(plan.params), l_->state, io_.socket());
      auto answering = run_handler(plan.handler, request);
      response = co_await std::move(answering);
    }
    if (stopping() || refused_for_key(*response)) keep_alive = false;
    const bool written = co_await write(*response, keep_alive, version);
    co_return written && keep_alive && !stopping() ? Next::KeepAlive : Next::Close;
  }

  // A client without the key gets its answer and then loses the connection: kept open,
  // keyless connections would hold the listener's places for as long as they ask.
  static bool refused_for_key(const http::Response& response) {
    return response.message.result() == bhttp::status::unauthorized;
  }

  // The body of a streaming route, read from the connection as its handler asks: within
  // the route's limit and the body's deadline, a "100 Continue" sent only when the first
  // piece is asked for.
  class StreamedBody : public http::BodyReader {
   public:
    StreamedBody(Connection& c, bhttp::request_parser<bhttp::string_body>& parser, std::size_t limit,
                 unsigned version, korvelith_core::CancelToken gone)
        : c_(&c), parser_(&parser), limit_(limit), version_(version), gone_(std::move(gone)) {}
    void detach() { c_ = nullptr; }

    rt::Task<std::expected<std::optional<std::string>, http::BodyError>> next() override {
      using Out = std::expected<std::optional<std::string>, http::BodyError>;
      if (!c_) co_return Out(std::unexpect, http::Status::internal_server_error, "the request has been answered");
      if (failure_) co_return Out(std::unexpect, *failure_);
      auto& parser = *parser_;
      if (!started_) {
        started_ = true;
        if (parser.content_length() && *parser.content_length() > limit_)
          co_return fail(http::Status::payload_too_large, std::string(http::kBodyTooLarge));
        parser.body_limit(limit_);
        since_ = std::chrono::steady_clock::now();
        const auto& head = parser.get();
        if (!parser.is_done() && beast::iequals(head[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version_};
          c_->arm(c_->l_->limits.io_time);
          auto [wec, wn] = co_await bhttp::async_write(c_->io_.inner(), proceed, kTuple);
          c_->disarm();
          if (wec) co_return fail(http::Status::internal_server_error, "the connection failed: " + wec.message());
        }
      }
      for (;;) {
        auto& body = parser.get().body();
        if (!body.empty()) {
          std::string piece;
          piece.swap(body);
          co_return Out(std::move(piece));
        }
        if (parser.is_done()) {
          // The body is in: from here a read of the socket sees the client go while the
          // handler still works (waits for a permit, transcribes, ...).
          if (!watching_) {
            watching_ = true;
            c_->watch_for_gone(gone_);
          }
          co_return Out(std::nullopt);
        }
        const auto left = body_deadline(c_->l_->limits, since_, received_) - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
          co_return fail(http::Status::request_timeout, "the body did not arrive in time");
        c_->arm(std::min<std::chrono::steady_clock::duration>(c_->l_->limits.io_time, left));
        auto [ec, n] = co_await bhttp::async_read_some(c_->io_.inner(), c_->buffer_, parser, kTuple);
        c_->disarm();
        received_ += n;
        if (ec == bhttp::error::body_limit) co_return fail(http::Status::payload_too_large, std::string(http::kBodyTooLarge));
        if (ec && ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
          co_return fail(http::Status::bad_request, ec.message());
        if (ec) {
          const std::string why = c_->timed_out_ ? std::string("the body did not arrive in time") : ec.message();
          co_return fail(http::Status::internal_server_error, "the connection failed: " + why);
        }
      }
    }
   private:
    std::expected<std::optional<std::string>, http::BodyError> fail(http::Status status, std::string description) {
      failure_ = http::BodyError{status, std::move(description)};
      if (c_ && status != http::Status::payload_too_large) c_->body_failed_ = true;
      return std::unexpected(*failure_);
    }
    Connection* c_;
    bhttp::request_parser<bhttp::string_body>* parser_;
    std::size_t limit_;
    unsigned version_;
    korvelith_core::CancelToken gone_;
    bool watching_ = false;
    bool started_ = false;
    std::chrono::steady_clock::time_point since_;
    std::uint64_t received_ = 0;
    std::optional<http::BodyError> failure_;
  };

  rt::Task<http::Response> answer_streamed(bhttp::request_parser<bhttp::string_body>& parser,
                                           router::Router::Plan& plan, unsigned version) {
    body_failed_ = false;
    http::Message head = parser.get();
    auto request = make_request(std::move(head), std::move(plan.params), l_->state, io_.socket());
    auto body = std::make_shared<StreamedBody>(*this, parser, plan.body_limit, version, request.cancel);
    request.body = body;
    auto answering = run_handler(plan.handler, request);
    auto response = co_await std::move(answering);
    body->detach();
    co_return response;
  }

  rt::Task<bool> write(http::Response& response, bool keep_alive, unsigned version) {
    auto& message = response.message;
    message.version(version == 10 ? 10 : 11);
    message.keep_alive(keep_alive);
    if (!response.stream) {
      message.prepare_payload();
      bhttp::response_serializer<bhttp::string_body> serializer(message);
      while (!serializer.is_done()) {
        arm(l_->limits.io_time);
        auto [ec, n] = co_await bhttp::async_write_some(io_.inner(), serializer, kTuple);
        if (ec) co_return false;
      }
      disarm();
      co_return true;
    }
    // Named first: g++ 12 mishandles a class-type argument copied inside a co_await.
    auto streaming = write_stream(message, *response.stream, version == 10);
    co_return co_await std::move(streaming);
  }

  // HTTP/1.0 has no chunks: its body ends where the connection does.
  rt::Task<bool> write_stream(bhttp::response<bhttp::string_body>& message, http::BodyChannel channel,
                              bool until_close) {
    struct Closer {  // the producer learns at once that nobody reads any more
      http::BodyChannel ch;
      ~Closer() { ch.close(); }
    } closer{channel};
    // What is queued still goes out before the last chunk.
    streaming_ = channel;
    struct Forget {
      std::optional<http::BodyChannel>& streaming;
      ~Forget() { streaming.reset(); }
    } forget{streaming_};
    if (stop_grace_over_) channel.close();
    message.body().clear();
    if (until_close) message.keep_alive(false);
    else message.chunked(true);
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    arm(l_->limits.io_time);
    std::string head_bytes;
    if (!header_bytes(serializer, head_bytes)) co_return false;
    const asio::const_buffer head_buffer(head_bytes.data(), head_bytes.size());
    auto writing_head = write_now(head_buffer);
    const auto hec = co_await std::move(writing_head);
    if (hec) co_return false;
    disarm();

    // A handler that read its whole body has a read going already.
    auto early = early_ && !early_->done.is_closed() ? early_ : std::make_shared<EarlyRead>();
    early->channel = channel;
    if (early != early_) {
      early_ = early;
      asio::co_spawn(strand_, watch_client(this->shared_from_this(), early), [](std::exception_ptr) {});
    }

    // What is already waiting goes out with the piece just taken, in one write, and so
    // does the last chunk once the channel is closed behind them: nothing waits for a
    // piece still to come, and a burst (an answer's last tokens and its end) reaches the
    // client in one segment instead of one per piece, each waiting for its own wake-up.
    std::vector<std::string> batch;
    std::vector<std::array<char, 20>> sizes;
    std::vector<asio::const_buffer> buffers;
    std::string joined;
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    // One write is bounded: producers may refill the channel while it drains, and a write's
    // deadline must stay one a slow client can meet. The rest goes out on the next turn.
    static constexpr std::size_t kBatchBytes = 64 * 1024;
    while (auto piece = co_await channel.recv()) {
      if (early->done.is_closed() && early->ec) co_return false;  // the client went away
      batch.clear();
      std::size_t bytes = piece->size();
      if (!piece->empty()) batch.push_back(std::move(*piece));
      bool ended = false;
      while (bytes < kBatchBytes) {
        auto more = channel.try_recv();
        if (!more) {
          ended = more.error() == korvelith_core::ChannelError::Closed;
          break;
        }
        bytes += more->size();
        if (!more->empty()) batch.push_back(std::move(*more));
      }
      // A client gone meanwhile gets no last chunk: its answer did not end well.
      const bool last = ended && !until_close && !(early->done.is_closed() && early->ec);
      if (batch.empty() && !last) {
        if (ended) break;
        continue;
      }
      sizes.resize(batch.size());
      buffers.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (until_close) {
          buffers.emplace_back(asio::buffer(batch[i]));
          continue;
        }
        auto [end, ignored] = std::to_chars(sizes[i].data(), sizes[i].data() + sizes[i].size() - 2, batch[i].size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        buffers.emplace_back(sizes[i].data(), static_cast<std::size_t>(end - sizes[i].data()));
        buffers.emplace_back(asio::buffer(batch[i]));
        buffers.emplace_back(asio::buffer(kCrlf));
      }
      if (last) buffers.emplace_back(asio::buffer(kLastChunk));
      if constexpr (kTls) {
        // A TLS stream seals one buffer per record: joined, the write is one record, not
        // three for every piece.
        joined.clear();
        for (const auto& b : buffers) joined.append(static_cast<const char*>(b.data()), b.size());
        buffers.assign(1, asio::buffer(joined));
      }
      arm(l_->limits.io_time);
      auto writing = write_now(buffers);
      const auto ec = co_await std::move(writing);
      // The wait for the next piece is the producer's, not the client's: a paused or
      // slow producer must not end the stream.
      disarm();
      if (ec) co_return false;
      if (last) co_return true;
      if (ended) break;
    }
    if (early->done.is_closed() && early->ec) co_return false;
    if (until_close) co_return false;
    arm(l_->limits.io_time);
    auto [ec, n] = co_await asio::async_write(io_.inner(), asio::buffer(kLastChunk), kTuple);
    disarm();
    co_return !ec;
  }

  // Writes what the socket takes at once on this thread, and only the rest through the
  // reactor: a piece of a stream then reaches the client without a turn of the scheduler
  // (a wake-up of some thread) between the write and the next piece. The caller arms the
  // deadline for the rest.
  // `buffers` must outlive the task, which starts only when it is awaited: a named
  // sequence, never a temporary.
  template <class Buffers>
  rt::Task<error_code> write_now(const Buffers& buffers) {
    if constexpr (!kTls) {
      auto& socket = io_.inner();
      error_code ec;
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      const std::size_t total = beast::buffer_bytes(buffers);
      const std::size_t n = ec ? 0 : socket.write_some(buffers, ec);
      if (!ec && n == total) co_return error_code{};
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      beast::buffers_suffix<Buffers> rest(buffers);
      rest.consume(ec ? 0 : n);
      auto [wec, wn] = co_await asio::async_write(socket, rest, kTuple);
      co_return wec;
    } else {
      auto [wec, wn] = co_await asio::async_write(io_.inner(), buffers, kTuple);
      co_return wec;
    }
  }

  // The head of a response as bytes, from its serializer (which then writes the body);
  // false when the serializer failed.
  static bool header_bytes(bhttp::response_serializer<bhttp::string_body>& serializer, std::string& out) {
    serializer.split(true);
    error_code ec;
    while (!ec && !serializer.is_header_done()) {
      std::size_t taken = 0;
      serializer.next(ec, [&](error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
        taken = beast::buffer_bytes(buffers);
      });
      if (!ec) serializer.consume(taken);
    }
    return !ec;
  }

  // Starts the next request's first read while a handler runs on; a failed read cancels
  // `gone`.
  void watch_for_gone(korvelith_core::CancelToken gone) {
    if (early_) return;
    auto early = std::make_shared<EarlyRead>();
    early->gone = std::move(gone);
    early_ = early;
    asio::co_spawn(strand_, watch_client(this->shared_from_this(), early), [](std::exception_ptr) {});
  }

  static rt::Task<void> watch_client(std::shared_ptr<Connection> self, std::shared_ptr<EarlyRead> early) {
    auto space = self->buffer_.prepare(linger::kDiscardReadSize);
    auto [ec, n] = co_await self->io_.inner().async_read_some(space, kTuple);
    self->buffer_.commit(n);
    early->ec = ec;
    if (ec) {
      if (early->channel) early->channel->close();
      if (early->gone) early->gone->cancel();
    }
    early->done.close();
  }

  rt::ConnectionThread thread_;  // the thread the connection is served on, held while it lives
  linger::LingerIo<Stream> io_;
  Strand strand_;
  asio::steady_timer deadline_;
  asio::steady_timer stop_timer_;
  bool stop_grace_over_ = false;
  std::optional<http::BodyChannel> streaming_;  // the body being written, to end it after the stop
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  bool idle_ = false;
  std::uint64_t idle_id_ = 0;  // its place among the listener's idle connections
  bool stop_seen_ = false;
  bool body_failed_ = false;  // a streamed body's connection failed under its handler
  beast::flat_buffer buffer_;
  std::shared_ptr<EarlyRead> early_;
  std::optional<std::string> upgrade_;  // the HTTP2-Settings of a request being upgraded
  std::optional<http::Message> upgraded_;
  std::shared_ptr<Listening> l_;
  std::shared_ptr<void> alive_;
  asio::ip::address peer_;
  std::shared_ptr<void> peer_slot_;  // one of the peer's share of the listener's connections
  korvelith_core::CancelCallback stop_callback_;
};

// The process's connections, against `connection_budget()`.
std::atomic<std::size_t>& budget_used() {
  static std::atomic<std::size_t> used{0};
  return used;
}

template <class Stream>
void start_connection(Stream stream, tcp::endpoint peer, rt::ConnectionThread thread, const std::shared_ptr<Listening>& l) {
  auto strand = asio::make_strand(thread.executor());
  auto slot = l->peers.take(peer.address());
  // A peer holding its share (every local user is 127.0.0.1) or a full listener makes
  // room by closing the connection that has waited longest without a request in hand
  // (idle, or never having sent one): whoever connects now is more likely the owner
  // than whoever has sat on a connection longest.
  if (!slot && l->idle.close_oldest(peer.address())) slot = l->peers.take(peer.address(), true);
  bool admitted = slot && l->live.fetch_add(1) < l->limits.max_connections;
  if (slot && !admitted) {
    admitted = l->idle.close_oldest();
    if (!admitted) l->live.fetch_sub(1);
  }
  if (admitted && budget_used().fetch_add(1) >= connection_budget()) {
    // Out of descriptors: the new client is more likely to be waiting than the one that
    // has been quiet longest.
    if (!l->idle.close_oldest()) {
      budget_used().fetch_sub(1);
      l->live.fetch_sub(1);
      admitted = false;
    }
  }
  if (!admitted) {
    error_code ignored;
    stream.lowest_layer().close(ignored);
    return;
  }
  // Small frames (an HTTP/2 window update, a chunk of a stream) go out at once instead of
  // waiting for the client's delayed acknowledgement: several uploads on one HTTP/2
  // connection otherwise crawl at a few window updates a second.
  error_code no_delay_failed;
  stream.lowest_layer().set_option(tcp::no_delay(true), no_delay_failed);
  auto connection =
      std::make_shared<Connection<Stream>>(std::move(stream), strand, l, peer.address(), std::move(slot), std::move(thread));
  asio::co_spawn(strand, Connection<Stream>::run(std::move(connection)), [l](std::exception_ptr e) {
    budget_used().fetch_sub(1);
    l->live.fetch_sub(1);
    if (e) rt::report_task_failure("daemon connection", e);
  });
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

bool concerns_one_connection(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Drops its own hold on the connections and waits until the last one has ended; when
// the wait is aborted, every connection still open is closed at once.
rt::Task<void> wait_for_connections(std::shared_ptr<Listening> l) {
  l->alive.reset();
  try {
    (void)co_await l->all_gone.recv();
  } catch (const boost::system::system_error&) {
    l->closers.close_all();
    throw;
  }
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::size_t connection_budget() {
  static const std::size_t budget = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
    std::error_code walk_failed;
    std::size_t open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", walk_failed);
         !walk_failed && it != std::filesystem::directory_iterator(); it.increment(walk_failed))
      ++open;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t left = soft > open ? soft - open : 0;
    // Each request may hold an upstream connection, a file or a child's pipes besides.
    const std::size_t room = std::max<std::size_t>(32, left / 4);
    return left > room ? left - room : 1;
  }();
  return budget;
}

http::Request make_request(http::Message message, std::vector<std::pair<std::string, std::string>> params,
                           std::shared_ptr<state::AppState> state, const tcp::socket& socket) {
  http::Request request;
  error_code no_peer;
  const auto peer = socket.remote_endpoint(no_peer);
  if (!no_peer) request.peer = peer.address().to_string();
  request.message = std::move(message);
  auto target = request.message.target();
  std::string_view target_text(target.data(), target.size());
  request.path = std::string(router::Router::target_path(target_text));
  request.query = std::string(router::Router::target_query(target_text));
  request.params = std::move(params);
  if (state) request.cancel = state->stop_token().child();
  request.state = std::move(state);
  return request;
}

rt::Task<http::Response> run_handler(const http::Handler& handler, http::Request& request) {
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    korvelith_core::log::line("korvelithd", std::string("handler failed: ") + e.what());
  }
  co_return routes::api_error(http::Status::internal_server_error, "internal error", "internal_error");
}

std::shared_ptr<Listening> Listening::of(std::shared_ptr<const router::Router> router,
                                         std::shared_ptr<state::AppState> state, Limits limits) {
  auto token = state->stop_token();
  auto planner = [router, raw = state.get()](const http::Message& head) { return router->plan(*raw, head); };
  return std::make_shared<Listening>(std::move(planner), std::move(state), std::move(token), limits);
}

namespace {

rt::Task<std::expected<void, std::string>> serve_plain(tcp::acceptor acceptor, std::shared_ptr<Listening> l) {
  // Accepting runs on one of the connection threads: a connection then served on the
  // thread that accepted it is handed to no other.
  auto home = rt::connection_executor();
  if (auto failed = move_to(acceptor, home)) co_return std::unexpected("could not listen: " + failed.message());
  auto strand = asio::make_strand(home);
  auto held = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto stop_callback = l->stop.on_cancel([held, strand] {
    asio::post(strand, [held] {
      error_code ignored;
      held->close(ignored);
    });
  });
  // Accepting runs on the acceptor's strand, so the stop's close never races an accept.
  auto accept_loop = [](std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Listening> l,
                        rt::Executor home) -> rt::Task<void> {
    bool failing = false;
    std::chrono::milliseconds pause_for{50};
    for (;;) {
      if (l->stop.is_cancelled() || !acceptor->is_open()) co_return;
      tcp::socket socket(home);
      auto [ec] = co_await acceptor->async_accept(socket, kTuple);
      if (l->stop.is_cancelled() || !acceptor->is_open()) co_return;
      if (ec) {
        if (concerns_one_connection(ec)) continue;
        if (!failing) korvelith_core::log::line("serve", "accept failed: " + ec.message());
        failing = true;
        // Out of descriptors, the oldest idle connection makes room for the client that
        // waits; the wait grows while that does not help, so a full table is not spun on.
        const bool freed = out_of_descriptors(ec) && l->idle.close_oldest();
        pause_for = freed ? std::chrono::milliseconds(20) : std::min(pause_for * 2, std::chrono::milliseconds(1000));
        auto pause = korvelith_core::sleep_for(l->stop, pause_for);
        (void)co_await std::move(pause);
        continue;
      }
      failing = false;
      pause_for = std::chrono::milliseconds(50);
      error_code no_peer;
      auto peer = socket.remote_endpoint(no_peer);
      if (no_peer) continue;  // already gone
      // Served here unless another connection thread serves fewer connections.
      auto thread = rt::hold_connection_thread(home);
      if (thread.executor() != home && move_to(socket, thread.executor())) continue;  // closed
      start_connection(std::move(socket), peer, std::move(thread), l);
    }
  };
  auto loop = accept_loop(held, l, home);
  co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  error_code ignored;
  held->close(ignored);
  auto draining = wait_for_connections(l);
  co_await std::move(draining);
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<std::expected<void, std::string>> serve(tcp::acceptor acceptor, std::shared_ptr<const router::Router> router,
                                                 std::shared_ptr<state::AppState> state, Limits limits) {
  auto serving = serve_plain(std::move(acceptor), Listening::of(std::move(router), std::move(state), limits));
  co_return co_await std::move(serving);
}

rt::Task<std::expected<void, std::string>> serve(tcp::acceptor acceptor, http::Handler handler, std::size_t body_limit,
                                                 korvelith_core::CancelToken stop, Limits limits) {
  auto planner = [handler = std::move(handler), body_limit](const http::Message&) {
    router::Router::Plan plan;
    plan.handler = handler;
    plan.body_limit = body_limit;
    return plan;
  };
  auto serving = serve(std::move(acceptor), std::move(planner), std::move(stop), limits);
  co_return co_await std::move(serving);
}

rt::Task<std::expected<void, std::string>> serve(tcp::acceptor acceptor,
                                                 std::function<router::Router::Plan(const http::Message&)> planner,
                                                 korvelith_core::CancelToken stop, Limits limits) {
  auto l = std::make_shared<Listening>(std::move(planner), nullptr, std::move(stop), limits);
  auto serving = serve_plain(std::move(acceptor), std::move(l));
  co_return co_await std::move(serving);
}

rt::Task<std::expected<void, std::string>> serve(tls::TlsListener listener,
                                                 std::shared_ptr<const router::Router> router,
                                                 std::shared_ptr<state::AppState> state, Limits limits) {
  auto l = Listening::of(std::move(router), std::move(state), limits);
  auto strand = asio::make_strand(rt::io());
  struct Held {
    std::optional<tls::TlsListener> listener;
  };
  auto held = std::make_shared<Held>();
  held->listener.emplace(std::move(listener));
  auto stop_callback = l->stop.on_cancel([held, strand] {
    asio::post(strand, [held] { held->listener.reset(); });
  });
  auto accept_loop = [](std::shared_ptr<Held> held, std::shared_ptr<Listening> l) -> rt::Task<void> {
    for (;;) {
      if (l->stop.is_cancelled() || !held->listener) co_return;
      auto accepted = co_await held->listener->accept();
      if (!accepted || l->stop.is_cancelled()) co_return;
      // On the connection thread its socket was accepted on.
      start_connection(std::move(accepted->stream), accepted->peer, std::move(accepted->thread), l);
    }
  };
  auto loop = accept_loop(held, l);
  co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  held->listener.reset();
  auto draining = wait_for_connections(l);
  co_await std::move(draining);
  co_return std::expected<void, std::string>{};
}

}  // namespace korvelithd::server
