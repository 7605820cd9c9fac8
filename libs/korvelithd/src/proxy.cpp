#include "korvelithd/proxy.hpp"

#include <korvelith_core/json.hpp>
#include <korvelith_core/url.hpp>
#include <korvelith_core/utf8.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <vector>

#include "korvelithd/routes.hpp"
#include "korvelithd/upstream.hpp"

namespace korvelithd::proxy {

namespace rt = korvelith_core::rt;
namespace khttp = korvelith_core::http;
namespace json = korvelith_core::json;

korvelith_core::http::Options build_client(std::chrono::seconds read_timeout) {
  khttp::Options options;
  options.connect_timeout = std::chrono::seconds(2);
  options.low_speed_time = read_timeout;
  options.low_speed_bytes = 1;
  options.use_proxy = false;
  options.decompress = false;
  options.send_user_agent = false;
  options.max_body_bytes = std::nullopt;  // a completion may stream for as long as it likes
  return options;
}

bool is_forwardable(std::string_view name) {
  static constexpr std::array<std::string_view, 12> stopped = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
      "transfer-encoding", "upgrade", "host", "content-length", "authorization",
      // The daemon answered any "100-continue" itself; passed on, the upstream would be
      // asked to answer it a second time.
      "expect"};
  auto lower = korvelith_core::utf8::ascii_lower(name);
  if (lower.starts_with("x-korvelith-")) return false;
  for (auto s : stopped)
    if (lower == s) return false;
  return true;
}

khttp::Headers request_headers(const http::Message& message) {
  khttp::Headers out;
  for (const auto& field : message) {
    auto n = field.name_string();
    auto v = field.value();
    out.emplace_back(std::string(n.data(), n.size()), khttp::HeaderValue(std::string(v.data(), v.size())));
  }
  return out;
}

std::string path_and_query(const http::Request& request) {
  std::string out = request.path.empty() ? "/" : request.path;
  if (!request.query.empty()) out += "?" + request.query;
  return out;
}

namespace {

// RFC 3986: what a path segment or a query may hold as it is; a '%' stays, as the client
// encoded it.
bool plain_in_url(unsigned char c, bool in_query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("-._~!$&'()*+,;=:@%").find(static_cast<char>(c)) != std::string_view::npos) return true;
  return in_query && (c == '/' || c == '?');
}

