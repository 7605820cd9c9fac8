// The main window's stores, built once here with what each needs: the settings (preferences
// and connections), the one owner of the active connection and model, the capability maps,
// the model lists, the local load mirror, the chat model's tools and the chat engine. The
// stores refer to each other only through what they are given here.

import { LocalAssistant } from './assistant/localAssistant.svelte';
import { memorySearch, type MemorySearchState } from './assistant/memorySearch';
import type { DecisionProbe } from './models/decision';
import { DecisionModels } from './models/decisionModels.svelte';
import { AssistantStore } from './assistant/store.svelte';
import { systemPreamble } from './chat/attachments';
import { ModelCapabilities, type LlamaOverrides } from './chat/capabilities';
import { ChatStore } from './chat/chatStore.svelte';
import { clientForConnection, connectionKey } from './chat/clients';
import { chatFilesOnDisk } from './chat/files';
import { daemonTarget } from './downloads/daemonTarget';
import { LOCAL_TARGET, downloads } from './downloads/downloads.svelte';
import { ActiveModel } from './models/activeModel.svelte';
import { LlamaLoad } from './models/llamaLoad.svelte';
import { ModelLists } from './models/modelLists.svelte';
import { embeddingRef, refersTo } from './models/modelsTab';
import { contextLibrary } from './contexts/library.svelte';
import { mcpStore } from './mcp/store.svelte';
import { sources } from './sources/sources.svelte';
import { chatFiles } from './storage/chatFiles';
import { SettingsStore } from './storage/settings.svelte';
import { workspaceStore } from './storage/workspaces.svelte';
import { httpFetch, invoke, listen } from './native';
import { openPickerOn } from './models/pickerState.svelte';
import { localTtsBackend, ttsBackends } from './tts/backends';
import { readPrefs } from './storage/prefs';
import { SpeechListings } from './tts/speechListings.svelte';
import { TtsPlayer } from './tts/player.svelte';
import { engineInfo } from './tts/engines';
import { PermissionsStore } from './stt/permissions.svelte';
import { SttStore } from './stt/store.svelte';
import { WarmupStore } from './stt/warmup.svelte';
import { MeetingsStore } from './meetings/store.svelte';
import { RecordingsStore } from './recordings/store.svelte';
import { SummaryWriter } from './recordings/summary.svelte';
import { toasts } from './toasts.svelte';
import { PushToTalk } from './voice/pushToTalk.svelte';
import { assistantSurface, chatSurface } from './voice/surface';
import { VoiceMode } from './voice/voiceMode.svelte';
import { FrontendTools, paramValue, type RunContext } from './tools';
import { notify } from './shell/notify';
import { runWorkflow } from './workflows/run';
import { DaemonStore } from './serve/daemons.svelte';
import { ServeStore } from './serve/serve.svelte';
import { createSync } from './sync/sync.svelte';
import { WorkflowStore } from './workflows/store.svelte';
import { IntegrationsStore } from './integrations/store.svelte';
import { oweAssistantForget, readAssistantForgets, readGoogleAccounts, removeGoogleAccount, saveGoogleAccount } from './storage/integrations';
import { deleteGmailTokens, setGmailTokens } from './storage/connections';
import { trashPath } from './storage/files';

export { contextLibrary, mcpStore, sources, workspaceStore };

