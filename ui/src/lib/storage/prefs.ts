// `prefs.json`: one object of preferences shared by many stores. Every change merges a
// partial object over the stored one in one queued step, so stores never erase each
// other's keys.

import { readJson, updateJson } from './files';

export const PREFS_FILE = 'prefs.json';

/** The keys a fresh `prefs.json` starts with, each null. */
export const PREF_DEFAULT_KEYS = [
  'active_provider_id',
  'active_model',
  'sidebar_w',
  'filebrowser_w',
  'show_hidden_folders',
  'show_context_path',
  'show_empty_context',
  'collapsed_folders',
  'tool_prefs',
  'last_settings_tab',
  'llama_model_overrides',
  'model_last_used',
  'google_sync_interval_minutes',
  'thinking_default',
  'reasoning_effort_default',
  'assistant_provider_id',
  'assistant_model',
  'assistant_embedding',
  'assistant_embedding_follow',
  'active_embedding',
  'assistant_heartbeat',
  'assistant_orders',
  'assistant_follow_ups',
  'assistant_mail',
  'assistant_mail_limit',
  'active_decision',
  'assistant_keep_running',
  'decision_screen',
  'theme',
  'yield_to_foreground',
  'pause_on_battery_lid_closed',
  'verbose_mode',
  'onboarding_done',
  'app_shortcuts',
  'update_skip_version',
  'update_remind_after',
  'voice_enabled',
  'ptt_hotkey',
  'whisper_active_model',
  'stt_engine',
  'stt_target',
  'stt_remote_model',
  'dictation_hotkey',
  'transcription_language',
  'auto_detect_meetings',
  'meeting_mic_prompt',
  'meeting_mic_apps',
  'meeting_mic_ignored',
  'meeting_auto_stop',
  'tts_enabled',
  'tts_prewarm',
  'tts_engine',
  'tts_target',
  'tts_voice',
  'tts_chatterbox_voice',
  'tts_voxtral_voice',
  'tts_fish_voice',
  'tts_breeze_voice',
  'tts_step_audio_voice',
  'tts_step_audio_delivery',
  'tts_custom_voices',
  'tts_speed',
  'tts_exaggeration',
  'mcp_servers',
] as const;

export type Prefs = Record<string, unknown>;

export function prefDefaults(): Prefs {
  return Object.fromEntries(PREF_DEFAULT_KEYS.map((k) => [k, null]));
}

function asObject(value: unknown): Prefs | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Prefs) : null;
}

export async function readPrefs(): Promise<Prefs> {
  return asObject(await readJson<unknown>(PREFS_FILE, null)) ?? prefDefaults();
}

/** Merges `changes` over the stored preferences; resolves with the whole object written. */
export function updatePrefs(changes: Prefs): Promise<Prefs> {
  return updateJson<unknown>(PREFS_FILE, prefDefaults(), (current) => ({ ...(asObject(current) ?? prefDefaults()), ...changes })) as Promise<Prefs>;
}
