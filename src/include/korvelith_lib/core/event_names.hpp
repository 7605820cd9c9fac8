#pragma once

// The names of the events between the core and the pages, in one place: the core's own,
// which no page may send, and the few a page announces (the page boundary keeps the table
// of which window may send which).

#include <string_view>

namespace korvelith_lib::event_names {

// ---- sent by the core ----

inline constexpr std::string_view kAssistantEvent = "assistant:event";

inline constexpr std::string_view kRecordingWarn = "recording:warn";
inline constexpr std::string_view kRecordingStarted = "recording:started";
inline constexpr std::string_view kRecordingStopped = "recording:stopped";
inline constexpr std::string_view kRecordingAutoStopped = "recording:auto-stopped";
inline constexpr std::string_view kRecordingProgress = "recording:progress";

inline constexpr std::string_view kVoiceChatSpeechStarted = "voice-chat:speech-started";
inline constexpr std::string_view kVoiceChatSpeechEnded = "voice-chat:speech-ended";
inline constexpr std::string_view kVoiceChatLevel = "voice-chat:level";
inline constexpr std::string_view kVoiceChatEnded = "voice-chat:ended";
inline constexpr std::string_view kVoiceChatError = "voice-chat:error";
inline constexpr std::string_view kVoiceChatTranscript = "voice-chat:transcript";

inline constexpr std::string_view kChatPttState = "chat-ptt:state";
inline constexpr std::string_view kChatPttTranscript = "chat-ptt:transcript";
inline constexpr std::string_view kDictationState = "dictation:state";

inline constexpr std::string_view kMcpStderr = "mcp:stderr";
inline constexpr std::string_view kMcpServerExited = "mcp:server_exited";

inline constexpr std::string_view kMeetingsMicUsers = "meetings:mic-users";
// The computer's calendars changed (payload null): read them again.
inline constexpr std::string_view kCalendarMacChanged = "calendar:mac-changed";
// What the meeting prompt shows (a view, or null to clear it); for its window only.
inline constexpr std::string_view kMeetingPromptView = "meeting-prompt:view";

// One stream's events are this prefix and the stream's id.
inline constexpr std::string_view kTtsStreamPrefix = "tts:stream:";

inline constexpr std::string_view kGmailProgress = "gmail:progress";
inline constexpr std::string_view kGmailSyncProgress = "gmail:sync-progress";
inline constexpr std::string_view kCalendarSyncProgress = "calendar:sync-progress";
inline constexpr std::string_view kServeStatus = "serve:status";
inline constexpr std::string_view kRemoteLinkChanged = "remote-link:changed";

inline constexpr std::string_view kHfProgress = "hf:progress";
inline constexpr std::string_view kLlamaLoadProgress = "llama:load-progress";

inline constexpr std::string_view kMenuSettings = "menu://settings";
inline constexpr std::string_view kMenuNewSession = "menu://new-session";

// Every fixed name above (a stream's name is the prefix and an id).
inline constexpr std::string_view kCoreEvents[] = {
    kAssistantEvent,        kRecordingWarn,        kRecordingStarted,  kRecordingStopped,
    kRecordingAutoStopped,  kRecordingProgress,    kVoiceChatSpeechStarted,
    kVoiceChatSpeechEnded,  kVoiceChatLevel,       kVoiceChatEnded,    kVoiceChatError,
    kVoiceChatTranscript,   kChatPttState,         kChatPttTranscript, kDictationState,
    kMcpStderr,             kMcpServerExited,      kMeetingsMicUsers,  kCalendarMacChanged, kMeetingPromptView, kGmailProgress,
    kServeStatus,           kRemoteLinkChanged,    kHfProgress,        kLlamaLoadProgress,
    kMenuSettings,          kMenuNewSession,       kGmailSyncProgress, kCalendarSyncProgress,
};

// ---- sent by a page ----

inline constexpr std::string_view kIndicatorReady = "indicator:ready";
inline constexpr std::string_view kMeetingPromptReady = "meeting-prompt:ready";
// The owner's answer to the meeting prompt, for the main page's meeting watcher.
inline constexpr std::string_view kMeetingPromptAction = "meeting-prompt:action";

}  // namespace korvelith_lib::event_names
