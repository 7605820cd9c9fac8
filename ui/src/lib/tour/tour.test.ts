// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentPlatform, type Platform } from '../shell/shortcuts';
import { tourMove, type TourKeyEvent } from './keys';
import { NO_FACTS, TOUR_STEPS, nextLabel, offeredSteps, standingLines, type StepId, type TourFacts } from './steps';

const BUILT: StepId[] = ['welcome', 'chat-model', 'web-search', 'workspace', 'done'];
const ALL_BUT_PERMISSIONS: StepId[] = [
  'welcome', 'chat-model', 'web-search', 'workspace', 'google', 'speech-to-text', 'text-to-speech', 'assistant',
  'decision-model', 'done',
];
const step = (id: StepId) => TOUR_STEPS.find((s) => s.id === id)!;
const facts = (change: Partial<TourFacts>): TourFacts => ({ ...NO_FACTS, ...change });

describe('the steps offered', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    // platform, cards that exist, steps offered
    ['linux', BUILT, BUILT],
    ['linux', TOUR_STEPS.map((s) => s.id), ALL_BUT_PERMISSIONS],
    [
      'mac',
      TOUR_STEPS.map((s) => s.id),
      [
        'welcome', 'chat-model', 'web-search', 'workspace', 'google', 'speech-to-text', 'permission-accessibility',
        'permission-microphone', 'permission-systemAudio', 'permission-calendar', 'text-to-speech', 'assistant',
        'decision-model', 'done',
      ],
    ],
  ] as Array<[Platform, StepId[], StepId[]]>)('on %s with %j', (platform, cards, offered) => {
    expect(offeredSteps(platform, (id) => cards.includes(id)).map((s) => s.id)).toEqual(offered);
  });

  it('the platform is the build’s, whatever the user-agent text claims', () => {
    vi.stubGlobal('navigator', { platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' });
    expect(currentPlatform()).toBe('linux');
  });
});

describe('the next button', () => {
  it.each([
    // step, last, facts, label
    ['chat-model', false, facts({ chatModel: 'Tiny Stories' }), 'Next'],
    ['chat-model', false, facts({}), 'Skip'],
    ['chat-model', false, facts({ localDownload: 'Qwen3 4B' }), 'Next'],
    ['workspace', false, facts({}), 'Skip'],
    ['workspace', false, facts({ workspaces: ['site'] }), 'Next'],
    ['welcome', false, facts({}), 'Next'],
    ['web-search', false, facts({}), 'Next'],
    ['done', true, facts({}), 'Start'],
    // "Start" wins on the last step even where a check is false.
    ['workspace', true, facts({}), 'Start'],
  ] as Array<[StepId, boolean, TourFacts, string]>)('%s (last: %s) with %j reads %s', (id, last, f, label) => {
    expect(nextLabel(step(id), last, f)).toBe(label);
  });
});

