// The main window's boot: loads the stores in their fixed order and gives the shell its
// view of them. Every step that fails is logged and the boot goes on.

import { untrack } from 'svelte';
import { startAssistantSync, watchAssistantActivity } from '../assistant/sync.svelte';
import { embeddingNotice } from '../assistant/view';
import { DRAFT_ID } from '../chat/chatStore.svelte';
import { ModelFolderWatches } from '../models/folderWatch';
import { downloads } from '../downloads/downloads.svelte';
import { OFFLINE_RECHECK_MS } from '../models/modelLists.svelte';
import { exposeForTests, invoke } from '../native';
import type { PrefsAccess } from '../settings/prefs';
import { chatFiles, watchChatFolders } from '../storage/chatFiles';
import {
  activeModel,
  assistantStore,
  capabilities,
  chatStore,
  contextLibrary,
  daemonStore,
  integrations,
  llamaLoad,
  localAssistant,
  mcpStore,
  modelLists,
  meetings,
  recordings,
  serve,
  settings,
  sources,
  speechListings,
  sttStore,
  summaryWriter,
  sync,
  ttsPlayer,
  pushToTalk,
  voiceMode,
  warmup,
  warmDeps,
  workflows,
  workspaceStore,
} from '../stores';
import { TICK_MS } from '../workflows/store.svelte';
import { theme, type ThemePreference } from '../theme';
import { chooseDownloadedModel, standingFacts } from '../tour/facts.svelte';
import { updates } from '../updates';
import type { ChatBinding, ShellEnv, SidebarBinding, TourBinding } from './env';
import { ShortcutStore } from './shortcuts';

const step = async (name: string, fn: () => Promise<unknown> | unknown) => {
  try {
    await fn();
  } catch (e) {
    console.warn(`[boot] ${name} failed:`, e);
  }
};

// The preferences the shell and Settings change by key, each through its setter of the
// settings store, so memory and the file never disagree.
const PREF_KEYS: Record<string, { get(): unknown; set(value: unknown): Promise<unknown> | void }> = {
  last_settings_tab: {
    get: () => settings.lastSettingsTab,
    set: (v) => settings.setLastSettingsTab(typeof v === 'string' ? v : null),
  },
  verbose_mode: { get: () => settings.verboseMode, set: (v) => settings.setVerboseMode(v === true) },
  onboarding_done: { get: () => settings.onboardingDone, set: (v) => settings.setOnboardingDone(v === true) },
  assistant_keep_running: {
    get: () => settings.assistantKeepRunning,
    set: (v) => settings.setAssistantKeepRunning(v === true),
  },
  theme: {
    get: () => (settings.theme === 'system' ? null : settings.theme),
    set: (v) => settings.setTheme(v === 'light' || v === 'dark' ? (v as ThemePreference) : 'system'),
  },
  show_hidden_folders: {
    get: () => settings.showHiddenFolders,
    set: (v) => settings.setContextPaneOption({ showHiddenFolders: v === true }),
  },
  show_context_path: {
    get: () => settings.showContextPath,
    set: (v) => settings.setContextPaneOption({ showContextPath: v === true }),
  },
  show_empty_context: {
    get: () => settings.showEmptyContext,
    set: (v) => settings.setContextPaneOption({ showEmptyContext: v === true }),
  },
  yield_to_foreground: {
    get: () => settings.yieldToForeground,
    set: (v) => settings.setYieldToForeground(v === true),
  },
  pause_on_battery_lid_closed: {
    get: () => settings.pauseOnBatteryLidClosed,
    set: (v) => settings.setPauseOnBatteryLidClosed(v === true),
  },
  sidebar_w: {
    get: () => settings.sidebarW,
    set: (v) => (typeof v === 'number' && Number.isFinite(v) ? settings.setLayout({ sidebarW: v }) : undefined),
  },
};

const prefs: PrefsAccess = {
  get: (key) => PREF_KEYS[key]?.get(),
  async set(key, value) {
    const pref = PREF_KEYS[key];
    if (!pref) throw new Error(`no setter for the preference ${key}`);
    await pref.set(value);
  },
};

