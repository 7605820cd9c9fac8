#include "korvelith_lib/core/core_host.hpp"

#include "korvelith_lib/access/capabilities.hpp"

#include <memory>

#include "korvelith_lib/access/watches.hpp"

namespace korvelith_lib {

void CoreHost::invoke(std::string window, std::string command, page_ipc::Json args,
                      std::function<void(page_ipc::Reply)> done) {
  // A page passes a channel as {"__channel": <id>}; its messages go back to that page only
  // as the event "channel:<id>".
  ipc::ChannelOpener open_channel = [this, window](const page_ipc::Json& value) -> std::optional<ipc::Channel> {
    if (!value.is_object() || !value.contains("__channel")) return std::nullopt;
    const auto& id = value["__channel"];
    if (!id.is_number_unsigned()) return std::nullopt;
    std::string event = "channel:" + std::to_string(id.get<std::uint64_t>());
    Events* events = &core_.app().events();
    return ipc::Channel(std::to_string(id.get<std::uint64_t>()), [events, window, event](const page_ipc::Json& m) {
      events->emit_to(window, event, m);
    });
  };
  if (plugins::is_plugin_command(command)) {
    core_.plugins().invoke(plugins::PluginCall{std::move(command), std::move(args), std::move(window),
                                               std::move(open_channel)},
                           std::move(done));
    return;
  }
  // Each page may call only the app commands it uses: a small page taken over by a
  // script must not reach the shell, the files or the vault.
  if (ipc::find_command(command) && !capabilities::app_command_allowed(window, command)) {
    done(std::unexpected(capabilities::refused_text(command)));
    return;
  }
  auto reply = std::make_shared<std::function<void(page_ipc::Reply)>>(std::move(done));
  ipc::Invocation call;
  call.command = command;
  call.args = std::move(args);
  call.window = window;
  call.open_channel = std::move(open_channel);
  call.reply = ipc::ReplyHandle([reply](ipc::Reply r) { (*reply)(std::move(r)); }, command);
  // An unknown name leaves the invocation untouched, its reply handle included.
  if (!core_.dispatcher().dispatch_invoke(std::move(call))) {
    call.reply.send(std::unexpected(ipc::not_found_text(command)));
  }
}

// The same as the page calling plugin:event|emit, which every window is granted.
void CoreHost::page_event(std::string, std::string name, page_ipc::Json payload) {
  core_.app().events().emit(name, std::move(payload));
}

std::function<void()> CoreHost::subscribe(std::function<void(const page_ipc::PageEvent&)> sink) {
  Events& events = core_.app().events();
  auto id = events.subscribe([sink = std::move(sink)](const Event& e) {
    sink(page_ipc::PageEvent{e.name, e.payload, e.target});
  });
  return [&events, id] { events.unsubscribe(id); };
}

void CoreHost::page_reset(std::string window) { access::close_workspace_watches(core_.app(), window); }

}  // namespace korvelith_lib
