/*
 * Answers embeddings and props requests from a script that the test can swap while the server
 * runs. Impl::handle records each request, copies the script under the mutex and then works from
 * that copy without the lock. Inputs are read from the JSON body, turned into vectors by hashing
 * and sent as rows, with the scripted faults applied on the way. The script, the request log and
 * the embeddings counter are shared between the server and the test, so every access after
 * construction takes the mutex.
 */
#include "embed_standin/embed_standin.hpp"

#include <korvelith_core/base64.hpp>
#include <korvelith_testing/http_server.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace embed_standin {

using nlohmann::json;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;

namespace {

// The result depends on the bytes alone, so a word lands in the same dimension in every run, which
// std::hash does not promise. The product wraps modulo 2^64, which is well defined for unsigned
// integers.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // Read as unsigned, so that a byte of 0x80 or above is not sign-extended into the upper bits of
  // h.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The text after "label:" in a media file's bytes, if any.
std::optional<std::string> label_of(std::string_view bytes) {
  const auto at = bytes.find("label:");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = bytes.substr(at + 6);
  // The length 3 keeps the NUL in the set; a plain literal would end before it. Without a
  // terminator the label runs to the end: "xlabel:red cat" gives "red cat".
  return std::string(rest.substr(0, rest.find_first_of(std::string_view("\n\r\0", 3))));
}

// The bytes of a data URL ("data:<mime>;base64,<data>"), with its media type.
std::pair<std::string, std::string> from_data_url(std::string_view url) {
  const auto comma = url.find(',');
  // Anything but a data URL comes back whole as the bytes, with an empty media type. Past this
  // line the comma is at 5 or later, so the length below cannot wrap.
  if (!url.starts_with("data:") || comma == std::string_view::npos) return {"", std::string(url)};
  auto head = url.substr(5, comma - 5);
  std::string mime(head.substr(0, head.find(';')));
  // For "data:image/png;base64,QUJD" the comma is at 21, the type is "image/png" and the bytes are
  // "ABC". Data that does not decode becomes empty bytes.
  return {mime, korvelith_core::base64::decode(url.substr(comma + 1)).value_or("")};
}

Input media_input(std::string mime, const std::string& bytes) {
  Input in;
  in.media = true;
  in.mime = std::move(mime);
  auto label = label_of(bytes);
  in.labelled = label.has_value();
  in.text = label.value_or(bytes);
  return in;
}

// The inputs of a request body in the forms the OpenAI embeddings API and llama-server
// take: a string, a list of strings, or a list of {"content": [parts]} items.
std::vector<Input> inputs_of(const json& input) {
  std::vector<Input> out;
  auto one = [&](const json& item) {
    if (item.is_string()) {
      out.push_back(Input{item.get<std::string>(), false, "", false});
      return;
    }
    // An item of any other shape is kept as its JSON text, so the number of inputs still matches
    // the number of items sent.
    if (!item.is_object() || !item.contains("content") || !item["content"].is_array()) {
      out.push_back(Input{item.dump(), false, "", false});
      return;
    }
    // Text parts are joined without a separator. A media part takes precedence over all text of
    // its item, and the last media part replaces earlier ones, so an item always yields exactly
    // one input.
    std::string text;
    std::optional<Input> media;
    for (const auto& part : item["content"]) {
      const std::string type = part.value("type", "");
      if (type == "text") {
        text += part.value("text", "");
      } else if (type == "image_url") {
        auto [mime, bytes] = from_data_url(part["image_url"].value("url", ""));
        media = media_input(mime, bytes);
      } else if (type == "input_audio") {
        auto [mime, bytes] = from_data_url(part["input_audio"].value("data", ""));
        media = media_input(mime, bytes);
      }
    }
    out.push_back(media ? *media : Input{text, false, "", false});
  };
  if (input.is_array()) {
    for (const auto& item : input) one(item);
  } else {
    one(input);
  }
  return out;
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated. The
// size check comes first so that name[i] stays in range.
std::optional<std::string> Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

std::vector<float> text_vector(std::string_view text, std::size_t dim) {
  std::vector<float> v(dim, 0.0f);
  std::string word;
  // Counts the word gathered so far and starts a new one; an empty word, as between two spaces,
  // counts nothing. "Red cat, red" adds 2 for "red" and 1 for "cat", in the same dimension if
  // their hashes collide.
  auto flush = [&] {
    if (!word.empty()) v[fnv1a(word) % dim] += 1.0f;
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  // The last word has no separator after it, so it is counted here.
  flush();
  // A text without words still gets a direction of its own.
  if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; }) && dim > 0) v[fnv1a(text) % dim] = 1.0f;
  return v;
}

