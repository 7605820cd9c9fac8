/*
 * Checks how a remote address is classed and ranked, and which of several candidate addresses is
 * chosen. One test walks a table of URLs; the other starts local HTTP servers, each fixed to one
 * health answer, and passes their addresses to run_choose, which blocks until the choice is made.
 * A server can be offered under either of two ranks, so answers can be set against each other by
 * rank, delay, status and id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/remote_link/probe.hpp"
#include "korvelith_testing/http_server.hpp"

namespace {

using namespace korvelith_lib::remote_link;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;
namespace rt = korvelith_core::rt;

TEST(RemoteLinkUrls, KindsAndRanks) {
  struct Case {
    const char* url;
    Kind kind;
    unsigned rank;
  };
  const Case cases[] = {
      {"http://localhost:8192", Kind::Loopback, 0},
      {"http://127.0.0.1:8192", Kind::Loopback, 1},
      {"http://[::1]:8192", Kind::Loopback, 1},
      {"http://box.local:8192", Kind::Lan, 2},
      {"http://BOX:8192", Kind::Lan, 2},
      {"https://box.example.com:8192", Kind::Lan, 2},
      {"http://box.example.com:8192", Kind::Other, 6},
      {"http://10.1.2.3:8192", Kind::Lan, 3},
      {"http://172.16.0.1", Kind::Lan, 3},
      {"http://172.32.0.1", Kind::Other, 7},
      {"https://172.32.0.1", Kind::Lan, 3},
      {"http://192.168.1.2", Kind::Lan, 3},
      {"http://169.254.3.4", Kind::Lan, 3},
      {"http://[fe80::1]:1", Kind::Lan, 3},
      {"http://[fd00::1]:1", Kind::Lan, 3},
      {"http://[2001:db8::1]:1", Kind::Other, 7},
      {"https://[2001:db8::1]:1", Kind::Lan, 3},
      {"http://box.tail1234.ts.net:8192", Kind::Tailscale, 4},
      {"http://100.100.1.1:8192", Kind::Tailscale, 5},
      {"http://100.128.0.1:8192", Kind::Other, 7},
      {"http://8.8.8.8", Kind::Other, 7},
      {"https://8.8.8.8", Kind::Lan, 3},
      {"HTTPS://8.8.8.8", Kind::Other, 7},  // the https test is on the text as written
      {"not a url", Kind::Other, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(c.url), c.kind) << c.url;
    EXPECT_EQ(rank(c.url), c.rank) << c.url;
  }
  // The host comes back in lower case, without brackets, port or path.
  EXPECT_EQ(host_of("http://[FE80::1]:80/x"), "fe80::1");
  EXPECT_EQ(host_of("http://Box.Local:1"), "box.local");
  EXPECT_EQ(host_of("nonsense"), std::nullopt);
}

// Stand-ins answering /healthz as told: a status, an id (none: no member), a delay.
struct Answer {
  // The tests fill these fields by position, so their order matters.
  int status = 200;
  std::optional<std::string> id;
  std::chrono::milliseconds delay{0};
};

class Standin {
 public:
  // The handler captures its own copy of the answer, because it runs after the constructor's
  // argument is gone.
  explicit Standin(Answer a)
      : server_([a](const HttpRequest& req, HttpExchange& ex) {
          if (req.path() != "/healthz") return (void)ex.respond(404);
          if (a.delay.count() > 0 && !ex.pause(a.delay)) return;
          ex.respond(a.status, a.id ? "{\"daemon_id\":\"" + *a.id + "\",\"status\":\"ok\"}" : "{\"status\":\"ok\"}",
                     {{"Content-Type", "application/json"}});
        }) {}
  // The stand-in under the loopback name (rank 0) or address (rank 1).
  std::string by_name() const { return "http://localhost:" + std::to_string(server_.port()); }
  std::string by_address() const { return server_.url(); }

 private:
  HttpTestServer server_;
};

Choice run_choose(std::optional<std::string> expected, std::vector<std::string> candidates) {
  return rt::block_on(choose(std::move(expected), std::move(candidates), make_clients(std::nullopt)));
}

TEST(RemoteLinkChoose, TheBestRankedUsableAnswerWins) {
  using std::chrono::milliseconds;
  // All four give the same id, so only rank and arrival time decide. The two delays bracket the
  // grace: it must be longer than 250 ms and shorter than 3 s.
  Standin a({200, "A"}), b({200, "A"}), late({200, "A", milliseconds(250)}), too_late({200, "A", milliseconds(3000)});
  // The 503 carries the right id, so its status alone rules it out.
  Standin other({200, "B"}), refused401({401, "A"}), down({503, "A"}), anonymous({200, std::nullopt});

  // The loopback name finishes the choice at once, even listed after an address.
  auto c = run_choose("A", {b.by_address(), a.by_name()});
  EXPECT_EQ(c.kind, Choice::Kind::Chosen);
  EXPECT_EQ(c.url, a.by_name());
  EXPECT_EQ(c.daemon_id, "A");

  // A better rank arriving within the grace wins; one arriving after it does not.
  c = run_choose("A", {a.by_address(), late.by_name()});
  EXPECT_EQ(c.url, late.by_name());
  c = run_choose("A", {a.by_address(), too_late.by_name()});
  EXPECT_EQ(c.url, a.by_address());

  // 401 carrying the id is usable; 503 is no answer; other ids and anonymous answers are mismatches.
  EXPECT_EQ(run_choose("A", {refused401.by_address()}).kind, Choice::Kind::Chosen);
  EXPECT_EQ(run_choose("A", {down.by_address()}).kind, Choice::Kind::NoAnswer);
  EXPECT_EQ(run_choose("A", {other.by_address(), other.by_name()}).kind, Choice::Kind::Mismatch);
  EXPECT_EQ(run_choose(std::nullopt, {anonymous.by_name()}).kind, Choice::Kind::Mismatch);
  // The anonymous answer has the better rank, 0 against 1, yet it neither wins nor ends the
  // choice.
  c = run_choose(std::nullopt, {anonymous.by_name(), other.by_address()});
  EXPECT_EQ(c.url, other.by_address());
  EXPECT_EQ(c.daemon_id, "B");
  EXPECT_EQ(run_choose("A", {}).kind, Choice::Kind::NoAnswer);
  // Relies on nothing listening on port 1.
  EXPECT_EQ(run_choose("A", {"http://127.0.0.1:1"}).kind, Choice::Kind::NoAnswer);
}

}  // namespace
