// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The push channel: the key text, the provider token, and pushes against the push-service
// stand-in (HTTP/2 over TLS on loopback, checking every request and its token against the
// public half of a key that openssl made for the test).

#include "korvelith_agent/channels/apns_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_core/base64.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent_testing/apns_standin.hpp"

namespace {

namespace apns = korvelith_agent::channels::apns;
namespace devices = korvelith_agent::channels::devices;
namespace rt = korvelith_core::rt;
using apns_standin::Json;
using korvelith_agent::channels::Outbound;
using korvelith_testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRejected = "APNs key rejected (want an ES256 .p8): ";

std::string der_of(const std::string& pem) {
  auto der = apns::parse_p8(pem);
  EXPECT_TRUE(der) << der.error();
  return der.value_or("");
}

// One P-256 key for the whole file: openssl takes a moment per key.
const apns_standin::Key& p256() {
  static const apns_standin::Key key = apns_standin::make_key();
  return key;
}

TEST(ApnsKey, ArmourAndLineEndsAreDroppedAndTheBase64MustBePadded) {
  const std::string pem = p256().pem;
  const std::string der = der_of(pem);
  ASSERT_FALSE(der.empty());
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string spaced;
  for (char c : pem) spaced += c == '\n' ? std::string(" \t \n") : std::string(1, c);
  EXPECT_EQ(apns::parse_p8(crlf), der);
  EXPECT_EQ(apns::parse_p8(spaced), der);

  // The body alone, without armour, is read the same; a missing "=" or a stray
  // character is refused.
  const std::string body = korvelith_core::base64::encode(der);
  EXPECT_EQ(apns::parse_p8(body), der);
  const std::string unpadded = korvelith_core::base64::encode(der.substr(0, 100));  // 100 bytes: ends in "="
  ASSERT_TRUE(unpadded.ends_with("="));
  for (const std::string& bad : std::vector<std::string>{unpadded.substr(0, unpadded.size() - 1),
                                                         body.substr(0, 20) + "*" + body.substr(21),
                                                         "-----BEGIN PRIVATE KEY-----\nAB-_\n-----END PRIVATE KEY-----\n"}) {
    auto refused = apns::parse_p8(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error(), StartsWith("APNs key is not PEM/base64: ")) << bad;
  }
}

TEST(ApnsKey, OnlyAPkcs8P256KeyIsTaken) {
  struct Row {
    std::string what;
    std::string der;
    std::string reason;  // within the refusal
  };
  const auto p384 = apns_standin::make_key("EC", {"ec_paramgen_curve:P-384"});
  const auto ed = apns_standin::make_key("ED25519", {});
  const std::string sec1 = apns_standin::openssl({"pkey", "-traditional", "-outform", "DER"}, p256().pem);
  const std::string good = der_of(p256().pem);
  const std::vector<Row> rows = {
      {"P-384", der_of(p384.pem), "secp384r1"},
      {"Ed25519", der_of(ed.pem), "ED25519"},
      {"SEC1, not PKCS#8", sec1, "PKCS#8"},
      {"cut short", good.substr(0, good.size() - 10), "PKCS#8"},
      {"bytes after the key", good + "xx", "after"},
  };
  for (const auto& row : rows) {
    auto signer = apns::Signer::load("K", "T", row.der);
    ASSERT_FALSE(signer) << row.what;
    EXPECT_THAT(signer.error(), StartsWith(kRejected)) << row.what;
    EXPECT_THAT(signer.error(), HasSubstr(row.reason)) << row.what;
  }
  EXPECT_TRUE(apns::Signer::load("K", "T", good));
}

TEST(ApnsKey, TheChannelChecksItsSettingsThenTheBaseThenTheKey) {
  auto registry = std::make_shared<devices::DeviceRegistry>("/nonexistent/devices.json");
  const std::string good = der_of(p256().pem);
  auto config = [](std::optional<std::string> base) {
    apns::ApnsConfig c;
    c.key_id = "K";
    c.team_id = "T";
    c.topic = "org.example";
    c.api_base = std::move(base);
    return c;
  };
  const std::string base_error =
      "[assistant.apns] api_base must be an https address (plain http only to a loopback host): ";
  struct Row {
    apns::ApnsConfig config;
    std::string der;
    std::optional<std::string> error;
  };
  apns::ApnsConfig no_topic = config(std::nullopt);
  no_topic.topic.reset();
  const std::vector<Row> rows = {
      {no_topic, "garbage", "[assistant.apns] needs key_id, team_id and topic"},
      {config("http://push.example.org"), good, base_error + "http://push.example.org"},
      {config("ftp://127.0.0.1"), good, base_error + "ftp://127.0.0.1"},
      {config("not a url"), good, base_error + "not a url"},
      {config("http://push.example.org"), "garbage", base_error + "http://push.example.org"},
      {config("https://127.0.0.1:9"), "garbage", std::nullopt},  // the key's refusal, below
      {config("https://push.example.org"), good, std::nullopt},
      {config("http://127.0.0.1:8080"), good, std::nullopt},
      {config("http://[::1]:8080"), good, std::nullopt},
      {config("http://localhost:8080"), good, std::nullopt},
      {config(std::nullopt), good, std::nullopt},
  };
  for (const auto& row : rows) {
    auto made = apns::ApnsChannel::create(row.config, row.der, "d", registry);
    if (row.error) {
      ASSERT_FALSE(made) << *row.error;
      EXPECT_EQ(made.error(), *row.error);
    } else if (row.der == "garbage") {
      ASSERT_FALSE(made);
      EXPECT_THAT(made.error(), StartsWith(kRejected));
    } else {
      EXPECT_TRUE(made) << made.error();
    }
  }
}

// The header and claims of a token, as written.
std::pair<std::string, std::string> parts_of(const std::string& token) {
  auto dot = token.find('.');
  auto second = token.find('.', dot + 1);
  return {korvelith_core::base64::decode_url_unpadded(token.substr(0, dot)).value_or("?"),
          korvelith_core::base64::decode_url_unpadded(token.substr(dot + 1, second - dot - 1)).value_or("?")};
}

TEST(ApnsSigner, ATokenIsWrittenCompactlyAndReusedForUnder3000Seconds) {
  auto now = std::chrono::steady_clock::now();
  auto signer = apns::Signer::load("KEY\"1", "TEAM", der_of(p256().pem), [&] { return now; });
  ASSERT_TRUE(signer);
  auto first = (*signer)->token();
  ASSERT_TRUE(first);
  auto [header, claims] = parts_of(*first);
  EXPECT_EQ(header, R"({"alg":"ES256","kid":"KEY\"1"})");
  const auto iat = Json::parse(claims)["iat"].get<long long>();
  EXPECT_EQ(claims, R"({"iat":)" + std::to_string(iat) + R"(,"iss":"TEAM"})");
  EXPECT_LE(std::abs(iat - static_cast<long long>(std::time(nullptr))), 60);
  EXPECT_EQ(first->find('='), std::string::npos);
  EXPECT_EQ(korvelith_core::base64::decode_url_unpadded(first->substr(first->rfind('.') + 1))->size(), 64u);

