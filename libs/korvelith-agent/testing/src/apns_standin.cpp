#include "korvelith_agent_testing/apns_standin.hpp"

#include <korvelith_core/http_client.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/http_server.hpp>

#include <gtest/gtest.h>


namespace apns_standin {

namespace http = korvelith_core::http;
namespace process = korvelith_core::process;

std::string openssl(const std::vector<std::string>& args, const std::string& input) {
  auto run = korvelith_testing::run_program("openssl", args, {}, input);
  EXPECT_EQ(run.status, 0) << "openssl: " << run.err;
  return run.out;
}

Key make_key(const std::string& algorithm, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"genpkey", "-algorithm", algorithm};
  // Each option needs a -pkeyopt of its own; the defaults give `genpkey -algorithm EC -pkeyopt
  // ec_paramgen_curve:P-256`.
  for (const auto& o : options) args.insert(args.end(), {"-pkeyopt", o});
  Key key;
  key.pem = openssl(args);
  // The private key goes in on standard input, so no file is needed for it here.
  key.public_pem = openssl({"pkey", "-pubout"}, key.pem);
  return key;
}

// port_ stays 0 on each early return, which is how ok() tells that the start failed.
StandIn::StandIn(const Key& key, std::string topic_, std::string key_id_, std::string team_id_,
                 const std::vector<std::string>& prefix)
    : topic(std::move(topic_)), key_id(std::move(key_id_)), team_id(std::move(team_id_)) {
  auto identity = korvelith_testing::TlsIdentity::self_signed();
  // Being self-signed, the certificate is both what the server presents and the CA file its
  // clients trust.
  korvelith_testing::write_file(dir_ / "ca.pem", identity.cert_pem);
  korvelith_testing::write_file(dir_ / "tls-key.pem", identity.key_pem);
  korvelith_testing::write_file(dir_ / "public.pem", key.public_pem);

  // With a prefix, its first word is the program to run and node becomes one of its arguments.
  std::vector<std::string> words = prefix;
  words.insert(words.end(), {"node", (korvelith_testing::source_dir() / "ui/tests/standins/apns.mjs").string(),
                             (dir_ / "ca.pem").string(), (dir_ / "tls-key.pem").string(),
                             (dir_ / "public.pem").string(), topic, key_id, team_id});
  process::Command cmd(words.front());
  // The child is killed when child_ is destroyed, which happens before dir_ goes, as members are
  // destroyed in reverse order.
  cmd.args(std::vector<std::string>(words.begin() + 1, words.end()))
      .std_in(process::Stdio::Null)
      .std_out(process::Stdio::Piped)
      .kill_on_drop(true);
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) {
    ADD_FAILURE() << "node: " << spawned.error().message();
    return;
  }
  child_.emplace(std::move(*spawned));
  auto out = child_->take_stdout();
  const std::string line = korvelith_testing::read_until(out.get(), "\n");
  // Without a newline, find gives npos and substr keeps the whole text, so whatever was printed is
  // still parsed or shown in the failure. A line {"port": 40123} sets port_ to 40123.
  auto ready = korvelith_core::json::parse(line.substr(0, line.find('\n')));
  if (!ready || !ready->contains("port")) {
    ADD_FAILURE() << "the push stand-in did not start: " << line;
    return;
  }
  port_ = (*ready)["port"].get<int>();
}

std::string StandIn::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

namespace {

// Returns a null Json when the request fails or the body does not parse, after recording the
// failure.
Json control(const StandIn& s, const std::string& method, const std::string& path, const std::string& body) {
  http::Options options;
  options.ca_file = s.ca_file();
  options.timeout = std::chrono::seconds(60);
  http::Request request(method, s.base() + path, {{"content-type", "application/json"}}, body);
  auto answer = http::fetch_blocking(request, options);
  EXPECT_TRUE(answer) << path << ": " << (answer ? "" : answer.error().detail);
  if (!answer) return Json();
  auto parsed = korvelith_core::json::parse(answer->body);
  EXPECT_TRUE(parsed) << answer->body;
  return parsed ? *parsed : Json();
}

}  // namespace

// The reply is dropped, but a failed request still fails the test inside control.
void StandIn::script(const Json& scripts) const { (void)control(*this, "POST", "/__script", scripts.dump()); }

Json StandIn::log() const { return control(*this, "GET", "/__log", ""); }

}  // namespace apns_standin
