import { expect, it } from 'vitest';
import { initialTab, themeSubText } from './tabs';

it.each([
  [null, null, 'providers'],
  [null, 'shortcuts', 'shortcuts'],
  [null, 'from-a-later-version', 'providers'],
  ['integrations', 'shortcuts', 'integrations'],
  ['bogus', 'general', 'general'],
  [undefined, 42, 'providers'],
])('requested %j, last used %j → %s', (requested, last, want) => {
  expect(initialTab(requested, last)).toBe(want);
});

it('theme sub-text follows the resolved system appearance', () => {
  expect(themeSubText('system', 'dark')).toBe('Follows the system (currently Dark).');
  expect(themeSubText('system', 'light')).toBe('Follows the system (currently Light).');
  expect(themeSubText('light', 'light')).toBe('Light.');
});
