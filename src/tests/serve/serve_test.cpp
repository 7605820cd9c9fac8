// The local server as the owner runs it: korvelithctl's shell on a home of its own, inside
// a network namespace of the test's own (its fixed ports never meet a parallel test) with
// the tailnet's tunnel (a TUN device) and a LAN link on a veth pair, the real llama-server behind the daemon,
// and the OpenAI client library, curl and openssl as the clients.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "korvelith_core/cert_pin.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/netns.hpp"
#include "korvelith_testing/testing.hpp"
#include "korvelithd/config.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::CtlSession;
using korvelith_testing::NetNs;
using korvelith_testing::TempDir;
using Json = nlohmann::json;

// A shell session on a temporary home has its local server switched by serve_configure, and the
// tests check the published statuses, the reply and what clients get from the listeners. The
// fixture's configure gathers statuses up to the first one that isn't "starting". Where addresses
// matter, a test creates the interfaces and name files in its namespace, and changes them during
// the session to exercise the address watch. That nothing restarted is shown by a quiet spell
// without a status, which means something only once the earlier statuses have been read.
constexpr auto kQuiet = std::chrono::milliseconds(1500);  // six watch periods

// The order counts: it is compared with the keys as printed. A new status field has to be added
// here at its printed place, or both that comparison and the size check in expect_empty fail.
const std::vector<std::string> kStatusKeys = {"state",     "error", "port",       "addresses", "api_key", "daemon_id",
                                              "name",      "assistant", "sync_error", "push",      "tls_pin"};

// The keys of a status as written, with those of each address.
std::vector<std::string> keys_as_written(const std::string& line) {
  // ordered_json keeps the keys in the order of the text; the plain Json type sorts them by name
  // and would hide a change of order.
  auto payload = nlohmann::ordered_json::parse(line)["payload"];
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  // Address keys follow all the top-level ones, so a status with two addresses gives 11 + 2 × 6 =
  // 23 names.
  for (const auto& a : payload["addresses"])
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The status of a state other than "on": only the state (and the error) carry a value.
void expect_empty(const Json& status, const std::string& state) {
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_TRUE(status.is_object()) << status;
  // The size check catches an extra key. The checks below then cover the 11 known ones.
  EXPECT_EQ(status.size(), kStatusKeys.size());
  EXPECT_EQ(status["state"], state);
  // The text of an error is left for the caller to compare.
  if (state != "error") {
    EXPECT_TRUE(status["error"].is_null());
  }
  for (auto key : {"port", "api_key", "daemon_id", "name", "sync_error", "tls_pin"}) EXPECT_TRUE(status[key].is_null()) << key;
  EXPECT_EQ(status["addresses"], Json::array());
  EXPECT_EQ(status["assistant"], false);
  EXPECT_EQ(status["push"], false);
}

// Builds an address entry as the status should carry it. "ip_url" is always made from the IP,
// while "url" uses the name if there is one and otherwise equals "ip_url".
Json address(const std::string& ip, const std::string& kind, const std::optional<std::string>& name, int port,
             bool tls) {
  const std::string scheme = tls ? "https" : "http";
  const std::string ip_url = scheme + "://" + ip + ":" + std::to_string(port);
  return Json{{"ip", ip},
              {"kind", kind},
              {"name", name ? Json(*name) : Json(nullptr)},
              {"url", name ? scheme + "://" + *name + ":" + std::to_string(port) : ip_url},
              {"ip_url", ip_url},
              {"tls", tls}};
}

// Gives each test its own home with a tiny model already in the models folder. The tests create
// the session themselves, because the namespace prefix must be known when it is built.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path models = home / ".config/korvelith/models/org";
    fs::create_directories(models);
    tiny_gguf::make_tiny_model(models / "tiny.gguf");
  }

  std::vector<std::string> env() const {
    // The watch period of 250 ms is what makes kQuiet's 1500 ms six periods, so change the two
    // together.
    std::vector<std::string> vars = {"-u", "KORVELITH_ASSISTANT_STATE_DIR", "KORVELITH_SERVE_WATCH_MS=250"};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }

  // serve_configure, with the statuses it publishes and its reply.
  std::vector<Json> configure(CtlSession& s, bool enabled, bool lan) {
    s.send("serve_configure", Json{{"enabled", enabled}, {"lan", lan}}.dump());
    std::vector<Json> seen;
    // Cleared on each call so that written[i] stays the printed text of the status at seen[i].
    written.clear();
    for (;;) {
      auto status = s.event("serve:status");
      // No status in time ends the loop too, so the result can be shorter than expected. Callers
      // assert its size before they index it.
      if (status.is_null()) break;
      seen.push_back(status);
      // Taken right after the event, while the session's last text is still this status.
      written.push_back(s.last_text());
      if (status["state"] != "starting") break;
    }
    auto reply = s.reply();
    EXPECT_TRUE(reply.contains("ok")) << reply;
    // back() on an empty vector is undefined, hence the guard. The reply must repeat the final
    // status exactly.
    if (!seen.empty()) {
      EXPECT_EQ(reply["ok"], seen.back());
    }
    return seen;
  }

  // Asks the daemon itself what it advertises, so its answer can be compared with the shell's
  // status. Pass an "on" status: with a null port or key, get would throw.
  Json connection(const NetNs& ns, const Json& on) {
    auto r = ns.run("curl", {"-s", "-H", "Authorization: Bearer " + on["api_key"].get<std::string>(),
                             "http://127.0.0.1:" + std::to_string(on["port"].get<int>()) + "/v1/connection"});
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
  }

  TempDir home;
  std::vector<std::string> written;  // the last configure's statuses as printed
};

