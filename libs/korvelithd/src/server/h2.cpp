// One nghttp2 server session per connection, driven from the connection's strand: a
// reader feeds what arrives to the session, a writer sends what the session queues, and
// every stream's handler, and the pump of a streamed body, is a task on the same strand,
// so the session is never touched from two places at once.

#include "server/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <deque>

#include "korvelithd/state.hpp"

namespace korvelithd::server {

namespace {

namespace rt = korvelith_core::rt;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kWriteBatch = 64 * 1024;
// What a client may send on a stream before any window is given back: our settings keep
// the protocol's initial window.
constexpr std::uint64_t kInitialWindow = NGHTTP2_INITIAL_WINDOW_SIZE;
// The least window a WINDOW_UPDATE must give back to count as a slow reader's progress.
constexpr std::int32_t kWindowProgress = 16 * 1024;

// Hop-by-hop headers have no meaning on HTTP/2 and make a peer fail the stream.
bool hop_by_hop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te" || lower == "http2-settings";
}

// The body of a stream whose route reads it in pieces: what has arrived and not yet been
// taken, whose window is given back only as the handler takes it, so a stream holds at
// most its window whatever the size of its body.
struct H2Feed : http::BodyReader {
  std::deque<std::string> pieces;
  std::uint64_t received = 0;  // in all, against the route's limit
  std::size_t limit = 0;
  bool declared_too_large = false;
  bool ended = false;    // the client ended its side
  bool waiting = false;  // the handler waits for the client
  bool detached = false;  // the handler has answered
  std::optional<http::BodyError> failure;
  korvelith_core::Channel<char> wake{1};
  std::function<void(std::size_t)> consume;  // gives window back for bytes taken
  std::function<void()> kick;                // the connection rechecks what it waits for

  void notify() { (void)wake.try_send(0); }
  void fail(http::Status status, std::string description) {
    if (!failure) failure = http::BodyError{status, std::move(description)};
    pieces.clear();
    notify();
  }

  rt::Task<std::expected<std::optional<std::string>, http::BodyError>> next() override {
    using Out = std::expected<std::optional<std::string>, http::BodyError>;
    if (declared_too_large) fail(http::Status::payload_too_large, std::string(http::kBodyTooLarge));
    for (;;) {
      if (detached) co_return Out(std::unexpect, http::Status::internal_server_error, "the request has been answered");
      if (failure) co_return Out(std::unexpect, *failure);
      if (!pieces.empty()) {
        std::string piece = std::move(pieces.front());
        pieces.pop_front();
        if (consume) consume(piece.size());
        co_return Out(std::move(piece));
      }
      if (ended) co_return Out(std::nullopt);
      waiting = true;
      if (kick) kick();
      (void)co_await wake.recv();
      waiting = false;
    }
  }
};

struct H2Stream {
  std::int32_t id = 0;
  http::Message head;     // headers as they arrive, then the body
  std::string method, path, authority;
  std::size_t header_bytes = 0;  // of the head held, within the connection's header budget
  bool head_done = false;
  bool request_done = false;  // the client ended its side
  bool answered = false;      // a response has been submitted
  bool closed = false;        // the session closed the stream
  std::uint64_t discarded = 0;  // request body dropped after the answer
  bool reset_sent = false;
  router::Router::Plan plan;

  // The request body against the connection's budget. A stream is admitted in the order
  // streams opened, once the budget has room for all of its body; until then its own
  // window is not given back, so it holds at most the initial window.
  std::uint64_t cap = 0;         // the most its body can hold: the declared length or the route's limit
  bool admitted = false;
  std::uint64_t reserved = 0;    // of the budget, while admitted
  std::uint64_t held = 0;        // body bytes held for it, its handler's included
  std::uint64_t unconsumed = 0;  // received while not admitted: stream window not yet given back
  std::uint64_t body_bytes = 0;  // received in all, for the body's deadline
  std::chrono::steady_clock::time_point body_since;
  bool handling = false;         // its handler has the body
  std::shared_ptr<H2Feed> feed;  // a streaming route's body, fed while its handler runs
  std::optional<korvelith_core::CancelToken> cancel;  // its handler's request, cancelled when the stream goes
  std::optional<asio::steady_timer> grace;  // answered before its body: the reset's wait