  now += std::chrono::seconds(2999);
  EXPECT_EQ((*signer)->token(), first);
  now += std::chrono::seconds(1);
  auto second = (*signer)->token();
  EXPECT_NE(second, first);
  EXPECT_EQ((*signer)->token(), second);
  (*signer)->invalidate();
  auto third = (*signer)->token();
  EXPECT_NE(third, second);
  EXPECT_EQ((*signer)->token(), third);
}

// A channel on the stand-in with a registry of its own.
struct Pushing {
  Pushing() {
    apns::ApnsConfig config;
    config.key_id = service.key_id;
    config.team_id = service.team_id;
    config.topic = service.topic;
    config.api_base = service.base();
    korvelith_testing::ScopedEnv trust(apns::kCaFileSetting, service.ca_file().string());
    auto made = apns::ApnsChannel::create(config, der_of(p256().pem), "daemon-1", registry);
    EXPECT_TRUE(made) << made.error();
    if (made) channel = *made;
  }

  devices::Device add(const std::string& id, char digit, devices::DevicePrefs prefs = {},
                      devices::ApnsEnv env = devices::ApnsEnv::Sandbox) {
    devices::Registration r;
    r.device_id = id;
    r.name = "Device " + id;
    r.apns_token = std::string(64, digit);
    r.environment = env;
    r.prefs = prefs;
    auto d = registry->register_device(r, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(d) << d.error();
    return *d;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& d : registry->list()) out.push_back(d.device_id);
    return out;
  }
  std::expected<void, std::string> send_one(const devices::Device& d, apns::Push push) {
    return rt::block_on(channel->send_one(d, std::move(push)));
  }
  apns::ApnsChannel::Sent send(apns::Push push) { return rt::block_on(channel->send(std::move(push))); }
  std::expected<void, std::string> deliver(Outbound message) {
    return rt::block_on([](std::shared_ptr<apns::ApnsChannel> c, Outbound m) -> rt::Task<std::expected<void, std::string>> {
      auto delivering = c->deliver(m);
      co_return co_await std::move(delivering);
    }(channel, std::move(message)));
  }

