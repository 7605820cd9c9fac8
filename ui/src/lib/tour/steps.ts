// The welcome tour's steps, in the order the owner meets them, and the rules the frame
// follows: which steps this build offers, what the next button says, and what the last
// card reports. The cards themselves act through the stores that own each feature.

import type { ActionId, Platform } from '../shell/shortcuts';

export type PermissionKind = 'accessibility' | 'microphone' | 'systemAudio' | 'calendar';

export type StepId =
  | 'welcome'
  | 'chat-model'
  | 'web-search'
  | 'workspace'
  | 'google'
  | 'speech-to-text'
  | `permission-${PermissionKind}`
  | 'text-to-speech'
  | 'assistant'
  | 'decision-model'
  | 'done';

/** What the tour knows of the features' state; features not in this build read as off. */
export interface TourFacts {
  /** The active chat model's display name, or null when none is chosen. */
  chatModel: string | null;
  /** The display name of a local GGUF file being downloaded, or null. */
  localDownload: string | null;
  /** How much of that download has arrived (0 to 1), or null while its size is unknown. */
  localDownloadShare: number | null;
  /** Every workspace's name, in the list's order. */
  workspaces: string[];
  webSearch: boolean;
  googleEmails: string[];
  voice: boolean;
  /** The dictation hotkey as glyphs. */
  dictationKeys: string;
  readAloud: boolean;
  mailScreening: boolean;
  /** The decision model's name, or null while the chat model decides. */
  decisionModel: string | null;
  granted: Partial<Record<PermissionKind, boolean>>;
}

export const NO_FACTS: TourFacts = {
  chatModel: null,
  localDownload: null,
  localDownloadShare: null,
  workspaces: [],
  webSearch: false,
  googleEmails: [],
  voice: false,
  dictationKeys: '',
  readAloud: false,
  mailScreening: false,
  decisionModel: null,
  granted: {},
};

export interface TourStep {
  id: StepId;
  heading: string;
  /** Is the feature already set up? Steps without one are never "skipped". */
  resolved?: (facts: TourFacts) => boolean;
  /** Is the step offered on this platform? */
  offered?: (platform: Platform) => boolean;
  permission?: PermissionKind;
}

const onMac = (platform: Platform) => platform === 'mac';

function permissionStep(kind: PermissionKind, heading: string): TourStep {
  return { id: `permission-${kind}`, heading, permission: kind, offered: onMac, resolved: (f) => f.granted[kind] === true };
}

export const TOUR_STEPS: TourStep[] = [
  { id: 'welcome', heading: 'An assistant that is only yours.' },
  { id: 'chat-model', heading: 'Choose a chat model', resolved: (f) => f.chatModel !== null || f.localDownload !== null },
  { id: 'web-search', heading: 'Web search' },
  { id: 'workspace', heading: 'Workspaces', resolved: (f) => f.workspaces.length > 0 },
  { id: 'google', heading: 'Google accounts', resolved: (f) => f.googleEmails.length > 0 },
  { id: 'speech-to-text', heading: 'Speech-to-text', resolved: (f) => f.voice },
  permissionStep('accessibility', 'Accessibility'),
  permissionStep('microphone', 'Microphone'),
  permissionStep('systemAudio', 'System audio'),
  permissionStep('calendar', 'Calendar'),
  { id: 'text-to-speech', heading: 'Text-to-speech', resolved: (f) => f.readAloud },
  { id: 'assistant', heading: 'The assistant' },
  { id: 'decision-model', heading: 'A decision model' },
  { id: 'done', heading: "You're all set" },
];

/**
 * The steps this build offers: those for the platform whose card exists (a feature's card
 * comes with the feature).
 */
export function offeredSteps(platform: Platform, hasCard: (id: StepId) => boolean): TourStep[] {
  return TOUR_STEPS.filter((s) => (s.offered?.(platform) ?? true) && hasCard(s.id));
}

export function nextLabel(step: TourStep, isLast: boolean, facts: TourFacts): 'Start' | 'Skip' | 'Next' {
  if (isLast) return 'Start';
  return step.resolved && !step.resolved(facts) ? 'Skip' : 'Next';
}

export interface StandingLine {
  on: boolean;
  text: string;
}

/**
 * The last card's summary, one line per feature the tour offered (`offered`: the ids of its
 * steps); a feature this build has no step for is not reported as set up or not.
 */
export function standingLines(f: TourFacts, offered: readonly StepId[]): StandingLine[] {
  const lines: Array<[StepId, StandingLine]> = [
    ['chat-model', { on: f.chatModel !== null, text: f.chatModel !== null ? `Chatting with ${f.chatModel}` : 'No chat model yet' }],
    ['workspace', { on: f.workspaces.length > 0, text: f.workspaces.length ? `Workspace “${f.workspaces[0]}”` : 'No workspace yet' }],
    ['web-search', { on: f.webSearch, text: f.webSearch ? 'Web search on' : 'Web search off' }],
    ['google', { on: f.googleEmails.length > 0, text: f.googleEmails.length ? `Google: ${f.googleEmails.join(', ')}` : 'No Google account' }],
    ['speech-to-text', { on: f.voice, text: f.voice ? `Dictation on ${f.dictationKeys}` : 'Dictation off' }],
    ['text-to-speech', { on: f.readAloud, text: f.readAloud ? 'Replies can be read aloud' : 'Read-aloud off' }],
    [
      'decision-model',
      { on: f.mailScreening, text: f.mailScreening ? `Mail screened by ${f.decisionModel ?? 'the chat model'}` : 'Mail screening off' },
    ],
  ];
  return lines.filter(([id]) => offered.includes(id)).map(([, line]) => line);
}

/** What every card is given by the frame. */
export interface CardProps {
  facts: TourFacts;
  /** How a shell shortcut reads on this platform ("Ctrl+L"). */
  shortcut: (action: ActionId) => string;
  /** Widens the card while it shows an embedded browser instead of its text. */
  setFilled: (on: boolean) => void;
  finish: () => void;
  permission?: PermissionKind;
  /** The ids of the steps this tour offers. */
  offered: readonly StepId[];
}
