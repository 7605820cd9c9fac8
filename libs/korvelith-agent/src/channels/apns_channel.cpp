// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvelith_agent/channels/apns_channel.hpp"

#include <korvelith_core/base64.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/url.hpp>
#include <korvelith_core/utf8.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace korvelith_agent::channels::apns {

namespace rt = korvelith_core::rt;
namespace http = korvelith_core::http;
namespace base64 = korvelith_core::base64;
using korvelith_core::json::OrderedJson;

// A token younger than this is used again.
constexpr std::chrono::seconds kTokenLife{3000};

namespace {

// Why `text` is not padded standard base64, for the owner's message.
std::string base64_fault(std::string_view text) {
  // Meant for text that decode has already refused: causes are tried in order, and the last answer
  // is what remains. "ab=c" fails at offset 3, a letter after padding; "QUJDR" has a bad length;
  // "QR==" carries leftover bits that are not zero, so its last character is at fault.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t body = text.find('=') == std::string_view::npos ? text.size() : text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool padding = i >= body && text[i] == '=';
    if (!padding && (i >= body || kAlphabet.find(text[i]) == std::string_view::npos))
      return fmt::format("invalid character at offset {}", i);
  }
  if (text.size() % 4 != 0) return "invalid length (missing padding?)";
  return "invalid last character";
}

std::string openssl_reason(std::string_view fallback) {
  // Reports the oldest error in OpenSSL's per-thread queue and empties the rest, so a later call
  // does not blame an old failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// A base that sends the provider token in the clear to another machine is refused.
std::optional<std::string> api_base_fault(const std::string& base) {
  auto parsed = korvelith_core::url::parse(base);
  if (parsed && parsed->host) {
    if (parsed->scheme == "https") return std::nullopt;
    if (parsed->scheme == "http" && loopback_host(*parsed->host)) return std::nullopt;
  }
  return fmt::format("[assistant.apns] api_base must be an https address (plain http only to a loopback host): {}", base);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> parse_p8(std::string_view text) {
  // Armour lines are skipped, not required, so bare base64 works too. What the bytes mean is left
  // to Signer::load.
  std::string joined;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("-----")) continue;
    joined += korvelith_core::utf8::trim_space(line);
  }
  auto der = base64::decode(joined);
  if (!der) return std::unexpected("APNs key is not PEM/base64: " + base64_fault(joined));
  return std::move(*der);
}

// ---- the signer ----

struct Signer::Key {
  // Owns the EVP_PKEY and frees it once; copying is deleted because two owners would free it
  // twice.
  EVP_PKEY* pkey = nullptr;
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer::Signer(std::string key_id, std::string team_id, std::unique_ptr<Key> key, Clock clock)
    : key_id_(std::move(key_id)), team_id_(std::move(team_id)), key_(std::move(key)), clock_(std::move(clock)) {}

Signer::~Signer() = default;

std::expected<std::unique_ptr<Signer>, std::string> Signer::load(std::string key_id, std::string team_id,
                                                                 std::string_view key_der, Clock clock) {
  auto rejected = [](std::string reason) {
    return std::unexpected("APNs key rejected (want an ES256 .p8): " + std::move(reason));
  };
  // Clears errors left by earlier calls, which openssl_reason would otherwise report.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(key_der.data());
  const auto* end = p + key_der.size();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size()));
  if (info == nullptr) return rejected("not a PKCS#8 private key (" + openssl_reason("unreadable") + ")");
  // d2i moves p past what it parsed, so p short of end means extra bytes. The answer is noted here
  // and used once the key has an owner that frees it.
  const bool trailing = p != end;
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return rejected(openssl_reason("the key could not be read"));
  auto key = std::make_unique<Key>(pkey);
  if (trailing) return rejected("bytes after the key");
  if (!EVP_PKEY_is_a(pkey, "EC")) return rejected(fmt::format("a {} key, not ECDSA", EVP_PKEY_get0_type_name(pkey)));
  char group[80] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1)
    return rejected("an EC key without a named curve");
  // OpenSSL's name for P-256. ES256 needs this curve, and token() relies on it when it packs r and
  // s into 32 bytes each.
  if (std::string_view(group, group_len) != "prime256v1")
    return rejected(fmt::format("curve {}, not P-256", std::string_view(group, group_len)));
  // Token age is measured on a clock that does not jump when the system time is set.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::make_unique<Signer>(std::move(key_id), std::move(team_id), std::move(key), std::move(clock));
}

