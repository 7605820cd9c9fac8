import { describe, expect, it } from 'vitest';
import type { Json } from './client';
import {
  argumentsText,
  defaultFollowUpFilter,
  emptyForm,
  expectedLine,
  followUpLists,
  inboxList,
  localIso,
  newItemInput,
  proposalHeading,
  reviewSendPrompt,
  safeLink,
  sourceLinkLabel,
  trackingLine,
} from './organizer';

const item = (id: string, over: Json = {}): Json => ({ id, title: id, created_at: `2026-01-0${id.slice(-1)}T00:00:00Z`, watch: { kind: 'commitment' }, ...over });

describe('the organizer cards', () => {
  it('links only plain web addresses', () => {
    const cases: Array<[unknown, string | null]> = [
      ['https://mail.example.com/t/1', 'https://mail.example.com/t/1'],
      ['http://example.com', 'http://example.com/'],
      ['HTTPS://Example.com/A', 'https://example.com/A'],
      ['https://bob@example.com/', null],
      ['https://:secret@example.com/', null],
      ['https://bob:pw@example.com/', null],
      ['mailto:bob@example.com', null],
      ['javascript:alert(1)', null],
      ['file:///etc/passwd', null],
      ['/relative/path', null],
      ['', null],
      [null, null],
    ];
    for (const [url, link] of cases) expect([url, safeLink(url)]).toEqual([url, link]);
  });

  it('writes headings, ranges, tracking and source labels', () => {
    const order = (w: Json) => item('o1', { watch: { kind: 'order', merchant: 'Acme', ...w } });
    expect(proposalHeading(order({ order_ref: 'A-17' }))).toBe('Order found: Acme · A-17');
    expect(proposalHeading(order({ order_ref: null }))).toBe('Order found: Acme');
    expect(proposalHeading(item('f1', { title: 'Answer Ann', watch: { kind: 'follow_up', follow_up: 'reply' } }))).toBe('Reply owed: Answer Ann');
    expect(proposalHeading(item('f2', { title: 'Pay', watch: { kind: 'follow_up', follow_up: 'task' } }))).toBe('To do: Pay');
    expect(proposalHeading(item('c1', { title: 'Call mum' }))).toBe('Call mum');

    const one = expectedLine({ expected_from: '2026-03-04', expected_until: '2026-03-04' }, 'en-US');
    expect(one).toBe('Expected March 4, 2026');
    expect(expectedLine({ expected_from: '2026-03-04', expected_until: '2026-03-06' }, 'en-US')).toBe('Expected March 4, 2026–March 6, 2026');
    expect(expectedLine({ expected_from: null, expected_until: null })).toBe('');

    expect(trackingLine({ tracking: { carrier: 'ups', number: '1Z9' } })).toBe('UPS 1Z9');
    expect(trackingLine({ tracking: { carrier: null, number: '77' } })).toBe('Carrier 77');
    expect(trackingLine({ tracking: null })).toBe('');

    const thread = { watch: { kind: 'follow_up', follow_up: 'reply', thread_id: 't1' } };
    const noThread = { watch: { kind: 'follow_up', follow_up: 'reply', thread_id: null } };
    const labels: Array<[Json, 'proposal' | 'item', string]> = [
      [thread, 'proposal', 'View email'],
      [noThread, 'proposal', 'View source'],
      [{ watch: { kind: 'commitment' } }, 'proposal', 'View email'],
      [{ watch: { kind: 'order', merchant: 'Shop' } }, 'proposal', 'View email'],
      [thread, 'item', 'View email'],
      [noThread, 'item', 'View source'],
      [{ watch: { kind: 'commitment' } }, 'item', 'View source'],
      [{ watch: { kind: 'order', merchant: 'Shop' } }, 'item', 'View source'],
    ];
    for (const [over, card, label] of labels) expect([over, card, sourceLinkLabel(item('f', over), card)]).toEqual([over, card, label]);
    expect(argumentsText('rm -rf x')).toBe('rm -rf x');
    expect(argumentsText({ path: 'a' })).toBe('{\n  "path": "a"\n}');
  });

  it('files items under the filters by the clock it is given', () => {
    const now = Date.parse('2026-05-01T12:00:00Z');
    const items = [
      item('i3', { due_at: '2026-05-03T00:00:00Z' }),
      item('i2'),
      item('i4', { snoozed_until: '2026-05-01T12:30:00Z' }),
      item('i5', { snoozed_until: '2026-04-01T00:00:00Z' }),
      item('i6', { done: true }),
      item('i7', { proposed: true }),
      item('i8', { watch: { kind: 'follow_up', follow_up: 'reply' } }),
    ];
    const ids = (f: 'open' | 'snoozed' | 'done', at: number) => inboxList(items, f, at).map((i) => i.id);
    expect(ids('open', now)).toEqual(['i2', 'i5', 'i3']);
    expect(ids('snoozed', now)).toEqual(['i4']);
    expect(ids('done', now)).toEqual(['i6']);
    // Once the snooze has ended the same list puts it back under Open.
    expect(ids('open', now + 31 * 60_000)).toEqual(['i2', 'i4', 'i5', 'i3']);

    const f = (id: string, over: Json) => item(id, { watch: { kind: 'follow_up', follow_up: 'deadline' }, ...over });
    const lists = followUpLists([f('f1', { proposed: true }), f('f2', {}), f('f3', { done: true }), f('f4', { proposed: true, done: true }), items[0]]);
    expect(Object.fromEntries(Object.entries(lists).map(([k, v]) => [k, v.map((i) => i.id)]))).toEqual({ proposed: ['f1'], open: ['f2'], done: ['f3'] });
    expect(defaultFollowUpFilter(lists)).toBe('proposed');
    expect(defaultFollowUpFilter({ ...lists, proposed: [] })).toBe('open');
    expect(defaultFollowUpFilter({ proposed: [], open: [], done: [] })).toBe('proposed');
  });

  it('shapes the new item the create call takes', () => {
    const now = Date.parse('2026-05-01T12:00:00Z');
    expect(newItemInput({ ...emptyForm('commitment'), title: '   ' }, now)).toEqual({ error: 'Give this item a title.' });
    expect(newItemInput({ ...emptyForm('commitment'), title: 'x', remindAt: '2020-01-01T09:00' }, now)).toEqual({
      error: 'Choose a future date and time for your reminder.',
    });
    expect(newItemInput({ ...emptyForm('commitment'), title: ' Call mum ', notes: ' n ', source: '  ', sourceUrl: ' ' }, now)).toEqual({
      input: { title: 'Call mum', notes: ' n ', source: 'Added by you', source_url: null, due_at: null, watch: { kind: 'commitment' } },
    });
    const flight = newItemInput(
      { ...emptyForm('flight'), title: 'Land', flightNumber: ' dl860 ', airport: ' sfo ', departure: '2026-06-01T08:30', source: ' Mail ', sourceUrl: ' https://x.example/ ' },
      now,
    );
    expect(flight).toMatchObject({ input: { source: 'Mail', source_url: 'https://x.example/', watch: { kind: 'flight', ident: 'DL860', destination: 'SFO' } } });
    const dep = (flight as { input: Json }).input.watch as Json;
    expect(dep.departure_at).toMatch(/^2026-06-01T08:30:00[+-]\d\d:\d\d$/);
    expect(new Date(dep.departure_at as string).getTime()).toBe(new Date('2026-06-01T08:30').getTime());
    expect(newItemInput({ ...emptyForm('package'), title: 'Box', trackingId: ' abc ', awayUntil: '2026-06-03' }, now)).toMatchObject({
      input: { watch: { kind: 'package', tracking_id: 'abc', away_from: null, away_until: '2026-06-03' } },
    });
    const remind = newItemInput({ ...emptyForm('commitment'), title: 'x', remindAt: '2030-01-01T09:00' }, now) as { input: Json };
    expect(remind.input.due_at).toBe(localIso('2030-01-01T09:00'));
  });

  it('leaves the link out of the review prompt when there is none', () => {
    const base = { title: 'Lunch', source: 'Mail from Ann', draft: 'Yes, Friday works.' };
    expect(reviewSendPrompt({ ...base, source_url: 'https://m.example/1' })).toBe(
      'Send this reply in the email thread for "Lunch" (Mail from Ann, https://m.example/1). Show it to me first and send it only when I confirm; keep its meaning, fix only what I ask. The reply:\n\nYes, Friday works.',
    );
    expect(reviewSendPrompt({ ...base, source_url: null })).toContain('"Lunch" (Mail from Ann). Show');
  });
});
