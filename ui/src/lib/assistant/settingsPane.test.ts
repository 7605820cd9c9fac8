import { describe, expect, it } from 'vitest';
import type { Connection } from '../storage/connections';
import {
  accessText,
  activityRows,
  followUpSuffix,
  HEARTBEAT_CHOICES,
  heartbeatChoices,
  heartbeatLine,
  intervalText,
  mailCapShown,
  mailCapValue,
  mailDownloadText,
  mailIndexSuffix,
  memoryTabs,
  modelOptions,
  statusMemoryText,
  runText,
  statusModelText,
  statusToolsText,
} from './settingsPane';

const local = { id: 'local', name: 'This computer', kind: 'llama_cpp', base_url: '', model_path: '/m', requires_key: 0 } as unknown as Connection;
const daemon = { id: 'd1', name: 'Desk', kind: 'openai_compat', base_url: 'http://desk', requires_key: 1 } as unknown as Connection;
const cloud = { id: 'a1', name: 'Claude', kind: 'anthropic', base_url: 'https://x', requires_key: 1 } as unknown as Connection;

describe('the mail index cap', () => {
  it.each([
    ['50', 100],
    ['3000', null],
    ['25000', 20_000],
    ['2599.9', 2599],
    ['0', undefined],
    ['-5', undefined],
    ['0.5', undefined],
    ['', undefined],
    ['  ', undefined],
    ['abc', undefined],
  ] as const)('%j is stored as %j', (typed, stored) => {
    expect(mailCapValue(typed)).toBe(stored);
  });

  it('shows the default for nothing stored and clamps what an older copy stored', () => {
    expect([mailCapShown(null), mailCapShown('x'), mailCapShown(500), mailCapShown(99_999)]).toEqual([3000, 3000, 500, 20_000]);
  });
});

describe('the heartbeat', () => {
  it.each([
    [3600, '1h'],
    [7200, '2h'],
    [1800, '30m'],
    [90, '90s'],
  ])('an interval of %d s reads %s', (secs, text) => {
    expect(intervalText(secs)).toBe(text);
  });

  it('offers a stored interval not among the choices, so the choice shows what the core runs', () => {
    expect(heartbeatChoices(null)).toBe(HEARTBEAT_CHOICES);
    expect(heartbeatChoices('off')).toBe(HEARTBEAT_CHOICES);
    expect(heartbeatChoices('2h').at(-1)).toEqual({ value: '2h', label: 'Every 2h' });
  });

  it('names the active hours after the interval', () => {
    expect(heartbeatLine({ every_secs: 900, active_hours: '08:00-22:00' })).toBe('Every 15m, 08:00-22:00');
    expect(heartbeatLine({ every_secs: 1800, active_hours: null })).toBe('Every 30m');
  });
});

describe('the background activity', () => {
  it('reads each task’s last run and each linked account’s syncs', () => {
    const rows = activityRows(
      {
        heartbeat: { at: '2026-01-02T10:00:00Z', ok: true },
        mail_scan: { at: '2026-01-02T10:00:00Z', ok: true, detail: '12 new messages' },
        order_scan: { at: '2026-01-02T10:00:00Z', ok: false, detail: 'model not loaded' },
        tracking: { at: '2026-01-02T10:00:00Z', ok: false },
      },
      [{ id: 'g1', email: 'me@example.com' }],
      { g1: { last_error: 'invalid_grant', last_synced_at: 10 } as never },
      {},
    );
    expect(rows.map((r) => [r.key, r.label, r.text, r.failed])).toEqual([
      ['heartbeat', 'Heartbeat', 'Done', false],
      ['job', 'Scheduled jobs', 'Not run yet', false],
      ['mail_scan', 'Mail index', '12 new messages', false],
      ['mail_summary', 'Mail summaries', 'Not run yet', false],
      ['order_scan', 'Order detection', 'Failed: model not loaded', true],
      ['follow_up_scan', 'Follow-up detection', 'Not run yet', false],
      ['mail_reading', 'Reading detected mail', 'Not run yet', false],
      ['tracking', 'Flight and delivery tracking', 'Failed', true],
      ['gmail-g1', 'Gmail sync · me@example.com', 'Failed: invalid_grant', true],
      ['calendar-g1', 'Calendar sync · me@example.com', 'Not synced yet', false],
    ]);
    expect(rows[0].at).toBe(Date.parse('2026-01-02T10:00:00Z'));
    expect(rows[0].explanation).toBe('The assistant checks whether anything needs you');
    // The syncs keep seconds.
    expect(rows[8].at).toBe(10_000);
    expect(rows[1].at).toBeNull();
  });
});

