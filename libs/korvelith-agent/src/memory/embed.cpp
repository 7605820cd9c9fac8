/*
 * Obtains embedding vectors for texts and mixed media items from an HTTP server with an
 * OpenAI-style embeddings endpoint. Both embedding calls split their input into batches and send
 * them one after another through request(), which checks the reply, restores input order and
 * scales the vectors to unit length. A separate probe asks the server which media it takes and
 * records the answer. Failures come back as text, except in the probe, which treats them as no
 * support.
 */
#include "korvelith_agent/memory/embed.hpp"

#include <korvelith_core/base64.hpp>
#include <korvelith_core/llama.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "korvelith_agent/http.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::embed {

namespace rt = korvelith_core::rt;
namespace http = korvelith_core::http;
namespace json = korvelith_core::json;
using json::Json;
using json::OrderedJson;

namespace {

// Inputs per request. Media items carry whole files as base64, so fewer of them go into one body
// than texts.
constexpr size_t kTextBatch = 16;
constexpr size_t kItemBatch = 4;
constexpr size_t kErrorBodyChars = 300;
// 16 rows of a few thousand floats written as JSON text stay far below this; a server
// that sends more is not an embeddings server.
constexpr size_t kMaxBodyBytes = 64u << 20;
constexpr size_t kMaxPropsBytes = 4u << 20;

// Paths are appended with their own slash, so a base ending in "/v1//" must first become "/v1".
std::string trim_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

http::Headers auth_headers(const host::LlmEndpoint& endpoint) {
  http::Headers headers;
  if (endpoint.key) headers.emplace_back("Authorization", "Bearer " + std::string(endpoint.key->view()));
  return headers;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, korvelith_core::base64::encode(bytes));
}

// Looks up `key` in an object, refusing a value of the wrong type.
template <typename Check>
std::expected<const Json*, std::string> field(const Json& object, std::string_view where, const char* key,
                                              bool required, Check check, std::string_view type) {
  // There are three outcomes: an error for a missing required key or a wrong type, a null pointer
  // for an absent optional key, or a pointer to the value. That pointer refers into `object`,
  // which must outlive it.
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return std::unexpected(fmt::format("{}: missing field `{}`", where, key));
    return nullptr;
  }
  // An explicit JSON null counts as present, so it fails this check even for an optional key.
  if (!check(*it)) return std::unexpected(fmt::format("{}: `{}` is not {}", where, key, type));
  return &*it;
}

std::expected<Json, std::string> parse_object(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("expected an object"));
  return std::move(*parsed);
}

}  // namespace

std::string_view truncate(std::string_view text, size_t max_chars) { return util::utf8_take(text, max_chars); }

