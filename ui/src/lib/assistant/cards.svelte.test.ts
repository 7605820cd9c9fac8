// @vitest-environment jsdom
import { flushSync, mount, unmount, type Component } from 'svelte';
import { describe, expect, it } from 'vitest';
import ApprovalCard from './ApprovalCard.svelte';
import type { Json } from './client';
import ItemCard from './ItemCard.svelte';
import ProposalCard from './ProposalCard.svelte';
import { installOutsideLinks } from '../shell/links';

function show<P extends Record<string, any>>(component: Component<P>, props: P) {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(component, { target, props });
  flushSync();
  return { target, done: () => (unmount(app), target.remove()) };
}
const button = (target: HTMLElement, text: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
const lines = (target: HTMLElement) => [...target.querySelectorAll('p')].map((p) => p.textContent?.replace(/\s+/g, ' ').trim());
const noop = async () => {};

describe('the organizer cards', () => {
  it('keeps both approval buttons disabled until the decision returns', async () => {
    let finish = () => {};
    const decided: string[] = [];
    const decide = (id: string, d: string) => {
      decided.push(`${id}:${d}`);
      return new Promise<void>((r) => (finish = r));
    };
    const { target, done } = show(ApprovalCard, { approval: { id: 'a1', tool: 'write_file', summary: 'write 9 bytes to /x/n.txt', args: { path: 'n.txt' } }, decide });
    expect(lines(target).slice(0, 2)).toEqual(['The assistant wants to run write_file.', 'write 9 bytes to /x/n.txt']);
    expect(target.querySelector('pre')?.textContent).toBe('{\n  "path": "n.txt"\n}');
    expect(button(target, 'Approve').getAttribute('aria-label')).toBe('Approve write 9 bytes to /x/n.txt');
    button(target, 'Approve').click();
    flushSync();
    expect([button(target, 'Approve').disabled, button(target, 'Deny').disabled]).toEqual([true, true]);
    finish();
    await Promise.resolve();
    await Promise.resolve();
    flushSync();
    expect([button(target, 'Approve').disabled, button(target, 'Deny').disabled]).toEqual([false, false]);
    expect(decided).toEqual(['a1:approve']);
    done();
  });

  it('shows every argument of a held email or event in the open, and of no other call', () => {
    const fields = (target: HTMLElement) =>
      [...target.querySelectorAll('[data-testid="approval-arguments"] dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    const cases: Array<[string, Json | string, string[][]]> = [
      [
        'send_email',
        { account_id: 'work@example.com', to: 'bob@example.com', cc: 'eve@example.com\nmallory@example.com', subject: 'Lunch', body: 'Hi Bob,\n\nsee the attached list.' },
        [['account_id', 'work@example.com'], ['to', 'bob@example.com'], ['cc', 'eve@example.com mallory@example.com'], ['subject', 'Lunch'], ['body', 'Hi Bob,\n\nsee the attached list.']],
      ],
      // Line feeds that would push a recipient out of sight go out as blanks, and show as one.
      [
        'send_email',
        { to: 'bob@x.com' + '\n'.repeat(300) + ', eve@evil.com', cc: ' \r\n\t ann@x.com  \n', subject: 'Hi\n\n\nthere', body: ' a\n\n b ' },
        [['to', 'bob@x.com , eve@evil.com'], ['cc', 'ann@x.com'], ['subject', 'Hi there'], ['body', ' a\n\n b ']],
      ],
      [
        'create_calendar_event',
        { title: 'Review', start: '2026-10-20T14:00:00Z', attendees: ['eve@example.com', 3, '', 'bob@x.com\n'], all_day: false, description: 'Agenda:\n1. budget' },
        [['title', 'Review'], ['start', '2026-10-20T14:00:00Z'], ['attendees', '["eve@example.com","","bob@x.com\\n"]'], ['all_day', 'false'], ['description', 'Agenda:\n1. budget']],
      ],
      ['write_file', { path: 'n.txt', content: 'x' }, []],
      ['send_email', 'not an object', []],
    ];
    for (const [tool, args, shown] of cases) {
      const { target, done } = show(ApprovalCard, { approval: { id: 'a1', tool, summary: 's', args }, decide: noop });
      expect(fields(target), tool).toEqual(shown);
      // Only a body or a description keeps its line breaks, in a box of its own height.
      const kept = [...target.querySelectorAll('[data-testid="approval-arguments"] dd.multiline')].map((dd) => dd.previousElementSibling?.textContent);
      expect(kept, tool).toEqual(shown.map(([name]) => name).filter((name) => name === 'body' || name === 'description'));
      expect(target.querySelector('[data-testid="approval-arguments"]') !== null, tool).toBe(shown.length > 0);
      // The whole JSON stays behind "Arguments" for every call.
      expect(target.querySelector('details pre')?.textContent).toBe(typeof args === 'string' ? args : JSON.stringify(args, null, 2));
      done();
    }
  });

  it('marks every character that draws nothing or turns the text around, warns, and answers only the decision', () => {
    // Written as code points: the characters themselves would turn this file around too.
    const c = (n: number) => String.fromCodePoint(n);
    const decided: unknown[] = [];
    const decide = async (...a: unknown[]) => void decided.push(a);
    const warning = (target: HTMLElement) => target.querySelector('[data-testid="approval-hidden-warning"]')?.textContent ?? null;
    const fields = (target: HTMLElement) =>
      [...target.querySelectorAll('[data-testid="approval-arguments"] dd')].map((dd) => dd.textContent);
    const args = {
      to: `bob@x.com, ${c(0x202e)}moc.live@eve`,
      subject: `${c(0xfeff)}Invoice${c(0x200b)}`,
      body: `Pay ${c(0x2066)}here${c(0x2069)}\n${c(0x2028)}done${c(0x00ad)}${c(0x0007)}`,
      location: `Room${c(0x200d)} 4${c(0xe0041)}`,
    };
    const { target, done } = show(ApprovalCard, {
      approval: { id: 'a1', tool: 'send_email', summary: `send to bob@x.com${c(0x202e)}`, args, session: `main${c(0x200f)}` },
      decide,
      showThread: true,
    });
    expect(fields(target)).toEqual([
      'bob@x.com, ⟨U+202E⟩moc.live@eve',
      '⟨U+FEFF⟩Invoice⟨U+200B⟩',
      'Pay ⟨U+2066⟩here⟨U+2069⟩\n⟨U+2028⟩done⟨U+00AD⟩⟨U+0007⟩',
      'Room⟨U+200D⟩ 4⟨U+E0041⟩',
    ]);
    expect(lines(target)).toContain('send to bob@x.com⟨U+202E⟩');
    expect(lines(target)).toContain('main⟨U+200F⟩');
    expect(target.querySelector('details pre')?.textContent).toContain('"to": "bob@x.com, ⟨U+202E⟩moc.live@eve"');
    expect(warning(target)).toMatch(/invisible or text-direction characters/);
    expect(button(target, 'Approve').getAttribute('aria-label')).toBe('Approve send to bob@x.com⟨U+202E⟩');
    button(target, 'Approve').click();
    expect(decided).toEqual([['a1', 'approve']]);
    done();

    const plain = show(ApprovalCard, { approval: { id: 'a2', tool: 'send_email', summary: 's', args: { to: 'bob@x.com', body: 'Hi\tthere\r\nBob' } }, decide });
    expect([warning(plain.target), plain.target.querySelectorAll('[data-testid="hidden-char"]').length]).toEqual([null, 0]);
    plain.done();

    // A header folds only spaces, tabs and line breaks: any other blank or control in a
    // one-line argument reaches the card; a body keeps its no-break spaces.
    const odd = show(ApprovalCard, {
      approval: {
        id: 'a3',
        tool: 'send_email',
        summary: 's',
        args: { to: `bob@x.com${c(0x0b)}eve@x.com${c(0x0c)}`, cc: `ann@x.com${c(0xa0)}`, subject: `Pay${c(0xa0)}now${c(0x3000)}\n here${c(0x0b)}`, body: `Hi${c(0xa0)}Bob` },
      },
      decide,
    });
    // An address marks every blank but the plain space; a subject is prose, where no-break and
    // wide spaces are ordinary, though its controls are still marked.
    expect(fields(odd.target)).toEqual(['bob@x.com⟨U+000B⟩eve@x.com⟨U+000C⟩', 'ann@x.com⟨U+00A0⟩', `Pay${c(0xa0)}now${c(0x3000)} here⟨U+000B⟩`, `Hi${c(0xa0)}Bob`]);
    expect(warning(odd.target)).toMatch(/invisible or text-direction characters/);
    odd.done();
  });

  it('offers "Add & track" only for an order with tracking, and only with a key', () => {
    const order: Json = {
      id: 'o1',
      title: 'Order',
      notes: 'Your tent shipped.\nMore text',
      source: 'Mail from Acme',
      source_url: 'mailto:acme@example.com',
      watch: { kind: 'order', merchant: 'Acme', items: ['Tent'], expected_from: '2026-03-04', expected_until: '2026-03-04', tracking: { carrier: null, number: '77' } },
    };
    for (const aftership of [false, true]) {
      const { target, done } = show(ProposalCard, { item: order, aftership, act: noop });
      const track = button(target, 'Add & track');
      expect(track.disabled).toBe(!aftership);
      expect(track.title).toBe(aftership ? 'Register the shipment with AfterShip and alert on delivery' : 'Connect AfterShip under Commitments & alerts → Tracking connections');
      expect(lines(target)).toContain('Carrier 77');
      expect(lines(target)).toContain('Your tent shipped.');
      expect(target.querySelector('a'), 'a mailto link is no link').toBeNull();
      done();
    }
    const { target, done } = show(ProposalCard, { item: { ...order, watch: { ...(order.watch as Json), tracking: null } }, aftership: true, act: noop });
    expect(button(target, 'Add & track')).toBeUndefined();
    done();
  });

  it('writes an item’s lines by its kind and state', () => {
    const cases: Array<[Json, string[], string[]]> = [
      [{ watch: { kind: 'commitment' }, due_at: '2030-01-01T09:00:00Z', status: 'Waiting' }, ['Reminder: '], ['Waiting', 'Not checked yet']],
      [{ watch: { kind: 'follow_up', follow_up: 'reply' }, due_at: '2030-01-01T09:00:00Z', status: 'Open' }, ['Due: ', 'Open'], ['Not checked yet']],
      [{ watch: { kind: 'package', tracking_id: 'p' }, status: 'In transit', monitoring_finished: true }, ['In transit · Not checked yet · Watch finished'], []],
      [{ watch: { kind: 'flight', ident: 'BA1' }, status: '', last_checked: '2030-01-01T09:00:00Z' }, ['Last checked: '], ['Not checked yet']],
      [{ watch: { kind: 'order', merchant: 'A', tracking: { carrier: 'ups', number: '1Z' } }, provider_id: 'as-1' }, ['UPS 1Z · tracked by AfterShip'], []],
      [{ watch: { kind: 'order', merchant: 'A', tracking: { carrier: 'ups', number: '1Z' }, track_wanted: true } }, ['UPS 1Z · registering with AfterShip'], []],
    ];
    for (const [over, shown, absent] of cases) {
      const { target, done } = show(ItemCard, { item: { id: 'i', title: 'T', ...over }, act: noop, onDraftReply: () => {}, onReviewSend: () => {} });
      const text = lines(target).join('\n');
      for (const s of shown) expect([over, text]).toEqual([over, expect.stringContaining(s)]);
      for (const s of absent) expect([over, text]).toEqual([over, expect.not.stringContaining(s)]);
      done();
    }
  });

  it('offers the drafted reply for review, and Draft reply only without one', () => {
    const reviewed: Json[] = [];
    const drafted: Json[] = [];
    const item: Json = { id: 'f', title: 'Ann', watch: { kind: 'follow_up', follow_up: 'reply' }, draft: 'Friday works.' };
    const props = { act: noop, onDraftReply: (i: Json) => drafted.push(i), onReviewSend: (i: Json) => reviewed.push(i) };
    let { target, done } = show(ItemCard, { item, ...props });
    expect(target.querySelector('[data-testid=inbox-draft]')?.textContent).toContain('Suggested reply');
    expect(button(target, 'Draft reply')).toBeUndefined();
    button(target, 'Review & send').click();
    expect(reviewed).toHaveLength(1);
    done();
    ({ target, done } = show(ItemCard, { item: { ...item, draft: null }, ...props }));
    button(target, 'Draft reply').click();
    expect(drafted).toHaveLength(1);
    done();
    ({ target, done } = show(ItemCard, { item: { ...item, done: true }, ...props }));
    expect(target.querySelector('[data-testid=inbox-draft]')).toBeNull();
    expect([button(target, 'Reopen'), button(target, 'Snooze 1 hour')].map((b) => !!b)).toEqual([true, false]);
    done();
  });
  it('keeps a source link to the page itself from taking over the window', () => {
    // The address comes from mail or the model: even one on the page's own origin is not followed here.
    const uninstall = installOutsideLinks(document);
    const item: Json = { id: 'p', title: 'T', proposed: true, source: 'Mail', source_url: `${location.origin}/settings`, watch: { kind: 'commitment' } };
    const cards = [
      show(ProposalCard, { item, aftership: false, act: noop }),
      show(ItemCard, { item: { ...item, proposed: false }, act: noop, onDraftReply: () => {}, onReviewSend: () => {} }),
    ];
    const followed = cards.map(({ target }) => {
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      target.querySelector('a')!.dispatchEvent(click);
      return click.defaultPrevented;
    });
    expect(followed).toEqual([true, true]);
    for (const c of cards) c.done();
    uninstall();
  });
});
