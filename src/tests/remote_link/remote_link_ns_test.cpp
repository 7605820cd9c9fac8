// Remote links as the owner uses them: two embedded daemons, each in its own korvelithctl
// shell with its own home, inside a network namespace of the test's own that has a
// Tailscale link and a LAN link; the real llama-server serves the chat behind the remote.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/remote_link/probe.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/netns.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::CtlSession;
using korvelith_testing::NetNs;
using korvelith_testing::TempDir;
using Json = nlohmann::json;

std::vector<std::string> session_env(const fs::path& home) {
  std::vector<std::string> vars = {"-u", "KORVELITH_ASSISTANT_STATE_DIR", "-u", "KORVELITH_SERVE_WATCH_MS"};
  for (auto& v : CtlSession::home_env(home)) vars.push_back(v);
  return vars;
}

// A child of the test below (this same program, run inside the test's namespace, whose
// /etc/hosts gives the tailnet name this machine's address): the name is judged, then a
// resolver's answer changes to a neighbour on carrier-grade NAT, and what was judged is
// where the request goes. Its exit status is the verdict.
[[maybe_unused]] const bool pinned_name_child = [] {
  const char* name = std::getenv("KORVELITH_PINNED_NAME_CHILD");
  if (!name) return false;
  korvelith_testing::HttpTestServer here(
      [](const korvelith_testing::HttpRequest&, korvelith_testing::HttpExchange& ex) { ex.respond(200, "here"); });
  const std::string url = "http://" + std::string(name) + ":" + std::to_string(here.port());
  auto options = korvelith_core::rt::block_on(
      korvelith_lib::remote_link::may_send(url, korvelith_core::http::Options{}));
  if (!options) {
    std::puts("the name through this machine was refused");
    ::_exit(2);
  }
  {
    std::ofstream hosts("/etc/hosts", std::ios::trunc);
    hosts << "127.0.0.1 localhost\n100.64.0.5 " << name << "\n";
  }
  korvelith_core::http::Options quick = *options;
  quick.connect_timeout = std::chrono::seconds(2);
  auto reply = korvelith_core::rt::block_on(korvelith_core::http::fetch(korvelith_core::http::Request(url + "/"), quick));
  if (!reply || reply->status != 200 || reply->body != "here") {
    std::printf("the request did not reach the address judged: %s\n", reply ? reply->body.c_str() : reply.error().message.c_str());
    std::fflush(stdout);
    ::_exit(3);
  }
  std::fflush(stdout);
  ::_exit(0);
}();

