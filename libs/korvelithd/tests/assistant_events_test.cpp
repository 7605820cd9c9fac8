// GET /assistant/events read off a raw socket: the `ready` event, the filter by session,
// the live watch a filtered stream holds, the keep-alive comment, and the end of every
// stream when the embedded daemon restarts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "korvelithd/embed.hpp"
#include "korvelithd/router.hpp"
#include "support/daemon_harness.hpp"
#include "tiny_server.hpp"

namespace {

using daemon_test::curl;
using daemon_test::make_state;
using daemon_test::Served;
using korvelith_core::json::Json;
using korvelith_testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
namespace events = korvelith_agent::events;
namespace rt = korvelith_core::rt;

// The whole frame up to its closing blank line, so a `ready` event that has only half arrived does
// not count as a match.
const std::string kReady = "event: ready\ndata: {}\n\n";

// One event stream on its own connection, read as it arrives.
class Stream {
 public:
  // HTTP/1.1 without `Connection: close` leaves the connection open for as long as the server
  // streams. The bearer `k` is the key the tests give their daemon.
  Stream(std::uint16_t port, const std::string& target) : fd_(daemon_test::connect_to(port)) {
    daemon_test::send_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n\r\n");
  }
  // May follow an explicit close(): fd_ is -1 by then, so the descriptor number is not closed
  // twice.
  ~Stream() { close(); }
  // A copy would own the same descriptor and close it a second time.
  Stream(const Stream&) = delete;

