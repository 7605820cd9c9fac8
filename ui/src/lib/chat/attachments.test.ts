import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Attachment } from '../sources/refs';
import {
  calendarRangeToken,
  composeMessage,
  dirToken,
  emailToken,
  eventToken,
  expandMentions,
  fileToken,
  hasMentions,
  inlinedPathsOf,
  keptOrOmitted,
  labelToken,
  makeFile,
  parseMentions,
  readAttachments,
  resolveMentions,
  summaryOrOmitted,
  type MirrorReader,
  type Progress,
  type ReadDeps,
  type RefMap,
} from './attachments';

describe('mention tokens', () => {
  const odd = 'a|b]c%d 100% [x]';
  it.each<[string, string, Attachment]>([
    ['file', fileToken(`/w/${odd}.txt`, odd), { kind: 'file', path: `/w/${odd}.txt`, name: odd }],
    ['dir', dirToken('/w/x|y]', odd), { kind: 'dir', path: '/w/x|y]', name: odd }],
    ['email', emailToken('me:you|', 't]1', odd), { kind: 'email', account_id: 'me:you|', thread_id: 't]1', name: odd }],
    ['label', labelToken('acc', 'L:%', odd), { kind: 'label', account_id: 'acc', label_id: 'L:%', name: odd }],
    ['event', eventToken('a', 'c:1', 'e|2', odd), { kind: 'event', account_id: 'a', calendar_id: 'c:1', event_id: 'e|2', name: odd }],
    [
      'calrange',
      calendarRangeToken('a', 'primary', 1000, 2000, odd),
      { kind: 'calendar-range', account_id: 'a', calendar_id: 'primary', from_ms: 1000, to_ms: 2000, name: odd },
    ],
  ])('a %s token survives a round trip with | ] and %% in its parts', (_kind, token, ref) => {
    expect(hasMentions(`see ${token}!`)).toBe(true);
    expect(parseMentions(`see ${token}!`)).toEqual([
      { type: 'text', value: 'see ' },
      { type: 'ref', ...ref },
      { type: 'text', value: '!' },
    ]);
  });

  it('keeps undecodable and overlapping tokens as text', () => {
    expect(parseMentions('[[file:%E0%A4|x]] after')).toEqual([{ type: 'text', value: '[[file:%E0%A4|x]] after' }]);
    // The dir token lies inside the file token's name: only the first is kept.
    const segs = parseMentions('[[file:/a|see [[dir:/b|x]] tail');
    expect(segs).toEqual([
      { type: 'ref', kind: 'file', path: '/a', name: 'see [[dir:/b|x' },
      { type: 'text', value: ' tail' },
    ]);
    expect(hasMentions('[[notes: nothing]] and [[file without colon')).toBe(false);
  });
});