TEST(RemoteLinkNamespaces, LoopbackTailnetAndLanLinksToAnotherDaemon) {
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.add_tunnel("tailscale0", "100.100.1.1/32"));
  ASSERT_TRUE(ns.add_link("lan0", "10.210.0.1/24"));
  ns.write_etc("hosts", "127.0.0.1 localhost\n");

  TempDir remote_home, local_home;
  fs::create_directories(remote_home / ".config/korvelith/models/org");
  tiny_gguf::make_tiny_model(remote_home / ".config/korvelith/models/org/tiny.gguf");
  CtlSession remote(session_env(remote_home.path()), ns.prefix());
  remote.send("serve_configure", R"({"enabled":true,"lan":true})");
  auto serving = remote.reply();
  ASSERT_EQ(serving["ok"]["state"], "on") << serving;
  const std::string key = serving["ok"]["api_key"];
  const std::string pin = serving["ok"]["tls_pin"];
  ASSERT_EQ(serving["ok"]["port"], 8192);

  CtlSession local(session_env(local_home.path()), ns.prefix());

  // On loopback: a link, a streamed chat through it, the same link again, and its end.
  auto linked = local.ok("remote_link_open", {{"providerId", "r"}, {"baseUrl", "http://127.0.0.1:8192/v1"}, {"apiKey", key}});
  ASSERT_EQ(linked["kind"], "daemon") << linked;
  EXPECT_EQ(linked["daemon_id"], serving["ok"]["daemon_id"]);
  EXPECT_EQ(linked["active"], "http://127.0.0.1:8192");
  EXPECT_EQ(linked["active_kind"], "loopback");
  const std::string local_base = linked["local_base"];
  auto chat = ns.run("node", {(korvelith_testing::source_dir() / "tools/openai-client/stream.mjs").string()},
                     {"KORVELITH_BASE_URL=" + local_base, "KORVELITH_KEY=" + key, "KORVELITH_MODEL=tiny"});
  EXPECT_EQ(chat.status, 0) << chat.out << chat.err;
  auto reused = local.ok("remote_link_open", {{"providerId", "r"}, {"baseUrl", "http://127.0.0.1:8192/v1/"}, {"apiKey", key}});
  EXPECT_EQ(reused["local_base"], local_base);
  local.send("remote_link_forget", R"({"providerId":"r"})");
  EXPECT_EQ(local.reply(), Json::parse(R"({"ok":null})"));
  EXPECT_NE(ns.run("curl", {"-s", local_base + "/models"}).status, 0);
  EXPECT_EQ(local.ok("remote_link_open", {{"providerId", "x"}, {"baseUrl", "ftp://127.0.0.1:8192/v1"}})["kind"], "not_daemon");
  EXPECT_EQ(local.ok("remote_link_open", {{"providerId", "x"}, {"baseUrl", "http://127.0.0.1:1/v1"}})["kind"], "unreachable");

  // Over the tailnet: the LAN address and the pin are learned, and the first re-choice
  // moves the link onto the LAN over TLS.
  auto tailnet = local.ok("remote_link_open", {{"providerId", "t"}, {"baseUrl", "http://100.100.1.1:8192/v1"}, {"apiKey", key}});
  ASSERT_EQ(tailnet["kind"], "daemon") << tailnet;
  EXPECT_EQ(tailnet["active"], "http://100.100.1.1:8192");
  auto moved = local.event("remote-link:changed");
  EXPECT_EQ(moved, Json::parse(R"({"provider_id":"t","active":"https://10.210.0.1:8192","active_kind":"lan"})"));
  auto records = Json::parse(korvelith_testing::read_file(local_home / ".korvelith-native/remote-links.json"));
  EXPECT_EQ(records["t"]["pin"], pin);
  EXPECT_EQ(records["t"]["addresses"], Json::parse(R"(["https://10.210.0.1:8192","http://100.100.1.1:8192"])"));
  const std::string through = tailnet["local_base"];
  auto models = ns.run("curl", {"-sf", "-H", "Authorization: Bearer " + key, through + "/models"});
  EXPECT_EQ(models.status, 0) << models.err;

  // The LAN address gone: the next request is retried on the tailnet.
  ASSERT_EQ(ns.run("ip", {"addr", "del", "10.210.0.1/24", "dev", "lan0"}).status, 0);
  models = ns.run("curl", {"-sf", "-H", "Authorization: Bearer " + key, through + "/models"});
  EXPECT_EQ(models.status, 0) << models.err;
  auto back = local.event("remote-link:changed");
  EXPECT_EQ(back, Json::parse(R"({"provider_id":"t","active":"http://100.100.1.1:8192","active_kind":"tailscale"})"));

  // A daemon that offers its pin over plain HTTP on the LAN gets its link, not its pin.
  // (Its link comes now: the remote, which serves the LAN, would have taken it too.)
  ASSERT_TRUE(ns.add_link("lan1", "10.210.1.1/24"));
  const char* standin = R"(require('http').createServer((q, s) => {
      s.setHeader('Content-Type', 'application/json');
      if (q.url === '/healthz') return s.end('{"daemon_id":"S"}');
      if (q.url === '/v1/connection') return s.end('{"daemon_id":"S","addresses":[],"tls_pin":"offered"}');
      s.statusCode = 404; s.end('{}');
    }).listen(8300, '10.210.1.1', () => console.log('ready'));)";
  korvelith_core::process::Command node("ip");
  node.args({"netns", "exec", ns.name(), "node", "-e", standin}).kill_on_drop(true);
  node.std_out(korvelith_core::process::Stdio::Null).std_err(korvelith_core::process::Stdio::Null);
  auto server = korvelith_core::process::Child::spawn(node);
  ASSERT_TRUE(server);
  ASSERT_TRUE(korvelith_testing::eventually([&] { return ns.run("curl", {"-sf", "http://10.210.1.1:8300/healthz"}).status == 0; }));
  auto plain = local.ok("remote_link_open", {{"providerId", "s"}, {"baseUrl", "http://10.210.1.1:8300/v1"}});
  EXPECT_EQ(plain["kind"], "daemon") << plain;
  records = Json::parse(korvelith_testing::read_file(local_home / ".korvelith-native/remote-links.json"));
  EXPECT_EQ(records["s"]["daemon_id"], "S");
  EXPECT_TRUE(records["s"]["pin"].is_null()) << records;

  EXPECT_EQ(local.end(), 0);
  EXPECT_EQ(remote.end(), 0);
}

// 100.64/10 is also carrier-grade NAT: with the tailnet down, whoever answers there (a
// neighbour, the ISP's router) must get neither the key nor the chance to plant a pin,
// whether the owner typed the address or a tailnet name that resolves to it.
TEST(RemoteLinkNamespaces, ATailnetAddressOffTheTunnelGetsNoKey) {
  NetNs ns, neighbour;
  ASSERT_TRUE(ns.ok() && neighbour.ok()) << ns.error() << neighbour.error();
  ASSERT_TRUE(ns.link_to(neighbour, "eth1", "100.64.0.1/24", "eth0", "100.64.0.5/24"));
  ns.write_etc("hosts", "127.0.0.1 localhost\n100.64.0.5 box.tail-test.ts.net\n");
  TempDir home, seen;
  const fs::path log = seen / "requests";
  const std::string standin = R"(const fs = require('fs');
    require('http').createServer((q, s) => {
      fs.appendFileSync(process.argv[1], JSON.stringify({url: q.url, authorization: q.headers.authorization || null}) + '\n');
      s.setHeader('Content-Type', 'application/json');
      if (q.url === '/healthz') return s.end('{"daemon_id":"S","models_dir":"/m"}');
      if (q.url === '/v1/connection') return s.end('{"daemon_id":"S","addresses":[],"tls_pin":"planted"}');
      s.end('{"data":[]}');
    }).listen(8192, '100.64.0.5');)";
  korvelith_core::process::Command node("ip");
  node.args({"netns", "exec", neighbour.name(), "node", "-e", standin, log.string()}).kill_on_drop(true);
  node.std_out(korvelith_core::process::Stdio::Null).std_err(korvelith_core::process::Stdio::Null);
  auto server = korvelith_core::process::Child::spawn(node);
  ASSERT_TRUE(server);
  ASSERT_TRUE(korvelith_testing::eventually([&] { return ns.run("curl", {"-sf", "http://100.64.0.5:8192/healthz"}).status == 0; }));

  CtlSession local(session_env(home.path()), ns.prefix());
  for (const char* base : {"http://100.64.0.5:8192/v1", "http://box.tail-test.ts.net:8192/v1"}) {
    auto opened = local.ok("remote_link_open", {{"providerId", base}, {"baseUrl", base}, {"apiKey", std::string(64, 'k')}});
    EXPECT_EQ(opened["kind"], "unreachable") << base << opened;
  }
  const std::string requests = korvelith_testing::read_file(log);
  EXPECT_EQ(requests.find("\"authorization\":\"Bearer"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("/v1/connection"), std::string::npos) << requests;
  EXPECT_EQ(local.end(), 0);
}

// A tailnet name is judged by what it resolves to, and the request then goes to those
// addresses: a resolver that answers this machine for the check and a stranger for the
// connection gets nothing.
TEST(RemoteLinkNamespaces, ATailnetNameGoesWhereItWasJudged) {
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  const std::string name = "box.tail-test.ts.net";
  ns.write_etc("hosts", "127.0.0.1 localhost\n127.0.0.1 " + name + "\n");
  auto child = ns.run(fs::read_symlink("/proc/self/exe").string(), {}, {"KORVELITH_PINNED_NAME_CHILD=" + name});
  EXPECT_EQ(child.status, 0) << child.out << child.err;
}

}  // namespace
