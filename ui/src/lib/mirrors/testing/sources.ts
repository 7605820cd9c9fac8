// The source-search input the mirror and picker tests share.

const f = (root: string, rel: string) => ({ root, rel_path: rel, path: `${root}/${rel}`, name: rel.split('/').pop()! });

/** A workspace's files, one mailbox with an Inbox thread and one calendar with one event. */
export const searchInput = {
  files: [f('/w', 'invoices/2024/summary.txt'), f('/w', 'docs/invoice.pdf'), f('/w', 'top.md')],
  dirs: [f('/w', 'docs'), f('/w', 'invoices'), f('/w', 'invoices/2024')],
  roots: ['/w'],
  mail: [
    {
      contextId: 'm',
      account: { id: 'acct', email: 'ann@example.com' },
      labels: [
        {
          label_id: 'INBOX',
          label_name: 'Inbox',
          type: 'system' as const,
          threads: [{ account_id: 'acct', thread_id: 't1', subject: 'Your invoice', from: 'shop@example.com', date: '', date_ts: 0, message_count: 1, snippet: '' }],
        },
      ],
    },
  ],
  calendars: [
    {
      ctx: { id: 'c' },
      account: { id: 'acct', email: 'ann@example.com' },
      event_count: 1,
      calendars: [
        {
          calendar_id: 'cal',
          calendar_name: 'Work',
          primary: true,
          background_color: null,
          upcoming: [{ account_id: 'acct', account_email: 'ann@example.com', calendar_id: 'cal', event_id: 'e', title: 'Pay', start_ts: 5, end_ts: null, all_day: false, location: 'Invercargill', attendees_count: 0 }],
          past: [],
        },
      ],
    },
  ],
  now: 1000,
};
