#include "korvelith_lib/core/core_host.hpp"

#include "korvelith_lib/access/capabilities.hpp"

#include <memory>

#include "korvelith_lib/access/watches.hpp"
#include "korvelith_lib/tts/tts.hpp"
#include "korvelith_lib/voice_chat/voice_chat.hpp"
#include "korvelith_lib/workspace/bash.hpp"

namespace korvelith_lib {

void CoreHost::invoke(std::string window, std::string command, page_ipc::Json args,
                      std::function<void(page_ipc::Reply)> done) {
  // The channel belongs to the page that made this call: once the window's page is reset
  // its messages go nowhere, however long the command that holds it runs on.
  std::uint64_t page = pages_->page_of(window);
  ipc::ChannelOpener open_channel = [pages = pages_, window, page](const page_ipc::Json& value) -> std::optional<ipc::Channel> {
    auto id = page_ipc::channel_id_of(value);
    if (!id || pages->page_of(window) != page) return std::nullopt;
    return ipc::Channel(*id, [pages, window, page, id = *id](const page_ipc::Json& m) {
      if (pages->page_of(window) != page) return;
      pages->channels.emit_to(window, id, m);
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
  auto shared = std::make_shared<std::function<void(const page_ipc::PageEvent&)>>(std::move(sink));
  auto id = events.subscribe([shared](const Event& e) { (*shared)(page_ipc::PageEvent{e.name, e.payload, e.target, {}}); });
  auto channel_id = pages_->channels.subscribe([shared](const Event& e) {
    (*shared)(page_ipc::PageEvent{{}, e.payload, e.target, e.name});
  });
  return [&events, id, pages = pages_, channel_id] {
    events.unsubscribe(id);
    pages->channels.unsubscribe(channel_id);
  };
}

std::uint64_t CoreHost::Pages::page_of(std::string_view window) {
  std::lock_guard lock(mutex);
  auto it = current.find(window);
  return it == current.end() ? 0 : it->second;
}

void CoreHost::page_reset(std::string window) {
  {
    std::lock_guard lock(pages_->mutex);
    ++pages_->current[window];
  }
  core_.plugins().close_window(window);
  access::close_workspace_watches(core_.app(), window);
  bash::cancel_bash_runs(core_.app(), window);
  voice_chat::end_for_page(core_.app(), window);
  tts::tts_cancel_stream_of(window);
}

}  // namespace korvelith_lib