// The certificate's pin as the TLS listener presents it to openssl.
std::string served_pin(const NetNs& ns, const std::string& where) {
  auto r = ns.run("openssl", {"s_client", "-connect", where});
  auto begin = r.out.find("-----BEGIN CERTIFICATE-----");
  // Failures are returned as text in place of a pin, so the caller's comparison fails and prints
  // the reason.
  if (begin == std::string::npos) return "no certificate: " + r.out + r.err;
  // The BIO reads straight from r.out without a copy, so r must outlive it. Reading starts at the
  // BEGIN line and ends at the matching END line, which leaves the rest of openssl's output out.
  BIO* bio = BIO_new_mem_buf(r.out.data() + begin, static_cast<int>(r.out.size() - begin));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "unreadable certificate";
  // Must be null, so that i2d_X509 allocates the buffer itself; OPENSSL_free releases it below.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string pin = korvelith_core::cert_pin::pin_of(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  X509_free(cert);
  return pin;
}

TEST_F(LocalServer, ServesLoopbackAndTailnetThenTheLanOverTlsAndFollowsTheAddresses) {
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.add_tunnel("tailscale0", "100.100.1.1/32"));
  ASSERT_TRUE(ns.add_link("lan0", "10.210.0.1/24"));
  ns.write_etc("hosts", "127.0.0.1 localhost\n100.100.1.1 box.tail-test.ts.net\n10.210.0.1 kbox.local\n");
  // The host name has capitals while the hosts file says kbox.local. The LAN entry is expected to
  // use the lower-case form.
  ns.write_etc("hostname", "KBox\n");
  CtlSession s(env(), ns.prefix());

  auto seen = configure(s, true, false);
  ASSERT_EQ(seen.size(), 2u) << Json(seen);
  expect_empty(seen[0], "starting");
  const Json on = seen[1];
  ASSERT_EQ(on["state"], "on") << on;
  EXPECT_EQ(keys_as_written(written[0]), kStatusKeys);
  auto with_addresses = kStatusKeys;
  for (int i = 0; i < 2; ++i) with_addresses.insert(with_addresses.end(), {"ip", "kind", "name", "url", "ip_url", "tls"});
  EXPECT_EQ(keys_as_written(written[1]), with_addresses);
  EXPECT_EQ(on["port"], 8192);
  // lan0 is up and has an address, but it is missing here because the LAN switch is off.
  EXPECT_EQ(on["addresses"], Json::array({address("127.0.0.1", "loopback", std::nullopt, 8192, false),
                                          address("100.100.1.1", "tailscale", "box.tail-test.ts.net", 8192, false)}));
  EXPECT_EQ(on["sync_error"], nullptr);
  EXPECT_EQ(on["assistant"], false);
  // The pin is already set although neither address is served over TLS yet.
  EXPECT_EQ(on["tls_pin"].get<std::string>().size(), 43u);

  // The key as stored: 64 hex digits, owner-only.
  const fs::path key_file = home / ".korvelith-native/serve-api-key";
  const std::string key = on["api_key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_EQ(korvelith_testing::read_file(key_file), key);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another program streams a chat from the app's chat server through the daemon.
  auto chat = ns.run("node", {(korvelith_testing::source_dir() / "tools/openai-client/stream.mjs").string()},
                     {"KORVELITH_BASE_URL=http://127.0.0.1:8192/v1", "KORVELITH_KEY=" + key, "KORVELITH_MODEL=tiny"});
  EXPECT_EQ(chat.status, 0) << chat.out << chat.err;

  auto advertised = connection(ns, on);
  // Loopback is left out of what is advertised, as it is of no use to another machine.
  EXPECT_EQ(advertised["addresses"],
            Json::parse(R"([{"kind":"tailscale","url":"http://box.tail-test.ts.net:8192","ip_url":"http://100.100.1.1:8192"}])"))
      << advertised;
  EXPECT_EQ(advertised["tls_pin"], on["tls_pin"]);

  // LAN serving on: the LAN address over TLS, named by the multicast-DNS name that resolves.
  seen = configure(s, true, true);
  ASSERT_EQ(seen.size(), 2u) << Json(seen);
  EXPECT_EQ(seen[0]["state"], "starting");
  const Json lan = seen[1];
  ASSERT_EQ(lan["state"], "on") << lan;
  EXPECT_EQ(lan["addresses"], Json::array({address("127.0.0.1", "loopback", std::nullopt, 8192, false),
                                           address("10.210.0.1", "lan", "kbox.local", 8192, true),
                                           address("100.100.1.1", "tailscale", "box.tail-test.ts.net", 8192, false)}));
  // Key and daemon id must survive the restart, or clients set up before it would lose access.
  EXPECT_EQ(lan["api_key"], key);
  EXPECT_EQ(lan["daemon_id"], on["daemon_id"]);
  // Compares the pin in the status with the certificate the listener really presents, not with
  // another reported value.
  EXPECT_EQ(served_pin(ns, "10.210.0.1:8192"), lan["tls_pin"]);
  advertised = connection(ns, lan);
  ASSERT_EQ(advertised["addresses"].size(), 2u) << advertised;
  EXPECT_EQ(advertised["addresses"][0]["kind"], "lan");
  EXPECT_EQ(advertised["addresses"][0]["url"], "https://kbox.local:8192");
  EXPECT_EQ(advertised["addresses"][1]["kind"], "tailscale");

  // New names alone restart nothing.
  ns.write_etc("hosts", "127.0.0.1 localhost\n100.100.1.1 renamed.tail-test.ts.net\n");
  ns.write_etc("hostname", "renamed\n");
  EXPECT_TRUE(s.event("serve:status", {}, kQuiet).is_null());

  // A new address restarts the daemon, which now finds no LAN name.
  ASSERT_TRUE(ns.add_address("lan0", "10.210.0.2/24"));
  auto restarting = s.event("serve:status");
  EXPECT_EQ(restarting["state"], "starting") << restarting;
  auto moved = s.event("serve:status");
  ASSERT_EQ(moved["state"], "on") << moved;
  // The tailnet name changed earlier appears only now, with the restart. The LAN entries have no
  // name, so their "url" falls back to the IP.
  EXPECT_EQ(moved["addresses"], Json::array({address("127.0.0.1", "loopback", std::nullopt, 8192, false),
                                             address("10.210.0.1", "lan", std::nullopt, 8192, true),
                                             address("10.210.0.2", "lan", std::nullopt, 8192, true),
                                             address("100.100.1.1", "tailscale", "renamed.tail-test.ts.net", 8192, false)}));

  // Off: one status, and the port is free again.
  seen = configure(s, false, true);
  ASSERT_EQ(seen.size(), 1u) << Json(seen);
  expect_empty(seen[0], "off");
  // Once off, the watch must stay silent as well.
  EXPECT_TRUE(s.event("serve:status", {}, kQuiet).is_null());
  EXPECT_NE(ns.run("curl", {"-s", "http://127.0.0.1:8192/healthz"}).status, 0);
  EXPECT_EQ(s.end(), 0);
}

// With the local network off nothing listens beyond loopback but the tailnet's own tunnel;
// a link that only bears its name (and a tailnet address) is the local network.
TEST_F(LocalServer, ALinkNamedAsTheTailnetIsNotTheTailnet) {
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  // Made with add_link, not add_tunnel as in the previous test: the name and the address range fit
  // the tailnet, but the device is no tunnel.
  ASSERT_TRUE(ns.add_link("tailscale0", "100.100.1.1/24"));
  ASSERT_TRUE(ns.add_link("utun4", "100.100.2.1/24"));
  CtlSession s(env(), ns.prefix());
  auto seen = configure(s, true, false);
  ASSERT_EQ(seen.size(), 2u) << Json(seen);
  EXPECT_EQ(seen[1]["addresses"], Json::array({address("127.0.0.1", "loopback", std::nullopt, 8192, false)}));
  // The list alone could merely hide a listener, so both addresses are also tried. The time limit
  // keeps a connection without an answer from stalling the test.
  for (const char* url : {"http://100.100.1.1:8192/healthz", "http://100.100.2.1:8192/healthz"})
    EXPECT_NE(ns.run("curl", {"-s", "--max-time", "5", url}).status, 0) << url;
  EXPECT_EQ(s.end(), 0);
}

// Port 8192 is occupied before the session starts, so the server must settle on 8193. Configuring
// again must release and reuse 8193 and not climb to 8194.
TEST_F(LocalServer, TakesTheNextPortBesideAStandaloneDaemonAndRestartsFresh) {
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  korvelith_core::process::Command daemon("ip");
  daemon.args({"netns", "exec", ns.name(), (korvelith_testing::binary_dir() / "libs/korvelithd/korvelithd").string(),
               "--models-dir", (home / "standalone-models").string(), "--port", "8192"});
  // A home of its own keeps this daemon's files apart from the session's. kill_on_drop ends it
  // when the handle goes, even if an assertion leaves the test early.
  daemon.env("HOME", (home / "standalone").string()).kill_on_drop(true);
  daemon.std_out(korvelith_core::process::Stdio::Null).std_err(korvelith_core::process::Stdio::Null);
  auto standalone = korvelith_core::process::Child::spawn(daemon);
  ASSERT_TRUE(standalone) << standalone.error().message();
  // Waits until the standalone daemon answers; otherwise the session might get to 8192 first.
  ASSERT_TRUE(korvelith_testing::eventually(
      [&] { return ns.run("curl", {"-sf", "http://127.0.0.1:8192/healthz"}).status == 0; }));

  CtlSession s(env(), ns.prefix());
  auto first = configure(s, true, false);
  ASSERT_EQ(first.size(), 2u) << Json(first);
  ASSERT_EQ(first[1]["state"], "on") << first[1];
  EXPECT_EQ(first[1]["port"], 8193);
  EXPECT_EQ(first[1]["addresses"], Json::array({address("127.0.0.1", "loopback", std::nullopt, 8193, false)}));

  // The same switches are sent again, and that still has to go through "starting".
  auto again = configure(s, true, false);
  ASSERT_EQ(again.size(), 2u) << Json(again);
  EXPECT_EQ(again[0]["state"], "starting");
  ASSERT_EQ(again[1]["state"], "on") << again[1];
  EXPECT_EQ(again[1]["port"], 8193);
  EXPECT_EQ(ns.run("curl", {"-sf", "http://127.0.0.1:8193/healthz"}).status, 0);
  EXPECT_EQ(s.end(), 0);
}

TEST_F(LocalServer, OffBeforeAnythingAndAnUnreadableConfigurationIsAnError) {
  // Runs without a namespace, as the server is never expected to get as far as "on" and open a
  // port.
  CtlSession s(env());
  // The address watch alone starts nothing before the first switches arrive.
  EXPECT_TRUE(s.event("serve:status", {}, kQuiet).is_null());
  s.send("serve_status");
  expect_empty(s.reply()["ok"], "off");

  // Switching off what is already off still publishes one status.
  auto off = configure(s, false, false);
  ASSERT_EQ(off.size(), 1u) << Json(off);
  expect_empty(off[0], "off");

  // The table header has no closing bracket, so the file can't be parsed as TOML.
  const fs::path config = korvelith_testing::write_file(home / ".config/korvelith/daemon.toml", "[models\nx = ");
  // Loaded here as well to obtain the loader's own message, which the status must repeat word for
  // word.
  auto loaded = korvelithd::config::FileConfig::load(config);
  ASSERT_FALSE(loaded);
  auto failed = configure(s, true, false);
  ASSERT_EQ(failed.size(), 2u) << Json(failed);
  expect_empty(failed[0], "starting");
  expect_empty(failed[1], "error");
  EXPECT_EQ(failed[1]["error"], loaded.error());
  // The error is kept: a later serve_status returns the same status and not "off".
  s.send("serve_status");
  EXPECT_EQ(s.reply()["ok"], failed[1]);
  EXPECT_EQ(s.end(), 0);
}

}  // namespace
