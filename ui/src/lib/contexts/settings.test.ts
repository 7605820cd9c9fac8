import { describe, expect, it } from 'vitest';
import type { ContextSpec } from './keys';
import type { LibraryEntry } from './library.svelte';
import { assistantBlock, entryName, grantAllChanges, grantAllOn, problemText, removalConfirmation, type EntryFacts } from './settings';

const entry = (spec: ContextSpec, workspaceIds: string[] = [], assistant = false): LibraryEntry => ({
  key: `${spec.kind}:x`,
  spec,
  item: { ...spec, id: 'i', added_at: 1, assistant },
  workspaceIds,
});
const folder = entry({ kind: 'folder', path: '/home/owner/project' });
const server = entry({ kind: 'mcp', server_id: 'every' });
const gmail = entry({ kind: 'gmail', account_id: 'acct' });
const calendar = entry({ kind: 'calendar', account_id: 'acct' });
const macCalendars = entry({ kind: 'calendar', account_id: 'macos' });

const facts = (over: Partial<EntryFacts> = {}): EntryFacts => ({
  serverName: (id) => (id === 'every' ? 'Everything' : null),
  accountEmail: (id) => (id === 'acct' ? 'owner@example.com' : null),
  assistantAvailable: true,
  googleConfigured: true,
  sharedEmails: [],
  ...over,
});

describe('entry names', () => {
  it.each([
    [folder, '~/project'],
    [server, 'Everything'],
    [entry({ kind: 'mcp', server_id: 'gone' }), 'gone'],
    [macCalendars, 'Calendars on this computer'],
    [gmail, 'owner@example.com'],
    [entry({ kind: 'gmail', account_id: 'unlinked' }), 'Disconnected account'],
  ])('%#: %s', (e, name) => expect(entryName(e, facts())).toBe(name));
});

describe('why the assistant may not use an entry', () => {
  const away = { assistantAvailable: false };
  it.each([
    ['a folder, even with no assistant', folder, away, null],
    ['a server with no assistant', server, away, 'No assistant is running on this computer.'],
    ["this computer's calendars with no assistant", macCalendars, away, 'No assistant is running on this computer.'],
    ['a server', server, {}, null],
    ["this computer's calendars", macCalendars, {}, null],
    ['a Google entry in a build without Google credentials', gmail, { googleConfigured: false }, 'This build has no Google credentials.'],
    ['a Google entry whose account is gone', entry({ kind: 'calendar', account_id: 'unlinked' }), {}, 'That Google account is no longer connected.'],
    ['a linked Google account', calendar, {}, null],
  ])('%s', (_, e, over, reason) => expect(assistantBlock(e, facts(over))).toBe(reason));
});

describe('the all-workspaces switch', () => {
  const all = ['w1', 'w2'];
  it.each([
    // [what, held by, assistant uses, blocked, switched to, workspaces changed, assistant set]
    ['on adds the missing workspaces and the assistant', ['w1'], false, false, true, [['w2', true]], true],
    ['on for a blocked entry leaves the assistant alone', [], false, true, true, [['w1', true], ['w2', true]], null],
    ['off clears every workspace and the assistant', all, true, false, false, [['w1', false], ['w2', false]], false],
    ['off for an entry the assistant may not use leaves its use unchanged', all, false, true, false, [['w1', false], ['w2', false]], null],
    ['off for a blocked entry still in use stops the use', ['w2'], true, true, false, [['w2', false]], false],
  ] as const)('%s', (_, held, uses, blocked, on, changed, assistant) => {
    const e = entry({ kind: 'mcp', server_id: 'every' }, [...held]);
    expect(grantAllChanges(e, on, all, uses, blocked)).toEqual({ workspaces: changed.map(([id, o]) => ({ id, on: o })), assistant });
  });

  it.each([
    [['w1', 'w2'], true, false, true],
    [['w1', 'w2'], false, true, true],
    [['w1', 'w2'], false, false, false],
    [['w1'], true, false, false],
  ])('held by %j, used %s, blocked %s: on is %s', (held, uses, blocked, on) =>
    expect(grantAllOn(entry(server.spec, held), ['w1', 'w2'], uses, blocked)).toBe(on),
  );
  it('is off with no workspaces at all', () => expect(grantAllOn(server, [], true, false)).toBe(false));
});

describe('removal and refusal texts', () => {
  it.each([
    [folder, '~/project', [], '~/project will no longer be available to any workspace or the assistant. The files on disk are not affected.'],
    [
      folder,
      '~/project',
      ['Site', 'Notes'],
      '~/project will no longer be available to any workspace or the assistant. It will be taken out of Site, Notes. The files on disk are not affected.',
    ],
    [server, 'Everything', [], 'Everything will stop running and its approval will be withdrawn. Adding it again asks for approval again.'],
    [
      server,
      'Everything',
      ['Site'],
      'Everything will stop running and its approval will be withdrawn. It will be taken out of Site. Adding it again asks for approval again.',
    ],
    [
      macCalendars,
      'Calendars on this computer',
      ['Site'],
      'Calendars on this computer will no longer be available to any workspace or the assistant. It will be taken out of Site. Calendar.app is not affected.',
    ],
    [gmail, 'a@b', [], 'a@b will no longer be used as mail context. The account itself stays connected.'],
    [calendar, 'a@b', ['Site'], 'a@b will no longer be used as calendar context. It will be taken out of Site. The account itself stays connected.'],
  ])('%#', (e, name, holders, message) => expect(removalConfirmation(e, name, holders)).toEqual({ title: 'Remove context?', message }));

  it.each([
    ['overlap', 'Site', 'Site already has a folder that contains or sits inside this one.'],
    ['duplicate', null, 'That workspace already has it.'],
    ['no-workspace', 'Site', 'Site is gone.'],
    ['no-account', 'Site', 'That Google account is no longer connected.'],
    ['needs-calendar-scope', 'Site', 'This account needs Calendar permission — enable it under Settings → Google.'],
    ['needs-mac-access', 'Site', 'Korvelith needs permission to read Calendar.app.'],
  ])('%s', (reason, ws, text) => expect(problemText(reason, ws)).toBe(text));
});
