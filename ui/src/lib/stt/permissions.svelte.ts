// The privacy permissions the voice and meeting features need, read and requested through
// the core. A row asks once; its second press opens the system's settings instead.

export type PermissionKind = 'accessibility' | 'microphone' | 'systemAudio' | 'calendar';

export interface PermissionInfo {
  id: PermissionKind;
  title: string;
  where: string;
}

export const permissionKinds: PermissionInfo[] = [
  { id: 'accessibility', title: 'Accessibility', where: 'Privacy & Security → Accessibility' },
  { id: 'microphone', title: 'Microphone', where: 'Privacy & Security → Microphone' },
  {
    id: 'systemAudio',
    title: 'System audio',
    where: 'Privacy & Security → Screen & System Audio Recording → System Audio Recording Only',
  },
  { id: 'calendar', title: 'Calendar', where: 'Privacy & Security → Calendars' },
];

export interface PermissionState {
  granted: boolean | null;
  asked: boolean;
  busy: boolean;
  error: string | null;
}

/** The calendar's access as the meetings store reads and asks for it. */
export interface CalendarAccess {
  refreshMacAccess(): Promise<string>;
  requestMacAccess(): Promise<string | boolean>;
}

export interface PermissionsDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Set once the meetings store exists; until then the calendar asks the core itself. */
  calendar?: () => CalendarAccess | null;
  /** Calls the handler whenever the window gains focus; returns the function that stops. */
  onFocus(handler: () => void): () => void;
}

const COMMANDS: Record<PermissionKind, { status: string; request: string; settings: string }> = {
  accessibility: {
    status: 'dictation_accessibility_status',
    request: 'dictation_request_accessibility',
    settings: 'dictation_open_accessibility_settings',
  },
  microphone: { status: 'microphone_access_status', request: 'microphone_request_access', settings: 'microphone_open_settings' },
  systemAudio: {
    status: 'system_audio_access_status',
    request: 'system_audio_request_access',
    settings: 'system_audio_open_settings',
  },
  calendar: { status: 'macos_calendar_status', request: 'macos_calendar_request_access', settings: 'macos_calendar_open_settings' },
};

const ALL = permissionKinds.map((k) => k.id);
const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const fresh = (): PermissionState => ({ granted: null, asked: false, busy: false, error: null });
const grantedOf = (v: unknown) => v === true || v === 'granted';

export class PermissionsStore {
  states = $state<Record<PermissionKind, PermissionState>>(
    Object.fromEntries(ALL.map((k) => [k, fresh()])) as Record<PermissionKind, PermissionState>,
  );
  #deps: PermissionsDeps;

  constructor(deps: PermissionsDeps) {
    this.#deps = deps;
  }

  #status(kind: PermissionKind): Promise<unknown> {
    const calendar = kind === 'calendar' ? this.#deps.calendar?.() : null;
    return calendar ? calendar.refreshMacAccess() : this.#deps.invoke(COMMANDS[kind].status);
  }

  #ask(kind: PermissionKind): Promise<unknown> {
    const calendar = kind === 'calendar' ? this.#deps.calendar?.() : null;
    return calendar ? calendar.requestMacAccess() : this.#deps.invoke(COMMANDS[kind].request);
  }

  #set(kind: PermissionKind, change: Partial<PermissionState>): void {
    this.states = { ...this.states, [kind]: { ...this.states[kind], ...change } };
  }

  async refresh(kind?: PermissionKind): Promise<void> {
    await Promise.all(
      (kind ? [kind] : ALL).map(async (k) => {
        try {
          this.#set(k, { granted: grantedOf(await this.#status(k)), error: null });
        } catch (e) {
          this.#set(k, { granted: false, error: messageOf(e) });
        }
      }),
    );
  }

  async request(kind: PermissionKind): Promise<void> {
    this.#set(kind, { error: null });
    if (this.states[kind].asked) {
      try {
        await this.#deps.invoke(COMMANDS[kind].settings);
      } catch (e) {
        this.#set(kind, { error: messageOf(e) });
      }
      return;
    }
    this.#set(kind, { busy: true });
    try {
      this.#set(kind, { granted: grantedOf(await this.#ask(kind)) });
    } catch (e) {
      this.#set(kind, { error: messageOf(e) });
    }
    this.#set(kind, { asked: true, busy: false });
  }

  /** Refreshes the kinds now and whenever the window gains focus, until the returned function runs. */
  watchFocus(kinds?: PermissionKind[]): () => void {
    const again = () => void Promise.all((kinds ?? ALL).map((k) => this.refresh(k)));
    again();
    return this.#deps.onFocus(again);
  }

  reset(): void {
    this.states = Object.fromEntries(ALL.map((k) => [k, fresh()])) as Record<PermissionKind, PermissionState>;
  }
}
