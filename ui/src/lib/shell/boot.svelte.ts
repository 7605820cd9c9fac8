// The main window's boot: loads the stores in their fixed order and gives the shell its
// view of them. Every step that fails is logged and the boot goes on.

import { capabilities } from '../chat/capabilities';
import { chatStore, DRAFT_ID } from '../chat/chatStore.svelte';
import { clientForConnection } from '../chat/clients';
import type { ViewSlot } from '../chatview/types';
import { activeModel, llamaLoad, modelLists } from '../models/index.svelte';
import { ModelFolderWatches } from '../models/folderWatch';
import { OFFLINE_RECHECK_MS, type Connection, type ListedModel, type ListingClient } from '../models/modelLists.svelte';
import { invoke } from '../native';
import type { PrefsAccess } from '../settings/prefs';
import { chatFiles, watchChatFolders } from '../storage/chatFiles';
import { readPrefs, updatePrefs } from '../storage/prefs';
import { settings } from '../storage/settings.svelte';
import { workspaceStore } from '../storage/workspaces.svelte';
import { theme } from '../theme';
import type { ChatBinding, ChatListItem, ShellEnv } from './env';
import { ShortcutStore } from './shortcuts';

const step = async (name: string, fn: () => Promise<unknown> | unknown) => {
  try {
    await fn();
  } catch (e) {
    console.warn(`[boot] ${name} failed:`, e);
  }
};

// The settings store keeps each preference as a field; these are the ones the shell and
// Settings write by key.
const PREF_FIELDS: Record<string, string> = {
  last_settings_tab: 'lastSettingsTab',
  verbose_mode: 'verboseMode',
  onboarding_done: 'onboardingDone',
  assistant_keep_running: 'assistantKeepRunning',
  theme: 'theme',
  sidebar_w: 'sidebarW',
  app_shortcuts: 'appShortcuts',
};

const prefs: PrefsAccess = {
  get(key) {
    const field = PREF_FIELDS[key];
    const value = field ? (settings as unknown as Record<string, unknown>)[field] : undefined;
    if (key === 'theme') return value === 'system' ? null : value;
    return value;
  },
  async set(key, value) {
    const field = PREF_FIELDS[key];
    if (field) {
      (settings as unknown as Record<string, unknown>)[field] = key === 'theme' ? (value ?? 'system') : value;
    }
    await updatePrefs({ [key]: value });
  },
};

class ChatList {
  items = $state<ChatListItem[]>([]);
  #generation = 0;

