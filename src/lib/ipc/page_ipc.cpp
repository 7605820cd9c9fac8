/*
 * Turns the text messages a page sends into command invocations or events, and turns results back
 * into JSON text. handle_message drives it: it parses the text, then either checks that the window
 * may send the event and passes it to the host, or hands the command to the host with a callback.
 * Failures found on the way are answered at once; a command is answered when its Reply arrives.
 */
#include "korvelith_lib/ipc/page_ipc.hpp"

#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/shell/manifest.hpp"

namespace korvelith_lib::page_ipc {

// The length may be 1 to 256 bytes. `a:b` passes, while `a.b` is refused for its dot.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_channel_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The object must hold `__channel` and nothing else, so data that has such a key next to others is
// not taken for a channel. Upper-case hex digits in the id are refused.
std::optional<std::string> channel_id_of(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("__channel");
  if (it == value.end() || !it->is_string() || !valid_channel_id(it->get_ref<const std::string&>())) return std::nullopt;
  return it->get<std::string>();
}

// Each field is checked for presence before it is read, because operator[] on a const object needs
// the key to exist. Missing or null args become an empty object, and a missing payload becomes
// null. Whether the command exists is not checked here.
std::expected<Message, std::string> parse_message(std::string_view text) {
  auto parsed = korvelith_core::json::parse_arguments(text);
  if (!parsed) return std::unexpected("malformed message: " + parsed.error().message);
  const Json& m = *parsed;
  if (!m.is_object() || !m.contains("kind") || !m["kind"].is_string()) {
    return std::unexpected(std::string("malformed message: no kind"));
  }
  const std::string& kind = m["kind"].get_ref<const std::string&>();
  if (kind == "invoke") {
    if (!m.contains("cmd") || !m["cmd"].is_string()) return std::unexpected(std::string("malformed message: no cmd"));
    Json args = m.contains("args") ? m["args"] : Json::object();
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) return std::unexpected(std::string("malformed message: args must be an object"));
    return Message{Message::Kind::Invoke, m["cmd"].get<std::string>(), std::move(args)};
  }
  if (kind == "emit") {
    if (!m.contains("event") || !m["event"].is_string()) {
      return std::unexpected(std::string("malformed message: no event"));
    }
    std::string name = m["event"].get<std::string>();
    if (!valid_event_name(name)) return std::unexpected("invalid event name: " + name);
    return Message{Message::Kind::Emit, std::move(name), m.contains("payload") ? m["payload"] : Json(nullptr)};
  }
  return std::unexpected("malformed message: unknown kind " + kind);
}

namespace {

// Every event a page may send, with the one window whose page sends it. Any other name
// belongs to the core (or to nobody yet): a page sending it would reach every page and
// every core listener as if the core had said it.
struct PageEventSender {
  std::string_view name;
  std::string_view window;
};
constexpr PageEventSender kPageEvents[] = {
    {event_names::kIndicatorReady, manifest::kIndicatorWindow},
    {event_names::kMeetingPromptReady, manifest::kMeetingPromptWindow},
    {event_names::kMeetingPromptAction, manifest::kMeetingPromptWindow},
};

}  // namespace

// The first row with the name decides, so a second row for the same event would never be read.
bool page_may_emit(std::string_view window, std::string_view name) {
  for (const auto& e : kPageEvents)
    if (e.name == name) return e.window == window;
  return false;
}

std::string reserved_event_text(std::string_view name) {
  return "event name is reserved for the core: " + std::string(name);
}

// A reply holding JSON null becomes {"ok":null}, so success without a value still differs from a
// failure, which has only `err`.
std::string envelope(const Reply& reply) {
  Json out = Json::object();
  if (reply) {
    out["ok"] = *reply;
  } else {
    out["err"] = reply.error();
  }
  return korvelith_core::json::dump(out);
}

void handle_message(Host& host, std::string window, std::string_view text, std::function<void(std::string)> reply) {
  auto message = parse_message(text);
  if (!message) {
    reply(envelope(std::unexpected(message.error())));
    return;
  }
  if (message->kind == Message::Kind::Emit) {
    // window comes from the caller and not from the message text, so the text cannot choose its
    // sender.
    if (!page_may_emit(window, message->name)) {
      reply(envelope(std::unexpected(reserved_event_text(message->name))));
      return;
    }
    host.page_event(std::move(window), std::move(message->name), std::move(message->body));
    reply(envelope(Json(nullptr)));
    return;
  }
  // reply moves into the callback, which may run after this function has returned.
  host.invoke(std::move(window), std::move(message->name), std::move(message->body),
              [reply = std::move(reply)](Reply r) { reply(envelope(r)); });
}

}  // namespace korvelith_lib::page_ipc
