#pragma once

// A stand-in for the model hub in tests: an HTTPS server on 127.0.0.1 whose certificate
// is signed by a certificate authority made when it starts (the test trusts that CA's
// PEM file and nothing else), answering each request from a script of routes and
// keeping a record of what it was asked.
//
// Texts in a route's headers and body may name the server itself: "{base}" becomes
// "https://127.0.0.1:<port>" and "{other}" "https://localhost:<port>", the same server
// under another host name (for redirects and links that leave the hub).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hub_standin {

struct Route {
  std::string method = "GET";
  std::string path;                   // the request's path, exactly
  std::optional<std::string> query;   // when set, the query (without '?') exactly
  std::optional<std::string> bearer;  // when set, only a request carrying this token matches
  bool anonymous = false;             // only a request without Authorization matches
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Routes are tried in order; the first match answers. No match answers 404 with
// {"error":"Repository not found"}.
struct Script {
  std::vector<Route> routes;
};

// {"routes": [{"method"?, "path", "query"?, "bearer"?, "anonymous"?, "status"?,
//   "headers"?: {name: value}, "body"?: text or any JSON value (written compactly)}]}
Script script_from_json(const nlohmann::json& script);

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;    // the Host header
  std::optional<std::string> authorization;
  std::string user_agent;
};

class HubStandin {
 public:
  explicit HubStandin(Script script = {});
  ~HubStandin();
  HubStandin(const HubStandin&) = delete;
  HubStandin& operator=(const HubStandin&) = delete;

  std::uint16_t port() const;
  std::string base() const;   // https://127.0.0.1:<port>
  std::string other() const;  // https://localhost:<port>
  const std::string& ca_pem() const;
  void write_ca(const std::filesystem::path& path) const;

  void set_script(Script script);
  std::vector<SeenRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub_standin
