// The settings store: the owner's preferences (`prefs.json`) and model connections
// (`providers.json`, keys in the vault) as one reactive object. Setters change memory at
// once and persist by merging only their own keys, so no store erases another's.

import { invoke } from '../native';
import { theme, type ThemePreference } from '../theme';
import {
  addProviderRecord,
  ensureLocalProvider,
  readProviders,
  removeProviderRecord,
  updateProviderRecord,
  type NewProvider,
  type Provider,
  type ProviderChanges,
} from './connections';
import { readPrefs, updatePrefs, type Prefs } from './prefs';
import {
  groupEnabledIn,
  llamaStreamTimeoutIn,
  maxToolIterationsIn,
  searchConfigIn,
  searchEnginesIn,
  searxngUrlIn,
  toolEnabledIn,
  toolParamIn,
  toolsOfGroup,
  withEngine,
  type SearchConfig,
  type SearchEngine,
  type ToolGroup,
  type ToolPrefs,
} from '../tools/catalogue';

export type { ToolPrefs };


type Group = 'layout' | 'contextPane' | 'collapsed' | 'tools';

const DEBOUNCE_MS = 250;

// A stored value, or the default when the key is absent or null.
function pick<T>(prefs: Prefs, key: string, fallback: T, valid: (v: unknown) => boolean): T {
  const v = prefs[key];
  return v !== null && v !== undefined && valid(v) ? (v as T) : fallback;
}
const isBool = (v: unknown) => typeof v === 'boolean';
const isNum = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
const isStr = (v: unknown) => typeof v === 'string';
const isObj = (v: unknown) => !!v && typeof v === 'object' && !Array.isArray(v);
const orNull = <T>(prefs: Prefs, key: string): T | null => (prefs[key] ?? null) as T | null;

/**
 * The one owner of the active connection and model (the model stores' `ActiveModel`): the
 * settings store reads the stored choice into it at load and tells it of connection changes.
 */
export interface ActivePair {
  restore(prefs: Prefs): Promise<void>;
  setActive(providerId: string | null, model: string | null): Promise<void>;
  /** The connection is being removed. */
  forget(providerId: string): Promise<void>;
}

export class SettingsStore {
  loaded = $state(false);
  providers = $state<Provider[]>([]);

  sidebarW = $state(364);
  filebrowserW = $state(280);
  showHiddenFolders = $state(false);
  showContextPath = $state(true);
  showEmptyContext = $state(true);
  collapsedFolders = $state<Record<string, string[]>>({});
  toolPrefs = $state<ToolPrefs>({});
  lastSettingsTab = $state<string | null>(null);
  llamaModelOverrides = $state<Record<string, Record<string, unknown>>>({});
  modelLastUsed = $state<Record<string, number>>({});
  googleSyncIntervalMinutes = $state(15);
  thinkingDefault = $state<boolean | null>(null);
  reasoningEffortDefault = $state<string | null>(null);
  syncProviderId = $state<string | null>('this-mac');
  serveDevices = $state(true);
  serveLan = $state(true);
  assistantProviderId = $state<string | null>(null);
  assistantModel = $state<string | null>(null);
  assistantEmbedding = $state<unknown>(null);
  assistantEmbeddingFollow = $state<boolean | null>(null);
  activeEmbedding = $state<unknown>(null);
  assistantHeartbeat = $state<unknown>(null);
  assistantOrders = $state<unknown>(null);
  assistantFollowUps = $state<unknown>(null);
  assistantMail = $state<unknown>(null);
  assistantMailLimit = $state<unknown>(null);
  activeDecision = $state<unknown>(null);
  assistantKeepRunning = $state(false);
  decisionScreen = $state(false);
  theme = $state<ThemePreference>('system');
  yieldToForeground = $state(false);
  pauseOnBatteryLidClosed = $state(true);
  verboseMode = $state(false);
  onboardingDone = $state(false);
  appShortcuts = $state<unknown>(null);
  updateSkipVersion = $state<string | null>(null);
  updateRemindAfter = $state<number | null>(null);

