// What a running llama-server tells about its model: /props (the chat template in force
// and the context size it allocated) and which reasoning-effort levels its template
// distinguishes.

#include <string>

#include <fmt/format.h>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_core::llama {

namespace {

// A status outside this list gives an empty text, which status_text takes as the sign to show the
// number alone.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Returns a view into the given text, so that text must outlive the result. Input of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  // Both positions are inclusive, hence the one added: for "  ab " they are 2 and 3, and the
  // length is 2.
  return text.substr(first, last - first + 1);
}

// The route must bring its own leading slash.
std::string url(std::uint16_t port, std::string_view route) { return fmt::format("http://127.0.0.1:{}{}", port, route); }

// The rendered prompt for one level, or nothing when the server refuses it in any way.
rt::Task<std::optional<std::string>> render_with(std::uint16_t port, std::string level) {
  // The message is the same in each call, so two rendered prompts can differ only through the
  // level. probe_effort_levels depends on that when it compares them.
  json::OrderedJson message = json::OrderedJson::object();
  message["content"] = "hi";
  message["role"] = "user";
  json::OrderedJson body = json::OrderedJson::object();
  body["messages"] = json::OrderedJson::array({message});
  body["reasoning_effort"] = level;
  const http::Request request("POST", url(port, "/apply-template"), {{"Content-Type", "application/json"}},
                              json::dump(body));
  http::Options options;
  options.max_body_bytes = kMaxServerReplyBytes;
  options.timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(5);
  auto fetch = http::fetch(request, options);
  auto response = co_await std::move(fetch);
  // A timeout or a failed connection gives the same empty result as a refusal, so the probe takes
  // a level that could not be asked about as one not supported.
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto parsed = json::parse(response->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  auto prompt = parsed->find("prompt");
  if (prompt == parsed->end() || !prompt->is_string()) co_return std::nullopt;
  co_return prompt->get<std::string>();
}

}  // namespace

