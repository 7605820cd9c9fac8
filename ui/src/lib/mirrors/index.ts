// The mail and calendar mirrors as the page reads them, and what the chat engine reads
// of them when the owner attaches or mentions a thread, a label, an event or a range.

import type { AttachedFile, MirrorReader } from '../chat/attachments';
import { CalendarMirrors } from './calendar';
import { MailMirror } from './mail';
import { eventFile, rangeFile } from './text';

export * from './calendar';
export * from './mail';
export * from './text';
export { attachmentOf, nextDays, searchSources, type SearchMatch, type SourceKind, type MailSource } from './search';

const inDateRange = (ms: number) => Number.isFinite(ms) && Math.abs(ms) <= 8.64e15;

export function mirrorReader(mail: MailMirror, calendars: CalendarMirrors, emailOf: (accountId: string) => string | null): MirrorReader {
  return {
    labelThreadIds: (accountId, labelId) => mail.labelThreadIds(accountId, labelId),
    threadMessages: (accountId, threadId) => mail.threadMessages(accountId, threadId),
    accountEmail: emailOf,
    async eventFile(accountId, calendarId, eventId): Promise<AttachedFile | null> {
      const e = await calendars.event(accountId, calendarId, eventId);
      return e ? eventFile(accountId, calendarId, e) : null;
    },
    async rangeFiles(accountId, calendarId, fromMs, toMs) {
      // A typed or pasted range token can hold any number; one no date can hold reads as nothing.
      if (!inDateRange(fromMs) || !inDateRange(toMs)) return [];
      return [rangeFile(accountId, calendarId, fromMs, toMs, await calendars.eventsInRange(accountId, calendarId, fromMs, toMs))];
    },
  };
}