  TempDir dir;
  std::shared_ptr<devices::DeviceRegistry> registry = devices::DeviceRegistry::open(dir / "devices.json");
  apns_standin::StandIn service{p256()};
  std::shared_ptr<apns::ApnsChannel> channel;
};

korvelith_agent::approvals::PendingApproval approval() {
  korvelith_agent::approvals::PendingApproval a;
  a.id = "apv-0123456789abcdef";
  a.session = "main";
  a.tool = "write_file";
  a.summary = "write notes.md";
  return a;
}

TEST(ApnsChannel, PushesShareOneConnectionAndOneTokenUntilItIsInvalidated) {
  Pushing p;
  ASSERT_TRUE(p.channel && p.service.ok());
  auto phone = p.add("phone", 'a', {true, true, true}, devices::ApnsEnv::Production);
  auto pad = p.add("pad", 'b', {true, true, true}, devices::ApnsEnv::Sandbox);

  struct Row {
    apns::Push push;
    std::string push_type, priority;
    Json collapse_id;
  };
  const std::vector<Row> rows = {
      {apns::payload_for("daemon-1", Outbound::notice("main", "Due", "Pay the rent")), "alert", "10", nullptr},
      {apns::payload_for("daemon-1", Outbound::reply("main", "Done.")), "alert", "10", nullptr},
      {apns::payload_for("daemon-1", Outbound{"main", "", std::nullopt, approval()}), "alert", "10", approval().id},
      {apns::resolved_payload("daemon-1", approval().id, korvelith_agent::approvals::Outcome::Approved), "background",
       "5", nullptr},
  };
  for (const auto& row : rows) {
    auto sent = p.send(row.push);
    EXPECT_EQ(sent.delivered, 2u) << row.push.payload;
    EXPECT_TRUE(sent.failures.empty()) << sent.failures.front();
  }
  auto log = p.service.log();
  const auto& requests = log["requests"];
  ASSERT_EQ(requests.size(), 2 * rows.size()) << log;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    const auto& row = rows[i / 2];
    EXPECT_EQ(r["problems"], Json::array()) << r;
    // With api_base, production and sandbox devices go to the same place.
    EXPECT_EQ(r["token"], (i % 2 == 0 ? phone : pad).apns_token);
    EXPECT_EQ(r["push_type"], row.push_type);
    EXPECT_EQ(r["priority"], row.priority);
    EXPECT_EQ(r["collapse_id"], row.collapse_id);
    EXPECT_EQ(r["body"], row.push.payload);
    EXPECT_EQ(r["jwt"]["token"], requests[0]["jwt"]["token"]);
  }
  EXPECT_EQ(log["push_connections"], 1) << log;

  p.channel->signer().invalidate();
  ASSERT_TRUE(p.send_one(phone, rows[0].push));
  auto after = p.service.requests();
  EXPECT_EQ(after.back()["problems"], Json::array());
  EXPECT_NE(after.back()["jwt"]["token"], requests[0]["jwt"]["token"]);
  EXPECT_EQ(p.service.log()["push_connections"], 1);
}

