/*
 * Starts the daemon inside the test process through Embedded::start and checks the result over
 * real loopback sockets. The tests pick a block of free ports, occupy some of them on purpose,
 * start an instance from EmbedOptions, then read its status and query it with curl or openssl.
 * What a start acquires, such as listeners, the sync store and the push channel, must be given
 * back by stop or by a start that fails, so several tests start again with the same options. The
 * instances share the fixture's chat server and, in the push test, one agent that outlives them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <random>

#include "korvelith_agent/channels/apns_channel.hpp"
#include "korvelith_agent_testing/apns_standin.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelithd/embed.hpp"
#include "korvelithd/sync/sync_store.hpp"
#include "support/daemon_harness.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = korvelith_core::rt;
namespace embed = korvelithd::embed;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

const auto v4 = asio::ip::make_address("127.0.0.1");
const auto v6 = asio::ip::make_address("::1");

// The port stays occupied for as long as the returned acceptor lives. Every step runs only if the
// one before it succeeded, and any error, such as a port in use, becomes nullopt. The IPv6-only
// option has to be set between open and bind, as it cannot be changed once the socket is bound.
std::optional<tcp::acceptor> hold(const asio::ip::address& ip, std::uint16_t port) {
  tcp::acceptor a(rt::io());
  boost::system::error_code ec;
  a.open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec && ip.is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(tcp::endpoint(ip, port), ec);
  if (!ec) a.listen(8, ec);
  if (ec) return std::nullopt;
  return a;
}

// The first of eight ports that are free on both loopback addresses right now.
std::uint16_t free_block() {
  // The first port falls between 20000 and 49999, so the last of the block is at most 50006 and
  // fits in 16 bits. Starting at random makes it unlikely that test processes running side by side
  // choose the same block.
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto base = static_cast<std::uint16_t>(20000 + random() % 30000);
    std::vector<tcp::acceptor> held;
    for (std::uint16_t p = base; p < base + 8; ++p)
      for (const auto& ip : {v4, v6})
        if (auto a = hold(ip, p)) held.push_back(std::move(*a));
    // Eight ports on two addresses make 16 listeners; fewer means something in the block was
    // taken, and another base is tried. Returning destroys the held acceptors, which frees the
    // ports for the test.
    if (held.size() == 16) return base;
  }
  ADD_FAILURE() << "no free block of ports";
  return 0;
}

struct Fixture {
  korvelith_core::llama::ServerConfig config{};
  std::shared_ptr<korvelith_core::llama::LlamaServer> chat;
  TempDir models;
  Fixture() {
    // The path points at nothing, yet the starts below succeed: bringing up the daemon needs the
    // chat server object but does not launch its program.
    config.executable = "/nonexistent/llama-server";
    chat = korvelith_core::llama::LlamaServer::create(config);
  }
  // Both ends of the port range are inclusive, so callers pass base and base + 7 for a block of
  // eight. No sync folder is set here, which leaves sync off unless a test adds one.
  embed::EmbedOptions options(std::vector<asio::ip::address> addresses, embed::PortRange ports) const {
    embed::EmbedOptions o;
    o.models_dir = models.path();
    o.addresses = std::move(addresses);
    o.api_key = "k";
    o.daemon_id = "d";
    o.name = "n";
    o.ports = ports;
    return o;
  }
  std::expected<embed::Embedded, std::string> start(embed::EmbedOptions o) {
    // The last argument is the agent. Null starts the daemon without an assistant; the push test
    // below passes a real one.
    return rt::block_on(embed::Embedded::start(std::move(o), chat, nullptr, nullptr));
  }
};

std::string url(const tcp::endpoint& ep, const std::string& path, const char* scheme = "http") {
  // An IPv6 address needs brackets in a URL, because its own colons could not be told from the one
  // before the port.
  std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return std::string(scheme) + "://" + host + ":" + std::to_string(ep.port()) + path;
}

TEST(EmbeddedStart, OnePortForEveryAddressThenStopAndStartAgain) {
  Fixture f;
  auto base = free_block();
  // Only the IPv6 side of the first port is taken. The IPv4 side is still free, but all addresses
  // must share one port number, so both have to move on to base + 1.
  auto taken = hold(v6, base);  // another program on the first port, on one address
  ASSERT_TRUE(taken);
  auto started = f.start(f.options({v4, v6}, {base, static_cast<std::uint16_t>(base + 7)}));
  ASSERT_TRUE(started) << started.error();
  const auto& bound = started->status().bound;
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].addr, tcp::endpoint(v4, base + 1));
  EXPECT_EQ(bound[1].addr, tcp::endpoint(v6, base + 1));
  EXPECT_FALSE(bound[0].tls || bound[1].tls);
  EXPECT_EQ(started->status().sync_error, "sync is off");
  EXPECT_FALSE(started->status().assistant);
  for (const auto& b : bound) {
    // The -g option stops curl from reading the brackets of an IPv6 address as a pattern.
    auto health = daemon_test::curl(url(b.addr, "/healthz"), {"-g", "-H", "Authorization: Bearer k"});
    EXPECT_EQ(health.status, 200) << url(b.addr, "/healthz");
    EXPECT_THAT(health.body, HasSubstr(R"("host":"app")"));
  }

  rt::block_on(started->stop());
  EXPECT_LT(daemon_test::connect_to(base + 1), 0);  // refused: the listener is gone
  // The first port is still held, so landing on base + 1 again shows that stop released that port
  // on both addresses.
  auto again = f.start(f.options({v4, v6}, {base, static_cast<std::uint16_t>(base + 7)}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status().bound[0].addr.port(), base + 1);
  rt::block_on(again->stop());
}

TEST(EmbeddedStart, RangeUsedUpEmptyOrUnreachableAddresses) {
  Fixture f;
  auto base = free_block();
  const embed::PortRange range{base, static_cast<std::uint16_t>(base + 7)};
  {
    std::vector<tcp::acceptor> all;
    // With the whole range occupied, start tries each port in turn and its error names the last
    // one, base + 7.
    for (std::uint16_t p = base; p <= base + 7; ++p) all.push_back(std::move(*hold(v4, p)));
    TempDir sync;
    auto o = f.options({v4}, range);
    o.sync_dir = sync / "store";
    auto started = f.start(o);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "127.0.0.1:" + std::to_string(base + 7) + " is in use");
    // The failed start left the store closed: it opens again.
    EXPECT_TRUE(korvelithd::sync::SyncStore::open(sync / "store", {}));
  }
  // An end one below the start makes an empty range, which has its own error because no bind was
  // attempted.
  auto empty = f.start(f.options({v4}, {base, static_cast<std::uint16_t>(base - 1)}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no port to try");

  const auto gone = asio::ip::make_address("192.0.2.1");  // an address this machine does not have
  // An address that cannot be bound on any port is set aside with its reason, and the rest still
  // start. This differs from a port in use, which moves every address to the next port.
  auto skipped = f.start(f.options({v4, gone}, range));
  ASSERT_TRUE(skipped) << skipped.error();
  ASSERT_EQ(skipped->status().bound.size(), 1u);
  ASSERT_EQ(skipped->status().skipped.size(), 1u);
  EXPECT_EQ(skipped->status().skipped[0].first, gone);
  EXPECT_FALSE(skipped->status().skipped[0].second.empty());
  rt::block_on(skipped->stop());

  // Skipping is tolerated only while at least one address remains.
  auto none = f.start(f.options({gone}, range));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "none of the addresses could be bound");
}

TEST(EmbeddedStart, TlsExactlyOnTheListedAddresses) {
  Fixture f;
  auto identity = korvelithd::tls::Identity::generate();
  ASSERT_TRUE(identity) << identity.error();
  auto base = free_block();
  // The whole 127 block is loopback on Linux, so a second local address needs no setup.
  const auto second = asio::ip::make_address("127.0.0.2");
  auto o = f.options({v4, second}, {base, static_cast<std::uint16_t>(base + 7)});
  // The list names the addresses that speak TLS; the others stay plain, even though they share the
  // port number and the daemon behind it.
  o.tls = embed::TlsOptions{{second}, std::make_shared<korvelithd::tls::Identity>(*identity)};
  auto started = f.start(o);
  ASSERT_TRUE(started) << started.error();
  const auto& bound = started->status().bound;
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_FALSE(bound[0].tls);
  EXPECT_TRUE(bound[1].tls);
  EXPECT_EQ(bound[0].addr.port(), bound[1].addr.port());

  // The request goes in on standard input, and "Connection: close" makes the server end the
  // exchange so that openssl can exit. It carries no key, so the reduced health answer is
  // expected.
  auto tls = korvelith_testing::run_program(
      "/usr/bin/openssl",
      {"s_client", "-connect", "127.0.0.2:" + std::to_string(bound[1].addr.port()), "-quiet", "-alpn", "http/1.1"},
      {}, "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(tls.out, HasSubstr(R"({"daemon_id":"d","status":"ok"})")) << tls.err;
  auto plain = daemon_test::curl(url(bound[0].addr, "/connection"), {"-H", "Authorization: Bearer k"});
  EXPECT_THAT(plain.body, HasSubstr("\"tls_pin\":\"" + identity->pin + "\""));
  // The new address list applies to the running instance, and the next request already sees it.
  started->set_addresses({{"lan", "https://desk.lan:1", "https://127.0.0.2:1"}});
  EXPECT_THAT(daemon_test::curl(url(bound[0].addr, "/connection"), {"-H", "Authorization: Bearer k"}).body,
              HasSubstr("desk.lan"));
  rt::block_on(started->stop());
}

TEST(EmbeddedStart, EnvironmentChangesNothingAndSyncFollowsTheFolderAndSwitch) {
  Fixture f;
  auto base = free_block();
  const embed::PortRange range{base, static_cast<std::uint16_t>(base + 7)};
  // These variables would move the port, replace the key and switch on pulling if they were read.
  // An embedded daemon must take its settings from EmbedOptions alone, so the checks below look
  // for the values given there.
  ScopedEnv port("KORVELITH_PORT", "1");
  ScopedEnv key("KORVELITH_API_KEY", "from-env");
  ScopedEnv pull("KORVELITH_ENABLE_PULL", "1");
  TempDir sync;
  auto o = f.options({v4}, range);
  o.sync_dir = sync / "store";
  auto started = f.start(o);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status().bound[0].addr.port(), base);
  EXPECT_FALSE(started->status().sync_error);
  EXPECT_TRUE(started->state()->sync());
  EXPECT_FALSE(started->state()->cli.enable_pull);
  const auto& ep = started->status().bound[0].addr;
  EXPECT_EQ(daemon_test::curl(url(ep, "/connection"), {"-H", "Authorization: Bearer from-env"}).status, 401);
  EXPECT_EQ(daemon_test::curl(url(ep, "/connection"), {"-H", "Authorization: Bearer k"}).status, 200);
  rt::block_on(started->stop());

  // The folder is still set, so this shows that the switch in the file config is enough to keep
  // sync off. Start received a copy of the options, which is why they can be changed and used
  // again.
  o.file.sync.enabled = false;
  auto off = f.start(o);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->status().sync_error, "sync is off");
  EXPECT_FALSE(off->state()->sync());
  rt::block_on(off->stop());
}

TEST(EmbeddedStart, PushComesOnWithTheAssistantAndLeavesTheRouterAtEveryStop) {
  Fixture f;
  run_fixture::World w;
  w.open(run_fixture::no_heartbeat());
  const auto key = apns_standin::make_key();
  // Push needs two things: the ids and topic in the file config, and the signing key in the host's
  // secrets under this name.
  ASSERT_TRUE(w.host->secrets().set("apns-key", korvelith_core::SecretString(key.pem)));
  auto base = free_block();
  auto options = f.options({v4}, {base, static_cast<std::uint16_t>(base + 7)});
  options.file.assistant.apns.key_id = "K";
  options.file.assistant.apns.team_id = "T";
  options.file.assistant.apns.topic = "org.example";
  options.file.assistant.apns.api_base = "https://127.0.0.1:9";
  // Unlike Fixture::start, this passes the agent, without which there is neither an assistant nor
  // a router to register push with.
  auto start = [&](embed::EmbedOptions o) { return rt::block_on(embed::Embedded::start(std::move(o), f.chat, nullptr, w.agent)); };

  // Twice over: each instance registers a channel of its own, which its stop takes away.
  for (int round = 0; round < 2; ++round) {
    auto started = start(options);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->status().assistant);
    EXPECT_TRUE(started->status().push);
    EXPECT_EQ(started->state()->apns()->daemon_id(), "d");
    EXPECT_EQ(w.agent->router().owner_channel_ids(), std::vector<std::string>{"apns"});
    rt::block_on(started->stop());
    // The router belongs to the agent and outlives the instance, so a channel left behind would
    // still be listed in the next round.
    EXPECT_TRUE(w.agent->router().owner_channel_ids().empty());
  }

  // A start that fails after push came on takes it away too.
  auto broken = options;
  // Asking for TLS without an identity is an error; the address is not served in plain text
  // instead.
  broken.tls = embed::TlsOptions{{v4}, nullptr};
  auto failed = start(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "tls: no identity");
  EXPECT_TRUE(w.agent->router().owner_channel_ids().empty());

  // Without a key push stays off, and the assistant is hosted all the same.
  ASSERT_TRUE(w.host->secrets().remove("apns-key"));
  auto keyless = start(options);
  ASSERT_TRUE(keyless) << keyless.error();
  EXPECT_TRUE(keyless->status().assistant);
  EXPECT_FALSE(keyless->status().push);
  EXPECT_TRUE(w.agent->router().owner_channel_ids().empty());
  rt::block_on(keyless->stop());
}

}  // namespace
