#pragma once

// A stand-in for the model hub in tests: an HTTPS server on 127.0.0.1 whose certificate
// is signed by a certificate authority made when it starts (the test trusts that CA's
// PEM file and nothing else), answering each request from a script of routes and
// keeping a record of what it was asked.
//
// Texts in a route's headers and body may name the server itself: "{base}" becomes
// "https://127.0.0.1:<port>" and "{other}" "https://localhost:<port>", the same server
// under another host name (for redirects and links that leave the hub). A second port
// ("{cdn}") serves the files that a hub keeps on another host.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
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

// A file for GET, served with a strong entity tag and byte ranges ("bytes=N-", honoured
// unless If-Range names another tag; past the end: 416 with "bytes */size"), and the
// faults a download must survive.
struct FileRoute {
  std::string path;  // the request's path, exactly
  std::string content;
  std::string etag = "\"v1\"";
  // On the second port: the hub's port answers the path with a 302 to the same path there.
  bool on_cdn = false;
  int fail_first = 0;  // the first this many requests get `fail_status`
  int fail_status = 503;
  // File offsets at which the connection is dropped mid-body, each once.
  std::set<std::uint64_t> cuts;
  // Slow drip: `drip_bytes` at a time with `drip_every` between them (0: all at once).
  std::size_t drip_bytes = 0;
  std::chrono::milliseconds drip_every{0};
};

// Files are looked at first, then routes in order; the first match answers. No match
// answers 404 with {"error":"Repository not found"}.
struct Script {
  std::vector<Route> routes;
  std::vector<FileRoute> files;
};

// {"routes": [{"method"?, "path", "query"?, "bearer"?, "anonymous"?, "status"?,
//   "headers"?: {name: value}, "body"?: text or any JSON value (written compactly)}],
//  "files": [{"path", "content"? | "content_file"?, "etag"?, "cdn"?, "fail_first"?,
//   "fail_status"?, "cuts"?: [offsets], "drip_bytes"?, "drip_ms"?}]}
Script script_from_json(const nlohmann::json& script);

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;    // the Host header
  std::optional<std::string> authorization;
  std::string user_agent;
  std::optional<std::string> range;     // the Range header
  std::optional<std::string> if_range;  // the If-Range header
  int status = 0;                       // of the answer
  std::uint64_t body_bytes = 0;         // of a file's bytes actually sent
  bool cdn = false;                     // arrived on the second port
};

class HubStandin {
 public:
  explicit HubStandin(Script script = {});
  ~HubStandin();
  HubStandin(const HubStandin&) = delete;
  HubStandin& operator=(const HubStandin&) = delete;

  std::uint16_t port() const;
  std::uint16_t cdn_port() const;  // the second port, where files "on_cdn" live
  std::string base() const;   // https://127.0.0.1:<port>
  std::string other() const;  // https://localhost:<port>
  std::string cdn() const;    // https://127.0.0.1:<cdn_port>
  const std::string& ca_pem() const;
  void write_ca(const std::filesystem::path& path) const;

  void set_script(Script script);
  std::vector<SeenRequest> requests() const;
  void clear_requests();
  // The file bytes sent for `path`, over all requests since the last clear.
  std::uint64_t served_bytes(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub_standin
