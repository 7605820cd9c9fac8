// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { expect, it } from 'vitest';
import { invoke, listen, setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import type { Prefs } from '../storage/prefs';
import { BUILT_IN_CALL_APPS } from './callApps';
import MeetingSettings from './MeetingSettings.svelte';
import { MeetingsStore } from './store.svelte';

async function shown(prefs: Prefs, access: string | null) {
  setTransport(
    fakeTransport({
      macos_calendar_status: () => {
        if (access === null) throw new Error('no calendar here');
        return access;
      },
      meeting_mic_watch: () => null,
      meeting_prompt_current: () => null,
    }),
  );
  const store = new MeetingsStore({
    invoke,
    listen,
    readPrefs: async () => prefs,
    savePrefs: async () => {},
    recordings: { activeId: null, start: async () => ({}) },
    hasTranscriber: () => true,
    voiceOn: () => true,
    googleCalendarAccounts: () => [],
    events: async () => [],
  });
  await store.load();
  const target = document.createElement('div');
  document.body.append(target);
  const view = mount(MeetingSettings, { target, props: { store } });
  flushSync();
  const text = (sel: string) => [...target.querySelectorAll(sel)].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());
  return { store, target, text, close: () => (unmount(view), target.remove()) };
}

it('lists the rows in order; the watched apps are the built-in ones, then those seen, then other watched ids', async () => {
  const s = await shown({ meeting_mic_prompt: 'listed', meeting_mic_apps: [BUILT_IN_CALL_APPS[1].id, 'proc:parecord', 'x.only.id'] }, 'granted');
  try {
    s.store.seenMicApps = { 'proc:parecord': 'parecord', [BUILT_IN_CALL_APPS[0].id]: 'Zoom' };
    flushSync();
    expect(s.text('.name')).toEqual([
      'Prompt when a calendar meeting starts',
      "This computer's calendars",
      'Prompt when an app starts using the microphone',
      'Stop recording when the call ends',
    ]);
    expect(s.text('[data-testid=meeting-local-calendars] .sub, .badge')).toEqual([
      "Reads the iCalendar files in this computer's calendar folders.",
      'Allowed',
    ]);
    const boxes = [...s.target.querySelectorAll<HTMLInputElement>('[data-testid=meeting-apps] input')];
    expect(s.text('[data-testid=meeting-apps] label')).toEqual([...BUILT_IN_CALL_APPS.map((a) => a.name), 'parecord', 'x.only.id']);
    expect(boxes.filter((b) => b.checked).length).toBe(3);
  } finally {
    s.close();
  }
});

it.each([
  { access: 'denied', row: ['Not allowed yet — add Calendars on this computer under Settings → Context.'] },
  { access: null, row: [] },
])('with calendar access $access the calendars row reads $row', async ({ access, row }) => {
  const s = await shown({ meeting_mic_prompt: 'any', meeting_mic_ignored: ['proc:parecord'] }, access);
  try {
    expect(s.text('[data-testid=meeting-local-calendars] .sub')).toEqual(row);
    expect(s.text('[data-testid=meeting-ignored] .ignored')).toEqual(['proc:parecord Remove']);
  } finally {
    s.close();
  }
});
