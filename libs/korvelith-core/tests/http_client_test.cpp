// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvelith_core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"

namespace http = korvelith_core::http;
namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;
using namespace std::chrono_literals;
using Kind = http::Error::Kind;

namespace {

const korvelith_testing::HttpHeaders kEventStream{{"Content-Type", "text/event-stream"}};

// Echoes the request back; /old redirects to /new.
void echo(const HttpRequest& req, HttpExchange& ex) {
  if (req.path() == "/old") {
    ex.respond(302, "", {{"Location", "/new"}});
  } else if (req.path() == "/missing") {
    ex.respond(404, "no such thing");
  } else {
    // The reply lists method, target, X-Token and body with one space between them. Without a
    // token the third field is "-", and without a body the text ends in a space, so a plain GET of
    // /new reads "GET /new - ".
    ex.respond(200, req.method + " " + req.target + " " + req.header("X-Token").value_or("-") + " " + req.body,
               {{"X-Served-By", "echo"}});
  }
}

}  // namespace

// Takes one echo server through both entry points, the awaited fetch and the blocking one, then
// through the options that change the result: redirects and the body cap.
TEST(HttpClient, PlainRequestsCoroutineAndBlocking) {
  HttpTestServer server(echo);
  http::Request post("POST", server.url("/v1/items?x=1"),
                     {{"X-Token", http::bearer_value("secret")}, {"Content-Type", "text/plain"}}, "payload");
  auto res = rt::block_on(http::fetch(post));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // The query string belongs to the target, and bearer_value() has put "Bearer " in front of the
  // secret.
  EXPECT_EQ(res->body, "POST /v1/items?x=1 Bearer secret payload");
  // Copies and moves of a self-wiping value keep its text until they go.
  http::HeaderValue value = post.headers[0].second, moved_value = std::move(value);
  EXPECT_EQ(moved_value, "Bearer secret");
  // value has been moved from by now, so this also covers assigning to an emptied object.
  value = moved_value;
  EXPECT_EQ(value, moved_value);
  // The server sent this header as X-Served-By; the lookup ignores case.
  EXPECT_EQ(res->header("x-served-by"), "echo");

  auto blocking = http::fetch_blocking(http::Request(server.url("/missing")));
  ASSERT_TRUE(blocking) << blocking.error().message;
  EXPECT_EQ(blocking->status, 404) << "an HTTP error status is a response, not an error";
  EXPECT_EQ(blocking->body, "no such thing");

  // By default the redirect itself is the response, and /new is not requested.
  auto moved = http::fetch_blocking(http::Request(server.url("/old")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  http::Options follow;
  follow.follow_redirects = true;
  auto followed = http::fetch_blocking(http::Request(server.url("/old")), follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET /new - ");

  http::Options small;
  // The echo of /big is "GET /big - ", 11 bytes against a cap of 4. Exceeding the cap makes the
  // whole fetch an error, not a shortened body.
  small.max_body_bytes = 4;
  auto limited = http::fetch_blocking(http::Request(server.url("/big")), small);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, Kind::TooLarge);
}

TEST(HttpClient, RequestErrorsAreValues) {
  // The first case depends on nothing listening on this port when the client connects.
  int closed_port = korvelith_testing::free_port();
  struct Case {
    http::Request request;
    Kind kind;
    std::string message;
  };
  // Apart from the first, the cases are refused for their form. Two of them name port 1 of the
  // loopback, so InvalidRequest rather than Connect shows that the request was judged before any
  // connection mattered. The CR LF in the header value would otherwise begin a header line of its
  // own.
  std::vector<Case> cases{
      {http::Request("http://127.0.0.1:" + std::to_string(closed_port) + "/x"),
       Kind::Connect,
       "Could not connect to 127.0.0.1:" + std::to_string(closed_port) + "."},
      {http::Request("file:///etc/passwd"), Kind::InvalidRequest, "The address is not valid."},
      {http::Request("GET", "http://127.0.0.1:1/", {{"X-Evil", "a\r\nInjected: yes"}}),
       Kind::InvalidRequest,
       "A request header is not valid."},
      {http::Request("GET /", "http://127.0.0.1:1/"), Kind::InvalidRequest, "The request method is not valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    auto res = rt::block_on(http::fetch(c.request));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, c.kind) << res.error().detail;
    EXPECT_EQ(res.error().message, c.message);
  }
}

// Client and server wait for each other here: the second event is sent only after the reader has
// signalled the first. A client that collected the whole body before handing it over would leave
// the handler waiting its full 30 s, and "data: two" would never be sent.
TEST(HttpClient, StreamedPiecesArriveBeforeTheResponseEnds) {
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future();
  HttpTestServer server([&](const HttpRequest&, HttpExchange& ex) {
    ex.start(200, kEventStream);
    ex.send("data: one\n\n");
    // The rest only once the client has read the first piece.
    if (first_seen_future.wait_for(30s) != std::future_status::ready) return;
    ex.send("data: two\n\n");
    ex.finish();
  });
  // The coroutine returns a log of what it saw, so one comparison checks status, content type,
  // pieces and their order. If the stream can't be opened the log is empty and the comparison
  // fails.
  auto pieces = rt::block_on([](std::string url, std::promise<void>& seen) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> pieces;
    auto stream = co_await http::open_stream(http::Request(url));
    if (!stream) co_return pieces;
    pieces.push_back(std::to_string(stream->status()) + " " +
                     std::string(stream->head().header("content-type").value_or("")));
    for (;;) {
      // next() has three outcomes: an error, an empty optional at the end of the body, or a piece.
      // Hence the two checks before the double dereference.
      auto piece = co_await stream->next();
      if (!piece) {
        pieces.push_back("error: " + piece.error().message);
        break;
      }
      if (!*piece) break;
      pieces.push_back(**piece);
      // Entry 0 is the status line, so a size of 2 means the first body piece has arrived. The
      // test is for equality because a second set_value() on the same promise throws.
      if (pieces.size() == 2) seen.set_value();
    }
    co_return pieces;
  }(server.url("/events"), first_seen));
  EXPECT_EQ(pieces, (std::vector<std::string>{"200 text/event-stream", "data: one\n\n", "data: two\n\n"}));
}

// The server sends 11 bytes and then goes silent without closing, so only the client's own limit
// can end the transfer.
TEST(HttpClient, StalledServerTripsTheLowSpeedTimeOut) {
  HttpTestServer server([](const HttpRequest&, HttpExchange& ex) {
    ex.start(200, kEventStream);
    ex.send("data: one\n\n");
    ex.pause(120s);  // ends early once the client gives up
  });
  auto start = std::chrono::steady_clock::now();
  auto result = rt::block_on([](std::string url) -> rt::Task<std::expected<std::string, http::Error>> {
    http::Options impatient;
    // Together these mean: give up when the rate stays under 100 bytes per second for one second.
    impatient.low_speed_time = 1s;
    impatient.low_speed_bytes = 100;  // libcurl averages over seconds; one piece must not hide the stall
    auto stream = co_await http::open_stream(http::Request(url), impatient);
    if (!stream) co_return std::unexpected(stream.error());
    auto first = co_await stream->next();
    if (!first || !*first || **first != "data: one\n\n") co_return "unexpected first piece";
    // The first piece was delivered normally, so the stall has to surface here, as the error of
    // the read that was waiting for more.
    auto rest = co_await stream->read_rest();
    co_return rest;
  }(server.url("/events")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Stalled) << result.error().detail;
  EXPECT_EQ(result.error().message, "The server 127.0.0.1:" + std::to_string(server.port()) + " stopped sending data.");
  // The bound is half of the handler's 120 s pause, so the test can't pass by waiting for the
  // server to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Cancels once from inside a running stream and once from another thread during a fetch. Both
// times the reader must get the error and the server must see the connection go, which the handler
// records in client_gone.
TEST(HttpClient, CancellationStopsTransfersPromptly) {
  std::atomic<bool> client_gone{false};
  HttpTestServer server([&](const HttpRequest& req, HttpExchange& ex) {
    if (req.path() == "/slow") {
      if (!ex.pause(120s)) client_gone = true;
      return;
    }
    ex.start(200, kEventStream);
    // A failed send and an interrupted pause both leave this loop, so the flag is set whichever
    // notices the departure first.
    while (ex.send("data: tick\n\n"))
      if (!ex.pause(20ms)) break;
    client_gone = true;
  });

  // Mid-stream: a reader that has pieces in hand cancels; the server sees it leave.
  CancelToken token;
  auto outcome = rt::block_on([](std::string url, CancelToken token) -> rt::Task<std::string> {
    // The stream holds a child token while the cancel below is made on its parent, so the test
    // also needs cancellation to pass downwards.
    auto stream = co_await http::open_stream(http::Request(url), {}, token.child());
    if (!stream) co_return "open failed";
    for (int i = 0; i < 2; ++i) {
      auto piece = co_await stream->next();
      if (!piece || !*piece) co_return "stream ended early";
    }
    token.cancel();
    // Ticks come every 20 ms, so more pieces may already have arrived; the cancellation must still
    // be what next() reports.
    auto after = co_await stream->next();
    co_return after ? "still streaming" : after.error().message;
  }(server.url("/events"), token));
  EXPECT_EQ(outcome, "The request was cancelled.");
  // The server learns of the departure only at its next send or during a pause, so the flag is
  // polled, for at most 1000 x 10 ms = 10 s.
  for (int i = 0; i < 1000 && !client_gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_gone) << "the transfer must end, not just the reader";

  // A whole-body fetch waiting on a silent server ends as soon as another thread cancels.
  client_gone = false;
  CancelToken other;
  // block_on holds this thread until the fetch ends, so the cancel needs another one. The delay
  // gives the request time to get under way.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    other.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = rt::block_on(http::fetch(http::Request(server.url("/slow")), {}, other));
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  for (int i = 0; i < 1000 && !client_gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_gone);
}

TEST(HttpClient, TlsIsVerifiedByDefaultAndTakesACaFileOrAPinnedKey) {
  auto identity = korvelith_testing::TlsIdentity::self_signed();
  HttpTestServer server(echo, identity);
  korvelith_testing::TempDir dir;
  // A self-signed certificate is its own issuer, so the server's certificate can serve as the CA
  // file.
  auto ca = korvelith_testing::write_file(dir / "ca.pem", identity.cert_pem);
  http::Request req(server.url("/secure"));

  auto untrusted = http::fetch_blocking(req);
  ASSERT_FALSE(untrusted) << "a self-signed server must be refused by default";
  EXPECT_EQ(untrusted.error().kind, Kind::Tls) << untrusted.error().detail;

  http::Options trusted;
  trusted.ca_file = ca;
  auto ok = http::fetch_blocking(req, trusted);
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(ok->body, "GET /secure - ");

  // The pin is added to the CA file, not used in its place: both have to match.
  http::Options pinned = trusted;
  pinned.pinned_public_key = identity.pin;
  EXPECT_TRUE(http::fetch_blocking(req, pinned));

  http::Options wrong_pin = trusted;
  // The pin of a freshly made identity belongs to another key. The CA file still fits the server,
  // so the pin alone can cause this refusal.
  wrong_pin.pinned_public_key = korvelith_testing::TlsIdentity::self_signed().pin;
  auto mismatch = http::fetch_blocking(req, wrong_pin);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, Kind::Tls);
  // An untrusted certificate and a wrong pin share the kind Tls; the message tells them apart.
  EXPECT_EQ(mismatch.error().message,
            "The server 127.0.0.1:" + std::to_string(server.port()) + " did not present the expected key.");
}

TEST(HttpClient, RedirectsCanBeKeptOnHttps) {
  // Declared before the TLS server, whose handler refers to it, so it is also destroyed after that
  // server.
  HttpTestServer plain(echo);
  auto identity = korvelith_testing::TlsIdentity::self_signed();
  HttpTestServer secure([&](const korvelith_testing::HttpRequest& req, korvelith_testing::HttpExchange& ex) {
    // The cast drops the result of respond(), since every return in this lambda must have the type
    // void.
    if (req.path() == "/to-plain") return (void)ex.respond(302, "", {{"Location", plain.url("/landed")}});
    // A Location without scheme or host is resolved against the request's address and so stays on
    // https.
    if (req.path() == "/to-secure") return (void)ex.respond(302, "", {{"Location", "/landed"}});
    ex.respond(200, "secure " + req.path());
  }, identity);
  korvelith_testing::TempDir dir;
  http::Options options;
  options.ca_file = korvelith_testing::write_file(dir / "ca.pem", identity.cert_pem);
  options.follow_redirects = true;

  auto downgraded = http::fetch_blocking(http::Request(secure.url("/to-plain")), options);
  ASSERT_TRUE(downgraded) << downgraded.error().detail;
  EXPECT_EQ(downgraded->body, "GET /landed - ") << "followed to plain http unless asked not to";

  options.redirects_keep_https = true;
  auto refused = http::fetch_blocking(http::Request(secure.url("/to-plain")), options);
  EXPECT_FALSE(refused) << "a redirect from https to plain http is not followed";
  // The one request is from the first, permitted downgrade. A count of 2 would mean the refused
  // redirect had still reached the plain server.
  EXPECT_EQ(plain.request_count(), 1u);
  auto kept = http::fetch_blocking(http::Request(secure.url("/to-secure")), options);
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(kept->body, "secure /landed");
}

namespace {

// Threads of this process that the test server did not start.
int own_threads() {
  int n = 0;
  // On Linux this directory has one entry per thread of the process, and comm holds the thread's
  // name. The test server runs in the same process, so its threads have to be told apart by name.
  // The kernel keeps at most 15 characters of it, which kThreadName must fit for the comparison to
  // work.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != HttpTestServer::kThreadName) ++n;
  }
  return n;
}

}  // namespace

// The handlers hold every request until release is set, so all 200 are in flight together while
// the threads are counted. A client with one thread per request would add about 200.
TEST(HttpClient, TwoHundredConcurrentRequestsShareABoundedSetOfThreads) {
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  HttpTestServer server([&](const HttpRequest& req, HttpExchange& ex) {
    ++waiting;
    while (!release)
      if (!ex.pause(20ms)) return;
    ex.respond(200, req.target);
  });
  // The runtime's and the client's own threads exist before counting starts.
  release = true;
  ASSERT_TRUE(rt::block_on(http::fetch(http::Request(server.url("/warm-up")))));
  release = false;
  // The warm-up request was counted too. Without this reset the wait below would stop at 199 held
  // requests, and the total would end at 201.
  waiting = 0;
  const int before = own_threads();

  constexpr int kRequests = 200;
  std::atomic<int> ok{0}, finished{0};
  for (int i = 0; i < kRequests; ++i) {
    // The lambda is a temporary that is gone after this statement while its coroutine runs on, so
    // captures would dangle. Arguments are kept in the coroutine frame instead: the strings as
    // copies, the counters as references to the test's locals.
    rt::spawn("fetch", [](std::string url, std::string want, std::atomic<int>& ok,
                          std::atomic<int>& finished) -> rt::Task<void> {
      http::Options patient;
      // The held requests receive nothing for as long as the server waits for the others, so the
      // low-speed limit must not end them.
      patient.low_speed_time = 0s;
      auto res = co_await http::fetch(http::Request(url), patient);
      // Each reply must carry its own path, which catches responses handed to the wrong request.
      // finished also counts failures, so the last wait needn't run its full 60 s when some fail.
      if (res && res->status == 200 && res->body == want) ++ok;
      ++finished;
    }(server.url("/r" + std::to_string(i)), "/r" + std::to_string(i), ok, finished));
  }
  for (int i = 0; i < 6000 && waiting < kRequests; ++i) std::this_thread::sleep_for(10ms);
  const int during = own_threads();
  // Set before the assertion, which would otherwise return from the test with the handlers still
  // waiting.
  release = true;
  ASSERT_EQ(waiting.load(), kRequests) << "every request reached the server at once";
  EXPECT_LE(during - before, 4) << "threads started for " << kRequests << " requests in flight";
  for (int i = 0; i < 6000 && finished < kRequests; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), kRequests);
}

TEST(HttpClient, BodiesAreCappedByDefaultAndStreamsMayOptOut) {
  // One byte over the default cap, the smallest body that must be refused.
  const std::string big((http::kDefaultMaxBodyBytes) + 1, 'b');
  HttpTestServer server([&](const HttpRequest& req, HttpExchange& ex) {
    if (req.path() == "/big") return (void)ex.respond(200, big);
    // A stream of 24 MiB in pieces of 64 KiB, faster than its reader.
    ex.start(200);
    std::string piece(64 << 10, 's');
    for (int i = 0; i < 384; ++i) {
      // The first byte of a piece marks its position: piece 0 starts with 'a', piece 25 with 'z',
      // piece 26 with 'a' again. The remaining bytes are 's'.
      piece[0] = static_cast<char>('a' + i % 26);
      if (!ex.send(piece)) return;
    }
    ex.finish();
  });
  auto capped = rt::block_on(http::fetch(http::Request(server.url("/big"))));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, Kind::TooLarge);
  EXPECT_EQ(capped.error().message, "The response from 127.0.0.1:" + std::to_string(server.port()) + " is too large.");
  EXPECT_EQ(http::fetch_blocking(http::Request(server.url("/big"))).error().kind, Kind::TooLarge);

  http::Options uncapped;
  // An empty optional means no cap at all.
  uncapped.max_body_bytes.reset();
  auto whole = rt::block_on(http::fetch(http::Request(server.url("/big")), uncapped));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body.size(), big.size());

  auto read = [&](http::Options options) {
    return rt::block_on([](std::string url, http::Options options) -> rt::Task<std::expected<std::string, http::Error>> {
      auto stream = co_await http::open_stream(http::Request(url), options);
      if (!stream) co_return std::unexpected(stream.error());
      constexpr size_t kPiece = 64 << 10;
      // Offset in the whole body of the next piece to be read. The reader sleeps when a piece
      // carries it over a multiple of 1 MiB, for instance from 1,000,000 to 1,065,536, and the
      // markers are located from it.
      size_t bytes = 0;
      for (;;) {
        auto piece = co_await stream->next();
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) break;
        const std::string& got = **piece;
        // A slow reader: the transfer is held back, its pieces never lost or reordered.
        if (bytes / (1 << 20) != (bytes + got.size()) / (1 << 20)) co_await rt::sleep_for(20ms);
        // Received pieces needn't line up with the 64 KiB ones sent, so p starts at the first
        // multiple of 65,536 at or after bytes. With bytes = 100,000 and 50,000 bytes received, p
        // is 131,072 and got[31,072] must be 'c', the marker of piece 2.
        for (size_t p = (bytes + kPiece - 1) / kPiece * kPiece; p < bytes + got.size(); p += kPiece)
          if (got[p - bytes] != static_cast<char>('a' + p / kPiece % 26)) co_return "piece " + std::to_string(p / kPiece) + " out of order";
        bytes += got.size();
      }
      // The total is returned as text, so a misplaced marker, reported as a string above, fails
      // the final comparison with a readable message.
      co_return std::to_string(bytes);
    }(server.url("/stream"), options));
  };
  auto stream_capped = read({});
  ASSERT_FALSE(stream_capped);
  EXPECT_EQ(stream_capped.error().kind, Kind::TooLarge);
  auto stream_whole = read(uncapped);
  ASSERT_TRUE(stream_whole) << stream_whole.error().message;
  EXPECT_EQ(*stream_whole, std::to_string(384 * (64 << 10)));
}
