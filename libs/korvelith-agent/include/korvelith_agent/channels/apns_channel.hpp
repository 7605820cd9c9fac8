#pragma once

// The push channel itself: the owner's signing key, the provider token signed with it, and
// the HTTP/2 requests to the push service, one device after another.

#include <korvelith_core/http_connections.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/channels.hpp"
#include "korvelith_agent/channels/apns.hpp"
#include "korvelith_agent/channels/devices.hpp"
#include "korvelith_agent/state/approvals.hpp"

namespace korvelith_agent::channels::apns {

inline constexpr std::string_view kProductionBase = "https://api.push.apple.com";
inline constexpr std::string_view kSandboxBase = "https://api.sandbox.push.apple.com";

// A PEM file of certificate authorities to trust for the push service in place of the
// system's (tests point it at a stand-in on loopback).
inline constexpr const char* kCaFileSetting = "KORVELITH_APNS_CA_FILE";

// The PKCS#8 DER bytes of a .p8 key's text: armour lines dropped, the rest joined and read
// as padded standard base64; else "APNs key is not PEM/base64: {}".
std::expected<std::string, std::string> parse_p8(std::string_view text);

// The provider token: an ES256 JSON Web Token, signed again at most every 3000 s.
class Signer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The key must be PKCS#8 ECDSA on P-256; else "APNs key rejected (want an ES256 .p8): {}".
  // `clock` is the monotonic clock the cache ages by.
  static std::expected<std::unique_ptr<Signer>, std::string> load(std::string key_id, std::string team_id,
                                                                  std::string_view key_der, Clock clock = {});
  ~Signer();

  std::expected<std::string, std::string> token();
  void invalidate();

  struct Key;
  Signer(std::string key_id, std::string team_id, std::unique_ptr<Key> key, Clock clock);

 private:
  const std::string key_id_;
  const std::string team_id_;
  const std::unique_ptr<Key> key_;
  const Clock clock_;
  std::mutex mutex_;
  std::optional<std::string> cached_;
  std::chrono::steady_clock::time_point signed_at_;
};

class ApnsChannel : public Channel {
 public:
  struct Sent {
    std::size_t delivered = 0;
    std::vector<std::string> failures;  // "{device name}: {failure}"
  };

  // Refuses a configuration without key_id, team_id and topic, an api_base that is neither
  // https nor plain http to a loopback host, and a key that is not ES256. Trusts the
  // certificate authorities of kCaFileSetting when it is set.
  static std::expected<std::shared_ptr<ApnsChannel>, std::string> create(
      const ApnsConfig& config, std::string_view key_der, std::string daemon_id,
      std::shared_ptr<devices::DeviceRegistry> registry);

  // To every device whose preferences admit the push's kind, one after another.
  korvelith_core::rt::Task<Sent> send(Push push) const;
  korvelith_core::rt::Task<std::expected<void, std::string>> send_one(devices::Device device, Push push) const;
  korvelith_core::rt::Task<Sent> send_resolved(std::string approval_id, approvals::Outcome outcome) const;

  std::string id() const override { return "apns"; }
  korvelith_core::rt::Task<std::expected<void, std::string>> deliver(const Outbound& message) override;

  Signer& signer() const { return *signer_; }
  const std::string& daemon_id() const { return daemon_id_; }

  ApnsChannel(std::unique_ptr<Signer> signer, std::string topic, std::string daemon_id,
              std::optional<std::string> api_base, std::shared_ptr<devices::DeviceRegistry> registry,
              std::shared_ptr<korvelith_core::http::Client> client);

 private:
  const std::unique_ptr<Signer> signer_;
  const std::string topic_;
  const std::string daemon_id_;
  const std::optional<std::string> api_base_;
  const std::shared_ptr<devices::DeviceRegistry> registry_;
  const std::shared_ptr<korvelith_core::http::Client> client_;
};

}  // namespace korvelith_agent::channels::apns
