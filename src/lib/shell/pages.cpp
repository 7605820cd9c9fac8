/*
 * Serves the web pages built into the program from a table of brotli-compressed assets. A request
 * path is resolved to a key in that table, the asset is decompressed anew for each request, and
 * the headers are chosen from the key that was found and not from the path asked for. HTML also
 * gets a content security policy extended with the hashes of that page's own scripts.
 */
#include "korvelith_lib/shell/pages.hpp"

#include "pages_embedded.hpp"

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <sstream>

namespace korvelith_lib::pages {

// Built on first use, and the language makes that initialisation thread-safe. The assets are views
// into the embedded blob, so the compressed bytes are not copied.
const AssetTable& embedded() {
  static const AssetTable table = [] {
    AssetTable t;
    const auto* base = reinterpret_cast<const char*>(embedded_data::blob());
    for (std::size_t i = 0; i < embedded_data::entry_count; ++i) {
      const auto& e = embedded_data::entries[i];
      Asset asset{std::string_view(base + e.offset, e.size), {}};
      std::istringstream hashes(e.script_hashes);
      // The hashes arrive as one whitespace-separated string and are split into a list here.
      for (std::string h; hashes >> h;) asset.script_hashes.push_back(h);
      t.emplace(e.path, std::move(asset));
    }
    return t;
  }();
  return table;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Asset* lookup(const AssetTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

// Decodes one pass only: "%41" becomes "A" and "%2541" becomes "%41". A percent sign without two
// hex digits after it is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Turns a request path into an existing key, trying the exact file first, then a page of that
// name, then a directory's index. "/settings/" is tried as "/settings", "/settings.html" and
// "/settings/index.html". The last candidate is the main page, so an unknown path gets that page,
// and nothing is returned only when the table lacks it too.
std::optional<std::string> resolve(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  // A request for "/" is empty by now and becomes the main page.
  if (path.empty()) path = "index.html";

  // Keys are paths in the build; nothing here touches the disk, so ".." cannot escape.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 "/index.html"};
  for (const auto& key : candidates) {
    if (lookup(table, key)) return key;
  }
  return std::nullopt;
}

std::string_view media_type(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/v1.2/data" has no extension, while
  // "/img/Logo.PNG" is looked up as "png".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},        {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},        {"webmanifest", "application/manifest+json"},
  };
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// Adds the hashes to the script-src directive and rejoins the policy. With the hash 'sha256-x',
// "default-src 'self'; script-src 'self'" becomes "default-src 'self'; script-src 'self'
// 'sha256-x'". Empty directives, such as the one after a trailing semicolon, are dropped.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string> hashes) {
  if (hashes.empty()) return std::string(policy);
  std::vector<std::string> directives;
  bool found = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      std::string directive(d);
      // The space in the prefix keeps longer names such as script-src-elem from matching.
      if (d == "script-src" || d.starts_with("script-src ")) {
        found = true;
        for (const auto& h : hashes) directive += " " + h;
      }
      directives.push_back(std::move(directive));
    }
    // For the last directive end is the policy's size, so this steps past it and ends the loop.
    start = end + 1;
  }
  if (!found) {
    std::string directive = "script-src";
    for (const auto& h : hashes) directive += " " + h;
    directives.push_back(std::move(directive));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::expected<std::string, std::string> decompress(std::string_view brotli) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected("out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(brotli.data());
  size_t avail_in = brotli.size();
  std::array<uint8_t, 64 * 1024> buffer;
  BrotliDecoderResult result;
  // All the input is offered at once, so the loop repeats only when the 64 KiB buffer fills. A
  // decoder still asking for input means truncated or empty data, which is reported as corrupt
  // below.
  do {
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("corrupt compressed asset");
  return out;
}

Response serve(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  auto key = resolve(table, request_path);
  if (!key) return {404, "text/plain", "the app's pages are missing from this build", {}};
  // The lookup cannot miss, because resolve returns only keys it has found in this table.
  const Asset& asset = table.find(*key)->second;
  auto body = decompress(asset.brotli);
  if (!body) return {500, "text/plain", "page asset " + *key + ": " + body.error(), {}};

  Response res;
  res.content_type = std::string(media_type(*key));
  res.body = std::move(*body);
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Compared before the charset is added, since the longer value would no longer match.
  if (res.content_type == "text/html") {
    res.content_type = "text/html; charset=utf-8";
    res.headers.emplace_back("Content-Security-Policy", policy_with_hashes(policy, asset.script_hashes));
    // Pages are checked again on each use, while files under the immutable path may be cached for
    // a year. A missing immutable file that fell back to the main page has that page's key, so it
    // takes this branch and is not cached for long.
    res.headers.emplace_back("Cache-Control", "no-cache");
  } else if (key->starts_with("/_app/immutable/")) {
    res.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  }
  return res;
}

}  // namespace korvelith_lib::pages