std::vector<float> media_vector(std::string_view bytes, std::size_t dim) {
  if (auto label = label_of(bytes)) return text_vector(*label, dim);
  std::vector<float> v(dim);
  // The lowest bit is set because the xorshift steps below would stay at zero for ever from a zero
  // state.
  uint64_t state = fnv1a(bytes) | 1;
  for (auto& x : v) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The remainder is 0 to 2000, so x lies between -1 and 1: a remainder of 1500 gives 0.5.
    x = static_cast<float>(state % 2001) / 1000.0f - 1.0f;
  }
  return v;
}

std::vector<float> unit(std::vector<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // A vector of zeros has no direction and comes back unchanged instead of being divided by zero.
  // For (3, 4) the sum is 25, n is 5 and the result is (0.6, 0.8).
  if (sum > 0.0f) {
    const float n = std::sqrt(sum);
    for (auto& x : v) x /= n;
  }
  return v;
}

struct EmbedStandin::Impl {
  mutable std::mutex mutex;
  Script script;
  std::vector<Seen> seen;
  std::size_t embed_count = 0;
  std::unique_ptr<korvelith_testing::HttpTestServer> server;

  void handle(const HttpRequest& req, HttpExchange& ex);
};

void EmbedStandin::Impl::handle(const HttpRequest& req, HttpExchange& ex) {
  Seen record{req.method, req.path(), req.headers, req.body, {}};
  const bool embeddings = req.method == "POST" && (record.path == "/v1/embeddings" || record.path == "/embeddings");
  std::optional<json> body;
  if (embeddings) {
    // Parsing without exceptions gives a discarded value for bad JSON; the request is still
    // logged, with no inputs, and is refused further down.
    body = json::parse(req.body, nullptr, false);
    if (!body->is_discarded() && body->is_object() && body->contains("input")) record.inputs = inputs_of((*body)["input"]);
  }
  Script s;
  std::size_t count = 0;
  {
    // One lock covers the log, the count and the copy of the script. Each request so gets its own
    // number, and a set_script during a delay affects only later requests. The lock ends before
    // any pause, which would otherwise block the test's own calls.
    std::lock_guard lock(mutex);
    seen.push_back(record);
    if (embeddings) count = ++embed_count;
    s = script;
  }
  if (req.method == "GET" && record.path == "/props") {
    if (s.props_delay.count() > 0 && !ex.pause(s.props_delay)) return;
    std::string answer = s.props_body.value_or(
        json{{"modalities", {{"vision", s.vision}, {"audio", s.audio}}}, {"total_slots", 1}}.dump());
    ex.respond(s.props_status, answer, {{"Content-Type", "application/json; charset=utf-8"}});
    return;
  }
  if (!embeddings) {
    ex.respond(404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})",
               {{"Content-Type", "application/json; charset=utf-8"}});
    return;
  }
  if (s.delay.count() > 0 && !ex.pause(s.delay)) return;
  auto error = [&](int status, std::string message) {
    ex.respond(status, json{{"error", {{"code", status}, {"message", message}, {"type", "invalid_request_error"}}}}.dump(),
               {{"Content-Type", "application/json; charset=utf-8"}});
  };
  // The scripted faults are tried in a fixed order: fail_after, then a raw body, then a status,
  // and all of them before the request itself is checked. With fail_after at 2, requests 1 and 2
  // pass and the third gets 503.
  if (s.fail_after && count > *s.fail_after) return error(503, "Loading model");
  if (!s.body.empty()) return (void)ex.respond(s.status, s.body, {{"Content-Type", s.content_type}});
  if (s.status != 200) return error(s.status, "scripted failure");
  if (body->is_discarded() || !body->is_object() || !body->contains("input"))
    return error(400, "\"input\" or \"content\" must be provided");
  // As llama-server without a projector for the medium: a server error, not a refusal.
  for (const auto& in : record.inputs) {
    if (!in.media) continue;
    // Any type that does not start with "audio/", an empty one included, counts as an image.
    const bool audio = in.mime.starts_with("audio/");
    if (audio ? !s.audio : !s.vision) {
      ex.respond(500,
                 json{{"error", {{"code", 500},
                                 {"message", std::string(audio ? "audio" : "image") +
                                                 " input is not supported - hint: if this is unexpected, you may need "
                                                 "to provide the mmproj"},
                                 {"type", "server_error"}}}}
                     .dump(),
                 {{"Content-Type", "application/json; charset=utf-8"}});
      return;
    }
  }
  for (const auto& in : record.inputs) {
    // An empty marker would be found in every text, so it has to be ruled out first.
    if (!s.refuse_marker.empty() && in.text.find(s.refuse_marker) != std::string::npos)
      return error(400, "this input is refused");
  }
  std::vector<json> rows;
  for (std::size_t i = 0; i < record.inputs.size(); ++i) {
    const auto& in = record.inputs[i];
    std::size_t dim = s.dim;
    if (!s.short_marker.empty() && in.text.find(s.short_marker) != std::string::npos) dim = s.dim / 2;
    // A labelled part's text is already the bare label, so it goes through text_vector and matches
    // a text input of the same words.
    std::vector<float> v = in.media && !in.labelled ? media_vector(in.text, dim) : text_vector(in.text, dim);
    if (s.empty_row == i) v.clear();
    if (s.zero_row == i) std::fill(v.begin(), v.end(), 0.0f);
    // The index is the input's position, set before any reordering, so a client can still match
    // shuffled rows to its inputs.
    rows.push_back(json{{"embedding", v}, {"index", i}, {"object", "embedding"}});
  }
  if (!s.order.empty()) {
    std::vector<json> ordered;
    // Positions out of range are skipped, repeated ones give repeated rows, and inputs not named
    // are left out.
    for (std::size_t i : s.order)
      if (i < rows.size()) ordered.push_back(rows[i]);
    rows = std::move(ordered);
  }
  // Rows are dropped after the reordering: order 2, 0, 1 with one row dropped leaves 2, 0. The
  // minimum keeps the unsigned subtraction from wrapping.
  rows.resize(rows.size() - std::min(rows.size(), s.drop_rows));
  json answer{{"model", body->value("model", "")},
              {"object", "list"},
              {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}},
              {"data", rows}};
  ex.respond(200, answer.dump(), {{"Content-Type", s.content_type}});
}

EmbedStandin::EmbedStandin(Script script) : impl_(std::make_unique<Impl>()) {
  // The script is in place before the server exists, so the first request already sees it. The
  // handler holds a plain pointer to Impl, which stays valid because Impl lives on the heap and
  // the class cannot be copied.
  impl_->script = std::move(script);
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<korvelith_testing::HttpTestServer>(
      [impl](const HttpRequest& req, HttpExchange& ex) { impl->handle(req, ex); });
}

// Stops the server while the mutex, script and log that its handler uses still exist.
EmbedStandin::~EmbedStandin() { impl_->server->stop(); }

int EmbedStandin::port() const { return impl_->server->port(); }
std::string EmbedStandin::base() const { return impl_->server->url("/v1"); }

void EmbedStandin::set_script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::vector<Seen> EmbedStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<Seen> EmbedStandin::embed_requests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Seen> out;
  for (const auto& s : impl_->seen)
    if (s.method == "POST") out.push_back(s);
  return out;
}

std::size_t EmbedStandin::embed_request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->embed_count;
}

void EmbedStandin::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
  // Restarting the count also restarts fail_after: with a limit of 1, one more request is answered
  // normally.
  impl_->embed_count = 0;
}

}  // namespace embed_standin