// Gives "404 Not Found" for a listed status and just "599" for an unlisted one.
std::string status_text(long status) {
  const auto reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// A plain text search, not a reading of the template: a name that occurs only in a template
// comment counts too. An empty template has none of the abilities.
TemplateAbilities template_abilities(std::string_view chat_template) {
  return TemplateAbilities{
      .thinking = chat_template.find("enable_thinking") != std::string_view::npos,
      .reasoning_effort = chat_template.find("reasoning_effort") != std::string_view::npos,
      .reasoning_strength = chat_template.find("reasoning_strength") != std::string_view::npos,
  };
}

// The fields the loader relies on are checked strictly, and a wrong type fails the whole reply.
// Missing ones leave their defaults.
std::expected<PropsJson, std::string> parse_props(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("parse /props: " + parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("parse /props: expected an object"));
  PropsJson props;
  if (auto t = parsed->find("chat_template"); t != parsed->end()) {
    // Unlike the settings below, a null is refused here, because only a missing key counts as no
    // template.
    if (!t->is_string()) return std::unexpected(std::string("parse /props: chat_template is not a string"));
    props.chat_template = t->get<std::string>();
  }
  if (auto s = parsed->find("default_generation_settings"); s != parsed->end() && !s->is_null()) {
    if (!s->is_object())
      return std::unexpected(std::string("parse /props: default_generation_settings is not an object"));
    DefaultGenSettings settings;
    if (auto n = s->find("n_ctx"); n != s->end() && !n->is_null()) {
      // A negative number or one with a fraction is not stored as unsigned and fails the first
      // test. The range is tested before narrowing, since 4294967296 would otherwise turn into 0.
      if (!n->is_number_unsigned() || n->get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(std::string("parse /props: n_ctx is not an unsigned 32-bit number"));
      settings.n_ctx = n->get<std::uint32_t>();
    }
    // Set even when n_ctx is missing; the empty inner optional then lets load fall back on the
    // requested size.
    props.default_generation_settings = settings;
  }
  // Read leniently: a server that reports the list in some other shape has none to tell.
  if (auto caps = parsed->find("chat_template_caps"); caps != parsed->end() && caps->is_object()) {
    if (auto levels = caps->find("reasoning_effort_levels"); levels != caps->end() && levels->is_array()) {
      // The outer loop runs over the known levels, so the result follows their order, not the
      // server's, and unknown names drop out.
      std::vector<std::string> known;
      for (auto level : kEffortLevels)
        for (const auto& reported : *levels)
          if (reported.is_string() && reported.get<std::string>() == level) {
            known.emplace_back(level);
            // Stops at the first match, so a level the server lists twice is added once.
            break;
          }
      // An empty list is stored too, and differs from no list: effort_levels_of takes it as a
      // final answer and does not probe.
      props.reasoning_effort_levels = std::move(known);
    }
  }
  return props;
}

// Each failure comes back as text naming /props, whether it lies in the transfer, the status or
// the content.
rt::Task<std::expected<PropsJson, std::string>> fetch_props(std::uint16_t port) {
  const http::Request request("GET", url(port, "/props"));
  http::Options options;
  options.max_body_bytes = kMaxServerReplyBytes;
  options.timeout = std::chrono::seconds(10);
  options.connect_timeout = std::chrono::seconds(10);
  auto fetch = http::fetch(request, options);
  auto response = co_await std::move(fetch);
  if (!response) {
    // A body cut short is a read failure; anything before the head is one of getting it.
    const std::string_view what = response.error().kind == http::Error::Kind::Transfer ? "read" : "get";
    co_return std::unexpected(fmt::format("{} /props: {}", what, response.error().message));
  }
  // Converted first because the same text goes into the error message below as well as to the
  // parser.
  const std::string body = utf8::lossy(response->body);
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(fmt::format("/props {}: {}", status_text(response->status), trim(body)));
  co_return parse_props(body);
}

// Asks for the marker first, then for each known level in turn, one request at a time. The
// marker's prompt shows what the template makes of a level it does not know.
rt::Task<std::optional<std::vector<std::string>>> probe_effort_levels(std::uint16_t port) {
  auto marker_task = render_with(port, std::string(kEffortMarker));
  const auto marker = co_await std::move(marker_task);

  std::vector<std::string> levels;
  std::vector<std::string> prompts;
  for (auto level : kEffortLevels) {
    auto probe = render_with(port, std::string(level));
    auto prompt = co_await std::move(probe);
    // One refused level does not end the probe; the others are still tried.
    if (!prompt) continue;
    // A template renders a level it ignores as it renders the marker (llama-server itself
    // accepts any level): only a level that changes the prompt is one it knows.
    if (marker && *prompt == *marker) continue;
    levels.emplace_back(level);
    prompts.push_back(std::move(*prompt));
  }
  if (levels.empty()) co_return std::nullopt;
  // With a marker to compare against, each level kept has already been shown to change the prompt,
  // so even a single one is enough.
  if (marker) co_return levels;
  // A server that refuses unknown levels: the ones it renders count when they tell at
  // least two prompts apart.
  for (const auto& p : prompts)
    if (p != prompts.front()) co_return levels;
  // Reached when all rendered prompts are alike, which includes the case of a single level:
  // nothing then shows that the template looks at the level at all.
  co_return std::nullopt;
}

// The reply is taken by reference, so it must stay alive until the task has finished. A list
// reported by the server settles the matter without further requests; probing is only for a server
// that reports none.
rt::Task<std::optional<std::vector<std::string>>> effort_levels_of(std::uint16_t port, const PropsJson& props) {
  if (props.reasoning_effort_levels) {
    if (props.reasoning_effort_levels->empty()) co_return std::nullopt;
    co_return props.reasoning_effort_levels;
  }
  auto probe = probe_effort_levels(port);
  co_return co_await std::move(probe);
}

}  // namespace korvelith_core::llama
