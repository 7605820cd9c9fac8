#pragma once

// The push service stand-in (ui/tests/standins/apns.mjs) as a test runs it: a fresh TLS
// identity whose certificate the client trusts through a CA file, a signing key made by
// `openssl genpkey` at test time, and the stand-in's script and log over its control
// routes.

#include <korvelith_core/json.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_testing/testing.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace apns_standin {

using korvelith_core::json::Json;

// A private key made by openssl, as PEM text (PKCS#8, "BEGIN PRIVATE KEY"), and its public
// half. `algorithm` and `options` as `openssl genpkey` takes them.
struct Key {
  std::string pem;
  std::string public_pem;
};
Key make_key(const std::string& algorithm = "EC", const std::vector<std::string>& options = {"ec_paramgen_curve:P-256"});
// Runs openssl with `args` on `input`; its standard output, or the test fails.
std::string openssl(const std::vector<std::string>& args, const std::string& input = "");

class StandIn {
 public:
  // Listens on 127.0.0.1 for `topic`, taking tokens of `key_id` and `team_id` signed by
  // `key`. `prefix` runs node inside something (a network namespace).
  StandIn(const Key& key, std::string topic = "org.korvelith.test", std::string key_id = "KEY123",
          std::string team_id = "TEAM456", const std::vector<std::string>& prefix = {});
  bool ok() const { return port_ != 0; }

  // "https://127.0.0.1:<port>", no trailing slash.
  std::string base() const;
  // The CA file that makes its certificate trusted.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // Replaces the replies scripted for these tokens (see apns.mjs).
  void script(const Json& scripts) const;
  // {"connections", "push_connections", "requests": [...]}
  Json log() const;
  Json requests() const { return log()["requests"]; }

  const std::string topic, key_id, team_id;

 private:
  korvelith_testing::TempDir dir_;
  std::optional<korvelith_core::process::Child> child_;
  int port_ = 0;
};

}  // namespace apns_standin
