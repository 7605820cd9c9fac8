import { describe, expect, it } from 'vitest';
import { engineVoices } from './catalog';

describe('voice catalogue', () => {
  it('lists the voices in the order and with the ids the sidecars use', () => {
    const kokoro = engineVoices('kokoro');
    expect(kokoro.voices).toHaveLength(53);
    expect(kokoro.defaultId).toBe(3);
    expect(kokoro.voices[0]).toMatchObject({ id: 3, key: 'af_heart', name: 'Heart', group: 'English (US)' });
    expect(kokoro.voices.at(-1)).toMatchObject({ id: 52, key: 'zm_yunyang', group: 'Chinese (Mandarin)' });
    const step = engineVoices('step_audio');
    expect(step.edits).toHaveLength(9);
    expect(step.voices.map((v) => v.id)).toEqual([...Array(16).keys()]);
    expect(engineVoices('voxtral').voices[1].name).toBe('Casual (male)');
  });
});
