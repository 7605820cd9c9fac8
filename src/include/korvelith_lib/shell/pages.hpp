#pragma once

// The web UI compiled into the app: a table of Brotli-compressed files keyed by their
// path in the UI build, and how a request path on the app's scheme becomes one of them.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_lib::pages {

struct Asset {
  std::string_view brotli;                 // the file's bytes, Brotli-compressed
  std::vector<std::string> script_hashes;  // 'sha256-…' of each inline script (documents)
};

// Keys begin with "/" ("/index.html", "/indicator/index.html", ...).
using AssetTable = std::map<std::string, Asset, std::less<>>;

// The table built into this binary from the UI build.
const AssetTable& embedded();

// The table key that serves `request_path`: the path itself, then with ".html", then
// with "/index.html", then the main page, so an unknown path shows the main page. None
// only when the table has no main page.
std::optional<std::string> resolve(const AssetTable& table, std::string_view request_path);

// %XX sequences decoded; a malformed one is kept as it is.
std::string percent_decode(std::string_view text);

// The media type of a file, by its extension.
std::string_view media_type(std::string_view path);

// `policy` with `hashes` added to its script-src directive (created when absent).
std::string policy_with_hashes(std::string_view policy, std::span<const std::string> hashes);

std::expected<std::string, std::string> decompress(std::string_view brotli);

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a GET of `request_path` (without query) from the table. HTML documents carry
// `policy` with their script hashes as the Content-Security-Policy header.
Response serve(const AssetTable& table, std::string_view request_path, std::string_view policy);

}  // namespace korvelith_lib::pages
