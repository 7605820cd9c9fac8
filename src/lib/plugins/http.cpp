// The HTTP plugin: the pages' only way to reach a model server, the daemon or a
// provider. A request is checked against the address scope, started with the app's one
// HTTP client, and its body streamed back to the page over a channel, piece by piece, so
// a chat can read server-sent events as they come; the page can cancel it at any point.
//
//   fetch {clientConfig}         -> rid         the request is checked and recorded
//   fetch_send {rid}             -> {status, statusText, url, headers, rid}
//   fetch_read_body {rid, streamChannel}        the body as {"data": base64} messages,
//                                               then {"done": true} or {"error": text}
//   fetch_cancel {rid}, fetch_cancel_body {rid} stop it (before or after the head)

#include "impl.hpp"

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_lib/access/capabilities.hpp"

#include <fmt/format.h>
#include <mutex>
#include <openssl/evp.h>

namespace korvelith_lib::plugins {

namespace http = korvelith_core::http;
namespace rt = korvelith_core::rt;

namespace {

constexpr std::string_view kCancelled = "Request cancelled";

struct Transfer {
  static constexpr std::string_view kKind = "http";
  http::Request request;
  http::Options options;
  korvelith_core::CancelToken token;
  std::mutex mutex;
  std::optional<http::BodyStream> body;  // once the head is in
  bool sent = false;
};

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid base64 body"));
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(std::string("invalid base64 body"));
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool bad_header_text(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos; }

Reply http_fetch(Plugins::State& s, PluginCall& call) {
  auto cfg_it = call.args.find("clientConfig");
  if (cfg_it == call.args.end() || !cfg_it->is_object())
    return std::unexpected(ipc::invalid_args_text("clientConfig", "fetch", ipc::missing_key_text("fetch", "clientConfig")));
  const Json& cfg = *cfg_it;
  auto url = optional_string(cfg, "url");
  if (!url) return std::unexpected(ipc::invalid_args_text("clientConfig", "fetch", "missing field `url`"));
  if (!capabilities::url_allowed(*url)) return std::unexpected(capabilities::url_not_allowed_text(*url));
  auto parsed = korvelith_core::url::parse(*url);
  auto t = std::make_shared<Transfer>();
  // The client is handed the address as the scope check read it, so the two cannot
  // disagree about which host is meant.
  t->request.url = parsed->href();
  t->request.method = optional_string(cfg, "method").value_or("GET");
  for (auto& c : t->request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto it = cfg.find("headers"); it != cfg.end() && it->is_array()) {
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(ipc::invalid_args_text("clientConfig", "fetch", "headers must be [name, value] pairs"));
      auto name = pair[0].get<std::string>();
      auto value = pair[1].get<std::string>();
      if (name.empty() || bad_header_text(name) || bad_header_text(value))
        return std::unexpected(fmt::format("invalid header: {}", name));
      t->request.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (auto body = optional_string(cfg, "body")) {
    t->request.body = std::move(*body);
  } else if (auto b64 = optional_string(cfg, "bodyBase64")) {
    auto bytes = unbase64(*b64);
    if (!bytes) return std::unexpected(bytes.error());
    t->request.body = std::move(*bytes);
  }
  // Chat streams may sit silent while a model reads a long prompt; the page watches for
  // stalls itself and cancels.
  t->options.low_speed_time = std::chrono::seconds(0);
  t->options.timeout.reset();
  // The body goes to the page piece by piece, as fast as the page reads it.
  t->options.max_body_bytes.reset();
  if (auto it = cfg.find("connectTimeout"); it != cfg.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0)
    t->options.connect_timeout = std::chrono::milliseconds(it->get<std::uint64_t>());
  // Redirects come back to the page, which asks again: each hop is checked against the scope.
  t->options.follow_redirects = false;
  t->options.decompress = true;
  auto token = t->token;
  return Json(s.add(call.window, t, [token] { token.cancel(); }));
}

rt::Task<Reply> http_send(std::shared_ptr<Plugins::State> s, std::shared_ptr<PluginCall> call) {
  auto rid = rid_arg(*call);
  if (!rid) co_return std::unexpected(rid.error());
  auto t = s->resource_as<Transfer>(*rid, call->window);
  if (!t) co_return std::unexpected(std::string("invalid request id"));
  {
    std::lock_guard lock(t->mutex);
    if (t->sent) co_return std::unexpected(std::string("request already sent"));
    t->sent = true;
  }
  if (t->token.is_cancelled()) {
    s->close_resource(*rid, call->window);
    co_return std::unexpected(std::string(kCancelled));
  }
  http::Request request = t->request;
  http::Options options = t->options;
  korvelith_core::CancelToken token = t->token;
  auto opened = co_await http::open_stream(std::move(request), std::move(options), std::move(token));
  if (!opened) {
    s->close_resource(*rid, call->window);
    if (opened.error().kind == http::Error::Kind::Cancelled) co_return std::unexpected(std::string(kCancelled));
    co_return std::unexpected(opened.error().message);
  }
  Json headers = Json::array();
  for (const auto& [name, value] : opened->head().headers) headers.push_back(Json::array({name, value}));
  long status = opened->status();
  {
    std::lock_guard lock(t->mutex);
    t->body.emplace(std::move(*opened));
  }
  co_return Json{{"status", status},
                 {"statusText", std::string(reason_phrase(status))},
                 {"url", t->request.url},
                 {"headers", std::move(headers)},
                 {"rid", *rid}};
}

rt::Task<Reply> http_read_body(std::shared_ptr<Plugins::State> s, std::shared_ptr<PluginCall> call) {
  auto rid = rid_arg(*call);
  if (!rid) co_return std::unexpected(rid.error());
  auto it = call->args.find("streamChannel");
  if (it == call->args.end())
    co_return std::unexpected(ipc::invalid_args_text("streamChannel", "fetch_read_body",
                                                     ipc::missing_key_text("fetch_read_body", "streamChannel")));
  std::optional<ipc::Channel> channel = call->open_channel ? call->open_channel(*it) : std::nullopt;
  if (!channel)
    co_return std::unexpected(ipc::invalid_args_text("streamChannel", "fetch_read_body", ipc::invalid_type(*it, "a channel")));
  auto t = s->resource_as<Transfer>(*rid, call->window);
  if (!t) co_return std::unexpected(std::string("invalid response id"));
  std::optional<http::BodyStream> body;
  {
    std::lock_guard lock(t->mutex);
    body.swap(t->body);
  }
  if (!body) co_return std::unexpected(std::string("the response body is not available"));
  std::optional<std::string> failure;
  for (;;) {
    auto piece = co_await body->next();
    if (!piece) {
      failure = piece.error().kind == http::Error::Kind::Cancelled ? std::string(kCancelled) : piece.error().message;
      break;
    }
    if (!*piece) break;
    channel->send(Json{{"data", base64(**piece)}});
  }
  s->close_resource(*rid, call->window);
  if (failure) {
    channel->send(Json{{"error", *failure}});
    co_return std::unexpected(*failure);
  }
  channel->send(Json{{"done", true}});
  co_return Json(nullptr);
}

Reply http_cancel(Plugins::State& s, PluginCall& call) {
  auto rid = rid_arg(call);
  if (!rid) return std::unexpected(rid.error());
  if (auto t = s.resource_as<Transfer>(*rid, call.window)) t->token.cancel();
  return Json(nullptr);
}

}  // namespace

void register_http(Plugins::State& state) {
  auto& h = state.handlers;
  h["plugin:http|fetch"].sync = http_fetch;
  h["plugin:http|fetch_send"].async = http_send;
  h["plugin:http|fetch_read_body"].async = http_read_body;
  h["plugin:http|fetch_cancel"].sync = http_cancel;
  h["plugin:http|fetch_cancel_body"].sync = http_cancel;
}

}  // namespace korvelith_lib::plugins
