// The references the owner attaches to a message or mentions in it, and their identity.

export type Attachment =
  | { kind: 'file' | 'dir'; path: string; name: string }
  | { kind: 'email'; account_id: string; thread_id: string; name: string }
  | { kind: 'label'; account_id: string; label_id: string; name: string }
  | { kind: 'event'; account_id: string; calendar_id: string; event_id: string; name: string }
  | { kind: 'calendar-range'; account_id: string; calendar_id: string; from_ms: number; to_ms: number; name: string };

export const threadKey = (accountId: string, threadId: string) => `gmail://${accountId}/${threadId}`;
export const labelKey = (accountId: string, labelId: string) => `gmail-label://${accountId}/${labelId}`;
export const eventKey = (accountId: string, calendarId: string, eventId: string) => `gcal://${accountId}/${calendarId}/${eventId}`;
/** A whole calendar as a source item (attaching one attaches a range of it). */
export const calendarKey = (accountId: string, calendarId: string) => `gcal-cal://${accountId}/${calendarId}`;

/** The identity of an attachment: a second one with the same identity is ignored. */
export function attachmentKey(a: Attachment): string {
  switch (a.kind) {
    case 'email':
      return threadKey(a.account_id, a.thread_id);
    case 'label':
      return labelKey(a.account_id, a.label_id);
    case 'event':
      return eventKey(a.account_id, a.calendar_id, a.event_id);
    case 'calendar-range':
      return `gcal-range://${a.account_id}/${a.calendar_id}/${a.from_ms}-${a.to_ms}`;
    default:
      return a.path;
  }
}