std::expected<std::string, std::string> Signer::token() {
  // Held through the signing too, so callers that arrive together wait for one signature and then
  // share it.
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // At an age of 2999 s the token is used again, at 3000 s a new one is signed. Apple refuses
  // provider tokens older than an hour, so this leaves ten minutes to spare.
  if (cached_ && now - signed_at_ < kTokenLife) return *cached_;

  // iat has to be calendar time, so it comes from the system clock and not from clock_. A failed
  // time() gives -1, which becomes 0.
  const std::time_t wall = std::time(nullptr);
  const long long iat = wall < 0 ? 0 : static_cast<long long>(wall);
  OrderedJson header = OrderedJson::object();
  header["alg"] = "ES256";
  header["kid"] = key_id_;
  OrderedJson claims = OrderedJson::object();
  claims["iat"] = iat;
  claims["iss"] = team_id_;
  const std::string input = base64::encode_url(header.dump()) + "." + base64::encode_url(claims.dump());

  const std::string failed = "APNs JWT signing failed";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t der_len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The null buffer asks only for the largest possible length; the second call signs and sets
  // der_len to the real one.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, data, input.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(failed);
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len, data, input.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(failed);
  }
  // The token carries r and s as two fixed 32-byte numbers, not the DER sequence.
  const auto* q = reinterpret_cast<const unsigned char*>(der.data());
  // der may be longer than the signature, so der_len bounds the parse.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der_len)),
                                                            &ECDSA_SIG_free);
  unsigned char raw[64];
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  if (sig) ECDSA_SIG_get0(sig.get(), &r, &s);
  // BN_bn2binpad fills with zeros on the left: an r of 31 bytes gets one zero in front. Without
  // that, s would start at the wrong place. A number over 32 bytes gives -1 and fails the signing.
  if (!sig || BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) {
    ERR_clear_error();
    return std::unexpected(failed);
  }
  std::string token = input + "." + base64::encode_url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // Cached only after every step has succeeded; a failure leaves the next call to try again.
  cached_ = token;
  signed_at_ = now;
  return token;
}

void Signer::invalidate() {
  std::lock_guard lock(mutex_);
  // signed_at_ can stay, as token() looks at it only when a token is cached.
  cached_.reset();
}

// ---- the channel ----

ApnsChannel::ApnsChannel(std::unique_ptr<Signer> signer, std::string topic, std::string daemon_id,
                         std::optional<std::string> api_base, std::shared_ptr<devices::DeviceRegistry> registry,
                         std::shared_ptr<http::Client> client)
    : signer_(std::move(signer)),
      topic_(std::move(topic)),
      daemon_id_(std::move(daemon_id)),
      api_base_(std::move(api_base)),
      registry_(std::move(registry)),
      client_(std::move(client)) {}

std::expected<std::shared_ptr<ApnsChannel>, std::string> ApnsChannel::create(
    const ApnsConfig& config, std::string_view key_der, std::string daemon_id,
    std::shared_ptr<devices::DeviceRegistry> registry) {
  if (!config.key_id || !config.team_id || !config.topic)
    return std::unexpected(std::string("[assistant.apns] needs key_id, team_id and topic"));
  if (config.api_base)
    if (auto fault = api_base_fault(*config.api_base)) return std::unexpected(std::move(*fault));
  http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  if (const char* ca = std::getenv(kCaFileSetting); ca != nullptr && *ca != '\0') options.ca_file = ca;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected("http client: " + client.error().message);
  auto signer = Signer::load(*config.key_id, *config.team_id, key_der);
  if (!signer) return std::unexpected(std::move(signer.error()));
  return std::make_shared<ApnsChannel>(std::move(*signer), *config.topic, std::move(daemon_id), config.api_base,
                                       std::move(registry), std::move(*client));
}

