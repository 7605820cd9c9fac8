import { describe, expect, it } from 'vitest';
import { alreadyInlinedAnswer, bashOutcome, callKey, isSummaryDocName, RepeatGuard, REPEATED_CALL, type BashResult } from './interactive';

describe('summary documents', () => {
  it.each([
    'README.md',
    'readme',
    'ReadMe.rst',
    'README.zh-CN.md',
    'overview.txt',
    'ARCHITECTURE.md',
    'Design.adoc',
    'CONTRIBUTING',
    'intro.md',
    'introduction.org',
    'about.html',
    'GETTING_STARTED.md',
    'getting-started.md',
    'gettingstarted',
    'index.md',
    'INDEX.MDX',
    'index.rst',
    'index.txt',
    'package.json',
    'Cargo.toml',
    'go.mod',
    'Gemfile',
    'build.gradle',
    'pubspec.yaml',
    'pom.xml',
    'composer.json',
    'pyproject.toml',
    'App.Web.csproj',
  ])('%s is one', (name) => expect(isSummaryDocName(name)).toBe(true));

  it.each([
    'main.c',
    'src',
    'readme-old.md',
    'my-readme.md',
    'readmes',
    'getting--started.md',
    'getting started.md',
    'getting_-started',
    'index.html',
    'index.md.bak',
    'index',
    'package-lock.json',
    'package.json5',
    'cargo.lock',
    'build.gradle.kts',
    'csproj',
  ])('%s is not', (name) => expect(isSummaryDocName(name)).toBe(false));
});

describe('the repeated-call guard', () => {
  const call = (name: string, input: Record<string, unknown>, id = 'x') => ({ id, name, input });

  it('keys a call by its name and arguments in code-unit order, without undefined entries', () => {
    expect(callKey(call('search_emails', { query: 'a', limit: 5, range: { to: 2, from: 1 } }))).toBe(
      'search_emails\u0000{"limit":5,"query":"a","range":{"from":1,"to":2}}',
    );
    // Upper case sorts before lower case; an array keeps its order.
    expect(callKey(call('web_search', { b: [3, { z: 1, Y: 2 }], B: null, a: undefined }))).toBe('web_search\u0000{"B":null,"b":[3,{"Y":2,"z":1}]}');
  });

  it('answers a repeat in another key order, runs a call again after an error, and guards only its six tools', () => {
    const g = new RepeatGuard();
    const first = call('search_emails', { query: 'invoice', after: '2024-01-01', before: undefined }, 'a');
    expect(g.check(first)).toBeNull();
    g.record(first, { content: 'Error: index not ready', isError: true });
    expect(g.check(call('search_emails', { after: '2024-01-01', query: 'invoice' }, 'b'))).toBeNull();
    g.record(first, { content: '3 hits' });
    expect(g.check(call('search_emails', { after: '2024-01-01', query: 'invoice' }, 'c'))).toEqual({ content: REPEATED_CALL });
    expect(g.check(call('search_emails', { after: '2024-01-02', query: 'invoice' }))).toBeNull();
    expect(g.check(call('list_emails', { after: '2024-01-01', query: 'invoice' }))).toBeNull();

    for (const name of ['list_email_labels', 'list_emails', 'read_email_thread', 'list_calendar_events', 'web_search']) {
      g.record(call(name, {}), { content: 'ok' });
      expect(g.check(call(name, {}))?.content, name).toBe(REPEATED_CALL);
    }
    for (const name of ['web_fetch', 'read_file', 'bash_exec']) {
      g.record(call(name, {}), { content: 'ok' });
      expect(g.check(call(name, {})), name).toBeNull();
    }
  });
});

describe('a re-read of an attached file', () => {
  const env = { folderRoots: ['/w'] };
  const read = (input: Record<string, unknown>, name = 'read_file') => ({ id: 'r', name, input });
  it.each([
    ['relative path', read({ root: '/w', path: 'a/b.md' }), true],
    ['absolute path', read({ root: '/w', path: '/w/a/b.md' }), true],
    ['another file', read({ root: '/w', path: 'a/c.md' }), false],
    ['a root the workspace lacks', read({ root: '/v', path: '/w/a/b.md' }), false],
    ['a path that leaves the root', read({ root: '/w', path: '../w/a/b.md' }), false],
    ['no path', read({ root: '/w' }), false],
    ['another tool', read({ root: '/w', path: 'a/b.md' }, 'read_files'), false],
  ])('%s', (_n, c, answered) => {
    const got = alreadyInlinedAnswer(c, ['/w/a/b.md'], env);
    expect(got).toEqual(
      answered
        ? {
            content:
              '<already_inlined path="a/b.md"/>\nThis file was provided in <attached_files> for the current turn. Refer to the inlined block instead of re-reading.',
          }
        : null,
    );
  });

  it('runs the call when nothing was attached this turn', () => {
    expect(alreadyInlinedAnswer(read({ root: '/w', path: 'a/b.md' }), [], env)).toBeNull();
  });
});

describe('the shell result as the model reads it', () => {
  const base: BashResult = { stdout: '', stderr: '', exit_code: 0, timed_out: false, truncated_stdout: false, truncated_stderr: false, duration_ms: 12 };
  const head = '$ make\n  (cwd: /w, 12ms)\n';
  it.each<[string, Partial<BashResult>, string, boolean]>([
    ['a quiet success', {}, `${head}[exit 0]`, false],
    ['output on both streams', { stdout: 'built\n', stderr: 'warning\n' }, `${head}[exit 0]\n--- stdout ---\nbuilt\n\n--- stderr ---\nwarning\n`, false],
    ['a failing status ends with its output', { exit_code: 2, stderr: 'no rule' }, `${head}[exit 2]\n--- stderr ---\nno rule`, true],
    ['killed by a signal: no status', { exit_code: null, stdout: 'x' }, `${head}[exit ?]\n--- stdout ---\nx`, false],
    ['timed out', { exit_code: null, timed_out: true, stdout: 'partial' }, `${head}[timed out — process killed]\n--- stdout ---\npartial`, true],
    ['cut output', { stdout: 'aaa', truncated_stdout: true, stderr: 'bbb', truncated_stderr: true }, `${head}[exit 0]\n--- stdout (truncated) ---\naaa\n--- stderr (truncated) ---\nbbb`, false],
    ['a cut flag without output says nothing', { truncated_stdout: true }, `${head}[exit 0]`, false],
  ])('%s', (_n, r, content, isError) => {
    expect(bashOutcome('make', '/w', { ...base, ...r })).toEqual(isError ? { content, isError } : { content });
  });
});
