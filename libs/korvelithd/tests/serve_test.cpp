/*
 * Drives the daemon's connection code over real loopback sockets, first the lingering close by
 * itself and then whole servers speaking HTTP/1.x over plain TCP and TLS. Server coroutines run on
 * the shared rt::io() while the test thread acts as a blocking client, so each test alternates
 * between sending, reading and checking. The serving tests pass a Router from router_with and a
 * state to the server, and many finish by checking how the connection ended as well as what it
 * carried. Where timing matters, a StreamGate shared with the handler lets the test decide when
 * pieces are produced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "korvelithd/linger.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/server.hpp"
#include "korvelithd/tls.hpp"
#include "support/daemon_harness.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = korvelith_core::rt;
namespace linger = korvelithd::linger;
namespace http = korvelithd::http;
using daemon_test::connect_to;
using daemon_test::make_state;
using daemon_test::read_to_end;
using daemon_test::read_until;
using daemon_test::send_all;
using daemon_test::Served;
using korvelith_testing::eventually;
using korvelithd::router::Route;
using korvelithd::router::Router;
using korvelithd::router::Verb;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

http::Handler hello() {
  return [](http::Request&) -> rt::Task<http::Response> { co_return http::text(http::Status::ok, "hello"); };
}

// The two hello() handlers answer requests that match no route, which is why tests can ask for /x
// or /a on an empty route list and still look for "hello".
std::shared_ptr<const Router> router_with(std::vector<Route> routes) {
  return std::make_shared<const Router>(std::move(routes), hello(), hello());
}

// A TLS client that takes any certificate (the daemon's is made for the test), connected
// to `port` with `request` sent.
struct TlsClient {
  // Connects, shakes hands and sends before returning. These Asio overloads take no error_code, so
  // a failure throws out of the constructor and fails the test.
  TlsClient(std::uint16_t port, const std::string& request) {
    stream.set_verify_mode(asio::ssl::verify_none);
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
  }
  // The order of the members matters: stream is built from io and ctx, and members are destroyed
  // in reverse, so it goes before them. Nothing runs io, because the client uses blocking calls.
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream{io, ctx};
};

// The server side of one loopback connection, lingering as the daemon's connections do.
struct LingerRun {
  linger::Drained drained;
  // Results of two successive shutdown() calls on the same connection; the second shows that a
  // repeated call is harmless.
  boost::system::error_code first, second;
  linger::Shutdown state_after_second{};
  // Time taken by the first shutdown() alone, without the accept and the write before it.
  std::chrono::steady_clock::duration elapsed{};
};

// Accepts one connection, answers "response" and closes it with lingering. The acceptor is held by
// reference and must outlive the returned future.
std::future<LingerRun> linger_on_accept(tcp::acceptor& acceptor, linger::LingerLimits limits) {
  // The lambda captures nothing on purpose: the closure is gone once this function returns, while
  // the coroutine is still running. Its parameters live in the coroutine frame instead.
  auto task = [](tcp::acceptor& a, linger::LingerLimits limits) -> rt::Task<LingerRun> {
    tcp::socket socket = co_await a.async_accept(asio::use_awaitable);
    linger::LingerIo<linger::TcpStream> io(std::move(socket), limits);
    // The temporary string lives until the end of the full expression, which includes the
    // co_await, so the buffer stays valid for the whole write.
    co_await asio::async_write(io.inner(), asio::buffer(std::string("response")), asio::use_awaitable);
    LingerRun run;
    auto start = std::chrono::steady_clock::now();
    run.first = co_await io.shutdown();
    run.elapsed = std::chrono::steady_clock::now() - start;
    run.drained = io.drained();
    run.second = co_await io.shutdown();
    run.state_after_second = io.state();
    co_return run;
  };
  // The strand keeps this coroutine's handlers from running concurrently, and use_future makes an
  // exception thrown inside it reappear at get().
  return asio::co_spawn(asio::make_strand(rt::io()), task(acceptor, limits), asio::use_future);
}

TEST(Linger, HalfCloseSilenceAndFlood) {
  // Port 0 lets the system choose a free port, read back below. The acceptor already listens here,
  // so a client may connect before the coroutine reaches its accept. The three blocks share it and
  // each waits for its run before the next begins.
  tcp::acceptor acceptor(rt::io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  using Reason = linger::Drained::Reason;

  {  // half-closes after reading: released by the end of stream, long before the time limit
    auto done = linger_on_accept(acceptor, {});
    int fd = connect_to(port);
    EXPECT_EQ(read_to_end(fd), "response");  // the server shut its sending side
    ::shutdown(fd, SHUT_WR);
    auto run = done.get();
    EXPECT_FALSE(run.first);
    EXPECT_EQ(run.drained.reason, Reason::EndOfStream);
    EXPECT_FALSE(run.second);
    EXPECT_EQ(run.state_after_second, linger::Shutdown::Done);
    ::close(fd);
  }
  {  // silent and open: released by the 2 s limit
    auto done = linger_on_accept(acceptor, {});
    int fd = connect_to(port);
    EXPECT_EQ(read_to_end(fd), "response");
    auto run = done.get();
    EXPECT_EQ(run.drained.reason, Reason::Time);
    EXPECT_GE(run.elapsed, linger::kLingerTime);
    ::close(fd);
  }
  {  // floods: released once 64 MiB are discarded (a limit of time that cannot come first)
    auto done = linger_on_accept(acceptor, {.time = std::chrono::minutes(10)});
    int fd = connect_to(port);
    std::atomic<bool> flooding = true;
    // The flood needs its own thread because the test thread blocks in done.get(). Each block is
    // 65536 bytes, so 1024 of them make 64 MiB.
    std::thread flood([&] {
      std::string block(1 << 16, 'x');
      while (flooding && send_all(fd, block)) {
      }
    });
    auto run = done.get();
    // The flag stops the next send and the socket shutdown wakes one that is blocked; without
    // both, join() could hang. The descriptor is closed after the join so that the thread cannot
    // write to a reused number.
    flooding = false;
    ::shutdown(fd, SHUT_RDWR);
    flood.join();
    ::close(fd);
    EXPECT_EQ(run.drained.reason, Reason::Budget);
    EXPECT_GE(run.drained.discarded, linger::kLingerBudget);
    // Before the last read the total was still under the budget, and one read adds at most
    // kDiscardReadSize, so the overshoot stays strictly below one read.
    EXPECT_LT(run.drained.discarded, linger::kLingerBudget + linger::kDiscardReadSize);
  }
}

TEST(Serve, TlsClientReadsCloseNotifyBeforeTheEnd) {
  auto identity = korvelithd::tls::Identity::generate();
  ASSERT_TRUE(identity) << identity.error();
  auto config = identity->server_config({"http/1.1"});
  ASSERT_TRUE(config) << config.error();
  tcp::acceptor acceptor(rt::io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read now, because the acceptor is moved into the listener on the next line.
  const auto port = acceptor.local_endpoint().port();
  auto listener = korvelithd::tls::TlsListener::start(std::move(acceptor), *config);
  ASSERT_TRUE(listener);
  auto state = make_state(std::nullopt);
  auto served = asio::co_spawn(rt::io(), korvelithd::server::serve(std::move(*listener), router_with({}), state),
                               asio::use_future);

  asio::io_context client_io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Set before the stream is constructed, since a TLS stream takes over its context's settings at
  // creation.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(client_io, ctx);
  stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  char buf[4096];
  // Runs until a read fails, so ec afterwards tells how the stream ended: eof after a
  // close-notify, a different error for a bare TCP end.
  for (;;) {
    std::size_t n = stream.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  EXPECT_THAT(got, HasSubstr("hello"));
  // A TCP end without the alert would read as a truncated stream.
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  state->begin_shutdown();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Serve, StopFinishesTheStreamInProgressThenRefusesConnections) {
  auto gate = std::make_shared<daemon_test::StreamGate>();
  auto state = make_state(std::nullopt);
  Served served(router_with({Route{Verb::get, "/stream", daemon_test::gated_stream(gate, 3)}}), state);

  int streaming_fd = connect_to(served.port());
  ASSERT_TRUE(send_all(streaming_fd, "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  gate->release(1);
  // Kept and appended to later, since the final checks look at the response as a whole.
  std::string got = read_until(streaming_fd, "piece0;");
  ASSERT_THAT(got, HasSubstr("piece0;"));

  // An idle keep-alive connection that has had its answer.
  int idle_fd = connect_to(served.port());
  ASSERT_TRUE(send_all(idle_fd, "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_THAT(read_until(idle_fd, "hello"), HasSubstr("hello"));

  state->begin_shutdown();
  // The listener closes some time after begin_shutdown() returns, so connections may still succeed
  // for a moment; those are closed and the attempt is repeated.
  EXPECT_TRUE(eventually([&] {
    int fd = connect_to(served.port());
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_EQ(read_to_end(idle_fd), "");  // closed by the stop, without waiting for the stream
  // A zero wait just polls: the server must still be running, because the stream has pieces left
  // to send.
  EXPECT_FALSE(served.ended(std::chrono::seconds(0)));

  gate->release(3);
  got += read_to_end(streaming_fd);
  EXPECT_THAT(got, HasSubstr("piece1;"));
  EXPECT_THAT(got, HasSubstr("piece2;"));
  EXPECT_THAT(got, HasSubstr("\r\n0\r\n\r\n"));  // the last chunk: the body is complete
  EXPECT_TRUE(served.ended(std::chrono::seconds(60)));
  ::close(streaming_fd);
  ::close(idle_fd);
}

TEST(Serve, StreamQuietForThreeIoTimesStillCompletes) {
  auto gate = std::make_shared<daemon_test::StreamGate>();
  auto state = make_state(std::nullopt);
  korvelithd::server::Limits limits;
  // The pause below is 3 × 300 = 900 ms. If the producer's silence counted against this limit, the
  // stream would be cut before piece1.
  limits.io_time = std::chrono::milliseconds(300);
  Served served(router_with({Route{Verb::get, "/stream", daemon_test::gated_stream(gate, 2)}}), state, limits);
  int fd = connect_to(served.port());
  ASSERT_TRUE(send_all(fd, "GET /stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  gate->release(1);
  std::string got = read_until(fd, "piece0;");
  ASSERT_THAT(got, HasSubstr("piece0;"));
  // The producer is silent (a paused pull, a model thinking): that is no client's fault.
  std::this_thread::sleep_for(3 * limits.io_time);
  gate->release(2);
  got += read_to_end(fd);
  EXPECT_THAT(got, HasSubstr("piece1;"));
  EXPECT_THAT(got, HasSubstr("\r\n0\r\n\r\n"));  // the last chunk: the body is complete
  ::close(fd);
}

TEST(Serve, TlsCloseToAClientThatReadsNothingEndsWithinTheIoTime) {
  auto identity = korvelithd::tls::Identity::generate();
  ASSERT_TRUE(identity) << identity.error();
  auto config = identity->server_config({"http/1.1"});
  ASSERT_TRUE(config) << config.error();
  auto big = [](http::Request&) -> rt::Task<http::Response> {
    // 64 MiB is meant to be far more than the socket buffers take, so the server's write stalls
    // once the client stops reading.
    co_return http::text(http::Status::ok, std::string(64u << 20, 'x'));
  };
  auto state = make_state(std::nullopt);
  korvelithd::server::Limits limits;
  limits.io_time = std::chrono::milliseconds(500);
  Served served(router_with({Route{Verb::get, "/big", big}}), state, *config, limits);

  TlsClient client(served.port(), "GET /big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto& stream = client.stream;
  // Reads the start of the response, then nothing: the rest fills the socket, and so
  // would the close-notify alert.
  char start[1024];
  EXPECT_GT(stream.read_some(asio::buffer(start)), 0u);
  // The client is still open here, so the connection has to be ended by the server's own limit and
  // not by the peer closing.
  EXPECT_TRUE(served.stop(std::chrono::seconds(30)));
}

// Pieces already waiting are written together, and the last chunk with them once the
// body has ended: the framing must stay exact whatever the batch holds (an empty piece,
// a piece of five hex digits), over plain TCP, over TLS and as HTTP/1.0 without chunks.
TEST(Serve, QueuedPiecesOfAStreamArriveFramedExactly) {
  // 70000 is 0x11170 (65536 + 4464), which gives the chunk size its five hex digits.
  const std::string big(70000, 'b');
  auto queued = [big](http::Request&) -> rt::Task<http::Response> {
    http::Response response;
    response.message.result(http::Status::ok);
    // Room for 8 pieces, so all four fit without a reader and are waiting before the response is
    // returned.
    http::BodyChannel channel(8);
    for (std::string piece : {std::string("piece0;"), std::string(), big, std::string("end;")})
      (void)channel.try_send(std::move(piece));
    channel.close();
    response.stream = channel;
    co_return response;
  };
  // The empty piece has no chunk here: a chunk of size 0 would mark the end of the body and cut
  // off what follows. The sizes are hex: 7 for "piece0;", 4 for "end;".
  const std::string chunked = "7\r\npiece0;\r\n11170\r\n" + big + "\r\n4\r\nend;\r\n0\r\n\r\n";
  // Everything after the first blank line, or an empty string if the head never ended, which then
  // fails the comparison.
  auto body_of = [](const std::string& got) {
    auto at = got.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : got.substr(at + 4);
  };

  {
    Served served(router_with({Route{Verb::get, "/queued", queued}}), make_state(std::nullopt));
    int fd = connect_to(served.port());
    ASSERT_TRUE(send_all(fd, "GET /queued HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(body_of(read_to_end(fd)), chunked);
    ::close(fd);
    fd = connect_to(served.port());
    ASSERT_TRUE(send_all(fd, "GET /queued HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    // Without chunks the close of the connection marks the end of the body, so the pieces arrive
    // simply joined.
    EXPECT_EQ(body_of(read_to_end(fd)), "piece0;" + big + "end;");
    ::close(fd);
  }

  auto identity = korvelithd::tls::Identity::generate();
  ASSERT_TRUE(identity) << identity.error();
  auto config = identity->server_config({"http/1.1"});
  ASSERT_TRUE(config) << config.error();
  Served served(router_with({Route{Verb::get, "/queued", queued}}), make_state(std::nullopt), *config);
  TlsClient client(served.port(), "GET /queued HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto& stream = client.stream;
  std::string got;
  boost::system::error_code ec;
  char buffer[16384];
  // Stops at the last chunk, so this check does not depend on how the TLS connection closes. The
  // marker cannot match early, as no piece contains it.
  while (!got.ends_with("\r\n0\r\n\r\n")) {
    auto n = stream.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(body_of(got), chunked);
}

TEST(Serve, ClientGoingAwayClosesTheStream) {
  auto gate = std::make_shared<daemon_test::StreamGate>();
  auto state = make_state(std::nullopt);
  // With -1 the pieces flow without any release() from the test, so the producer is still busy
  // when the client closes.
  Served served(router_with({Route{Verb::get, "/stream", daemon_test::gated_stream(gate, -1)}}), state);
  int fd = connect_to(served.port());
  ASSERT_TRUE(send_all(fd, "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_THAT(read_until(fd, "piece3;"), HasSubstr("piece3;"));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return gate->producer_saw_close.load(); }));
}

TEST(Serve, KeepAliveAndPipelinedRequestsShareAConnection) {
  auto state = make_state(std::nullopt);
  Served served(router_with({}), state);
  int fd = connect_to(served.port());
  // Both requests go out in one send, so the second may already be waiting while the first is
  // answered. Its "Connection: close" is what lets read_to_end return.
  ASSERT_TRUE(send_all(fd,
                       "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"
                       "GET /b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string got = read_to_end(fd);
  auto first = got.find("hello");
  ASSERT_NE(first, std::string::npos) << got;
  // The search resumes 5 characters on, the length of "hello", so the first answer is not counted
  // twice.
  EXPECT_NE(got.find("hello", first + 5), std::string::npos) << got;  // both answered, in order
  ::close(fd);
}

// RFC 9112 6.3: a request body is framed by chunked only as its last coding; with any
// other last coding it has no length, and what follows could be read as the next request.
TEST(Serve, TransferCodingsThatDoNotEndInChunkedAreRefused) {
  auto state = make_state(std::nullopt);
  Served served(router_with({}), state);
  const struct {
    const char* codings;
    const char* status;
  } cases[] = {{"chunked, identity", "HTTP/1.1 400"}, {"gzip", "HTTP/1.1 400"}, {"chunked", "HTTP/1.1 200"}};
  // With "chunked" the body ends at its zero chunk and the GET behind it is a request of its own.
  // In the refused cases a "hello" would mean that a handler had run on either part.
  for (const auto& c : cases) {
    int fd = connect_to(served.port());
    ASSERT_TRUE(send_all(fd, std::string("POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: ") + c.codings +
                                 "\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    const std::string got = read_to_end(fd);
    EXPECT_TRUE(got.starts_with(c.status)) << c.codings << ": " << got;
    if (std::string_view(c.status).ends_with("400")) EXPECT_EQ(got.find("hello"), std::string::npos) << c.codings;
    ::close(fd);
  }
}

TEST(Serve, SilentClientLosesItsConnectionAfterTheHeadTime) {
  auto state = make_state(std::nullopt);
  korvelithd::server::Limits limits;
  limits.head_time = std::chrono::milliseconds(300);
  Served served(router_with({}), state, limits);
  int fd = connect_to(served.port());
  // The head breaks off inside the Host line with no blank line, so the server keeps waiting for
  // the rest until head_time, 300 ms here, runs out.
  ASSERT_TRUE(send_all(fd, "GET /a HTTP/1.1\r\nHost: local"));
  EXPECT_EQ(read_to_end(fd), "");  // closed by the server: the head never finished
  ::close(fd);
}

}  // namespace