  // Reads until `needle` has arrived; false when the stream ended or time ran out first.
  bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches everything received so far, so a needle split over two reads is found, and one that
    // arrived earlier returns at once without touching the socket.
    while (seen_.find(needle) == std::string::npos) {
      if (fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms slice lets the deadline be checked while the stream is silent. A timeout (0)
      // and a failed poll (-1) both go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // 0 means the server ended the connection, a negative count that the read failed; no more
      // bytes can bring the needle.
      if (n <= 0) return seen_.find(needle) != std::string::npos;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& seen() const { return seen_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // -1 once closed, which also makes wait_for give up instead of polling.
  int fd_;
  // Raw bytes in order of arrival, with the status line, headers and chunk framing left in.
  // Nothing is ever removed, so positions in it can be compared.
  std::string seen_;
};

// Without a session the event belongs to no one conversation, and its JSON carries neither
// `session` nor `run_id`.
events::AgentEvent error_event(std::optional<std::string> session, std::string text) {
  return events::AgentEvent{std::move(session), std::nullopt, events::EventKind{events::EventKind::Error{std::move(text)}}};
}

TEST(AssistantEvents, AStreamOnOneSessionGetsItsRunAndSessionlessEventsAndKeepsItWatched) {
  std::string why;
  // The message posted below starts a real run, so a model server must be up first; `why` says
  // what stopped it from starting.
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;
  run_fixture::World w;
  w.host->endpoint = server->endpoint();
  w.open(run_fixture::no_heartbeat());
  auto state = make_state("k");
  state->set_assistant(w.agent);
  Served s(korvelithd::router::build(state), state);

  Stream mine(s.port(), "/v1/assistant/events?session=k");
  Stream also(s.port(), "/assistant/events?session=k");
  Stream all(s.port(), "/assistant/events");
  // Nothing is emitted until all three streams are ready, so none can miss an event by opening
  // late.
  for (auto* stream : {&mine, &also, &all}) ASSERT_TRUE(stream->wait_for(kReady));
  EXPECT_THAT(mine.seen(), HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(mine.seen(), HasSubstr("Cache-Control: no-cache"));
  EXPECT_TRUE(state->watching("k"));
  // The unfiltered stream is open too, yet it does not count as a watch on `main`.
  EXPECT_FALSE(state->watching("main"));

  // Emitted before the run starts: once `run_finished` has reached `mine`, the absence of
  // "elsewhere" shows the filter at work and not an event still on its way.
  w.agent->emit(error_event("other", "elsewhere"));
  w.agent->emit(error_event(std::nullopt, "for everyone"));
  auto sent = curl(s.url("/v1/assistant/sessions/k/messages"),
                   {"-X", "POST", "-H", "Authorization: Bearer k", "-H", "Content-Type: application/json",
                    "--data-binary", R"({"content":"hi"})"});
  ASSERT_EQ(sent.status, 202) << sent.body;
  const std::string run_id = Json::parse(sent.body)["run_id"];

  ASSERT_TRUE(mine.wait_for(R"("type":"run_finished")")) << mine.seen() << server->log();
  const auto& got = mine.seen();
  // find gives npos for absent text, which would also satisfy this comparison, so the presence of
  // both is checked separately.
  EXPECT_LT(got.find(kReady), got.find("for everyone"));
  EXPECT_THAT(got, HasSubstr(R"(data: {"session":"k","run_id":")" + run_id + R"(","type":"run_started")"));
  EXPECT_THAT(got, HasSubstr(R"(data: {"type":"error","message":"for everyone"})"));
  EXPECT_THAT(got, Not(HasSubstr("elsewhere")));
  ASSERT_TRUE(all.wait_for(R"("type":"run_finished")"));
  EXPECT_THAT(all.seen(), HasSubstr("elsewhere"));

  // One of two streams closed: still watched, after the server has seen it go.
  mine.close();
  // A watch that stays cannot be waited for, so a fixed pause gives the server time to notice the
  // closed stream; a watch dropped along with the first of two streams would show here.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(state->watching("k"));
  also.close();
  EXPECT_TRUE(eventually([&] { return !state->watching("k"); }));
}

TEST(AssistantEvents, BadQueriesOpenNoStreamAndAnIdleStreamGetsAKeepAlive) {
  run_fixture::World w;
  w.open(run_fixture::no_heartbeat());
  auto state = make_state("k");
  state->set_assistant(w.agent);
  Served s(korvelithd::router::build(state), state);

  // An empty key reads as a query and is refused as a key, with a JSON error. The repeated
  // parameter further down fails earlier, while the query is read, with plain text.
  auto empty = curl(s.url("/assistant/events?session="), {"-H", "Authorization: Bearer k"});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Json::parse(empty.body)["error"]["code"], "bad_session_key");
  EXPECT_FALSE(state->watching(""));
  auto twice = curl(s.url("/assistant/events?session=a&session=b"), {"-H", "Authorization: Bearer k"});
  EXPECT_EQ(twice.status, 400);
  EXPECT_THAT(twice.body, ::testing::StartsWith("Failed to deserialize query string"));
  EXPECT_FALSE(state->watching("a"));

  // An unknown parameter is ignored, and the stream opens unfiltered.
  Stream idle(s.port(), "/assistant/events?other=1");
  ASSERT_TRUE(idle.wait_for(kReady));
  // Chunked framing: the first \r\n ends the chunk of `ready`, 3 is the length of the comment
  // ":\n\n" that follows. As the needle starts with `ready`, the keep-alive has to be the very
  // next thing sent.
  EXPECT_TRUE(idle.wait_for(kReady + "\r\n3\r\n:\n\n", std::chrono::seconds(45))) << idle.seen();
}

TEST(AssistantEvents, ARestartOfTheEmbeddedDaemonEndsTheStreamAndAReconnectIsReadyAgain) {
  run_fixture::World w;
  w.open(run_fixture::no_heartbeat());
  korvelith_core::llama::ServerConfig config;
  // No model is run in this test, so the path need not exist.
  config.executable = "/nonexistent/llama-server";
  auto chat = korvelith_core::llama::LlamaServer::create(config);
  korvelith_testing::TempDir models;
  // Chosen once and used by both starts, so the second daemon has to get the port the first one
  // let go.
  const auto port = static_cast<std::uint16_t>(korvelith_testing::free_port());
  auto options = [&] {
    korvelithd::embed::EmbedOptions o;
    o.models_dir = models.path();
    o.addresses = {boost::asio::ip::make_address("127.0.0.1")};
    o.api_key = "k";
    o.daemon_id = "d";
    o.name = "n";
    o.ports = {port, port};
    return o;
  };

  auto first = rt::block_on(korvelithd::embed::Embedded::start(options(), chat, nullptr, w.agent));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->status().assistant);
  // Held apart from the daemon so that its watches can still be asked about after the stop.
  auto watched = first->state();
  Stream before(port, "/assistant/events?session=main");
  ASSERT_TRUE(before.wait_for(kReady));
  EXPECT_TRUE(watched->watching("main"));
  rt::block_on(first->stop());
  // The zero-length chunk is HTTP's proper end of a chunked body; a connection merely dropped
  // would not send it.
  EXPECT_TRUE(before.wait_for("\r\n0\r\n\r\n")) << before.seen();
  EXPECT_TRUE(eventually([&] { return !watched->watching("main"); }));

  // The same agent is lent again: it outlives the first daemon.
  auto second = rt::block_on(korvelithd::embed::Embedded::start(options(), chat, nullptr, w.agent));
  ASSERT_TRUE(second) << second.error();
  Stream after(port, "/v1/assistant/events?session=main");
  EXPECT_TRUE(after.wait_for(kReady));
  rt::block_on(second->stop());
}

}  // namespace
