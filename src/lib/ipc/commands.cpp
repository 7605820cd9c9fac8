#include "korvelith_lib/ipc/commands.hpp"

#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/assistant/commands.hpp"
#include "korvelith_lib/calendar/calendar.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/google/gmail.hpp"
#include "korvelith_lib/mailbox/mailbox.hpp"
#include "korvelith_lib/models/hf.hpp"
#include "korvelith_lib/models/llama_server.hpp"
#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/power/power.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "korvelith_lib/workspace/extract.hpp"
#include "korvelith_lib/workspace/assets.hpp"
#include "korvelith_lib/workspace/trash.hpp"
#include "korvelith_lib/access/watches.hpp"
#include "korvelith_lib/memory/memory.hpp"
#include "korvelith_lib/meetings/calendar.hpp"
#include "korvelith_lib/meetings/meetings.hpp"
#include "korvelith_lib/meeting_prompt/meeting_prompt.hpp"
#include "korvelith_lib/recording/commands.hpp"
#include "korvelith_lib/recording/library.hpp"
#include "korvelith_lib/recording/permissions.hpp"
#include "korvelith_lib/mcp/commands.hpp"
#include "korvelith_lib/workspace/bash.hpp"
#include "korvelith_lib/workspace/workspace.hpp"
#include "korvelith_lib/web/web.hpp"
#include "korvelith_lib/remote_link/remote_link.hpp"
#include "korvelith_lib/serve/serve.hpp"
#include "korvelith_lib/stt/stt.hpp"
#include "korvelith_lib/tts/tts.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_lib/voice_chat/voice_chat.hpp"
#include "korvelith_lib/audio_processing/whisper.hpp"

// Adding an area's commands:
//  1. In the area's own files, declare and define
//       void install_<area>_commands(ipc::Dispatcher& dispatcher, AppState& app);
//     which calls dispatcher.handle(name, body, params...) once per command it builds
//     (see dispatcher.hpp for the body and parameter forms).
//  2. If the commands need a shared state object, register it in
//     install_shared_state (core.cpp) and take it with ipc::state<T>("field").
//  3. Add the area's include and one call below.
// The command table (command_table.cpp) already lists every name with its thread; it
// changes only if the set of commands does.

namespace korvelith_lib::ipc {

void install_commands([[maybe_unused]] Dispatcher& dispatcher, [[maybe_unused]] AppState& app) {
  access::install_access_commands(dispatcher, app);
  llama_server::install_model_commands(dispatcher, app);
  secrets::install_secret_commands(dispatcher, app);
  workspace::install_workspace_commands(dispatcher, app);
  bash::install_bash_commands(dispatcher, app);
  access::install_picker_commands(dispatcher, app);
  access::install_watch_commands(dispatcher, app);
  hf::install_hf_commands(dispatcher, app);
  hf::install_download_commands(dispatcher, app);
  trash::install_trash_commands(dispatcher, app);
  power::install_power_commands(dispatcher, app);
  memory::install_memory_commands(dispatcher, app);
  web::install_web_commands(dispatcher, app);
  extract::install_extract_commands(dispatcher, app);
  assets::install_asset_commands(dispatcher, app);
  serve::install_serve_commands(dispatcher, app);
  remote_link::install_remote_link_commands(dispatcher, app);
  assistant::commands::install_lifecycle_commands(dispatcher, app);
  assistant::commands::install_conversation_commands(dispatcher, app);
  assistant::commands::install_organizer_commands(dispatcher, app);
  assistant::commands::install_google_commands(dispatcher, app);
  mcp::install_mcp_commands(dispatcher, app);
  vad::install_vad_commands(dispatcher, app);
  voice_chat::install_voice_chat_commands(dispatcher, app);
  stt::install_stt_commands(dispatcher, app);
  tts::install_tts_commands(dispatcher, app);
  whisper::install_whisper_commands(dispatcher, app);
  dictation::install_dictation_commands(dispatcher, app);
  meetings::install_meetings_commands(dispatcher, app);
  meetings::install_calendar_commands(dispatcher, app);
  meeting_prompt::install_meeting_prompt_commands(dispatcher, app);
  recording::install_permission_commands(dispatcher, app);
  recording::install_recording_commands(dispatcher, app);
  recording::install_library_commands(dispatcher, app);
  gmail::install_gmail_commands(dispatcher, app);
  mailbox::install_mailbox_commands(dispatcher, app);
  calendar::install_calendar_commands(dispatcher, app);
}

}  // namespace korvelith_lib::ipc
