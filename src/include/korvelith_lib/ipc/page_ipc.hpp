#pragma once

// What the pages' transports (the web views' message handler, the loopback bridge) share:
// the message format a page posts, the reply envelope it gets back, and the host they
// hand calls and events to.
//
// A page posts JSON text: {"kind":"invoke","cmd":<name>,"args":{...}} or
// {"kind":"emit","event":<name>,"payload":<json>}. The reply is {"ok":<result>} or
// {"err":<error text>}.

#include "korvelith_core/json.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_lib::page_ipc {

using Json = korvelith_core::json::OrderedJson;
using Reply = std::expected<Json, std::string>;

struct PageEvent {
  std::string name;
  Json payload;
  std::optional<std::string> target;  // one window's label; none for every window
  // Set: not an event but a message on this channel of the target window's page, which
  // the transports hand to the page's channel table, never to its event listeners.
  std::optional<std::string> channel;
};

class Host {
 public:
  virtual ~Host() = default;
  // Runs one command for the page in `window`. Called on the main thread; `done` is
  // called exactly once, on any thread.
  virtual void invoke(std::string window, std::string command, Json args, std::function<void(Reply)> done) = 0;
  // An event emitted by a page: heard by the core and forwarded to every window.
  virtual void page_event(std::string window, std::string name, Json payload) = 0;
  // Delivers the events and channel messages for the pages to `sink` (on any thread)
  // until the returned function is called.
  virtual std::function<void()> subscribe(std::function<void(const PageEvent&)> sink) = 0;
  // The window's page is loading again, or the window is gone: what the old page held
  // for itself ends. Called on the main thread.
  virtual void page_reset(std::string window) { (void)window; }
};

struct Message {
  enum class Kind { Invoke, Emit } kind;
  std::string name;  // command or event
  Json body;         // arguments (an object) or payload
};

// Refuses anything but the two message shapes; event names are limited to letters,
// digits and "-", "/", ":", "_".
std::expected<Message, std::string> parse_message(std::string_view text);

bool valid_event_name(std::string_view name);

// A page names a channel it opens {"__channel": <id>}, the id being 32 lowercase hex
// digits it drew at random: no other page can guess it, and a reloaded page never meets
// the ids of the page before.
bool valid_channel_id(std::string_view id);
// The id of a channel argument; none when the value is not one.
std::optional<std::string> channel_id_of(const Json& value);

// Whether the page in `window` may send the event `name`: only the few page events, each
// from its own window. Every other name (the core's events, channel messages, menu
// actions) is refused, so a page can neither feed another page's stream nor pose as the
// core.
bool page_may_emit(std::string_view window, std::string_view name);
// The refusal text for a name a page may not emit.
std::string reserved_event_text(std::string_view name);

std::string envelope(const Reply& reply);

// Parses one page message, hands it to the host and answers through `reply` (once).
void handle_message(Host& host, std::string window, std::string_view text, std::function<void(std::string)> reply);

}  // namespace korvelith_lib::page_ipc