/** The chat list again, after a change the page made or saw on disk; a failure keeps the old one. */
const reloadChats = () => void chatStore.loadConversations().catch((e) => console.warn('[chat] chat list failed:', e));

const chat: ChatBinding = {
  get activeId() {
    return chatStore.activeId;
  },
  get slot() {
    const id = chatStore.activeId;
    return id ? (chatStore.convs[id] ?? null) : null;
  },
  get title() {
    const id = chatStore.activeId;
    if (!id || id === DRAFT_ID) return null;
    return chatStore.conversations.find((c) => c.id === id)?.title ?? null;
  },
  get chats() {
    return chatStore.conversations;
  },
  get connectionNotice() {
    if (activeModel.provider) return null;
    const name = activeModel.disconnected;
    if (name) return `“${name}” was disconnected — pick a model to go on.`;
    // Connections exist but none is chosen (its model file went, say): the picker mends it.
    return settings.providers.length ? NO_MODEL_CHOSEN : null;
  },
  get hasConnection() {
    return activeModel.provider !== null;
  },
  get sendBlocked() {
    return startup.ready ? null : STARTING;
  },
  get modelTooSmall() {
    return chatStore.tooSmall;
  },
  reasoning: {
    get hasControl() {
      const id = activeModel.providerId;
      const model = activeModel.model;
      return capabilities.modelSupportsThinking(id, model) || capabilities.modelSupportsReasoningEffort(id, model);
    },
    get levels() {
      const id = activeModel.providerId;
      const model = activeModel.model;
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
  composer: {
    get attached() {
      return sources.attached;
    },
    unattach: (key) => sources.unattach(key),
    get vision() {
      const connection = activeModel.provider;
      const model = activeModel.model;
      return !!connection && !!model && capabilities.modelSupportsVision(connection.id, model, String(connection.kind));
    },
    get folderRoots() {
      return sources.folderRoots;
    },
    mentions: {
      search: (query, limit, scope) => sources.searchFiles(query, limit, scope),
      load: () => void sources.ensureAllFiles().catch((e) => console.warn('[sources] file list failed:', e)),
      get loading() {
        return sources.allFilesLoading;
      },
    },
  },
  get editing() {
    return chatStore.editing;
  },
  startEdit(messageId) {
    void chatStore.startEdit(messageId).catch((e) => console.error('[chat] edit failed:', e));
  },
  cancelEdit() {
    chatStore.cancelEdit();
  },
  submitEdit(text, images) {
    void chatStore
      .submitEdit(text, images)
      .catch((e) => console.error('[chat] edit failed:', e))
      .finally(reloadChats);
  },
  get meter() {
    if (!chatStore.hasModel) return null;
    return { used: chatStore.contextUsed, limit: chatStore.contextLimit };
  },
  resolveFork(choice) {
    void chatStore
      .resolveFork(choice)
      .catch((e) => console.error('[chat] fork failed:', e))
      .finally(reloadChats);
  },
  resolveExplore(choice) {
    void chatStore.resolveExplore(choice).catch((e) => console.error('[chat] folder offer failed:', e));
  },
  approveTool(decision) {
    chatStore.approveTool(decision);
  },
  async loadImage(assetPath) {
    const id = chatStore.activeId;
    if (!id || id === DRAFT_ID) return null;
    const img = (await chatFiles.readImage(id, assetPath)) as { media_type: string; data_base64: string } | null;
    return img ? `data:${img.media_type};base64,${img.data_base64}` : null;
  },
  send(text, images = []) {
    // Until the stores are loaded the active pair is not known; the composer holds the text.
    if (!startup.ready) return false;
    // The chat's banner says why the model cannot take a message; the composer keeps it.
    if (chatStore.tooSmall) return false;
    const accepted = chatStore.hasModel;
    void chatStore
      .send(text, images)
      .catch((e) => console.error('[chat] send failed:', e))
      .finally(reloadChats);
    return accepted;
  },
  cancel() {
    chatStore.cancel();
  },
  newConversation() {
    chatStore.newConversation();
  },
  open(id) {
    void chatStore.openConversation(id).catch((e) => console.error('[chat] open failed:', e));
  },
  async rename(title) {
    await chatStore.renameActive(title);
  },
  forkFromMessage(messageId) {
    void chatStore.forkFromMessage(messageId).catch((e) => console.error('[chat] fork failed:', e));
  },
  regenerateLast() {
    void chatStore
      .regenerateLast()
      .catch((e) => console.error('[chat] regenerate failed:', e))
      .finally(reloadChats);
  },
};

/**
 * The workspace whose chats the page shows (undefined until the workspaces are loaded), and
 * whether a switch is under way. A workspace made active elsewhere, by the welcome tour or
 * because the active one vanished, is followed like a switch, so a new chat is stored in
 * the workspace on screen.
 */
let shownWorkspace: string | null | undefined;
let switching = 0;

/** Leaves the chats and sources of the workspace being left, then shows the new one's list and a fresh draft. */
async function showWorkspace(change: () => Promise<unknown>): Promise<void> {
  switching++;
  chatStore.resetForWorkspaceSwitch();
  sources.resetForWorkspaceSwitch();
  try {
    await change();
  } finally {
    shownWorkspace = workspaceStore.activeId;
    switching--;
    await chatStore.loadConversations().catch((e) => console.warn('[chat] chat list failed:', e));
    chatStore.newConversation();
  }
}

const sidebar: SidebarBinding = {
  chat: chatStore,
  workspaces: workspaceStore,
  collapsedFolders: (workspaceId) => settings.collapsedFolders[workspaceId] ?? [],
  setFolderCollapsed: (workspaceId, folderId, collapsed) => settings.setFolderCollapsed(workspaceId, folderId, collapsed),
  switchWorkspace(id) {
    if (id === workspaceStore.activeId) return Promise.resolve();
    return showWorkspace(() => workspaceStore.setActive(id));
  },
  async createWorkspace(name, contexts) {
    const w = await workspaceStore.createWith({ name, contexts });
    await showWorkspace(() => workspaceStore.setActive(w.id));
  },
  archiveWorkspace: (id) => showWorkspace(() => workspaceStore.archive(id)),
  deleteWorkspace: (id) => showWorkspace(() => workspaceStore.remove(id)),
  pickFolder: () => invoke<string | null>('pick_workspace_folder'),
};

/** Set once the stores the chat engine reads are loaded and the active pair is known. */
const startup = $state({ ready: false });
const STARTING = 'Starting up…';
const NO_MODEL_CHOSEN = 'No model chosen — pick one in the model picker.';

/** Opens the assistant on this computer, then keeps it current with the page. */
async function bootAssistant(): Promise<void> {
  await localAssistant.boot();
  startAssistantSync(localAssistant, {
    workspaces: () => workspaceStore,
    googleAccounts: () => (integrations.loaded ? integrations.accounts : null),
  });
  watchAssistantActivity(localAssistant, assistantStore);
}

let googleTimer: ReturnType<typeof setTimeout> | undefined;

/**
 * Mail and calendars sync once after start (unless they did within the interval), then
 * every interval while no workflow runs; the interval is read afresh each time, so a new
 * choice in Settings applies from the next round.
 */
async function bootGoogle(): Promise<void> {
  try {
    await integrations.load();
  } catch (e) {
    // The assistant's snapshot then names no account, as with an empty roster.
    console.warn('[gmail] linked accounts could not be read:', e);
    integrations.loaded = true;
  }
  const every = () => Math.max(1, settings.googleSyncIntervalMinutes) * 60_000;
  const next = () => {
    clearTimeout(googleTimer);
    googleTimer = setTimeout(() => {
      if (!workflows.runningWorkflow())
        void integrations.syncNow().catch((e) => console.warn('[gmail] scheduled sync failed:', e));
      next();
    }, every());
  };
  next();
  await integrations.syncNow(undefined, { skipIfRecentSeconds: every() / 1000 });
}

let offlineTimer: ReturnType<typeof setInterval> | undefined;
let workflowTimer: ReturnType<typeof setInterval> | undefined;
const modelFolders = new ModelFolderWatches(() => void modelLists.refresh('all'));

async function boot(shortcuts: ShortcutStore): Promise<void> {
  await step('settings', () => settings.load());
  if (settings.theme !== theme.preference) theme.set(settings.theme);
  await step('workspaces', () => workspaceStore.load());
  shownWorkspace = workspaceStore.activeId;
  await step('context library', () => contextLibrary.load());
  // The Google accounts load and sync beside the rest of the boot; the assistant's
  // snapshot waits for their roster.
  void step('google accounts', bootGoogle);
  // Before the assistant opens, so the tool servers it may use are known to it.
  await step('tool servers', () => mcpStore.load());
  await step('chat list', () => chatStore.loadConversations());
  await step('chat folder watch', () => watchChatFolders(reloadChats));
  await step('shortcuts', () =>
    shortcuts.load({
      read: async () => ({ app_shortcuts: settings.appShortcuts }),
      update: (p) => settings.setAppShortcuts(p.app_shortcuts).then(() => {}),
    }),
  );
  if (!chatStore.activeId) chatStore.newConversation();
  // The daemon starts with the app when serving is on; the shell does not wait for it.
  void step('serve', () => serve.boot());
  // A failed step leaves its store empty; the owner can still write, and the engine says
  // what is missing when the message is sent.
  startup.ready = true;
  // The assistant opens beside the rest of the boot; nothing below waits for it.
  void step('assistant', bootAssistant);
  // Once per page; the check itself runs in the background.
  void step('updates', () => updates.init());
  await step('model loader', () => llamaLoad.start());
  await step('model lists', () => modelLists.refresh('all'));
  // Downloads left running or interrupted show in the badge from the start; a finished one
  // appears in the model lists.
  downloads.onCompleted(() => void modelLists.refresh('all'));
  downloads.onCompleted((r) => {
    if (settings.loaded && !settings.onboardingDone)
      void chooseDownloadedModel(r.targetId, r.dest).catch((e) => console.warn('[tour] could not choose the downloaded model:', e));
  });
  void step('downloads', () => downloads.ensureInitialized());
  void step('text-to-speech', () => ttsPlayer.load());
  void step('speech-to-text', () => sttStore.load());
  void step('push-to-talk', () => pushToTalk.init());
  // A voice chat the core still runs for an earlier load of this page has no one to talk to.
  void step('voice chat', () => voiceMode.closeOrphan());
  // After the speech stores began loading: a transcription that finishes now gets its summary.
  void step('recordings', async () => {
    summaryWriter.startAuto();
    await recordings.load();
  });
  // After the speech and recordings stores began loading: a prompt's Record needs them.
  void step('meetings', () => meetings.load());
  // The chosen chat model, the voice engine and the transcriber load at start, one after another.
  void step('model warm-up', () => warmup.run());
  clearInterval(offlineTimer);
  offlineTimer = setInterval(() => void modelLists.recheckOffline(), OFFLINE_RECHECK_MS);
  // Workflows missed while the app was closed are due now; each waits until the app is idle.
  await step('workflows', () => workflows.load());
  clearInterval(workflowTimer);
  workflowTimer = setInterval(() => void workflows.tick(), TICK_MS);
  void workflows.tick();
  // Changes still waiting for their pause are written before the window goes away.
  const flush = () => void settings.flush().catch((e) => console.error('[settings] could not save preferences:', e));
  document.addEventListener('visibilitychange', () => document.visibilityState === 'hidden' && flush());
  window.addEventListener('pagehide', flush);
  // A newly chosen model is warmed and its capabilities asked for.
  $effect.root(() => {
    $effect(() => {
      const id = activeModel.providerId;
      const model = activeModel.model;
      void modelLists.warmSelected(id, model);
      void modelLists.probeActiveCapabilities(warmDeps, id, model);
    });
    // The local model's exact count of the chat, whenever the chat or the model changes.
    $effect(() => {
      const id = chatStore.activeId;
      void activeModel.providerId;
      void activeModel.model;
      if (id) void untrack(() => chatStore._recountTokens(id));
    });
    $effect(() => {
      const id = workspaceStore.activeId;
      if (switching === 0 && shownWorkspace !== undefined && id !== shownWorkspace)
        untrack(() => void showWorkspace(async () => {}).catch((e) => console.warn('[chat] workspace switch failed:', e)));
    });
    // Exactly the tool servers something may use run, once everything that decides it has loaded.
    $effect(() => {
      if (!contextLibrary.loaded || !workspaceStore.loaded || !mcpStore.loaded) return;
      const wanted = contextLibrary.mcpWanted;
      untrack(() => void mcpStore.reconcile(wanted));
    });
    // The sources follow the active workspace and its contexts.
    $effect(() => {
      void workspaceStore.activeId;
      void JSON.stringify(workspaceStore.active?.contexts ?? []);
      void sources.follow().catch((e) => console.warn('[sources] refresh failed:', e));
    });
    // The sync client follows the chosen hub, syncing while it is available (this computer while serving).
    $effect(() => {
      const id = settings.syncProviderId;
      const hub = id ? daemonStore.syncHost(id) : null;
      untrack(() => void sync.client.follow(id, hub).catch((e) => console.warn('[sync] could not configure the hub:', e)));
    });
    // Connections are probed for daemons as they appear or their address or key changes.
    $effect(() => {
      void JSON.stringify(settings.providers.map((p) => [p.id, p.kind, p.base_url, p.requires_key]));
      untrack(() => void daemonStore.sync(settings.providers).catch((e) => console.warn('[daemons] sync failed:', e)));
    });
    $effect(() => {
      const folders = settings.providers.filter((p) => p.kind === 'llama_cpp' && p.model_path).map((p) => p.model_path!);
      void modelFolders.sync(folders);
    });
  });
}

const tour: TourBinding = {
  facts: standingFacts,
  finish() {
    void settings.setOnboardingDone(true).catch((e) => console.error('[tour] could not record the finished tour:', e));
  },
  show() {
    void settings.setOnboardingDone(false).catch((e) => console.error('[tour] could not record the shown tour:', e));
  },
};

export function mainShellEnv(): ShellEnv {
  // Scripts that drive the window in tests reach the model stores here.
  exposeForTests({
    __korvelithModels: { modelLists, activeModel, llamaLoad, downloads },
    __korvelithSources: sources,
    __korvelithServe: { serve, daemons: daemonStore, sync: sync.client },
    __korvelithAssistant: { localAssistant, assistantStore },
    __korvelithMcp: mcpStore,
    __korvelithIntegrations: integrations,
    __korvelithTts: { ttsPlayer, speechListings },
    __korvelithStt: { sttStore, warmup },
    __korvelithVoice: { voiceMode, pushToTalk },
  });
  const shortcuts = new ShortcutStore();
  return {
    prefs,
    shortcuts,
    contexts: {
      sources,
      workspaces: workspaceStore,
      get options() {
        return {
          showHiddenFolders: settings.showHiddenFolders,
          showContextPath: settings.showContextPath,
          showEmptyContext: settings.showEmptyContext,
        };
      },
      get paneWidth() {
        return settings.filebrowserW;
      },
    },
    chat,
    sidebar,
    get verbose() {
      return settings.verboseMode;
    },
    get tourShowing() {
      return settings.loaded && !settings.onboardingDone;
    },
    tour,
    updates,
    workflows,
    warmup,
    assistant: assistantStore,
    google: integrations,
    get assistantFollowUps() {
      return settings.assistantFollowUps !== false;
    },
    get assistantEmbeddingNotice() {
      return embeddingNotice(
        !!localAssistant.prefs.embedding,
        capabilities.localEmbeddingModels.some((m) => m.ready),
        modelLists.entries.map((e) => ({ ...e, daemon: daemonStore.isDaemon(e.provider.id) })),
      );
    },
    version: () => invoke<string>('plugin:app|version'),
    boot: () => boot(shortcuts),
  };
}
