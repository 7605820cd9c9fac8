/*
 * Holds the fixed list of IPC command names, each with where its body runs, and answers lookups
 * against it. Compile-time checks pin the entry count, the name lengths and the alphabet, so a bad
 * entry stops the build. A lookup goes through a length test and then a hash map built on first
 * use, and gives back a pointer into the array. The entry's position in the array serves as an
 * index for per-command data kept elsewhere, so callers pass on the original entry and not a copy.
 */
#include "korvelith_lib/ipc/command_table.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace korvelith_lib::ipc {
namespace {

// std::to_array takes the length from the initializer. The order sets the index of each command:
// `llama_load` is 0 and `hf_search`, after the seven local model entries, is 7. Being constexpr,
// the array is ready before any dynamic initialization and its entries never move, so pointers to
// them stay good for the whole run. Names must be unique, since a lookup reaches only the first
// entry of a repeated name.
constexpr std::array kCommands = std::to_array<CommandSpec>({
    // Local models
    {"llama_load", Runs::Async},
    {"llama_unload", Runs::Async},
    {"llama_list_models", Runs::Async},
    {"llama_chat_template", Runs::Async},
    {"llama_delete_model", Runs::Async},
    {"llama_server_url", Runs::Main},
    {"llama_loaded_model", Runs::Main},
    // Hugging Face Hub
    {"hf_search", Runs::Async},
    {"hf_gguf_builds", Runs::Async},
    {"hf_gated", Runs::Async},
    {"hf_list_files", Runs::Async},
    {"hf_parse_url", Runs::Main},
    {"hf_models_root", Runs::Main},
    {"hf_download_start", Runs::Async},
    {"hf_download_pause", Runs::Async},
    {"hf_download_cancel", Runs::Async},
    {"hf_download_cancel_path", Runs::Async},
    {"hf_downloads_active", Runs::Async},
    {"hf_downloads_interrupted", Runs::Async},
    {"hf_token_set", Runs::Async},
    {"hf_token_status", Runs::Async},
    {"hf_token_clear", Runs::Async},
    // Files and front-end tools
    {"list_dir", Runs::Async},
    {"file_size", Runs::Async},
    {"list_all_files", Runs::Async},
    {"list_files_under", Runs::Async},
    {"read_text_file", Runs::Async},
    {"search_in_files", Runs::Async},
    {"read_file_base64", Runs::Async},
    {"save_image_asset", Runs::Async},
    {"extract_document_text", Runs::Async},
    {"bash_exec", Runs::Async},
    {"bash_cancel", Runs::Main},
    {"web_search", Runs::Async},
    {"web_fetch", Runs::Async},
    // Folder grants, pickers and the vault
    {"pick_files", Runs::Async},
    {"pick_models_folder", Runs::Async},
    {"pick_workspace_folder", Runs::Async},
    {"watch_workspace", Runs::Main},
    {"unwatch_workspace", Runs::Main},
    {"watch_models_folder", Runs::Async},
    {"forget_workspace_root", Runs::Main},
    {"workspace_roots", Runs::Async},
    {"forget_models_folder", Runs::Main},
    {"secrets_get", Runs::Async},
    {"secrets_set", Runs::Async},
    {"secrets_delete", Runs::Async},
    // Shell services
    {"move_to_trash", Runs::Main},
    {"move_to_trash_many", Runs::Main},
    {"reveal_in_finder", Runs::Main},
    {"get_memory_breakdown", Runs::Async},
    {"set_sidecar_yield_to_foreground", Runs::Main},
    {"set_pause_inference_on_battery_lid_closed", Runs::Main},
    // Assistant host and tool servers
    {"assistant_open", Runs::Async},
    {"assistant_close", Runs::Async},
    {"assistant_state", Runs::Async},
    {"assistant_status", Runs::Async},
    {"assistant_configure", Runs::Async},
    {"assistant_set_keep_running", Runs::Async},
    {"assistant_set_workspaces", Runs::Main},
    {"assistant_decision_probe", Runs::Async},
    {"assistant_send", Runs::Async},
    {"assistant_cancel", Runs::Async},
    {"assistant_messages", Runs::Async},
    {"assistant_sessions", Runs::Async},
    {"assistant_session_delete", Runs::Async},
    {"assistant_approvals", Runs::Async},
    {"assistant_approve", Runs::Async},
    {"assistant_deny", Runs::Async},
    {"assistant_dismiss_approval", Runs::Async},
    {"assistant_jobs_list", Runs::Async},
    {"assistant_jobs_create", Runs::Async},
    {"assistant_jobs_patch", Runs::Async},
    {"assistant_jobs_delete", Runs::Async},
    {"assistant_jobs_run", Runs::Async},
    {"assistant_heartbeat_run", Runs::Async},
    {"assistant_inbox_list", Runs::Async},
    {"assistant_inbox_create", Runs::Async},
    {"assistant_inbox_action", Runs::Async},
    {"assistant_tracking_key", Runs::Async},
    {"assistant_memory_get", Runs::Async},
    {"assistant_memory_put", Runs::Async},
    {"assistant_google_list", Runs::Async},
    {"assistant_google_share", Runs::Async},
    {"assistant_google_unshare", Runs::Async},
    {"assistant_google_forget", Runs::Async},
    {"assistant_google_tool", Runs::Async},
    {"assistant_mail_clear", Runs::Async},
    {"mcp_start", Runs::Async},
    {"mcp_stop", Runs::Async},
    {"mcp_status_all", Runs::Async},
    {"mcp_list_servers", Runs::Main},
    {"mcp_list_tools", Runs::Async},
    {"mcp_refresh_tools", Runs::Async},
    {"mcp_call_tool", Runs::Async},
    {"mcp_approve_server", Runs::Async},
    {"mcp_forget_server", Runs::Async},
    // Local API server and remote links
    {"serve_configure", Runs::Async},
    {"serve_status", Runs::Main},
    {"remote_link_open", Runs::Async},
    {"remote_link_forget", Runs::Async},
    // Live audio and voice
    {"tts_speak", Runs::Async},
    {"tts_speak_stream", Runs::Async},
    {"tts_cancel_stream", Runs::Main},
    {"tts_warm", Runs::Async},
    {"tts_prepare_voice", Runs::Async},
    {"tts_import_voice", Runs::Async},
    {"tts_delete_voice", Runs::Async},
    {"tts_download_model", Runs::Async},
    {"tts_delete_model", Runs::Async},
    {"tts_model_status", Runs::Async},
    {"tts_mlx_supported", Runs::Main},
    {"dictation_set_model", Runs::Async},
    {"dictation_warm_model", Runs::Async},
    {"dictation_set_hotkey", Runs::Async},
    {"dictation_unbind_hotkey", Runs::Async},
    {"dictation_accessibility_status", Runs::Async},
    {"dictation_request_accessibility", Runs::Async},
    {"dictation_open_accessibility_settings", Runs::Async},
    {"chat_ptt_set_hotkey", Runs::Async},
    {"chat_ptt_unbind_hotkey", Runs::Async},
    {"stt_download_model", Runs::Async},
    {"stt_delete_model", Runs::Async},
    {"stt_model_status", Runs::Async},
    {"whisper_list_models", Runs::Async},
    {"whisper_delete_model", Runs::Async},
    {"vad_status", Runs::Async},
    {"voice_chat_start", Runs::Async},
    {"voice_chat_stop", Runs::Async},
    {"voice_chat_active", Runs::Async},
    {"voice_chat_set_muted", Runs::Async},
    {"voice_chat_far_end", Runs::Async},
    {"voice_chat_far_end_clear", Runs::Async},
    // Recording and meetings
    {"recording_start", Runs::Async},
    {"recording_stop", Runs::Async},
    {"recording_list", Runs::Async},
    {"recording_update", Runs::Async},
    {"recording_delete", Runs::Async},
    {"recording_import", Runs::Async},
    {"recording_retranscribe", Runs::Async},
    {"recording_get_transcript", Runs::Async},
    {"recording_get_summary", Runs::Async},
    {"recording_set_summary", Runs::Async},
    {"microphone_access_status", Runs::Async},
    {"microphone_request_access", Runs::Async},
    {"microphone_open_settings", Runs::Async},
    {"system_audio_access_status", Runs::Async},
    {"system_audio_request_access", Runs::Async},
    {"system_audio_open_settings", Runs::Async},
    {"macos_calendar_status", Runs::Async},
    {"macos_calendar_request_access", Runs::Async},
    {"macos_calendar_open_settings", Runs::Async},
    {"macos_calendar_calendars", Runs::Async},
    {"macos_calendar_events", Runs::Async},
    {"meeting_mic_users", Runs::Async},
    {"meeting_mic_watch", Runs::Main},
    {"meeting_prompt_show", Runs::Async},
    {"meeting_prompt_hide", Runs::Async},
    {"meeting_prompt_current", Runs::Async},
    // Google accounts, mail and calendar
    {"gmail_connect", Runs::Async},
    {"gmail_cancel_connect", Runs::Main},
    {"gmail_sync", Runs::Async},
    {"gmail_sync_cancel", Runs::Main},
    {"gmail_mailbox_forget", Runs::Async},
    {"calendar_sync", Runs::Async},
    {"calendar_sync_cancel", Runs::Main},
    {"calendar_forget", Runs::Async},
});

// Every name is lower snake case of this many bytes, so any other length is refused
// before a lookup.
constexpr std::size_t kShortestName = 8;
// `set_pause_inference_on_battery_lid_closed` has 41 bytes and sets this limit, while `tts_warm`
// and `list_dir` with 8 set the lower one. A new name outside the range needs the matching bound
// moved, or the build stops.
constexpr std::size_t kLongestName = 41;

// Being consteval, this runs only in the compiler and costs nothing at run time. It does not test
// whether a name occurs twice.
consteval bool names_are_well_formed() {
  for (const auto& c : kCommands) {
    if (c.name.size() < kShortestName || c.name.size() > kLongestName) return false;
    // Plain ASCII ranges are used because std::isalnum is not constexpr and depends on the locale.
    // `web_fetch` passes, while `Web-Fetch` would fail on its first letter.
    for (char ch : c.name)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}
// Has to change in the same edit that adds or removes an entry. It turns a line dropped by
// accident into a build error.
static_assert(kCommands.size() == 167);
// find_command relies on this: an entry outside the length bounds would sit in the map and yet
// never be found.
static_assert(names_are_well_formed());

// Initialization of a function-local static is thread-safe, so several threads making the first
// lookup at once still build the map a single time. After that it is only read, and needs no lock.
const std::unordered_map<std::string_view, const CommandSpec*>& by_name() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    // Bound by reference because the stored address has to be that of the array element; a loop
    // copy would leave dangling pointers and break command_index.
    for (const auto& c : kCommands) m.emplace(c.name, &c);
    return m;
  }();
  return map;
}

}  // namespace

// The span views the static array itself, so it can be kept for any time and its elements are
// valid arguments for command_index.
std::span<const CommandSpec> command_table() { return kCommands; }

// Returns null for a name not in the table, so test the result before use. The match is exact and
// case-sensitive. `web` with 3 bytes is refused by length alone; `web_crawl` with 9 passes that
// test and misses in the map.
const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto it = by_name().find(name);
  return it == by_name().end() ? nullptr : it->second;
}

// The position comes from pointer subtraction, which is defined only for elements of kCommands.
// Pass a reference got from command_table or find_command, because a copied CommandSpec lies
// outside the array. For `llama_unload`, one element past the start, the result is 1.
std::size_t command_index(const CommandSpec& spec) {
  return static_cast<std::size_t>(&spec - kCommands.data());
}

}  // namespace korvelith_lib::ipc