// Scales to length 1 in place, after which a dot product equals the cosine: {3, 4} has norm 5 and
// becomes {0.6, 0.8}.
void normalize(Vector& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // A zero vector has no direction and would divide by zero, so it stays as it is; the negated
  // test catches a NaN sum as well.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

OrderedJson EmbedPart::to_content() const {
  OrderedJson out = OrderedJson::object();
  if (const auto* t = std::get_if<Text>(&value_)) {
    out["type"] = "text";
    // Text is shortened here, so embed_parts() gets the same limit that embed() applies itself.
    out["text"] = std::string(truncate(t->text, kMaxChars));
  } else if (const auto* img = std::get_if<Image>(&value_)) {
    out["type"] = "image_url";
    OrderedJson url = OrderedJson::object();
    url["url"] = data_url(img->mime, img->bytes);
    out["image_url"] = std::move(url);
  } else {
    const auto& audio = std::get<Audio>(value_);
    const auto slash = audio.mime.rfind('/');
    OrderedJson input = OrderedJson::object();
    input["data"] = data_url(audio.mime, audio.bytes);
    // The format is the subtype: "audio/wav" gives "wav", and a type without a slash is passed
    // whole.
    input["format"] = slash == std::string::npos ? audio.mime : audio.mime.substr(slash + 1);
    out["type"] = "input_audio";
    out["input_audio"] = std::move(input);
  }
  return out;
}

std::expected<Props, std::string> Props::parse(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  Props props;
  auto is_object = [](const Json& j) { return j.is_object(); };
  auto is_bool = [](const Json& j) { return j.is_boolean(); };
  auto modalities = field(*object, "props", "modalities", false, is_object, "an object");
  if (!modalities) return std::unexpected(modalities.error());
  // A reply without modalities is valid and leaves the defaults.
  if (!*modalities) return props;
  auto vision = field(**modalities, "modalities", "vision", false, is_bool, "a boolean");
  if (!vision) return std::unexpected(vision.error());
  auto audio = field(**modalities, "modalities", "audio", false, is_bool, "a boolean");
  if (!audio) return std::unexpected(audio.error());
  // The outer pointer is null when the flag is absent, which reads as false.
  props.modalities.vision = *vision && (*vision)->get<bool>();
  props.modalities.audio = *audio && (*audio)->get<bool>();
  return props;
}

// Rows are returned in the order they were sent; request() sorts them. One bad row or number fails
// the whole reply, so no partial result gets through.
std::expected<EmbeddingsResponse, std::string> EmbeddingsResponse::parse(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto data = field(*object, "response", "data", true, [](const Json& j) { return j.is_array(); }, "a list");
  if (!data) return std::unexpected(data.error());
  EmbeddingsResponse response;
  response.data.reserve((*data)->size());
  for (const auto& row_json : **data) {
    if (!row_json.is_object()) return std::unexpected(std::string("data: a row is not an object"));
    // A negative or fractional index such as -1 or 1.0 is refused here, before the conversion to
    // an unsigned integer.
    auto index = field(row_json, "row", "index", true, [](const Json& j) { return j.is_number_unsigned(); },
                       "an unsigned integer");
    if (!index) return std::unexpected(index.error());
    auto embedding = field(row_json, "row", "embedding", true, [](const Json& j) { return j.is_array(); }, "a list");
    if (!embedding) return std::unexpected(embedding.error());
    EmbeddingRow row;
    row.index = (*index)->get<uint64_t>();
    row.embedding.reserve((*embedding)->size());
    for (const auto& x : **embedding) {
      if (!x.is_number()) return std::unexpected(std::string("row: `embedding` holds a value that is not a number"));
      row.embedding.push_back(x.get<float>());
    }
    response.data.push_back(std::move(row));
  }
  return response;
}

OpenAiEmbedder::OpenAiEmbedder(host::LlmEndpoint endpoint) : endpoint_(std::move(endpoint)) { (void)korvelith_agent::http::client(); }

// Reports no error: a failed fetch, a status outside 200 to 299 or an unreadable body ends with
// the default modalities.
rt::Task<void> OpenAiEmbedder::probe() {
  std::string root = trim_slashes(endpoint_.base_url);
  // The properties are served at the root and not under the API prefix, so a base path of "/v1/"
  // leads to "/props".
  if (root.ends_with("/v1")) root.resize(root.size() - 3);
  http::Options options = korvelith_agent::http::client().options();
  options.timeout = std::chrono::seconds(5);
  // Lowers the connect timeout to five seconds at most and keeps a shorter configured one.
  options.connect_timeout = std::min<std::chrono::milliseconds>(options.connect_timeout, std::chrono::seconds(5));
  options.max_body_bytes = kMaxPropsBytes;
  http::Request req("GET", root + "/props", auth_headers(endpoint_));
  auto fetch = http::fetch(std::move(req), options);
  auto response = co_await std::move(fetch);
  // Reset after the wait and before the checks, so a failed probe clears what an earlier one
  // found.
  modalities_ = {};
  if (!response || response->status < 200 || response->status > 299) co_return;
  auto text = korvelith_agent::http::body_text(*response);
  if (!text) co_return;
  auto props = Props::parse(*text);
  if (!props) co_return;
  modalities_ = {props->modalities.vision, props->modalities.audio};
}

// `expected` must be the number of elements in input; a reply with another number of rows is an
// error, since its vectors could not be matched to their inputs.
rt::Task<Vectors> OpenAiEmbedder::request(OrderedJson input, size_t expected) const {
  OrderedJson body = OrderedJson::object();
  body["model"] = endpoint_.model;
  body["input"] = std::move(input);
  http::Headers headers = auth_headers(endpoint_);
  headers.emplace_back("Content-Type", "application/json");
  http::Options options = korvelith_agent::http::client().options();
  options.max_body_bytes = kMaxBodyBytes;
  http::Request req("POST", trim_slashes(endpoint_.base_url) + "/embeddings", std::move(headers), json::dump(body));
  auto fetch = http::fetch(std::move(req), options);
  auto response = co_await std::move(fetch);
  if (!response) {
    // A body cut short or over the bound arrived in part: the answer came, its body did not.
    const bool body_failed = response.error().kind == http::Error::Kind::TooLarge;
    co_return std::unexpected(fmt::format("{}: {}", body_failed ? "embeddings body" : "embeddings request",
                                          response.error().message));
  }
  // The body is read before the status is checked, so an HTTP error can quote the first 300
  // characters of the server's own message.
  auto text = korvelith_agent::http::body_text(*response);
  if (!text) co_return std::unexpected("embeddings body: " + text.error());
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(fmt::format("embeddings: HTTP {}: {}", korvelith_core::llama::status_text(response->status),
                                          util::utf8_take(*text, kErrorBodyChars)));
  auto parsed = EmbeddingsResponse::parse(*text);
  if (!parsed) co_return std::unexpected("embeddings: unexpected response: " + parsed.error());
  auto& rows = parsed->data;
  if (rows.size() != expected)
    co_return std::unexpected(fmt::format("embeddings: asked for {} vectors, got {}", expected, rows.size()));
  // Callers match vectors to inputs by position, so rows that arrive with indexes 1, 0 are put
  // back to 0, 1. Equal indexes keep the order in which they came.
  std::stable_sort(rows.begin(), rows.end(), [](const EmbeddingRow& a, const EmbeddingRow& b) { return a.index < b.index; });
  std::vector<Vector> vectors;
  vectors.reserve(rows.size());
  for (auto& row : rows) {
    if (row.embedding.empty()) co_return std::unexpected(std::string("embeddings: empty vector"));
    normalize(row.embedding);
    vectors.push_back(std::move(row.embedding));
  }
  co_return vectors;
}

// Sends 35 texts as batches of 16, 16 and 3, each awaited before the next. The first failure ends
// the call and discards vectors already received; an empty list sends nothing. The texts are taken
// by value, so the coroutine owns them across its suspensions.
rt::Task<Vectors> OpenAiEmbedder::embed(std::vector<std::string> texts) const {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += kTextBatch) {
    const size_t end = std::min(texts.size(), start + kTextBatch);
    OrderedJson input = OrderedJson::array();
    for (size_t i = start; i < end; ++i) input.push_back(std::string(truncate(texts[i], kMaxChars)));
    auto batch = request(std::move(input), end - start);
    auto vectors = co_await std::move(batch);
    if (!vectors) co_return std::unexpected(std::move(vectors.error()));
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  co_return out;
}

// Each item, however many parts it has, yields one vector: 10 items go out as 4, 4 and 2 and give
// 10 vectors. Order and failure work as in embed().
rt::Task<Vectors> OpenAiEmbedder::embed_parts(std::vector<Item> items) const {
  std::vector<Vector> out;
  out.reserve(items.size());
  for (size_t start = 0; start < items.size(); start += kItemBatch) {
    const size_t end = std::min(items.size(), start + kItemBatch);
    OrderedJson input = OrderedJson::array();
    for (size_t i = start; i < end; ++i) {
      OrderedJson content = OrderedJson::array();
      for (const auto& part : items[i]) content.push_back(part.to_content());
      OrderedJson item = OrderedJson::object();
      item["content"] = std::move(content);
      input.push_back(std::move(item));
    }
    auto batch = request(std::move(input), end - start);
    auto vectors = co_await std::move(batch);
    if (!vectors) co_return std::unexpected(std::move(vectors.error()));
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  co_return out;
}

}  // namespace korvelith_agent::embed