  // The response body: whole, or fed piece by piece from `channel`.
  std::string body;
  std::size_t sent = 0;
  std::optional<http::BodyChannel> channel;
  bool eof = false;                          // the producer closed its channel
  korvelith_core::Channel<char> drained{1};  // `body` has been sent to the session
  std::shared_ptr<void> counted;             // one of the connection's requests in hand
};

template <class Stream>
class H2Connection : public std::enable_shared_from_this<H2Connection<Stream>> {
 public:
  H2Connection(linger::LingerIo<Stream>& io, std::shared_ptr<void> owner, Strand strand,
               std::shared_ptr<Listening> l)
      : io_(io),
        owner_(std::move(owner)),
        strand_(strand),
        l_(std::move(l)),
        alive_(l_->alive),
        read_timer_(strand),
        stop_timer_(strand),
        write_timer_(strand) {}

  ~H2Connection() {
    if (idle_id_) l_->idle.remove(idle_id_);
    if (session_) nghttp2_session_del(session_);
  }

  rt::Task<bool> run(H2Start start) {
    peer_ = start.peer;
    if (!open_session(start)) co_return false;
    std::weak_ptr<H2Connection> weak = this->shared_from_this();
    stop_callback_ = l_->stop.on_cancel([weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) {
          c->go_away();
          c->end_streams_after_grace();
        }
      });
    });
    if (start.upgraded) upgraded_stream(std::move(*start.upgraded));

    auto self = this->shared_from_this();
    asio::co_spawn(strand_, read_loop(self, std::move(start.preread)), [](std::exception_ptr e) {
      if (e) rt::report_task_failure("http/2 reader", e);
    });
    bool orderly = co_await write_loop();

    ended_ = true;
    if (idle_id_) l_->idle.remove(std::exchange(idle_id_, 0));
    cancel_timers();
    error_code ignored;
    io_.socket().cancel(ignored);
    (void)co_await reader_done_.recv();
    for (auto& [id, stream] : streams_) stop_stream(*stream);
    streams_.clear();
    nghttp2_session_del(session_);
    session_ = nullptr;
    stop_callback_ = {};
    co_return orderly && !failed_;
  }

 private:
  // ---- the session ---------------------------------------------------------------------

  bool open_session(const H2Start& start) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Window is given back by hand, for what the body budget lets the connection hold.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    if (start.upgraded) {
      const bool head_request = start.upgraded->method() == bhttp::verb::head;
      rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(start.upgrade_settings.data()),
                                    start.upgrade_settings.size(), head_request ? 1 : 0, nullptr);
      if (rv != 0) return false;
    }
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, l_->limits.h2_streams}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  void kick() { (void)wake_.try_send(0); }

  // No new streams; those open finish, then the session ends.
  // Streams still answering after the stop's grace end as complete responses: what their
  // producer queued goes out, then END_STREAM.
  void end_streams_after_grace() {
    stop_timer_.expires_after(l_->limits.stop_grace);
    stop_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto c = weak.lock();
      if (ec || !c || c->ended_) return;
      for (auto& [id, stream] : c->streams_)
        if (stream->channel && !stream->eof && !stream->closed) stream->channel->close();
    });
  }

  void go_away() {
    if (!session_ || ended_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    kick();
  }

  static rt::Task<void> read_loop(std::shared_ptr<H2Connection> self, std::string preread) {
    bool go_on = preread.empty() || self->feed(preread.data(), preread.size());
    std::array<char, kReadSize> buffer;
    while (go_on && !self->ended_) {
      auto [ec, n] = co_await self->io_.inner().async_read_some(asio::buffer(buffer), kTuple);
      if (ec) {
        // The client closing its side ends the session in order; a cancel is ours.
        if (ec != asio::error::eof && ec != asio::error::operation_aborted && !self->ended_) self->failed_ = true;
        break;
      }
      go_on = self->feed(buffer.data(), n);
    }
    self->read_ended_ = true;
    self->reader_done_.close();
    self->kick();
  }

  bool feed(const char* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    kick();
    if (rv < 0) {
      protocol_failed_ = true;
      return false;
    }
    return true;
  }

  // What the session has queued, up to one batch; false when the session failed.
  bool take_output() {
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto got = nghttp2_session_mem_send(session_, &data);
      if (got < 0) return false;
      if (got == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(got));
    }
    return true;
  }

  // Sends what the session has queued; false when a write failed.
  rt::Task<bool> flush() {
    for (;;) {
      if (!take_output()) co_return false;
      if (out_.empty()) co_return true;
      arm(write_timer_, write_generation_, l_->limits.io_time, [](H2Connection& c) {
        error_code ignored;
        c.io_.socket().cancel(ignored);
      });
      auto [ec, written] = co_await asio::async_write(io_.inner(), asio::buffer(out_), kTuple);
      ++write_generation_;
      write_timer_.cancel();
      if (ec) co_return false;
    }
  }

  rt::Task<bool> write_loop() {
    for (;;) {
      const bool sent = co_await flush();
      if (!sent) {
        failed_ = true;
        co_return false;
      }
      if (read_ended_ || protocol_failed_) co_return !failed_;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return true;
      watch_reads();
      auto woken = wake_.recv();
      (void)co_await std::move(woken);
    }
  }

  // The read deadline follows what the connection waits for: the head time while no
  // stream is open (the HTTP/1.1 side's wait for a request head); the I/O time while the
  // client owes bytes, a request head, a body it may send or the window to send a
  // response on, so a client that stops sending or stops reading cannot hold a
  // connection; none while only handlers and quiet streams are busy. Only HEADERS, DATA
  // that carries bytes, and window given back while an answer waits on it count as the
  // client's progress: a PING or an empty DATA frame a minute keeps nothing open. A stream
  // answered before its body owes nothing (it is reset after a grace), nor does one that
  // waits for the budget: that wait is ours.
  enum class Waiting { Nothing, Idle, Client };
  bool owes(const H2Stream& s) const {
    if (!s.request_done) return !s.answered && (!s.head_done || s.admitted || (s.feed && s.feed->waiting));
    if (!s.answered || s.sent >= s.body.size()) return false;
    return nghttp2_session_get_stream_remote_window_size(session_, s.id) <= 0 ||
           nghttp2_session_get_remote_window_size(session_) <= 0;
  }
  // Whether some stream's answer has bytes left to send.
  bool response_waiting() const {
    for (const auto& [id, s] : streams_)
      if (s->answered && s->sent < s->body.size()) return true;
    return false;
  }
  void watch_reads() {
    Waiting now = Waiting::Nothing;
    if (streams_.empty()) {
      now = Waiting::Idle;
    } else {
      for (auto& [id, s] : streams_)
        if (owes(*s)) now = Waiting::Client;
    }
    if (now == Waiting::Nothing) {
      if (waiting_ != Waiting::Nothing) {
        ++read_generation_;
        read_timer_.cancel();
      }
    } else if (now == Waiting::Idle && waiting_ != Waiting::Idle) {
      arm(read_timer_, read_generation_, l_->limits.head_time, [](H2Connection& c) { c.go_away(); });
      // Without a stream the connection waits for a request as an idle HTTP/1.1 one does,
      // and like one makes room when the listener is full.
      if (!idle_id_)
        idle_id_ = l_->idle.add([weak = this->weak_from_this(), strand = strand_] {
          asio::post(strand, [weak] {
            auto c = weak.lock();
            if (!c || c->ended_ || !c->session_ || !c->streams_.empty()) return;
            nghttp2_session_terminate_session(c->session_, NGHTTP2_NO_ERROR);
            c->kick();
          });
        }, peer_);
    } else if (now == Waiting::Client && (waiting_ != Waiting::Client || last_progress_ != client_progress_seen_)) {
      client_progress_seen_ = last_progress_;
      // As on HTTP/1.1, the connection fails.
      arm(read_timer_, read_generation_, l_->limits.io_time, [](H2Connection& c) {
        if (c.session_ && !c.ended_) nghttp2_session_terminate_session(c.session_, NGHTTP2_NO_ERROR);
        c.kick();
      });
    }
    if (now != Waiting::Idle && idle_id_) l_->idle.remove(std::exchange(idle_id_, 0));
    waiting_ = now;
  }

  template <class Fire>
  void arm(asio::steady_timer& timer, std::uint64_t& generation, std::chrono::steady_clock::duration d, Fire fire) {
    const std::uint64_t mine = ++generation;
    timer.expires_after(d);
    std::weak_ptr<H2Connection> weak = this->shared_from_this();
    timer.async_wait([weak, mine, &generation, fire](error_code ec) {
      auto c = weak.lock();
      if (ec || !c || c->ended_ || generation != mine) return;
      fire(*c);
    });
  }

  void cancel_timers() {
    ++read_generation_;
    ++write_generation_;
    read_timer_.cancel();
    write_timer_.cancel();
  }

  // ---- streams -------------------------------------------------------------------------

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<H2Stream> add_stream(std::int32_t id) {
    auto stream = std::make_shared<H2Stream>();
    stream->id = id;
    stream->head.version(11);
    ++*counter_;
    stream->counted = std::shared_ptr<void>(nullptr, [count = counter_](void*) { --*count; });
    streams_.emplace(id, stream);
    return stream;
  }

  // Makes the request head of the stream and decides, as the HTTP/1.1 side does, whether
  // it is answered before its body.
  void head_complete(H2Stream& s, bool body_follows) {
    s.head_done = true;
    auto verb = bhttp::string_to_verb(s.method);
    if (verb == bhttp::verb::unknown) s.head.method_string(s.method);
    else s.head.method(verb);
    s.head.target(s.path);
    if (!s.authority.empty() && s.head.find(bhttp::field::host) == s.head.end())
      s.head.set(bhttp::field::host, s.authority);
    s.plan = plan_for(*l_, s.head);
    if (s.plan.answer) {
      auto answer = std::move(*s.plan.answer);
      respond(s, std::move(answer));
      return;
    }
    if (s.plan.streamed) {
      start_streamed(s, body_follows);
      return;
    }
    if (!body_follows) return;
    s.body_since = std::chrono::steady_clock::now();
    s.cap = s.plan.body_limit;
    auto length = s.head.find(bhttp::field::content_length);
    if (length != s.head.end()) {
      std::uint64_t declared = 0;
      auto v = length->value();
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
      if (ec == std::errc{} && end == v.data() + v.size()) s.cap = std::min<std::uint64_t>(declared, s.cap);
      if (ec == std::errc{} && end == v.data() + v.size() && declared > s.plan.body_limit) {
        respond(s, http::rejection(korvelith_core::decode::body_too_large()));
        return;
      }
    }
    admit_waiting();
  }

  // A streaming route's handler starts with the head; its body arrives through the feed,
  // outside the connection's body budget: it holds no more than the stream's window.
  void start_streamed(H2Stream& s, bool body_follows) {
    auto it = streams_.find(s.id);
    if (it == streams_.end()) return;
    auto feed = std::make_shared<H2Feed>();
    feed->limit = s.plan.body_limit;
    feed->ended = !body_follows;
    auto length = s.head.find(bhttp::field::content_length);
    if (length != s.head.end()) {
      std::uint64_t declared = 0;
      auto v = length->value();
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
      if (ec == std::errc{} && end == v.data() + v.size() && declared > s.plan.body_limit) feed->declared_too_large = true;
    }
    std::weak_ptr<H2Connection> weak = this->shared_from_this();
    std::weak_ptr<H2Stream> stream = it->second;
    feed->consume = [weak, stream](std::size_t n) {
      auto c = weak.lock();
      auto st = stream.lock();
      if (!c || !st || !c->session_ || c->ended_ || st->closed) return;
      nghttp2_session_consume_stream(c->session_, st->id, n);
      c->kick();
    };
    feed->kick = [weak] {
      if (auto c = weak.lock()) c->kick();
    };
    s.body_since = std::chrono::steady_clock::now();
    s.feed = std::move(feed);
    s.handling = true;
    auto handling = handle(this->shared_from_this(), it->second);
    asio::co_spawn(strand_, std::move(handling), [](std::exception_ptr e) {
      if (e) rt::report_task_failure("http/2 stream", e);
    });
  }

  // Admits waiting bodies in the order their streams opened while the budget has room:
  // what admitted streams may still hold, plus an initial window for every other stream
  // the connection may have open. With nothing admitted the oldest goes in whatever its
  // size, so that a body larger than the budget still arrives.
  void admit_waiting() {
    if (!session_ || ended_) return;
    const std::uint64_t others = std::uint64_t(l_->limits.h2_streams) * kInitialWindow;
    const std::uint64_t room = l_->limits.h2_body_budget > others ? l_->limits.h2_body_budget - others : 0;
    for (auto& [id, stream] : streams_) {
      H2Stream& s = *stream;
      if (s.admitted || !s.head_done || s.request_done || s.answered) continue;
      if (s.feed) continue;  // a streamed body is held by its stream's window, not the budget
      if (reserved_ != 0 && reserved_ + s.cap > room) break;
      s.admitted = true;
      // The wait for the budget was ours: the body's deadline runs from here.
      s.body_since = std::chrono::steady_clock::now();
      s.body_bytes = 0;
      // A declared length is room taken once: a body grown by doubling would hold up to
      // half as much again while it grows.
      if (s.head.find(bhttp::field::content_length) != s.head.end()) s.head.body().reserve(s.cap);
      s.reserved = s.cap;
      reserved_ += s.cap;
      if (s.unconsumed) nghttp2_session_consume_stream(session_, s.id, std::exchange(s.unconsumed, 0));
      kick();
    }
  }

  // The body is done with: its bytes leave the budget, and the stream's window, if it is
  // still open, is given back so that what follows can be dropped.
  void release(H2Stream& s) {
    s.held = 0;
    reserved_ -= std::exchange(s.reserved, 0);
    if (session_ && s.unconsumed) nghttp2_session_consume_stream(session_, s.id, std::exchange(s.unconsumed, 0));
    admit_waiting();
  }

  void request_complete(H2Stream& s) {
    s.request_done = true;
    if (s.feed) {
      s.feed->ended = true;
      s.feed->notify();
      return;
    }
    if (s.reserved > s.held) {  // the rest of the reservation will not be needed
      reserved_ -= s.reserved - s.held;
      s.reserved = s.held;
      admit_waiting();
    }
    if (s.answered || !s.head_done) return;
    auto it = streams_.find(s.id);
    if (it == streams_.end()) return;
    s.handling = true;
    auto handling = handle(this->shared_from_this(), it->second);
    asio::co_spawn(strand_, std::move(handling), [](std::exception_ptr e) {
      if (e) rt::report_task_failure("http/2 stream", e);
    });
  }

  // The HTTP/1.1 request that asked for the upgrade, answered on stream 1 once the
  // client's preface has arrived: a client reads what follows the 101 into a buffer of
  // its own until it has switched, and a whole response there can overflow it.
  void upgraded_stream(http::Message message) {
    auto stream = add_stream(1);
    for (auto name : {bhttp::field::connection, bhttp::field::upgrade}) message.erase(name);
    message.erase("HTTP2-Settings");
    stream->method = std::string(message.method_string());
    stream->head = std::move(message);
    stream->head_done = true;
    stream->request_done = true;
    upgrade_waiting_ = true;
  }

  void start_upgraded() {
    upgrade_waiting_ = false;
    H2Stream* s = find(1);
    if (!s) return;
    s->plan = plan_for(*l_, s->head);
    if (s->plan.answer) {
      auto answer = std::move(*s->plan.answer);
      respond(*s, std::move(answer));
      return;
    }
    request_complete(*s);
  }

  static rt::Task<void> handle(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> s) {
    auto request = make_request(std::move(s->head), std::move(s->plan.params), self->l_->state, self->io_.socket());
    request.body = s->feed;
    s->cancel = request.cancel;
    if (s->closed) request.cancel.cancel();
    self->drop_head(*s);
    auto answering = run_handler(s->plan.handler, request);
    auto response = co_await std::move(answering);
    if (s->feed) {
      s->feed->detached = true;
      s->feed->pieces.clear();
    }
    std::string().swap(request.message.body());
    self->release(*s);
    if (s->closed || self->ended_) {
      if (response.stream) response.stream->close();
      co_return;
    }
    self->respond(*s, std::move(response));
  }

  // The head is no longer needed: its bytes leave the connection's header budget at once,
  // so that a stream answered before its body (a refused key, say) holds no more than its
  // record while the client keeps it open.
  void drop_head(H2Stream& s) {
    header_bytes_ -= std::exchange(s.header_bytes, 0);
    s.head = http::Message{};
    std::string().swap(s.path);
    std::string().swap(s.authority);
  }

  // Refused while its head arrives: reset, and its record goes at once, so what follows of
  // its head is decoded and dropped.
  void refuse_head(H2Stream& s) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
    drop_head(s);
    stop_stream(s);
    streams_.erase(s.id);
    kick();
  }

  void respond(H2Stream& s, http::Response response) {
    if (s.answered || s.closed || !session_) {
      if (response.stream) response.stream->close();
      return;
    }
    s.answered = true;
    drop_head(s);
    if (!s.request_done) {
      release(s);
      reset_after_grace(s);
    }
    auto& message = response.message;
    const unsigned status = message.result_int();
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& field : message) {
      auto name = korvelith_core::utf8::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
      if (hop_by_hop(name) || name == "content-length") continue;
      auto value = field.value();
      fields.emplace_back(std::move(name), std::string(value.data(), value.size()));
    }
    const bool no_body = s.method == "HEAD" || status == 204 || status == 304;
    if (response.stream) {
      s.channel = std::move(*response.stream);
    } else {
      s.body = std::move(message.body());
      if (status != 204 && status != 304) fields.emplace_back("content-length", std::to_string(s.body.size()));
      if (no_body) s.body.clear();
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields)
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                               name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    const bool with_data = s.channel.has_value() || !s.body.empty();
    if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), with_data ? &provider : nullptr) != 0) {
      stop_stream(s);
      return;
    }
    // As on HTTP/1.1, a request refused for its key ends the connection: the answer goes
    // out, and no new stream is taken (each would count as progress and keep it open).
    if (status == 401) go_away();
    if (s.channel) {
      auto it = streams_.find(s.id);
      auto pumping = pump(this->shared_from_this(), it->second);
      asio::co_spawn(strand_, std::move(pumping), [](std::exception_ptr e) {
        if (e) rt::report_task_failure("http/2 body", e);
      });
    }
    kick();
  }

  // Moves the producer's pieces to the session one at a time: the next is taken only
  // once the last has gone out, so the stream's flow-control window holds the producer
  // back through the channel.
  static rt::Task<void> pump(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> s) {
    http::BodyChannel channel = *s->channel;
    struct Closer {  // the producer learns at once that nobody reads any more
      http::BodyChannel ch;
      ~Closer() { ch.close(); }
    } closer{channel};
    auto gone = [&] { return s->closed || self->ended_; };
    while (!gone()) {
      auto piece = co_await channel.recv();
      if (!piece || gone()) break;
      if (piece->empty()) continue;
      s->body = std::move(*piece);
      s->sent = 0;
      self->resume(*s);
      while (!s->body.empty() && !gone()) (void)co_await s->drained.recv();
    }
    if (gone()) co_return;
    s->eof = true;
    self->resume(*s);
  }

  // A stream answered before its body is told to stop sending once the lingering close's
  // grace has passed: the client has had its chance to read the answer, and the stream
  // would otherwise hold its place for as long as the client likes. The timer goes with
  // the stream, so streams that close at once leave nothing waiting.
  void reset_after_grace(H2Stream& s) {
    auto it = streams_.find(s.id);
    if (it == streams_.end()) return;
    s.grace.emplace(strand_, linger::kLingerTime);
    s.grace->async_wait(
        [weak = this->weak_from_this(), stream = std::weak_ptr<H2Stream>(it->second)](error_code ec) {
          auto self = weak.lock();
          auto st = stream.lock();
          if (ec || !self || !st) return;
          if (!self->session_ || self->ended_ || st->closed || st->request_done || st->reset_sent) return;
          st->reset_sent = true;
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
          self->kick();
        });
  }

  void resume(H2Stream& s) {
    if (!session_ || ended_ || s.closed) return;
    nghttp2_session_resume_data(session_, s.id);
    kick();
  }

  // The stream is gone: its producer must let go of what it holds.
  void stop_stream(H2Stream& s) {
    s.closed = true;
    if (s.cancel) s.cancel->cancel();
    if (s.feed && !s.feed->ended) s.feed->fail(http::Status::internal_server_error, "the stream was closed");
    header_bytes_ -= std::exchange(s.header_bytes, 0);
    if (s.grace) s.grace->cancel();
    if (s.channel) s.channel->close();
    (void)s.drained.try_send(0);
  }

  // ---- nghttp2 callbacks ---------------------------------------------------------------

  static H2Connection& self_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    const std::size_t left = s.body.size() - s.sent;
    if (left == 0) {
      if (s.channel && !s.eof) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t n = std::min(length, left);
    std::memcpy(buf, s.body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.body.size()) {
      if (s.channel) {
        s.body.clear();
        s.sent = 0;
        (void)s.drained.try_send(0);
      } else {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (*c.counter_ >= c.l_->limits.h2_streams) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    c.add_stream(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& c = self_of(user_data);
    H2Stream* s = c.find(frame->hd.stream_id);
    if (!s || s->head_done) return 0;  // refused, or trailers
    const std::size_t bytes = namelen + valuelen + 32;
    if (s->header_bytes + bytes > c.l_->limits.header_limit || c.header_bytes_ + bytes > c.l_->limits.h2_header_budget) {
      c.refuse_head(*s);
      return 0;
    }
    s->header_bytes += bytes;
    c.header_bytes_ += bytes;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") s->method = v;
    else if (n == ":path") s->path = v;
    else if (n == ":authority") s->authority = v;
    else if (n.starts_with(':')) return 0;
    else {
      try {
        s->head.insert(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(v.data(), v.size()));
      } catch (const std::exception&) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& c = self_of(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && c.upgrade_waiting_) c.start_upgraded();
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
      // A client reading a response slowly gives window back as it reads: that is its
      // progress while a response waits on it. A small increment buys nothing.
      if (frame->window_update.window_size_increment >= kWindowProgress && c.response_waiting()) ++c.last_progress_;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    // DATA counts only when it carries bytes: an empty frame a minute must hold nothing
    // open, as a PING does not.
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.length > frame->data.padlen) ++c.last_progress_;
    H2Stream* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done) {
      if (ends) s->request_done = true;  // an answer at the head then needs no grace
      c.head_complete(*s, !ends);
    }
    if (ends) c.request_complete(*s);
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& c = self_of(user_data);
    H2Stream* s = c.find(stream_id);
    if (!s || !s->head_done || s->answered) {
      // Dropped, so its window comes back at once: a refused stream costs no memory.
      nghttp2_session_consume(session, stream_id, len);
      if (!s || !s->head_done) return 0;
      // The rest of a refused body is read and dropped, as a closing HTTP/1.1 connection
      // lingers, and only past that budget or that grace (reset_after_grace) is the
      // client told to stop: some clients take a reset after the response for a failed
      // request.
      s->discarded += len;
      if (s->discarded > linger::kLingerBudget && !s->reset_sent) {
        s->reset_sent = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    if (s->feed) {
      nghttp2_session_consume_connection(session, len);
      auto& feed = *s->feed;
      if (feed.failure || feed.detached) {
        nghttp2_session_consume_stream(session, stream_id, len);
        return 0;
      }
      s->body_bytes += len;
      feed.received += len;
      if (feed.received > feed.limit) {
        nghttp2_session_consume_stream(session, stream_id, len);
        feed.fail(http::Status::payload_too_large, std::string(http::kBodyTooLarge));
        return 0;
      }
      if (std::chrono::steady_clock::now() > body_deadline(c.l_->limits, s->body_since, s->body_bytes)) {
        nghttp2_session_consume_stream(session, stream_id, len);
        feed.fail(http::Status::request_timeout, "the body did not arrive in time");
        return 0;
      }
      feed.pieces.emplace_back(reinterpret_cast<const char*>(data), len);
      feed.notify();
      return 0;
    }
    s->body_bytes += len;
    if (s->admitted && std::chrono::steady_clock::now() > body_deadline(c.l_->limits, s->body_since, s->body_bytes)) {
      nghttp2_session_consume(session, stream_id, len);
      c.respond(*s, http::text(http::Status::request_timeout, "Request Timeout"));
      return 0;
    }
    auto& body = s->head.body();
    if (body.size() + len > s->plan.body_limit) {
      nghttp2_session_consume(session, stream_id, len);
      body.clear();
      body.shrink_to_fit();
      c.respond(*s, http::rejection(korvelith_core::decode::body_too_large()));
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    s->held += len;
    // The connection's window always comes back: each stream's own window is what bounds
    // what the client may send.
    nghttp2_session_consume_connection(session, len);
    if (s->admitted) nghttp2_session_consume_stream(session, stream_id, len);
    else s->unconsumed += len;
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& c = self_of(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto stream = it->second;
    c.stop_stream(*stream);
    c.streams_.erase(it);
    // A handler that has the body still holds it; it gives it back when it ends.
    if (!stream->handling) c.release(*stream);
    return 0;
  }

  linger::LingerIo<Stream>& io_;
  std::shared_ptr<void> owner_;
  Strand strand_;
  std::shared_ptr<Listening> l_;
  std::shared_ptr<void> alive_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::shared_ptr<std::size_t> counter_ = std::make_shared<std::size_t>(0);
  korvelith_core::Channel<char> wake_{1};
  korvelith_core::Channel<char> reader_done_{1};
  korvelith_core::CancelCallback stop_callback_;
  std::string out_;
  asio::steady_timer read_timer_;
  asio::steady_timer stop_timer_;
  asio::steady_timer write_timer_;
  std::uint64_t read_generation_ = 0;
  std::uint64_t write_generation_ = 0;
  Waiting waiting_ = Waiting::Nothing;
  std::uint64_t idle_id_ = 0;  // its place among the listener's idle connections while it has no stream
  std::optional<asio::ip::address> peer_;  // the client's, for its place among the idle
  std::uint64_t last_progress_ = 0;  // HEADERS and DATA frames received
  std::uint64_t client_progress_seen_ = 0;
  std::uint64_t reserved_ = 0;  // of the body budget, by admitted streams
  std::uint64_t header_bytes_ = 0;  // of the heads its streams hold
  bool going_away_ = false;
  bool upgrade_waiting_ = false;  // stream 1 waits for the client's preface
  bool ended_ = false;
  bool read_ended_ = false;
  bool failed_ = false;
  bool protocol_failed_ = false;
};

}  // namespace

template <class Stream>
rt::Task<bool> serve_h2(linger::LingerIo<Stream>& io, std::shared_ptr<void> owner, Strand strand,
                        std::shared_ptr<Listening> listening, H2Start start) {
  auto connection = std::make_shared<H2Connection<Stream>>(io, std::move(owner), strand, std::move(listening));
  auto running = connection->run(std::move(start));
  co_return co_await std::move(running);
}

template rt::Task<bool> serve_h2(linger::LingerIo<linger::TcpStream>&, std::shared_ptr<void>, Strand,
                                 std::shared_ptr<Listening>, H2Start);
template rt::Task<bool> serve_h2(linger::LingerIo<linger::TlsStream>&, std::shared_ptr<void>, Strand,
                                 std::shared_ptr<Listening>, H2Start);

}  // namespace korvelithd::server