  #timers = new Map<Group, ReturnType<typeof setTimeout>>();
  #pending = new Map<Group, Promise<void>>();
  #connections: Promise<unknown> = Promise.resolve();
  readonly #active: ActivePair;

  constructor(active: ActivePair) {
    this.#active = active;
  }

  // --- loading ----------------------------------------------------------------------

  async load(): Promise<void> {
    await ensureLocalProvider();
    await this.#reloadProviders();
    this.#apply(await readPrefs());
    for (const [cmd, enabled] of [
      ['set_sidecar_yield_to_foreground', this.yieldToForeground],
      ['set_pause_inference_on_battery_lid_closed', this.pauseOnBatteryLidClosed],
    ] as const)
      await invoke(cmd, { enabled }).catch(() => {});
    await this.#active.restore(await readPrefs());
    this.loaded = true;
  }

  #apply(p: Prefs): void {
    this.sidebarW = pick(p, 'sidebar_w', 364, isNum);
    this.filebrowserW = pick(p, 'filebrowser_w', 280, isNum);
    this.showHiddenFolders = pick(p, 'show_hidden_folders', false, isBool);
    this.showContextPath = pick(p, 'show_context_path', true, isBool);
    this.showEmptyContext = pick(p, 'show_empty_context', true, isBool);
    this.collapsedFolders = pick(p, 'collapsed_folders', {}, isObj);
    this.toolPrefs = pick(p, 'tool_prefs', {}, isObj);
    this.lastSettingsTab = pick<string | null>(p, 'last_settings_tab', null, isStr);
    this.llamaModelOverrides = pick(p, 'llama_model_overrides', {}, isObj);
    this.modelLastUsed = pick(p, 'model_last_used', {}, isObj);
    this.googleSyncIntervalMinutes = Math.max(1, Math.round(pick(p, 'google_sync_interval_minutes', 15, isNum)));
    this.thinkingDefault = pick<boolean | null>(p, 'thinking_default', null, isBool);
    this.reasoningEffortDefault = pick<string | null>(p, 'reasoning_effort_default', null, isStr);
    // Absent means the default hub; null means the owner turned sync off.
    this.syncProviderId = 'sync_provider_id' in p ? (isStr(p.sync_provider_id) ? (p.sync_provider_id as string) : null) : 'this-mac';
    this.serveDevices = pick(p, 'serve_devices', true, isBool);
    this.serveLan = pick(p, 'serve_lan', true, isBool);
    this.assistantProviderId = orNull(p, 'assistant_provider_id');
    this.assistantModel = orNull(p, 'assistant_model');
    this.assistantEmbedding = orNull(p, 'assistant_embedding');
    this.assistantEmbeddingFollow = orNull(p, 'assistant_embedding_follow');
    this.activeEmbedding = orNull(p, 'active_embedding');
    this.assistantHeartbeat = orNull(p, 'assistant_heartbeat');
    this.assistantOrders = orNull(p, 'assistant_orders');
    this.assistantFollowUps = orNull(p, 'assistant_follow_ups');
    this.assistantMail = orNull(p, 'assistant_mail');
    this.assistantMailLimit = orNull(p, 'assistant_mail_limit');
    this.activeDecision = orNull(p, 'active_decision');
    this.assistantKeepRunning = pick(p, 'assistant_keep_running', false, isBool);
    this.decisionScreen = pick(p, 'decision_screen', false, isBool);
    const t = p.theme;
    this.theme = t === 'light' || t === 'dark' ? t : 'system';
    this.yieldToForeground = pick(p, 'yield_to_foreground', false, isBool);
    this.pauseOnBatteryLidClosed = pick(p, 'pause_on_battery_lid_closed', true, isBool);
    this.verboseMode = pick(p, 'verbose_mode', false, isBool);
    this.onboardingDone = pick(p, 'onboarding_done', false, isBool);
    this.appShortcuts = orNull(p, 'app_shortcuts');
    this.updateSkipVersion = orNull(p, 'update_skip_version');
    this.updateRemindAfter = orNull(p, 'update_remind_after');
  }

  // --- debounced groups -------------------------------------------------------------

  /** Writes the group's keys 250 ms after its last change; `flush` writes at once. */
  #later(group: Group, keys: () => Prefs): void {
    clearTimeout(this.#timers.get(group));
    this.#timers.set(
      group,
      setTimeout(() => {
        this.#timers.delete(group);
        const write = updatePrefs(keys()).then(
          () => {},
          (e) => console.error('[settings] could not save preferences:', e),
        );
        this.#pending.set(group, write);
      }, DEBOUNCE_MS),
    );
  }

  /** Writes every change still waiting for its pause; resolves once all are on disk. */
  async flush(): Promise<void> {
    for (const [group, timer] of [...this.#timers]) {
      clearTimeout(timer);
      this.#timers.delete(group);
      this.#pending.set(group, updatePrefs(this.#groupKeys(group)).then(() => {}));
    }
    await Promise.all(this.#pending.values());
    this.#pending.clear();
  }

  #groupKeys(group: Group): Prefs {
    switch (group) {
      case 'layout':
        return { sidebar_w: this.sidebarW, filebrowser_w: this.filebrowserW };
      case 'contextPane':
        return {
          show_hidden_folders: this.showHiddenFolders,
          show_context_path: this.showContextPath,
          show_empty_context: this.showEmptyContext,
        };
      case 'collapsed':
        return { collapsed_folders: $state.snapshot(this.collapsedFolders) };
      case 'tools':
        return { tool_prefs: $state.snapshot(this.toolPrefs) };
    }
  }

  #schedule(group: Group): void {
    this.#later(group, () => this.#groupKeys(group));
  }

  setLayout({ sidebarW, filebrowserW }: { sidebarW?: number; filebrowserW?: number }): void {
    if (sidebarW !== undefined) this.sidebarW = sidebarW;
    if (filebrowserW !== undefined) this.filebrowserW = filebrowserW;
    this.#schedule('layout');
  }

  setContextPaneOption(o: { showHiddenFolders?: boolean; showContextPath?: boolean; showEmptyContext?: boolean }): void {
    if (o.showHiddenFolders !== undefined) this.showHiddenFolders = o.showHiddenFolders;
    if (o.showContextPath !== undefined) this.showContextPath = o.showContextPath;
    if (o.showEmptyContext !== undefined) this.showEmptyContext = o.showEmptyContext;
    this.#schedule('contextPane');
  }

  setFolderCollapsed(workspaceId: string, folderId: string, collapsed: boolean): void {
    const ids = (this.collapsedFolders[workspaceId] ?? []).filter((id) => id !== folderId);
    if (collapsed) ids.push(folderId);
    this.collapsedFolders = { ...this.collapsedFolders, [workspaceId]: ids };
    this.#schedule('collapsed');
  }

  #tools(change: (t: ToolPrefs) => void): void {
    const next = $state.snapshot(this.toolPrefs) as ToolPrefs;
    change(next);
    this.toolPrefs = next;
    this.#schedule('tools');
  }

  setToolEnabled(name: string, on: boolean): void {
    this.#tools((t) => (t.enabled = { ...(t.enabled ?? {}), [name]: on }));
  }

  /** Switches every catalogue tool of the group. */
  setGroupEnabled(group: ToolGroup, on: boolean): void {
    const names = toolsOfGroup(group);
    this.#tools((t) => (t.enabled = { ...(t.enabled ?? {}), ...Object.fromEntries(names.map((n) => [n, on])) }));
  }

  /** Keeps the engines in their built-in order whatever order they are switched in. */
  setSearchEngineEnabled(engine: string, on: boolean): void {
    this.#tools((t) => (t.search = { ...(t.search ?? {}), engines: withEngine(t, engine, on) }));
  }

  /** Trimmed; an empty address clears it. Written only when it changes. */
  setSearxngUrl(text: string | null): void {
    const url = text?.trim() || null;
    if (url === this.searxngUrl) return;
    this.#tools((t) => (t.search = { ...(t.search ?? {}), searxng_url: url }));
  }

  setToolParam(tool: string, param: string, value: number): void {
    this.#tools((t) => (t.params = { ...(t.params ?? {}), [tool]: { ...(t.params?.[tool] ?? {}), [param]: value } }));
  }

  setMaxToolIterations(n: number): void {
    this.#tools((t) => (t.max_tool_iterations = n));
  }

  isToolEnabled(name: string): boolean {
    return toolEnabledIn(this.toolPrefs, name);
  }

  isGroupEnabled(group: ToolGroup): boolean {
    return groupEnabledIn(this.toolPrefs, group);
  }

  toolParam(tool: string, param: string, fallback: number): number {
    return toolParamIn(this.toolPrefs, tool, param, fallback);
  }

  get maxToolIterations(): number {
    return maxToolIterationsIn(this.toolPrefs);
  }

  get llamaStreamTimeoutMs(): number {
    return llamaStreamTimeoutIn(this.toolPrefs);
  }

  get searchEngines(): SearchEngine[] {
    return searchEnginesIn(this.toolPrefs);
  }

  get searxngUrl(): string | null {
    return searxngUrlIn(this.toolPrefs);
  }

  /** What a web search sends, or null while it cannot run. */
  get searchConfig(): SearchConfig | null {
    return searchConfigIn(this.toolPrefs);
  }

  // --- plain setters ----------------------------------------------------------------

  /** Merges keys into `prefs.json`; every preference this page writes goes through here. */
  savePrefs(changes: Prefs): Promise<unknown> {
    return updatePrefs(changes);
  }

  setSyncProviderId(id: string | null) {
    this.syncProviderId = id;
    return this.savePrefs({ sync_provider_id: id });
  }
  setServeDevices(on: boolean) {
    this.serveDevices = on;
    return this.savePrefs({ serve_devices: on });
  }
  setServeLan(on: boolean) {
    this.serveLan = on;
    return this.savePrefs({ serve_lan: on });
  }
  setAssistantModel(providerId: string | null, model: string | null) {
    this.assistantProviderId = providerId;
    this.assistantModel = model;
    return this.savePrefs({ assistant_provider_id: providerId, assistant_model: model });
  }
  setAssistantEmbedding(ref: unknown) {
    if (isObj(ref) && 'follow' in (ref as object)) {
      this.assistantEmbeddingFollow = true;
      return this.savePrefs({ assistant_embedding_follow: true });
    }
    this.assistantEmbeddingFollow = false;
    this.assistantEmbedding = ref;
    return this.savePrefs({ assistant_embedding_follow: false, assistant_embedding: ref });
  }
  setActiveEmbedding(ref: unknown) {
    this.activeEmbedding = ref;
    return this.savePrefs({ active_embedding: ref });
  }
  setTheme(t: ThemePreference) {
    this.theme = t;
    theme.set(t);
    return this.savePrefs({ theme: t === 'system' ? null : t });
  }
  setAssistantKeepRunning(on: boolean) {
    this.assistantKeepRunning = on;
    return this.savePrefs({ assistant_keep_running: on });
  }
  setAssistantHeartbeat(v: unknown) {
    this.assistantHeartbeat = v;
    return this.savePrefs({ assistant_heartbeat: v });
  }
  setAssistantOrders(v: unknown) {
    this.assistantOrders = v;
    return this.savePrefs({ assistant_orders: v });
  }
  setAssistantFollowUps(v: unknown) {
    this.assistantFollowUps = v;
    return this.savePrefs({ assistant_follow_ups: v });
  }
  setAssistantMail(v: unknown) {
    this.assistantMail = v;
    return this.savePrefs({ assistant_mail: v });
  }
  setAssistantMailLimit(v: unknown) {
    this.assistantMailLimit = v;
    return this.savePrefs({ assistant_mail_limit: v });
  }
  setModelLastUsed(map: Record<string, number>) {
    this.modelLastUsed = map;
    return this.savePrefs({ model_last_used: map });
  }
  /** The whole per-model overrides map; null when no model has any. */
  setLlamaModelOverrides(all: Record<string, Record<string, unknown>> | null) {
    this.llamaModelOverrides = all ?? {};
    return this.savePrefs({ llama_model_overrides: all });
  }
  setAppShortcuts(v: unknown) {
    this.appShortcuts = v;
    return this.savePrefs({ app_shortcuts: v });
  }
  setActiveDecision(v: unknown) {
    this.activeDecision = v;
    return this.savePrefs({ active_decision: v });
  }
  setDecisionScreen(on: boolean) {
    this.decisionScreen = on;
    return this.savePrefs({ decision_screen: on });
  }
  /** Unix milliseconds before which a launch does not look for updates. */
  setUpdateRemindAfter(ms: number) {
    this.updateRemindAfter = ms;
    return this.savePrefs({ update_remind_after: ms });
  }
  setUpdateSkipVersion(version: string) {
    this.updateSkipVersion = version;
    return this.savePrefs({ update_skip_version: version });
  }

  // Setters that write only when the value changes.
  async setGoogleSyncIntervalMinutes(minutes: number) {
    const v = Math.max(1, Math.round(minutes));
    if (!Number.isFinite(v) || v === this.googleSyncIntervalMinutes) return;
    this.googleSyncIntervalMinutes = v;
    await this.savePrefs({ google_sync_interval_minutes: v });
  }
  async setLastSettingsTab(tab: string | null) {
    if (tab === this.lastSettingsTab) return;
    this.lastSettingsTab = tab;
    await this.savePrefs({ last_settings_tab: tab });
  }
  async setYieldToForeground(on: boolean) {
    if (on === this.yieldToForeground) return;
    this.yieldToForeground = on;
    await this.savePrefs({ yield_to_foreground: on });
    await invoke('set_sidecar_yield_to_foreground', { enabled: on }).catch((e) =>
      console.error(`set_sidecar_yield_to_foreground failed: ${e}`),
    );
  }
  async setPauseOnBatteryLidClosed(on: boolean) {
    if (on === this.pauseOnBatteryLidClosed) return;
    this.pauseOnBatteryLidClosed = on;
    await this.savePrefs({ pause_on_battery_lid_closed: on });
    await invoke('set_pause_inference_on_battery_lid_closed', { enabled: on }).catch((e) =>
      console.error(`set_pause_inference_on_battery_lid_closed failed: ${e}`),
    );
  }
  async setVerboseMode(on: boolean) {
    if (on === this.verboseMode) return;
    this.verboseMode = on;
    await this.savePrefs({ verbose_mode: on });
  }
  async setOnboardingDone(on: boolean) {
    if (on === this.onboardingDone) return;
    this.onboardingDone = on;
    await this.savePrefs({ onboarding_done: on });
  }
  async setThinkingDefault(v: boolean | null) {
    if (v === this.thinkingDefault) return;
    this.thinkingDefault = v;
    await this.savePrefs({ thinking_default: v });
  }
  async setReasoningEffortDefault(v: string | null) {
    if (v === this.reasoningEffortDefault) return;
    this.reasoningEffortDefault = v;
    await this.savePrefs({ reasoning_effort_default: v });
  }

  // --- connections ------------------------------------------------------------------

  /** Chains a connection change after the previous one, so changes apply in call order. */
  #queue<T>(step: () => Promise<T>): Promise<T> {
    const run = this.#connections.then(step, step);
    this.#connections = run.catch(() => {});
    return run;
  }

  #providersGeneration = 0;

  async #reloadProviders(): Promise<void> {
    const generation = ++this.#providersGeneration;
    const list = await readProviders();
    if (generation === this.#providersGeneration) this.providers = list;
  }

  addProvider(input: NewProvider): Promise<Provider> {
    return this.#queue(async () => {
      // The owner's chosen model stays chosen: a new connection is picked in the picker.
      const record = await addProviderRecord(input);
      await this.#reloadProviders();
      return record;
    });
  }

  updateProvider(id: string, changes: ProviderChanges): Promise<Provider | null> {
    return this.#queue(async () => {
      try {
        return await updateProviderRecord(id, changes);
      } finally {
        await this.#reloadProviders();
      }
    });
  }

  async removeProvider(id: string): Promise<void> {
    // Told first, while the connection's record (and name) is still there.
    const forgetting = this.#active.forget(id);
    this.providers = this.providers.filter((p) => p.id !== id);
    await forgetting;
    await this.#queue(() => removeProviderRecord(id));
  }
}