describe('the keys', () => {
  const make = (html: string) => {
    document.body.innerHTML = html;
    return document.body.firstElementChild!;
  };
  const field = () => make('<input type="text" value="abc">');
  const chooseFolder = () => make('<button type="button">Choose a folder…</button>');
  const key = (k: string, target: EventTarget | null, extra: Partial<TourKeyEvent> = {}): TourKeyEvent => ({
    key: k,
    target,
    ...extra,
  });

  it.each([
    // what, event, dialog open, platform, move
    ['Enter on the page', () => key('Enter', document.body), false, 'linux', 'next'],
    ['Enter on the focused "Choose a folder…" button presses it', () => key('Enter', chooseFolder()), false, 'linux', null],
    ['Enter on a link', () => key('Enter', make('<a href="#x">x</a>')), false, 'linux', null],
    ['Enter inside a button', () => key('Enter', make('<button><span>x</span></button>').firstElementChild), false, 'linux', null],
    ['Enter on a switch', () => key('Enter', make('<input type="checkbox" role="switch">')), false, 'linux', 'next'],
    ['Enter in a text field', () => key('Enter', field()), false, 'linux', null],
    ['Enter in a text area', () => key('Enter', make('<textarea></textarea>')), false, 'linux', null],
    ['Enter on a select', () => key('Enter', make('<select><option>a</option></select>')), false, 'linux', null],
    ['Enter in an editable element', () => key('Enter', make('<div contenteditable="true"></div>')), false, 'linux', null],
    ['Enter while composing', () => key('Enter', document.body, { isComposing: true }), false, 'linux', null],
    ['Ctrl+] in a text field', () => key(']', field(), { code: 'BracketRight', ctrlKey: true }), false, 'linux', 'next'],
    ['Ctrl+[ in a text field', () => key('[', field(), { code: 'BracketLeft', ctrlKey: true }), false, 'linux', 'back'],
    ['Ctrl+Alt+] types on some layouts', () => key(']', field(), { ctrlKey: true, altKey: true }), false, 'linux', null],
    ['Right in a text field moves the cursor', () => key('ArrowRight', field()), false, 'linux', null],
    ['Left in a text field moves the cursor', () => key('ArrowLeft', field()), false, 'linux', null],
    ['Right on a button', () => key('ArrowRight', chooseFolder()), false, 'linux', 'next'],
    ['Left on the page', () => key('ArrowLeft', document.body), false, 'linux', 'back'],
    ['Shift+Right selects', () => key('ArrowRight', document.body, { shiftKey: true }), false, 'linux', null],
    ['Ctrl+Right', () => key('ArrowRight', document.body, { ctrlKey: true }), false, 'linux', null],
    ['Cmd+] on a Mac', () => key(']', field(), { metaKey: true }), false, 'mac', 'next'],
    ['Ctrl+] on a Mac is not the command key', () => key(']', field(), { ctrlKey: true }), false, 'mac', null],
    ['Enter while a dialog is open', () => key('Enter', document.body), true, 'linux', null],
    ['Ctrl+] while a dialog is open', () => key(']', field(), { ctrlKey: true }), true, 'linux', null],
    ['Right while a dialog is open', () => key('ArrowRight', document.body), true, 'linux', null],
  ] as Array<[string, () => TourKeyEvent, boolean, Platform, string | null]>)('%s', (_what, event, dialog, platform, move) => {
    expect(tourMove(event(), dialog, platform)).toBe(move);
  });
});

const ALL_STEPS = TOUR_STEPS.map((s) => s.id);

it('the last card reports each feature the tour offered, with the off forms of those not set up', () => {
  expect(standingLines(NO_FACTS, ALL_STEPS).map((l) => `${l.on ? '✓' : '–'} ${l.text}`)).toEqual([
    '– No chat model yet',
    '– No workspace yet',
    '– Web search off',
    '– No Google account',
    '– Dictation off',
    '– Read-aloud off',
    '– Mail screening off',
  ]);
  const on = facts({
    chatModel: 'Tiny Stories',
    workspaces: ['site', 'notes'],
    webSearch: true,
    googleEmails: ['a@example.com', 'b@example.com'],
    voice: true,
    dictationKeys: 'Ctrl+Shift+D',
    readAloud: true,
    mailScreening: true,
  });
  expect(standingLines(on, ALL_STEPS).map((l) => l.text)).toEqual([
    'Chatting with Tiny Stories',
    'Workspace “site”',
    'Web search on',
    'Google: a@example.com, b@example.com',
    'Dictation on Ctrl+Shift+D',
    'Replies can be read aloud',
    'Mail screened by the chat model',
  ]);
  expect(standingLines({ ...on, decisionModel: 'Judge 1B' }, ALL_STEPS)[6].text).toBe('Mail screened by Judge 1B');
  // A tour without the steps of Google, dictation, read-aloud and screening says nothing of them.
  expect(standingLines(on, ['welcome', 'chat-model', 'web-search', 'workspace', 'done']).map((l) => l.text)).toEqual([
    'Chatting with Tiny Stories',
    'Workspace “site”',
    'Web search on',
  ]);
});