// Device and push are taken by value, so the coroutine keeps its own copies while it waits. Only
// an expired provider token on the first attempt leads to a second; every other answer returns
// from inside the loop.
rt::Task<std::expected<void, std::string>> ApnsChannel::send_one(devices::Device device, Push push) const {
  const std::string body = push.payload.dump();
  // A device token is valid only in the environment that issued it, so the device picks the host
  // unless the configuration overrides it.
  const std::string base = api_base_ ? *api_base_
                           : std::string(device.environment == devices::ApnsEnv::Production ? kProductionBase
                                                                                            : kSandboxBase);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Asked for inside the loop, so the second attempt picks up a token signed after invalidate().
    auto token = signer_->token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    http::Headers headers;
    headers.emplace_back("authorization", "bearer " + *token);
    headers.emplace_back("apns-topic", topic_);
    headers.emplace_back("apns-push-type", std::string(push_type(push.kind)));
    headers.emplace_back("apns-priority", std::string(priority(push.kind)));
    if (push.collapse_id) headers.emplace_back("apns-collapse-id", *push.collapse_id);
    headers.emplace_back("content-type", "application/json");
    http::Request request("POST", base + "/3/device/" + device.apns_token, std::move(headers), body);
    auto fetching = client_->fetch(std::move(request));
    auto answer = co_await std::move(fetching);
    if (!answer) co_return std::unexpected("APNs request: " + answer.error().message);
    const long status = answer->status;
    if (status == 200) co_return std::expected<void, std::string>{};

    // The bare status remains the reason when the body is not a JSON object with a text reason.
    std::string reason = fmt::format("HTTP {}", status);
    if (auto parsed = korvelith_core::json::parse(answer->body); parsed && parsed->is_object()) {
      auto it = parsed->find("reason");
      if (it != parsed->end() && it->is_string()) reason = it->get<std::string>();
    }
    // These answers mean the token will not work for this app, so it is removed from the registry.
    // 410 is enough by itself, while a 400 for another reason, such as a bad payload, keeps it.
    if ((status == 400 && (reason == "BadDeviceToken" || reason == "DeviceTokenNotForTopic")) || status == 410) {
      auto registry = registry_;
      std::string dead = device.apns_token;
      auto removing = rt::blocking([registry, dead] { registry->remove_token(dead); });
      co_await std::move(removing);
      co_return std::unexpected(reason + "; token dropped");
    }
    // Apple can find the token too old although its local age is low, for instance when the system
    // clock was behind at signing. There is one retry only: a second refusal is returned as the
    // failure.
    if (status == 403 && reason == "ExpiredProviderToken" && attempt == 0) {
      signer_->invalidate();
      continue;
    }
    co_return std::unexpected(std::move(reason));
  }
  co_return std::unexpected(std::string("ExpiredProviderToken"));  // not reached: attempt 1 returns above
}

rt::Task<ApnsChannel::Sent> ApnsChannel::send(Push push) const {
  Sent sent;
  // Works on the list as it was at the start; devices are served one after another, and one
  // failure does not stop the rest.
  const auto devices = registry_->list();
  for (const auto& device : devices) {
    // A device that opted out counts as neither delivered nor failed.
    if (!admits(device.prefs, push.kind)) continue;
    auto sending = send_one(device, push);
    auto one = co_await std::move(sending);
    if (one) ++sent.delivered;
    else sent.failures.push_back(device.name + ": " + one.error());
  }
  co_return sent;
}

rt::Task<ApnsChannel::Sent> ApnsChannel::send_resolved(std::string approval_id, approvals::Outcome outcome) const {
  auto sending = send(resolved_payload(daemon_id_, approval_id, outcome));
  co_return co_await std::move(sending);
}

rt::Task<std::expected<void, std::string>> ApnsChannel::deliver(const Outbound& message) {
  Push push = payload_for(daemon_id_, message);
  auto sending = send(std::move(push));
  auto sent = co_await std::move(sending);
  // With no device, or none that wants this kind, there are no failures and the result is success.
  // One failed device out of three makes the whole call an error, though two got the push.
  if (sent.failures.empty()) co_return std::expected<void, std::string>{};
  co_return std::unexpected(join(sent.failures, "; "));
}

}  // namespace korvelith_agent::channels::apns
