import { afterEach, describe, expect, it } from 'vitest';
import { systemPreamble } from './attachments';

describe('system preamble', () => {
  const saved = process.env.TZ;
  afterEach(() => {
    process.env.TZ = saved;
  });

  it.each([
    ['Asia/Kolkata', 'UTC+05:30'],
    ['America/New_York', 'UTC-04:00'],
    ['UTC', 'UTC+00:00'],
  ])('names the offset of %s as %s', (zone, offset) => {
    // ICU may give a zone by another of its names (Asia/Calcutta).
    process.env.TZ = zone;
    const text = systemPreamble([], new Date(Date.UTC(2026, 6, 15, 12, 0)));
    const lines = text.split('\n');
    expect(lines[1]).toMatch(new RegExp(`^- Local: \\w+, July 15, 2026 at .+ \\([\\w/]+, ${offset.replace('+', '\\+')}\\)$`));
    expect(lines[2]).toBe('- ISO 8601 (UTC): 2026-07-15T12:00:00.000Z');
  });

  it('lists the folder roots and ends with the attached-content rules', () => {
    const lines = systemPreamble(['/w/one', '/w/two'], new Date(0)).split('\n');
    expect(lines.slice(5, 9)).toEqual([
      '',
      'Workspace folder roots (authoritative — these are valid `root` values for folder tools; no need to call `list_folder` with no arguments to discover them):',
      '- /w/one',
      '- /w/two',
    ]);
    expect(lines.slice(9)).toHaveLength(9);
    expect(lines.at(-1)).toBe('attached.');
    expect(systemPreamble([], new Date(0)).split('\n')).toHaveLength(14);
  });
});