std::string encoded(std::string_view text, bool in_query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (plain_in_url(c, in_query)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> upstream_url(std::uint16_t port, std::string_view path_and_query) {
  if (!path_and_query.starts_with('/')) return std::unexpected("the request target is not a path");
  auto q = path_and_query.find('?');
  std::string_view path = path_and_query.substr(0, q);
  korvelith_core::url::Url url;
  url.scheme = "http";
  url.host = "127.0.0.1";
  if (port != 80) url.port = port;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    url.path.push_back(encoded(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (q != std::string_view::npos) url.query = encoded(path_and_query.substr(q + 1), true);
  return url.href();
}

namespace {

// How an event stream must end for its client to know it is whole: the OpenAI routes end
// theirs with "data: [DONE]".
struct Ending {
  bool event_stream = false;
  bool done_marker = false;
};

bool ends_with_done(std::string_view tail) {
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.remove_suffix(1);
  return tail.ends_with("data: [DONE]");
}

// Finds, in one pass and without building anything, where the top-level "model" string of
// a JSON object lies. It accepts only text that the strict parser accepts too, with the
// same meaning (no key twice in one object, valid UTF-8, nothing after the value); what
// it cannot vouch for so cheaply (a key with an escape, a \u escape or an exponent outside
// a request body, deep nesting) it leaves to the parser. The model server's chunks are plain compact JSON, so
// nearly every chunk is renamed here, with its other bytes passed on as they came.
class ModelFinder {
 public:
  // `request_body`: \u escapes in strings (a surrogate only as a high one followed by a
  // low one) and numbers with a modest exponent are vouched for too.
  explicit ModelFinder(std::string_view text, bool request_body = false)
      : text_(text), request_body_(request_body) {}

  enum class Verdict { Found, NoModel, Unsure };
  Verdict run() {
    skip_ws();
    if (at_end() || text_[pos_] != '{') return Verdict::Unsure;
    if (!object(0)) return Verdict::Unsure;
    skip_ws();
    if (!at_end()) return Verdict::Unsure;
    return value_begin_ != std::string_view::npos ? Verdict::Found : Verdict::NoModel;
  }
  // The bytes of the "model" string, quotes included, when run() found it.
  size_t value_begin() const { return value_begin_; }
  size_t value_end() const { return value_end_; }
  // Whether the top-level object holds "stream": true, when run() did not answer Unsure.
  bool streams() const { return streams_; }
  // Whether it holds a top-level "korvelith" key, when run() did not answer Unsure.
  bool own_settings() const { return own_settings_; }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxKeys = 64;

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void skip_ws() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // A string at pos_ (its opening quote); false on anything it does not vouch for.
  // `escaped` tells whether it held a backslash.
  bool string(bool& escaped) {
    ++pos_;
    escaped = false;
    while (!at_end()) {
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (++pos_ >= text_.size()) return false;
        if (text_[pos_] == 'u' && request_body_) {
          if (!unicode_escape()) return false;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(text_[pos_]) == std::string_view::npos) return false;
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  // The four hex digits of a \u escape whose "u" is at `at`.
  std::optional<unsigned> escape_code(size_t at) const {
    if (at + 4 >= text_.size()) return std::nullopt;
    unsigned code = 0;
    for (size_t i = 1; i <= 4; ++i) {
      char h = text_[at + i];
      unsigned d;
      if (h >= '0' && h <= '9') d = static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') d = static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') d = static_cast<unsigned>(h - 'A' + 10);
      else return std::nullopt;
      code = code * 16 + d;
    }
    return code;
  }

  // "u" and four hex digits at pos_; a surrogate only as a high one escaped right before a
  // low one, as the parser takes them (a lone one it refuses).
  bool unicode_escape() {
    auto code = escape_code(pos_);
    if (!code) return false;
    if (*code >= 0xDC00 && *code <= 0xDFFF) return false;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (pos_ + 6 >= text_.size() || text_[pos_ + 5] != '\\' || text_[pos_ + 6] != 'u') return false;
      auto low = escape_code(pos_ + 6);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      pos_ += 11;
      return true;
    }
    pos_ += 5;
    return true;
  }

  // One well-formed multi-byte UTF-8 sequence at pos_ (no overlong forms, surrogates or
  // code points past U+10FFFF).
  bool utf8_sequence() {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    unsigned char c = byte(0);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 2;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else return false;
    if (pos_ + n >= text_.size()) return false;
    if (byte(1) < lo || byte(1) > hi) return false;
    for (size_t i = 2; i <= n; ++i)
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    pos_ += n + 1;
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Short numbers only: a long run of digits, or a large exponent, may overflow a double,
  // which the parser refuses. An exponent only in a request body, and so small that no
  // short number with it can reach past a double's range.
  bool number() {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return false;
    if (peek() == '0') ++pos_;
    else if (!digits()) return false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      if (!request_body_) return false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      size_t exponent_start = pos_;
      if (!digits()) return false;
      int exponent = 0;
      for (size_t i = exponent_start; i < pos_; ++i) {
        exponent = exponent * 10 + (text_[i] - '0');
        if (exponent > 250) return false;
      }
    }
    return pos_ - start <= 40;
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool value(int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return (peek() == '-' || (peek() >= '0' && peek() <= '9')) && number();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (at_end()) return false;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    std::vector<std::string_view> keys;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end() || peek() != '"') return false;
      size_t key_begin = pos_;
      bool escaped = false;
      if (!string(escaped) || escaped) return false;
      std::string_view key = text_.substr(key_begin + 1, pos_ - key_begin - 2);
      // Each key is compared with those before it: a wide object is the parser's.
      if (keys.size() >= kMaxKeys) return false;
      for (auto seen : keys)
        if (seen == key) return false;
      keys.push_back(key);
      skip_ws();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_ws();
      size_t begin = pos_;
      if (!value(depth)) return false;
      if (depth == 0 && key == "stream") streams_ = text_.substr(begin, pos_ - begin) == "true";
      if (depth == 0 && key == "korvelith") own_settings_ = true;
      if (depth == 0 && key == "model") {
        if (text_[begin] == '"') {
          value_begin_ = begin;
          value_end_ = pos_;
        } else {
          not_a_string_ = true;
        }
      }
      skip_ws();
      if (at_end()) return false;
      if (peek() == '}') {
        ++pos_;
        return !not_a_string_;
      }
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t value_begin_ = std::string_view::npos;
  size_t value_end_ = 0;
  bool not_a_string_ = false;  // a "model" that is no string: left to the parser, which keeps it
  bool request_body_ = false;
  bool streams_ = false;
  bool own_settings_ = false;
};

}  // namespace

bool answers_whole(const json::Json& body) {
  if (!body.is_object()) return false;
  auto stream = body.find("stream");
  return stream == body.end() || !stream->is_boolean() || !stream->get<bool>();
}

// Read on a runtime thread for every request passed through: the top-level object is
// scanned without building it, and only a body the scan cannot vouch for is parsed.
bool answers_whole(const std::optional<std::string>& body) {
  if (!body) return false;
  ModelFinder finder(*body, /*request_body=*/true);
  if (finder.run() != ModelFinder::Verdict::Unsure) return !finder.streams();
  auto parsed = json::parse(*body, json::Limits{127});
  return parsed && answers_whole(*parsed);
}

std::optional<BodyScan> scan_request_body(std::string_view body) {
  ModelFinder finder(body, /*request_body=*/true);
  if (finder.run() != ModelFinder::Verdict::Found) return std::nullopt;
  BodyScan scan;
  scan.model_begin = finder.value_begin();
  scan.model_end = finder.value_end();
  const auto quoted = body.substr(scan.model_begin, scan.model_end - scan.model_begin);
  if (quoted.find('\\') == std::string_view::npos) {
    scan.model.assign(quoted.substr(1, quoted.size() - 2));
  } else {
    auto parsed = json::parse(quoted);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    scan.model = parsed->get<std::string>();
  }
  scan.streams = finder.streams();
  scan.own_settings = finder.own_settings();
  return scan;
}

std::string with_model(std::string_view text, const std::string& model) {
  ModelFinder finder(text);
  switch (finder.run()) {
    case ModelFinder::Verdict::Found: {
      std::string name;
      try {
        name = json::dump(json::Json(model));
      } catch (const std::exception&) {
        return std::string(text);
      }
      std::string out;
      out.reserve(text.size() - (finder.value_end() - finder.value_begin()) + name.size());
      out.append(text.substr(0, finder.value_begin())).append(name).append(text.substr(finder.value_end()));
      return out;
    }
    case ModelFinder::Verdict::NoModel:
      return std::string(text);
    case ModelFinder::Verdict::Unsure:
      break;
  }
  auto parsed = json::parse_strict_ordered(text, json::Limits{127});
  if (!parsed || !parsed->is_object()) return std::string(text);
  auto it = parsed->find("model");
  if (it == parsed->end() || !it->is_string()) return std::string(text);
  *it = model;
  try {
    return json::dump(*parsed);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

std::string Renamer::take(std::string piece) {
  if (passthrough_) return piece;
  held_ += piece;
  if (held_.size() > kMaxHeld && (!event_stream_ || held_.find('\n', held_.size() - piece.size()) == std::string::npos)) {
    passthrough_ = true;
    std::string out = std::move(held_);
    held_.clear();
    return out;
  }
  if (!event_stream_) return {};
  auto end = held_.rfind('\n');
  if (end == std::string::npos) return {};
  std::string ready;
  std::string_view lines(held_.data(), end + 1);
  while (!lines.empty()) {
    auto nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl + 1);
    lines.remove_prefix(nl + 1);
    ready += event_line(line);
  }
  held_.erase(0, end + 1);
  return ready;
}

std::string Renamer::finish() {
  std::string rest = std::move(held_);
  held_.clear();
  if (passthrough_) return rest;
  return event_stream_ ? event_line(rest) : with_model(rest, model_);
}

std::string Renamer::event_line(std::string_view line) const {
  if (!line.starts_with("data:")) return std::string(line);
  std::string_view data = line.substr(5);
  size_t eol = data.size();
  while (eol > 0 && (data[eol - 1] == '\n' || data[eol - 1] == '\r')) --eol;
  std::string_view payload = data.substr(0, eol);
  const bool spaced = payload.starts_with(' ');
  if (spaced) payload.remove_prefix(1);
  if (!payload.starts_with('{')) return std::string(line);
  return std::string(spaced ? "data: " : "data:") + with_model(payload, model_) + std::string(data.substr(eol));
}

namespace {

// Owns the upstream body and the in-flight mark until the body is passed on completely,
// fails, or nobody reads it any more. An event stream cut short upstream (the server
// failed or was stopped) ends with an error event, so that its client does not take what
// came for the whole answer.
rt::Task<void> pump(upstream::Stream upstream, http::BodyChannel channel, state::InFlight mark, Ending ending,
                    std::optional<Renamer> renamer) {
  struct Closer {
    http::BodyChannel ch;
    ~Closer() { ch.close(); }
  } closer{channel};
  std::string tail;  // the last bytes passed on, for the end marker
  bool cut = false;
  for (;;) {
    auto reading = upstream.next();
    auto piece = co_await std::move(reading);
    if (!piece) {
      cut = true;
      break;
    }
    if (!*piece) {
      cut = ending.done_marker && !ends_with_done(tail);
      break;
    }
    if (ending.done_marker) {
      tail += **piece;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    std::string out = renamer ? renamer->take(std::move(**piece)) : std::move(**piece);
    if (out.empty()) continue;
    auto sending = channel.send(std::move(out));
    if (!co_await std::move(sending)) co_return;
  }
  if (renamer) {
    if (std::string rest = renamer->finish(); !rest.empty()) {
      auto sending = channel.send(std::move(rest));
      if (!co_await std::move(sending)) co_return;
    }
  }
  if (cut && ending.event_stream) {
    json::Json event = {{"error",
                         {{"code", "upstream_cut"},
                          {"message", "llama-server ended the stream before its end"},
                          {"type", "upstream_error"}}}};
    auto sending = channel.send("data: " + json::dump(event) + "\n\n");
    (void)co_await std::move(sending);
  }
  (void)mark;
}

}  // namespace

rt::Task<http::Response> forward(std::shared_ptr<state::AppState> state, std::string method, std::string target,
                                 khttp::Headers headers, std::optional<std::string> body, std::uint16_t port,
                                 state::InFlight mark, korvelith_core::CancelToken gone,
                                 std::optional<std::string> model, bool whole) {
  khttp::Headers out;
  for (auto& [name, value] : headers) {
    if (!is_forwardable(name)) continue;
    // A forwarded body is always the JSON the daemon wrote: one content type, not two.
    if (body && korvelith_core::utf8::ascii_lower(name) == "content-type") continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  if (body) out.emplace_back("content-type", khttp::HeaderValue(std::string("application/json")));
  auto address = upstream_url(port, target);
  if (!address) co_return routes::api_error(http::Status::bad_request, address.error(), "invalid_target");
  // The path and query as the address holds them, after "http://127.0.0.1:port".
  std::string upstream_target = address->substr(address->find('/', std::string_view("http://").size()));
  // Only the wait for the head: once the body streams, a client that leaves closes the
  // channel, and a stopping daemon still lets the answers in progress finish.
  const auto head_wait = whole ? state->whole_client.low_speed_time : state->client.low_speed_time;
  auto opening = state->upstream->open(port, std::move(method), std::move(upstream_target), std::move(out),
                                       body ? std::move(*body) : std::string(), head_wait, gone);
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return routes::api_error(http::Status::bad_gateway, "llama-server did not answer: " + opened.error().message,
                                "upstream_unavailable");
  }
  http::Response response;
  try {
    response.message.result(static_cast<unsigned>(opened->status()));
    for (const auto& [name, value] : opened->head().headers)
      if (is_forwardable(name)) response.message.insert(name, value);
  } catch (const std::exception& e) {
    co_return routes::api_error(http::Status::internal_server_error, std::string("build proxy response: ") + e.what(),
                                "proxy_error");
  }
  Ending ending;
  if (auto type = opened->head().header("content-type"))
    ending.event_stream = korvelith_core::utf8::ascii_lower(*type).starts_with("text/event-stream");
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  ending.done_marker = ending.event_stream && (path.ends_with("/chat/completions") || path.ends_with("/completions"));
  std::optional<Renamer> renamer;
  if (model && !opened->head().header("content-encoding")) {
    const auto type = korvelith_core::utf8::ascii_lower(opened->head().header("content-type").value_or(""));
    if (ending.event_stream || type.starts_with("application/json")) renamer.emplace(std::move(*model), ending.event_stream);
  }
  http::BodyChannel channel(http::kStreamCapacity);
  response.stream = channel;
  auto pumping = pump(std::move(*opened), channel, std::move(mark), ending, std::move(renamer));
  // On the executor that writes the answer (the connection's strand): a piece passed on
  // wakes the writer on the same thread once the pump waits again, instead of another
  // thread being woken for every chunk.
  auto writer = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(writer, std::move(pumping), [](std::exception_ptr e) {
    if (e) rt::report_task_failure("proxy body", e);
  });
  co_return response;
}

}  // namespace korvelithd::proxy