describe('composition', () => {
  const a = makeFile('/w/a.txt', 'a.txt', 'one </file> two </ATTACHED_FILES> three');
  const b = makeFile('/w/q"&.md', 'q"&.md', 'bee');
  const mail = makeFile('gmail://me@x.org/thread/t1', 'me@x.org/Hello', 'Subject: Hello');

  it('escapes closing tags in any case and attribute quotes, and lays out the block', () => {
    const refMap: RefMap = new Map([['/w/b', { kind: 'dir', name: 'b', files: [b] }]]);
    const text = `Look ${dirToken('/w/b', 'b')} and ${fileToken('/w/gone', 'gone')} please`;
    refMap.set('/w/gone', { kind: 'file', name: 'gone', files: [], error: 'io: missing' });
    expect(composeMessage(text, [a, mail], refMap, undefined, { truncateNote: '(Note)' })).toBe(
      [
        '<attached_files>',
        '<file path="a.txt">\none &lt;/file&gt; two &lt;/attached_files&gt; three\n</file>',
        '<file path="me@x.org/Hello" account_id="me@x.org" thread_id="t1">\nSubject: Hello\n</file>',
        '</attached_files>',
        '',
        '(Note)',
        '',
        'Look \n\n<attached_files>\n<file path="q&quot;&amp;.md">\nbee\n</file>\n</attached_files>\n\n and ' +
          '[attachment "gone" could not be read: io: missing. Do not try to open, fetch, or search for it.] please',
      ].join('\n'),
    );
    expect(composeMessage(`hi ${fileToken('/x', 'x')}`, [], new Map())).toBe('hi @x');
  });

  it('renders kept, omitted and summary elements', () => {
    expect(keptOrOmitted(new Set(['/w/a.txt']))(b)).toBe('<omitted path="q&quot;&amp;.md"/>');
    expect(keptOrOmitted(new Set(['/w/a.txt']))(a)).toContain('<file path="a.txt">');
    expect(summaryOrOmitted(new Map([[mail.abs_path, 'short']]))(mail)).toBe(
      '<file path="me@x.org/Hello" kind="summary" account_id="me@x.org" thread_id="t1">\nshort\n</file>',
    );
    expect(inlinedPathsOf([a, b], new Map([['k', { kind: 'dir', name: 'k', files: [a, mail] }]]))).toEqual([a.abs_path, b.abs_path, mail.abs_path]);
  });
});

