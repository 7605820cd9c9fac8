/*
 * Holds the HTTP side of request decoding: it judges the content type, splits and decodes path and
 * query text, and words the status and message of a refusal. The functions share no state, and
 * form_pairs() runs both halves of a pair through form_text().
 */
#include "korvelith_core/decode/extract.hpp"

#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_core::decode {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string form_text(std::string_view raw) {
  std::string spaced(raw);
  // Plus signs must become spaces before percent-decoding; the other way round, an encoded %2B
  // would end up as a space too.
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return utf8::lossy(url::percent_decode(spaced));
}

}  // namespace

bool names_json(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Parameters are cut off before trimming and lowercasing, so "Application/JSON ; charset=utf-8"
  // is compared as "application/json".
  std::string essence = utf8::ascii_lower(trim(content_type->substr(0, content_type->find(';'))));
  auto slash = essence.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(essence).substr(0, slash);
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  if (type != "application") return false;
  // The size test refuses a bare "+json"; "problem+json" passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Rejection not_json() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection body_unreadable(std::string_view reason) {
  return {400, "Failed to buffer the request body: " + std::string(reason)};
}

Rejection body_rejection(const Error& error) {
  // Malformed JSON gives 400, while well-formed JSON of the wrong shape gives 422.
  if (error.fault == Fault::Syntax) return {400, "Failed to parse the request body as JSON: " + error.text()};
  return {422, "Failed to deserialize the JSON body into the target type: " + error.text()};
}

std::expected<std::string, Rejection> path_param(std::string_view name, std::string_view raw) {
  std::string decoded = url::percent_decode(raw);
  // Bytes that are not UTF-8 are refused here, whereas form_text() converts them lossily.
  if (!utf8::valid(decoded))
    return std::unexpected(Rejection{400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"});
  return decoded;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces are dropped: "a=1&&b" gives (a, 1) and (b, empty). Only the first '=' splits,
    // so "a=b=c" has the value "b=c".
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(form_text(name), form_text(value));
  }
  return pairs;
}

Rejection query_rejection(std::string_view reason) {
  return {400, "Failed to deserialize query string: " + std::string(reason)};
}

}  // namespace korvelith_core::decode
