#include "korvelith_lib/core/core.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/calendar/calendar.hpp"
#include "korvelith_lib/core/held_folder.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/mailbox/mailbox.hpp"
#include "korvelith_lib/models/hf.hpp"
#include "korvelith_lib/mcp/state.hpp"
#include "korvelith_lib/meetings/meetings.hpp"
#include "korvelith_lib/meeting_prompt/meeting_prompt.hpp"
#include "korvelith_lib/recording/state.hpp"
#include "korvelith_lib/ipc/commands.hpp"
#include "korvelith_lib/models/llama_server.hpp"
#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/access/watches.hpp"
#include "korvelith_lib/remote_link/remote_link.hpp"
#include "korvelith_lib/serve/serve.hpp"
#include "korvelith_lib/stt/stt.hpp"
#include "korvelith_lib/tts/tts.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_lib/voice_chat/voice_chat.hpp"
#include "korvelith_lib/audio_processing/whisper.hpp"
#include "korvelith_lib/workspace/bash.hpp"
#include "korvelith_native/dialogs.hpp"
#include "korvelith_native/glib_types.hpp"

#include <stdexcept>

namespace korvelith_lib {

// One line per state object, in the order start-up registers them.
void install_shared_state([[maybe_unused]] AppState& app) {
  // The global-shortcut layer comes first, as the shell's plugins come before its state.
  dictation::install_shortcuts(app);
  app.manage(access::AccessState::new_state());
  app.manage(std::make_shared<access::DialogHost>(korvelith_native::make_gtk_dialogs()));
  app.manage(std::make_shared<access::WorkspaceWatches>());
  app.manage(std::make_shared<bash::BashRuns>());
  assistant::install_state(app);
  mcp::install_state(app);
  auto llama = llama_server::new_state();
  // Without its model server the app cannot do its main work: start-up stops here, and
  // the one who started it says so once.
  if (!llama) throw StartupError(llama.error());
  app.manage(*llama);
  app.on_shutdown(ShutdownStep::ChatModelServer, [server = *llama] { server->shutdown(); });
  hf::install_download_state(app);
  whisper::install_state(app);
  stt::install_state(app);
  dictation::install_state(app);
  recording::install_state(app);
  serve::install_state(app);
  remote_link::install_state(app);
  vad::install_state(app);
  voice_chat::install_state(app);
  tts::install_state(app);
  meetings::install_state(app);
  meeting_prompt::install_state(app);
  // The mail mirror before the calendar one; neither touches the disk until a sync.
  app.manage(mailbox::new_state());
  app.manage(calendar::new_state());
  // The owner's speech that a crashed run left in the temporary folder.
  held_folder::sweep_at_startup();
}

Core::Core() : dispatcher_(app_), plugins_(app_) {
  korvelith_native::register_shared_glib_types();
  install_shared_state(app_);
  ipc::install_commands(dispatcher_, app_);
}

Core::~Core() { shutdown(); }

ipc::Reply Core::call_blocking(std::string_view command, ipc::Json args, std::string window,
                               ipc::ChannelOpener open_channel) {
  if (plugins::is_plugin_command(command))
    return plugins_.call_blocking(
        plugins::PluginCall{std::string(command), std::move(args), std::move(window), std::move(open_channel)});
  return dispatcher_.call_blocking(command, std::move(args), std::move(window), std::move(open_channel));
}

}  // namespace korvelith_lib