describe('the host rows', () => {
  it('offers the listed models of the connections the assistant runs on', () => {
    const options = modelOptions([
      { provider: local, models: ['org/tiny.gguf'] },
      { provider: cloud, models: ['claude-x'] },
      { provider: daemon, models: ['qwen'] },
    ]);
    expect(options.map((o) => o.label)).toEqual(['This computer · org/tiny.gguf', 'Desk · qwen']);
  });

  it('counts waiting and indexed mail, and the download still to come', () => {
    expect(followUpSuffix({ pending: 1, done: 0 }, false)).toBe('· 1 email waiting');
    expect(followUpSuffix({ pending: 3, done: 1 }, true)).toBe('· 3 emails waiting · reading now');
    expect(followUpSuffix(null, false)).toBe('');
    expect(mailIndexSuffix({ messages: 1, summarized: 0, pending: 0 }, false)).toBe('· 1 message indexed, 0 summarised');
    expect(mailIndexSuffix({ messages: 1200, summarized: 800, pending: 400 }, true)).toBe('· 1,200 messages indexed, 800 summarised, 400 waiting · summarising now');
    expect(mailDownloadText({ downloading: { held: 40, total: null } })).toBe('Waiting for mail to download (40 of …) — it is indexed once it\'s in.');
    expect(mailDownloadText({ downloading: { held: 40, total: 2000 } })).toBe('Waiting for mail to download (40 of 2,000) — it is indexed once it\'s in.');
    expect(mailDownloadText({ downloading: null })).toBeNull();
  });
});

describe('the status and accounts', () => {
  it('says why the model cannot serve', () => {
    expect(statusModelText({ model: 'tiny', model_ready: false, model_supports_tools: false })).toBe('tiny · not found');
    expect(statusModelText({ model: 'tiny', model_supports_tools: false })).toMatch(/^tiny · no tool support in its chat template/);
    expect(statusModelText({ model: null })).toBe('not configured');
    expect(statusModelText({ model: 'broken', model_ready: true }, 'it is not a GGUF file')).toBe('broken · cannot be opened: it is not a GGUF file');
  });

  it.each([
    {
      what: "a model server's death report",
      detail:
        'llama-server exited with status 1 while loading the model. Last output: gguf_init_from_file_impl: failed to read magic | ' +
        'llama_model_load: error loading model: /root/.config/korvelith/models/o/r/broken.gguf',
      want: 'Failed: llama-server exited with status 1 while loading the model',
    },
    { what: 'a path in a plain failure', detail: 'could not open /home/ann/.config/korvelith/models/o/r/broken.gguf: bad', want: 'Failed: could not open broken.gguf: bad' },
    { what: 'several lines', detail: 'first line\nsecond line', want: 'Failed: first line' },
    {
      what: 'addresses, which keep their paths',
      detail: "could not reach https://oauth2.example.com/token or http://127.0.0.1:8080/v1/chat, nor read '/home/ann/.config/x/state.json'",
      want: "Failed: could not reach https://oauth2.example.com/token or http://127.0.0.1:8080/v1/chat, nor read 'state.json'",
    },
  ])('an activity failure reads as one line without the log or the owner’s paths: $what', ({ detail, want }) => {
    expect(runText({ ok: false, detail }).text).toBe(want);
  });

  it.each([
    [['read_file', 'remember'], 8, 'read_file, remember · 8 rounds max'],
    [[], 8, '8 rounds max'],
    [['read_file'], 1, 'read_file · 1 round max'],
    [['read_file'], undefined, 'read_file'],
    [[], undefined, 'none'],
  ])('lists the tools %j with %s rounds', (tools, rounds, text) => {
    expect(statusToolsText({ tools, max_iterations: rounds })).toBe(text);
  });

  it('tells semantic from keyword memory search', () => {
    expect(statusMemoryText({ embedding_model: 'bge', memory_index: { chunks: 12, pending: 3 } })).toBe('semantic + keyword — bge · 12 chunks indexed, 3 pending');
    expect(statusMemoryText({ memory_index: { chunks: 0, pending: 0 } })).toBe('keyword only — choose an embedding model above for semantic search');
  });

  it('reads a sign-in that may send as read and send', () => {
    expect(accessText(['https://www.googleapis.com/auth/gmail.readonly', 'https://www.googleapis.com/auth/gmail.send'])).toBe('read and send');
    expect(accessText(['https://www.googleapis.com/auth/gmail.readonly'])).toBe('read only');
  });

  it('names today’s memory file by the local date', () => {
    expect(memoryTabs(new Date(2026, 0, 5, 23, 59)).map((t) => t.file)).toEqual(['persona.md', 'USER.md', 'MEMORY.md', 'memory/2026-01-05.md']);
  });
});