describe('reading', () => {
  let root: string;
  let progress: Progress[];
  let failures: Array<{ name: string; reason: string }>;
  let deps: ReadDeps;
  const rootFor = (p: string) => (p === root || p.startsWith(`${root}/`) ? root : null);
  const onProgress = (p: Progress) => progress.push(p);
  const onFailure = (f: { name: string; reason: string }) => failures.push(f);
  const walk = (dir: string): Array<{ name: string; path: string; rel_path: string }> =>
    readdirSync(dir)
      .sort()
      .flatMap((n) => {
        const p = join(dir, n);
        return statSync(p).isDirectory() ? walk(p) : [{ name: n, path: p, rel_path: p.slice(root.length + 1) }];
      });

  beforeEach(() => {
    root = mkdtempSync(join(tmpdir(), 'korvelith-attach-'));
    progress = [];
    failures = [];
    // The core's commands over the real files of the folder.
    deps = {
      invoke: (async (cmd: string, args: Record<string, unknown> = {}) => {
        if (cmd === 'extract_document_text') {
          try {
            return { kind: 'text', text: readFileSync(String(args.path), 'utf8') };
          } catch {
            throw 'io: No such file or directory (os error 2)';
          }
        }
        if (cmd === 'list_files_under') return { files: walk(String(args.subpath)), truncated: false };
        if (cmd === 'read_text_file') return readFileSync(String(args.path), 'utf8');
        throw `unknown command ${cmd}`;
      }) as ReadDeps['invoke'],
    };
    mkdirSync(join(root, 'docs'));
    for (let i = 0; i < 12; i++) writeFileSync(join(root, 'docs', `f${String(i).padStart(2, '0')}.txt`), `file ${i}`);
  });
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  it('reads a folder of 12 files with progress at 0, 10 and 12, and a file attached twice once', async () => {
    const docs = join(root, 'docs');
    const files = await readAttachments(
      [
        { kind: 'file', path: join(docs, 'f03.txt'), name: 'f03.txt' },
        { kind: 'dir', path: docs, name: 'docs' },
        { kind: 'file', path: join(root, 'missing.txt'), name: 'missing.txt' },
        { kind: 'dir', path: '/elsewhere', name: 'elsewhere' },
      ],
      rootFor,
      onProgress,
      onFailure,
      deps,
    );
    expect(files.map((f) => f.rel_path)).toEqual(['docs/f03.txt', ...[0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11].map((i) => `docs/f${String(i).padStart(2, '0')}.txt`)]);
    expect(files[0]).toEqual({ abs_path: join(docs, 'f03.txt'), rel_path: 'docs/f03.txt', size: 6, tokens: 2, content: 'file 3' });
    const folder = progress.filter((p) => p.message === 'Reading 11 files from docs/…').map((p) => p.progress);
    expect(folder).toEqual([
      { done: 0, total: 11 },
      { done: 10, total: 11 },
      { done: 11, total: 11 },
    ]);
    expect(progress[0]).toEqual({ message: 'Reading 4 attachments…' });
    expect(failures).toEqual([{ name: 'missing.txt', reason: 'io: No such file or directory (os error 2)' }]);

    progress = [];
    const mentioned = `${dirToken(docs, 'docs')} twice ${fileToken(join(docs, 'f01.txt'), 'f01')} ${fileToken(join(docs, 'f01.txt'), 'f01')}`;
    const { files: read, refMap } = await resolveMentions(mentioned, rootFor, onProgress, onFailure, deps);
    expect(progress.filter((p) => p.progress).map((p) => [p.message, p.progress!.done])).toEqual([
      ['Reading 12 files from @docs/…', 0],
      ['Reading 12 files from @docs/…', 10],
      ['Reading 12 files from @docs/…', 12],
    ]);
    expect(read).toHaveLength(13);
    const composed = composeMessage(mentioned, [], refMap);
    expect(composed.match(/<file path="docs\/f01.txt">/g)).toHaveLength(3);
  });

  it('stops reading at the message allowance and reports the rest as not read', async () => {
    const files = await readAttachments([{ kind: 'dir', path: join(root, 'docs'), name: 'docs' }], rootFor, onProgress, onFailure, {
      ...deps,
      allowance: { left: 20 },
    });
    expect(files.map((f) => f.content)).toEqual(['file 0', 'file 1', 'file 2']);
    expect(failures).toHaveLength(9);
    expect(failures[0].reason).toMatch(/64 MiB/);
  });

  it('a thread without messages stays @name; a thread with them becomes a mail file', async () => {
    const mirrors: MirrorReader = {
      labelThreadIds: async () => ['t1', 't2'],
      threadMessages: async (_a, t) =>
        t === 'empty' ? [] : [{ from: 'a@x', to: 'b@x', date: 'Mon', body: null, snippet: 'snip', subject: `Re:   long\n  subject` }],
      accountEmail: () => 'me@x.org',
      eventFile: async () => null,
      rangeFiles: async () => [],
    };
    const text = `${emailToken('acc', 'empty', 'Empty one')} and ${emailToken('acc', 't9', 'Full')}`;
    const { refMap } = await resolveMentions(text, rootFor, onProgress, onFailure, { ...deps, mirrors });
    const out = composeMessage(text, [], refMap);
    expect(out.startsWith('@Empty one and \n\n<attached_files>\n<file path="me@x.org/Re: long subject" account_id="me@x.org" thread_id="t9">')).toBe(true);
    expect(out).toContain('Subject: Re:   long\n  subject\nMessages: 1\n\nFrom: a@x\nTo: b@x\nDate: Mon\n\nsnip\n</file>');
    const labelled = await readAttachments([{ kind: 'label', account_id: 'acc', label_id: 'L', name: 'Inbox' }], rootFor, onProgress, onFailure, {
      ...deps,
      mirrors,
    });
    expect(labelled.map((f) => f.abs_path)).toEqual(['gmail://me@x.org/thread/t1', 'gmail://me@x.org/thread/t2']);
    expect(progress).toContainEqual({ message: 'Loading 2 threads from @Inbox…' });
  });

  it('rebuilding the history reads mentions again, without mail attributes', async () => {
    const path = join(root, 'docs', 'f00.txt');
    writeFileSync(path, 'changed since');
    expect(await expandMentions(`see ${fileToken(path, 'f00')}`, rootFor, deps)).toBe(
      'see \n\n<attached_files>\n<file path="docs/f00.txt">\nchanged since\n</file>\n</attached_files>\n\n',
    );
    expect(await expandMentions('plain', rootFor, deps)).toBe('plain');
  });
});