/** Builds the stores wired to each other; the page has one set, tests build their own. */
export function createStores() {
  const llamaLoad = new LlamaLoad();

  const settings: SettingsStore = new SettingsStore({
    restore: (prefs) => activeModel.restore(prefs),
    setActive: (id, model) => activeModel.setActive(id, model),
    forget: (id) => activeModel.forget(id),
  });

  const serve = new ServeStore(settings);
  const daemonStore = new DaemonStore({
    thisComputer: () => serve.syncHost,
    key: connectionKey,
    register: (target) => downloads.registerTransport(target),
    unregister: (id) => downloads.unregisterTransport(id),
    target: daemonTarget,
  });

  // The overrides live in the preferences, so they are current whenever a turn or a load asks.
  const capabilities = new ModelCapabilities({
    read: () => settings.llamaModelOverrides as Record<string, LlamaOverrides>,
    write: (all) => settings.setLlamaModelOverrides(all as Record<string, Record<string, unknown>> | null),
  });

  const activeModel: ActiveModel = new ActiveModel({
    providers: () => settings.providers,
    savePrefs: (changes) => settings.savePrefs(changes),
    lastUsed: () => settings.modelLastUsed,
    saveLastUsed: (map) => settings.setModelLastUsed(map),
    llama: llamaLoad,
    nCtxFor: (id, model) => capabilities.llamaNCtx(id, model),
    flashAttnFor: (id, model) => {
      const v = capabilities.getLlamaOverrides(id, model)?.flash_attn;
      return typeof v === 'boolean' ? v : undefined;
    },
    recordLoad: (id, model, flags) => capabilities.recordLoadFlags(id, model, flags),
    forgetDeleted: async (id, model) => {
      capabilities.localEmbeddingModels = capabilities.localEmbeddingModels.filter(
        (m) => !(m.providerId === id && m.name === model),
      );
      const connection = settings.providers.find((p) => p.id === id);
      if (connection && refersTo(settings.assistantEmbedding, connection, model)) {
        settings.assistantEmbedding = null;
        await settings.savePrefs({ assistant_embedding: null });
      }
      if (connection && refersTo(settings.activeEmbedding, connection, model)) {
        // The next ready local embedding model takes over, so memory search keeps meaning.
        const next = capabilities.localEmbeddingModels.find((m) => m.ready);
        const owner = next && settings.providers.find((p) => p.id === next.providerId);
        await settings.setActiveEmbedding((owner && embeddingRef(owner, next.name)) ?? null);
      }
      if (connection && refersTo(settings.activeDecision, connection, model)) await settings.setActiveDecision(null);
      await capabilities.setLlamaOverrides(id, model, null);
    },
  });

  /** What probing the active model needs. */
  const warmDeps = {
    active: () => ({ id: activeModel.providerId, model: activeModel.model }),
    capabilitiesKnown: (id: string, model: string) => capabilities.capabilitiesKnown(id, model),
    recordProbed: capabilities.recordProbedCapabilities.bind(capabilities),
  };

  const modelLists: ModelLists = new ModelLists({
    connections: () => settings.providers,
    client: clientForConnection,
    probeActive: () => void modelLists.probeActiveCapabilities(warmDeps),
    listed: (connection, rows, client, models) => {
      capabilities.recordModelContexts(connection.id, rows);
      const record = settings.providers.find((p) => p.id === connection.id);
      if (record) void daemonStore.probe(record);
      capabilities.recordModelCapabilities(connection.id, rows);
      if (connection.kind === 'llama_cpp') void activeModel.forgetMissing(connection.id, rows);
      // Both fill in what the list did not say; their failures are logged by them.
      void capabilities.seedLlamaCapabilities(connection);
      void capabilities.seedDetectedCapabilities(connection, client, models);
    },
  });

  const tools = new FrontendTools(
    () => settings.toolPrefs,
    () => sources.toolEnv(),
  );

  // Attached and mentioned threads, labels, events and ranges are read from the mirrors.
  const mirrors = sources.mirrorReader();
  const chatStore = new ChatStore({
    files: chatFilesOnDisk,
    capabilities,
    active: () => ({ connection: activeModel.provider, model: activeModel.model, workspaceId: workspaceStore.activeId }),
    reasoningDefaults: () => ({
      thinkingDefault: settings.thinkingDefault,
      reasoningEffortDefault: settings.reasoningEffortDefault,
    }),
    setReasoningDefault(change) {
      if (change.thinkingDefault !== undefined) void settings.setThinkingDefault(change.thinkingDefault);
      if (change.reasoningEffortDefault !== undefined) void settings.setReasoningEffortDefault(change.reasoningEffortDefault);
    },
    maxToolIterations: () => settings.maxToolIterations,
    toolEnv: () => sources.toolEnv(),
    systemPreamble: (roots) => systemPreamble(roots),
    attachments: {
      list: () => sources.attached,
      clear: () => sources.clearAttachments(),
      replace(refs) {
        sources.clearAttachments();
        for (const ref of refs) sources.attach(ref);
      },
    },
    readDeps: () => ({ invoke, mirrors }),
    toast: (t) => void toasts.push(t),
    // The turn is asked for the workspace it captured, which is the active one.
    tools: () => tools.toolsForActiveWorkspace(),
    runTool: (call, context) => tools.runTool(call, context as RunContext),
    invoke,
    toolParam: (tool, key) => paramValue(settings.toolPrefs, tool, key),
    runningWorkflow: () => workflows.runningWorkflow(),
    // New titles and times show in the list once a turn has ended.
    chatsChanged: () => void chatStore.loadConversations().catch((e) => console.warn('[chat] chat list failed:', e)),
  });

  const workflows: WorkflowStore = new WorkflowStore({
    idle: () => !chatStore.usesModel && !modelsWarming() && !integrations.isSyncing,
    run: (w, signal) =>
      runWorkflow(w, { signal }, {
        workspaces: () => chatFiles.listWorkspaces(),
        connections: () => settings.providers,
        client: clientForConnection,
        capabilities,
        tools: (env) => tools.toolsFor(env),
        runTool: (call, context) => tools.runTool(call, context as RunContext),
        envOf: (workspace) => sources.envFor(workspace.contexts),
        invoke,
        files: chatFilesOnDisk,
        systemPreamble: (roots) => systemPreamble(roots),
        toolParam: (tool, key) => paramValue(settings.toolPrefs, tool, key),
        maxToolIterations: () => settings.maxToolIterations,
        streamIdleTimeoutMs: () => settings.llamaStreamTimeoutMs,
      }).then((result) => {
        // The result chat was written straight to disk; the chat list shows it now.
        void chatStore.loadConversations().catch((e) => console.warn('[workflow] chat list failed:', e));
        return result;
      }),
    notify,
    reloadActiveModel: async () => void (await activeModel.ensureActiveModelLoaded()),
  });
  const sync = createSync({
    providers: () => settings.providers,
    daemonIdOf: (id) => daemonStore.daemonIdOf(id),
    workspacesChanged: () => workspaceStore.reload(),
    chatsChanged: (change) => chatStore.refreshFromSync(change),
  });

  /** The embedding models memory search can use and the one it uses; reactive where it is read. */
  const memorySearchState = (): MemorySearchState =>
    memorySearch({
      local: capabilities.localEmbeddingModels,
      daemons: modelLists.entries
        .filter((e) => daemonStore.isDaemon(e.provider.id))
        .map((e) => ({
          id: e.provider.id,
          name: e.provider.name ?? e.provider.id,
          models: e.embeddingModels.map((m) => ({ id: m, ready: e.details[m]?.ready !== false })),
        })),
      assistantEmbedding: settings.assistantEmbedding,
      assistantEmbeddingFollow: settings.assistantEmbeddingFollow,
      activeEmbedding: settings.activeEmbedding,
    });

  const localAssistant = new LocalAssistant({
    settings,
    active: () => ({ providerId: activeModel.providerId, model: activeModel.model }),
    capabilities,
    library: () => contextLibrary,
  });
  const decisionModels = new DecisionModels({
    settings,
    push: () => localAssistant.push(),
    probe: () => invoke<DecisionProbe>('assistant_decision_probe'),
  });
  const assistantStore = new AssistantStore({
    phase: () => localAssistant.phase,
    toast: (t) => void toasts.push(t),
    healShares: (accounts) =>
      integrations.healAssistantShares(
        accounts.flatMap((a) => (typeof a.email === 'string' ? [{ email: a.email, needs_reshare: a.needs_reshare === true }] : [])),
      ),
  });
  const integrations: IntegrationsStore = new IntegrationsStore({
    invoke,
    listen: (event, handler) => listen(event, handler),
    roster: { read: readGoogleAccounts, save: saveGoogleAccount, remove: removeGoogleAccount, forgets: readAssistantForgets, oweForget: oweAssistantForget },
    vault: { setTokens: setGmailTokens, deleteTokens: deleteGmailTokens },
    mail: {
      syncState: (id) => sources.mail.syncState(id),
      messageCount: async (id) => Object.keys(await sources.mail.index(id)).length,
      drop: (id) => sources.mail.drop(id),
      forget: (id) => sources.mail.forget(id),
    },
    calendar: {
      syncState: (id) => sources.calendars.google.syncState(id),
      counts: async (id) => ({
        events: (await sources.calendars.google.allEvents(id)).length,
        calendars: (await sources.calendars.google.calendars(id)).length,
      }),
      drop: (id) => sources.calendars.google.drop(id),
      forget: (id) => sources.calendars.google.forget(id),
    },
    trash: trashPath,
    sources: {
      async refreshMail() {
        sources.invalidateSectionCaches();
        await sources.refreshGmail();
      },
      async refreshCalendar() {
        sources.invalidateSectionCaches();
        await sources.refreshCalendar();
      },
    },
    workspaces: workspaceStore,
    library: contextLibrary,
    assistant: () => ({
      available: () => localAssistant.phase === 'open',
      listed: () =>
        assistantStore.googleAccounts.flatMap((a) =>
          typeof a.email === 'string' ? [{ email: a.email, needs_reshare: a.needs_reshare === true }] : [],
        ),
      reload: () => assistantStore.loadGoogle(),
      share: (account) => assistantStore.shareGoogle(account),
      unshare: (email) => assistantStore.unshareGoogle(email),
      forget: (email) => assistantStore.forgetGoogle(email),
    }),
    toasts,
  });
  sources.useSync((kind, id) => (kind === 'gmail' ? integrations.syncMail(id) : integrations.syncCalendar(id)));
  // Speech hosts are the daemon connections that advertise speech engines.
  const speechListings = new SpeechListings({
    hosts: () => daemonStore.speechHosts,
    fetch: (url, init) => httpFetch(url, init),
    installEngine: (id, engine) => downloads.installEngine(id, engine),
    register: (id, jobId, repo, file, opts) => downloads.register(id, jobId, repo, file, opts),
  });
  const ttsPlayer = new TtsPlayer({
    invoke: (cmd, args) => invoke(cmd, args),
    readPrefs,
    savePrefs: (changes) => settings.savePrefs(changes),
    downloads,
    listings: speechListings,
    backend: ttsBackends(localTtsBackend({ invoke, listen }), {
      host: (id) => daemonStore.speechHost(id),
      fetch: (url, init) => httpFetch(url, init),
    }),
    toast: (t) => void toasts.push(t),
    openVoices: () => openPickerOn('Text-to-Speech'),
    log: (line) => console.info(line),
    logging: () => globalThis.localStorage?.getItem('tts_debug') !== '0',
  });
  const sttStore = new SttStore({
    invoke: (cmd, args) => invoke(cmd, args),
    readPrefs,
    savePrefs: (changes) => settings.savePrefs(changes),
    downloads,
    hosts: () => daemonStore.speechHosts,
    listings: speechListings,
    log: (line) => console.info(line),
  });
  sttStore.followRemote();
  const voiceSurfaces = { chat: chatSurface(chatStore), assistant: assistantSurface(assistantStore) };
  const voiceMode = new VoiceMode({
    invoke: (cmd, args) => invoke(cmd, args),
    listen,
    surfaces: voiceSurfaces,
    player: ttsPlayer,
    hasTranscriber: () => sttStore.hasTranscriber,
    hasVoice: () => ttsPlayer.downloaded,
    bindTranscriber: () => sttStore.bindForVoiceChat(),
    toast: (t) => void toasts.push(t),
    openPicker: (tab) => openPickerOn(tab === 'stt' ? 'Speech-to-Text' : 'Text-to-Speech'),
    log: (line) => console.warn(line),
  });
  const pushToTalk = new PushToTalk({
    listen,
    surface: () => voiceSurfaces.chat,
    player: ttsPlayer,
    canSpeak: () => ttsPlayer.downloaded,
    toast: (t) => void toasts.push(t),
  });
  const warmup = new WarmupStore({
    loaded: () => Promise.all([ttsPlayer.load(), sttStore.load()]),
    llm: {
      wanted: () => (activeModel.hasLocalActiveModel ? { detail: activeModel.warmLabel } : null),
      warm: () => activeModel.warmActiveModel(),
    },
    tts: {
      wanted: () =>
        ttsPlayer.enabled && ttsPlayer.downloaded && ttsPlayer.prewarm ? { detail: engineInfo(ttsPlayer.engine).name } : null,
      warm: () => ttsPlayer.warmForStartup(),
    },
    stt: {
      wanted: () => (sttStore.enabled && sttStore.hasTranscriber ? { detail: sttStore.warmLabel } : null),
      warm: () => sttStore.warmForStartup(),
    },
  });
  /** Loading a model takes the machine: the scheduler waits while any is warming. */
  const modelsWarming = () =>
    !!llamaLoad.loadingPath || !!activeModel.loadingModelKey || warmup.busy || ttsPlayer.warmingAny;
  const permissions = new PermissionsStore({
    invoke: (cmd, args) => invoke(cmd, args),
    calendar: () => meetings,
    onFocus(handler) {
      window.addEventListener('focus', handler);
      return () => window.removeEventListener('focus', handler);
    },
  });
  const recordings = new RecordingsStore({
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (event, handler) => listen(event, handler),
    onReturn(handler) {
      window.addEventListener('focus', handler);
      document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && handler());
    },
    focused: () => document.hasFocus(),
    notify,
  });
  const meetings: MeetingsStore = new MeetingsStore({
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (event, handler) => listen(event, handler),
    readPrefs,
    savePrefs: (changes) => settings.savePrefs(changes),
    recordings,
    hasTranscriber: () => sttStore.hasTranscriber,
    voiceOn: () => sttStore.enabled,
    googleCalendarAccounts: () => integrations.accounts.filter((a) => integrations.hasCalendarScope(a.id)).map((a) => a.id),
    events: (ids, from, to) => sources.calendars.eventsInWindow(ids, from, to),
  });
  const summaryWriter = new SummaryWriter({
    recordings,
    active: () => ({ connection: activeModel.provider, model: activeModel.model }),
    client: clientForConnection,
    loadOptions: (connection, model) => capabilities.loadOptions(connection, model),
  });
  // Meeting prompts belong to voice: they stop while it is off and come back with it.
  sttStore.onVoiceChange(() => void meetings.voiceChanged());
  // A finished engine download changes what is installed where.
  downloads.onCompleted((r) => {
    if (r.targetId === LOCAL_TARGET) {
      if (r.jobId.startsWith('tts:')) void ttsPlayer.refreshAllStatuses().then(() => ttsPlayer.maybeWarm());
      else void sttStore.onDownloaded(r.jobId, r.dest);
    } else if (daemonStore.speechHost(r.targetId)) void speechListings.refresh(r.targetId);
  });
  contextLibrary.inputs.pushAssistantPrefs = () => localAssistant.pushQuietly();
  // Tool-server entries are hidden once the servers are known and theirs is gone; workspace
  // chats get the tools of the servers running now.
  contextLibrary.inputs.toolServers = () => (mcpStore.loaded ? mcpStore.servers : null);
  contextLibrary.inputs.removeToolServer = (id) => mcpStore.removeServer(id);
  tools.inputs.mcpTools = () => mcpStore.runningTools();
  tools.inputs.googleAccounts = () => integrations.accounts;
  contextLibrary.inputs.googleAccounts = () => integrations.accounts;
  contextLibrary.inputs.shareGoogleAccount = async (accountId, on) => {
    if (on) return (await integrations.shareWithAssistant(accountId)) ? null : integrations.lastError;
    return integrations.unshareFromAssistant(accountId);
  };
  workspaceStore.contextInputs.googleAccount = (id) =>
    integrations.accounts.some((a) => a.id === id) ? { calendarScope: integrations.hasCalendarScope(id) } : null;
  workspaceStore.contextInputs.macCalendarGranted = () => integrations.localCalendarGranted === true;
  tools.inputs.assistant = {
    isOpen: () => localAssistant.phase === 'open',
    waitingText: () => localAssistant.waitingText,
    whenOpen: (signal) => localAssistant.waitOpen(signal),
  };
  return {
    settings,
    serve,
    daemonStore,
    sync,
    capabilities,
    llamaLoad,
    activeModel,
    warmDeps,
    modelLists,
    chatStore,
    tools,
    workflows,
    localAssistant,
    memorySearchState,
    decisionModels,
    assistantStore,
    speechListings,
    ttsPlayer,
    sttStore,
    voiceMode,
    pushToTalk,
    warmup,
    modelsWarming,
    permissions,
    integrations,
    recordings,
    meetings,
    summaryWriter,
  };
}

export const {
  settings,
  serve,
  daemonStore,
  sync,
  capabilities,
  llamaLoad,
  activeModel,
  warmDeps,
  modelLists,
  chatStore,
  tools,
  workflows,
  localAssistant,
  memorySearchState,
  decisionModels,
  assistantStore,
  speechListings,
  ttsPlayer,
  sttStore,
  voiceMode,
  pushToTalk,
  warmup,
  modelsWarming,
  permissions,
  integrations,
  recordings,
  meetings,
  summaryWriter,
} = createStores();