TEST(ApnsChannel, EachAnswerOfTheServiceHasItsResult) {
  struct Row {
    std::string what;
    Json replies;
    std::optional<std::string> failure;  // none: accepted
    bool kept;
    std::size_t requests;
  };
  const std::vector<Row> rows = {
      {"accepted", Json::array({{{"status", 200}}}), std::nullopt, true, 1},
      {"bad token", Json::array({{{"status", 400}, {"reason", "BadDeviceToken"}}}), "BadDeviceToken; token dropped",
       false, 1},
      {"other topic", Json::array({{{"status", 400}, {"reason", "DeviceTokenNotForTopic"}}}),
       "DeviceTokenNotForTopic; token dropped", false, 1},
      {"another 400", Json::array({{{"status", 400}, {"reason", "BadCollapseId"}}}), "BadCollapseId", true, 1},
      {"gone, no body", Json::array({{{"status", 410}}}), "HTTP 410; token dropped", false, 1},
      {"gone with a reason", Json::array({{{"status", 410}, {"reason", "Unregistered"}}}),
       "Unregistered; token dropped", false, 1},
      {"expired once", Json::array({{{"status", 403}, {"reason", "ExpiredProviderToken"}}, {{"status", 200}}}),
       std::nullopt, true, 2},
      {"expired twice", Json::array({{{"status", 403}, {"reason", "ExpiredProviderToken"}}}), "ExpiredProviderToken",
       true, 2},
      {"500 without a reason", Json::array({{{"status", 500}, {"body", "{}"}}}), "HTTP 500", true, 1},
      {"500, not JSON", Json::array({{{"status", 500}, {"body", "oops"}}}), "HTTP 500", true, 1},
      {"a reason that is no string", Json::array({{{"status", 429}, {"body", R"({"reason":7})"}}}), "HTTP 429", true,
       1},
  };
  for (const auto& row : rows) {
    Pushing p;
    ASSERT_TRUE(p.channel && p.service.ok());
    auto device = p.add("target", 'c');
    p.add("bystander", 'd');
    p.service.script({{device.apns_token, row.replies}});
    auto result = p.send_one(device, apns::payload_for("daemon-1", Outbound::notice("main", "T", "B")));
    if (row.failure) {
      ASSERT_FALSE(result) << row.what;
      EXPECT_EQ(result.error(), *row.failure) << row.what;
    } else {
      EXPECT_TRUE(result) << row.what << ": " << result.error();
    }
    const std::vector<std::string> left =
        row.kept ? std::vector<std::string>{"target", "bystander"} : std::vector<std::string>{"bystander"};
    EXPECT_EQ(p.ids(), left) << row.what;
    EXPECT_EQ(korvelith_testing::read_file(p.dir / "devices.json").find(device.apns_token) != std::string::npos, row.kept)
        << row.what;
    auto requests = p.service.requests();
    ASSERT_EQ(requests.size(), row.requests) << row.what << requests;
    for (const auto& r : requests) EXPECT_EQ(r["problems"], Json::array()) << row.what << r;
    if (row.requests == 2) {
      // The retry signs anew, and that token stays for the next push.
      EXPECT_NE(requests[0]["jwt"]["token"], requests[1]["jwt"]["token"]) << row.what;
      EXPECT_EQ(p.channel->signer().token(), requests[1]["jwt"]["token"].get<std::string>()) << row.what;
    }
  }
}

TEST(ApnsChannel, DeliveryGoesToTheDevicesThatWantItAndNamesTheOneThatFailed) {
  Pushing p;
  ASSERT_TRUE(p.channel && p.service.ok());
  p.add("quiet", 'a', {true, true, false});
  p.add("quieter", 'b', {false, false, false});
  // No device wants replies: nothing is sent, and that is no failure.
  auto none = p.send(apns::payload_for("daemon-1", Outbound::reply("main", "hi")));
  EXPECT_EQ(none.delivered, 0u);
  EXPECT_TRUE(none.failures.empty());
  EXPECT_TRUE(p.deliver(Outbound::reply("main", "hi")));
  EXPECT_TRUE(p.service.requests().empty());

  auto broken = p.add("broken", 'c');
  p.service.script({{broken.apns_token, Json::array({{{"status", 400}, {"reason", "BadTopic"}}})}});
  auto delivered = p.deliver(Outbound::notice("main", "Due", "Pay the rent"));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), "Device broken: BadTopic");
  auto requests = p.service.requests();
  ASSERT_EQ(requests.size(), 2u);  // "quieter" wants no notices
  EXPECT_EQ(requests[0]["token"], std::string(64, 'a'));
  EXPECT_EQ(requests[0]["answered"], 200);
  auto sent = p.send(apns::payload_for("daemon-1", Outbound::notice("main", "Due", "Again")));
  EXPECT_EQ(sent.delivered, 1u);
  EXPECT_EQ(sent.failures, std::vector<std::string>{"Device broken: BadTopic"});
}

TEST(ApnsChannel, AServiceThatNeverAnswersFailsTheRequestAfter30Seconds) {
  Pushing p;
  ASSERT_TRUE(p.channel && p.service.ok());
  auto device = p.add("phone", 'e');
  p.service.script({{device.apns_token, Json::array({{{"hang", true}}})}});
  auto result = p.send_one(device, apns::payload_for("daemon-1", Outbound::notice("main", "T", "B")));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("APNs request: "));
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
  EXPECT_EQ(p.ids(), std::vector<std::string>{"phone"});
}

}  // namespace