  async reload(): Promise<void> {
    const generation = ++this.#generation;
    const rows = await chatFiles.listChats(workspaceStore.activeId);
    if (generation !== this.#generation) return;
    this.items = rows.map((r) => ({ id: r.id, title: r.title, updated_at: r.updated_at }));
  }
}

const chatList = new ChatList();

const chat: ChatBinding = {
  get activeId() {
    return chatStore.activeId;
  },
  get slot() {
    const id = chatStore.activeId;
    return id ? ((chatStore.convs[id] as unknown as ViewSlot) ?? null) : null;
  },
  get title() {
    const id = chatStore.activeId;
    if (!id || id === DRAFT_ID) return null;
    return chatList.items.find((c) => c.id === id)?.title ?? null;
  },
  get chats() {
    return chatList.items;
  },
  get hasConnection() {
    return settings.activeProvider !== null;
  },
  reasoning: {
    get hasControl() {
      const id = settings.activeProviderId;
      const model = settings.activeModel;
      return capabilities.modelSupportsThinking(id, model) || capabilities.modelSupportsReasoningEffort(id, model);
    },
    get levels() {
      const id = settings.activeProviderId;
      const model = settings.activeModel;
      return capabilities.reasoningLevelField(id, model) ? capabilities.reasoningEffortLevels(id, model) : [];
    },
    get thinkingOn() {
      return chatStore.thinkingEnabled;
    },
    get effort() {
      return chatStore.reasoningEffort;
    },
    setThinking: (on) => chatStore.setThinkingEnabled(on),
    setEffort: (level) => chatStore.setReasoningEffort(level),
  },
  send(text) {
    void chatStore
      .send(text)
      .catch((e) => console.error('[chat] send failed:', e))
      .finally(() => void chatList.reload().catch(() => {}));
  },
  cancel() {
    chatStore.cancel();
  },
  newConversation() {
    chatStore.openDraft();
  },
  open(id) {
    void chatStore.open(id).catch((e) => console.error('[chat] open failed:', e));
  },
  async rename(title) {
    const id = chatStore.activeId;
    if (!id || id === DRAFT_ID) return;
    await chatFiles.updateChat(id, { title });
    await chatList.reload();
  },
};

function listingClient(connection: Connection): Promise<ListingClient> {
  return clientForConnection(connection as Parameters<typeof clientForConnection>[0]) as Promise<ListingClient>;
}

const warmDeps = {
  active: () => ({ id: settings.activeProviderId, model: settings.activeModel }),
  capabilitiesKnown: (id: string, model: string) => capabilities.capabilitiesKnown(id, model),
  recordProbed: (id: string, model: string, caps: unknown) =>
    capabilities.recordProbedCapabilities(id, model, caps as Parameters<typeof capabilities.recordProbedCapabilities>[2]),
};

function configureModels(): void {
  activeModel.setDeps({
    settings: {
      get activeProviderId() {
        return settings.activeProviderId;
      },
      set activeProviderId(v) {
        settings.activeProviderId = v;
      },
      get activeModel() {
        return settings.activeModel;
      },
      set activeModel(v) {
        settings.activeModel = v;
      },
      get providers() {
        return settings.providers as unknown as Connection[];
      },
      persistActive: () => settings.persistActive() as Promise<void>,
      lastUsed: () => settings.modelLastUsed,
      saveLastUsed: async (map) => {
        settings.modelLastUsed = map;
        await updatePrefs({ model_last_used: map });
      },
    },
    llama: llamaLoad,
    nCtxFor: (id, model) => capabilities.llamaNCtx(id, model),
    flashAttnFor: (id, model) => {
      const v = capabilities.getLlamaOverrides(id, model)?.flash_attn;
      return typeof v === 'boolean' ? v : undefined;
    },
    recordLoad: (id, model, result) =>
      capabilities.recordLoadFlags(id, model, {
        template_supports_thinking: result.template_supports_thinking ?? undefined,
        template_supports_reasoning_effort: result.template_supports_reasoning_effort ?? undefined,
        template_supports_reasoning_strength: result.template_supports_reasoning_strength ?? undefined,
        supports_vision: result.supports_vision ?? undefined,
      }),
  });
  modelLists.setDeps({
    connections: () => settings.providers as unknown as Connection[],
    client: listingClient,
    probeActive: () => void modelLists.probeActiveCapabilities(warmDeps),
    listed: (connection, rows: ListedModel[]) => {
      const entries = rows as Parameters<typeof capabilities.recordModelCapabilities>[1];
      capabilities.recordModelContexts(connection.id, entries);
      capabilities.recordModelCapabilities(connection.id, entries);
      if (connection.kind === 'llama_cpp') void activeModel.forgetMissing(connection.id, rows.map((r) => r.id));
    },
  });
}

let offlineTimer: ReturnType<typeof setInterval> | undefined;
const modelFolders = new ModelFolderWatches(() => void modelLists.refresh('all'));

async function boot(shortcuts: ShortcutStore): Promise<void> {
  await step('settings', () => settings.load());
  if (settings.theme !== theme.preference) theme.set(settings.theme);
  await step('workspaces', () => workspaceStore.load());
  await step('chat list', () => chatList.reload());
  await step('chat folder watch', () => watchChatFolders(() => void chatList.reload().catch(() => {})));
  await step('shortcuts', () => shortcuts.load({ read: () => readPrefs(), update: (p) => updatePrefs(p).then(() => {}) }));
  configureModels();
  await step('model loader', () => llamaLoad.start());
  await step('model lists', () => modelLists.refresh('all'));
  // The chosen model loads at start, as when it was chosen.
  void step('model warm-up', () => activeModel.warmActiveModel());
  clearInterval(offlineTimer);
  offlineTimer = setInterval(() => void modelLists.recheckOffline(), OFFLINE_RECHECK_MS);
  if (!chatStore.activeId) chatStore.openDraft();
  // A draft becomes a stored chat with its first message: the list shows it at once.
  // A newly chosen model is warmed and its capabilities asked for.
  $effect.root(() => {
    $effect(() => {
      const id = settings.activeProviderId;
      const model = settings.activeModel;
      void modelLists.warmSelected(id, model);
      void modelLists.probeActiveCapabilities(warmDeps, id, model);
    });
    $effect(() => {
      if (chatStore.activeId && chatStore.activeId !== DRAFT_ID) void chatList.reload().catch(() => {});
    });
    $effect(() => {
      const folders = settings.providers.filter((p) => p.kind === 'llama_cpp' && p.model_path).map((p) => p.model_path!);
      void modelFolders.sync(folders);
    });
  });
}

export function mainShellEnv(): ShellEnv {
  // Scripts that drive the window (tests, the developer console) reach the model stores here.
  (globalThis as { __korvelithModels?: object }).__korvelithModels = { modelLists, activeModel, llamaLoad };
  const shortcuts = new ShortcutStore();
  return {
    prefs,
    shortcuts,
    chat,
    get verbose() {
      return settings.verboseMode;
    },
    get tourShowing() {
      return false;
    },
    version: () => invoke<string>('plugin:app|version'),
    boot: () => boot(shortcuts),
  };
}
