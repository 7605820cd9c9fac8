import { describe, expect, it } from 'vitest';
import { bitCount, buildsOf, fits, isLoadableModel, pickProjector, recommendedBuild, type RepoFile } from './builds';
import { quantChips, quantDescription } from './quants';

const GiB = 1024 ** 3;
const files = (...paths: string[]): RepoFile[] => paths.map((path, i) => ({ path, size_bytes: 10 + i }));
const labels = (list: RepoFile[], repo = 'o/m-GGUF') => buildsOf(list, repo).map((b) => b.label);

describe('builds of a repository', () => {
  it('keeps 4 bits and up, and recommends by the preference list', () => {
    const list = files('m-Q2_K.gguf', 'm-Q3_K_M.gguf', 'm-Q4_K_M.gguf', 'm-Q8_0.gguf', 'README.md');
    const builds = buildsOf(list, 'o/m-GGUF');
    expect(builds.map((b) => b.label)).toEqual(['m-Q4_K_M.gguf', 'm-Q8_0.gguf']);
    expect(recommendedBuild(builds, 'o/m-GGUF', 'chat')).toBe('m-Q4_K_M.gguf');
    expect(recommendedBuild(builds, 'o/m-GGUF', 'embedding')).toBe('m-Q8_0.gguf');
  });

  it.each([
    [['m-Q3_K_M.gguf', 'm-IQ2_XXS.gguf'], ['m-IQ2_XXS.gguf', 'm-Q3_K_M.gguf']],
    [['m-Q4_0.gguf', 'mmproj-m-f16.gguf', 'm-Q4_0-mtp.gguf', 'imatrix.gguf', 'm-dflash.gguf'], ['m-Q4_0.gguf']],
    [['m-PQ2_0.gguf', 'm-PTQ1_0.gguf', 'm-Q5_K_S.gguf'], ['m-Q5_K_S.gguf']],
    [['m-F16.gguf', 'm-TQ1_0.gguf'], ['m-F16.gguf']],
  ])('%j → %j', (paths, want) => {
    expect(labels(files(...paths))).toEqual(want);
  });

  it.each([
    ['/m/qwen-Q4_K_M.gguf', true],
    // The first part of a split model is the file the loader opens; the later ones are not.
    ['/m/big-Q4_K_M-00001-of-00003.gguf', true],
    ['/m/big-Q4_K_M-00002-of-00003.gguf', false],
    ['/m/big-Q4_K_M-00003-of-00003.gguf', false],
    ['/m/mmproj-qwen-f16.gguf', false],
    ['/m/qwen-mmproj-f16.gguf', false],
    ['/m/readme.md', false],
  ])('%s is a loadable model: %s', (path, want) => expect(isLoadableModel(path)).toBe(want));

  it('keeps a catalog model’s native quantisation below 4 bits', () => {
    const repo = 'prism-ml/Ternary-Bonsai-2-27B-gguf';
    const builds = buildsOf(files('Bonsai-Q2_0.gguf', 'Bonsai-Q2_K.gguf', 'Bonsai-Q4_K_M.gguf'), repo);
    expect(builds.map((b) => b.label)).toEqual(['Bonsai-Q2_0.gguf', 'Bonsai-Q4_K_M.gguf']);
    expect(recommendedBuild(builds, repo, 'chat')).toBe('Bonsai-Q2_0.gguf');
  });

  it('makes one build of a shard set, its files in order and sizes summed', () => {
    const list = [
      { path: 'Q4_K_M/m-Q4_K_M-00002-of-00003.gguf', size_bytes: 20 },
      { path: 'Q4_K_M/m-Q4_K_M-00001-of-00003.gguf', size_bytes: 10 },
      { path: 'Q4_K_M/m-Q4_K_M-00003-of-00003.gguf', size_bytes: 30 },
      { path: 'm-Q8_0-0001-of-0002.gguf', size_bytes: 1 },
    ];
    const [shards] = buildsOf(list, 'o/m');
    expect(shards).toEqual({
      key: 'Q4_K_M/m-Q4_K_M-of-00003.gguf',
      label: 'Q4_K_M/m-Q4_K_M.gguf',
      files: ['Q4_K_M/m-Q4_K_M-00001-of-00003.gguf', 'Q4_K_M/m-Q4_K_M-00002-of-00003.gguf', 'Q4_K_M/m-Q4_K_M-00003-of-00003.gguf'],
      size: 60,
      parts: 3,
    });
  });

  it.each([
    ['m-Q4_K_M.gguf', 4],
    ['IQ3_XXS/m.gguf', 3],
    ['m-tq1_0.gguf', 1],
    ['Qwen3-8B-Q6_K.gguf', 6],
    ['m-F16.gguf', 99],
  ])('%s counts %i bits', (label, bits) => {
    expect(bitCount(label)).toBe(bits);
  });

  it('takes the f16 projector over bf16, f32 and the rest', () => {
    expect(pickProjector(files('mmproj-BF16.gguf', 'mmproj-F32.gguf', 'mmproj-F16.gguf', 'm-Q4_0.gguf'))?.path).toBe('mmproj-F16.gguf');
    expect(pickProjector(files('mmproj-q8.gguf', 'mmproj-f32.gguf'))?.path).toBe('mmproj-f32.gguf');
    expect(pickProjector(files('b-mmproj.gguf', 'a-mmproj.gguf'))?.path).toBe('a-mmproj.gguf');
    expect(pickProjector(files('m-Q4_0.gguf'))).toBeNull();
  });

  it.each([
    [20 * GiB, { vramBytes: 32 * GiB }, true],
    [20 * GiB, { vramBytes: 24 * GiB }, false],
    // No separate GPU: three quarters of 64 GiB and more, two thirds below.
    [40 * GiB, { systemBytes: 64 * GiB }, true],
    [40 * GiB, { systemBytes: 63 * GiB }, false],
    [0, { systemBytes: 64 * GiB }, null],
    [1 * GiB, {}, null],
  ])('%d bytes on %j fits: %s', (size, memory, want) => {
    expect(fits(size, 0, memory)).toBe(want);
  });

  it('counts the projector in the fit', () => {
    expect(fits(20 * GiB, 6 * GiB, { vramBytes: 32 * GiB })).toBe(false);
  });
});

describe('quantisation descriptions', () => {
  it.each([
    [
      'IQ4_XS',
      '4-bit I-quant, extra small — the usual default, and the best balance of quality and size. Importance-weighted, so it beats a plain quant of the same size (slightly slower on some backends).',
    ],
    ['Q4_0', '4-bit quant — the usual default, and the best balance of quality and size. A legacy format, largely superseded by K-quants.'],
    ['Q4_K_M', '4-bit K-quant, medium — the usual default, and the best balance of quality and size.'],
    ['Q3_K_S', '3-bit K-quant, small — noticeably degraded; worth it only if 4-bit will not fit.'],
    ['Q2_0', '2-bit quant — heavily degraded; a last resort when memory is very tight.'],
    ['TQ1_0', '1-bit ternary quant — heavily degraded; a last resort when memory is very tight.'],
    ['q8_0', '8-bit quant — practically indistinguishable from the original, but large. A legacy format, largely superseded by K-quants.'],
    ['Q6_K', '6-bit K-quant — very close to the original.'],
    ['MXFP4_MOE', '4-bit float (MXFP4) — a modern 4-bit format with better accuracy than older 4-bit quants. Applied to the mixture-of-experts layers.'],
    ['MXFP8', '8-bit float (MXFP8) — practically indistinguishable from the original at half the size of F16.'],
    ['BF16', 'Full 16-bit precision — unquantized original weights. Best quality, largest download, slowest to run.'],
    ['4bit', '4-bit quantization — the usual default, and the best balance of quality and size.'],
    ['Q5_K_XL', '5-bit K-quant, extra large — high quality, and smaller than 6-bit.'],
    ['Q4_Z', null],
  ])('%s', (quant, want) => {
    expect(quantDescription(quant)).toBe(want);
  });

  it('shows a UD marker apart from the type it qualifies', () => {
    const chips = quantChips('UD-Q4_K_XL');
    expect(chips.map((c) => c.text)).toEqual(['UD', 'Q4_K_XL']);
    expect(chips[0].title).toMatch(/^Unsloth Dynamic — /);
    expect(chips[1].title).toBe('4-bit K-quant, extra large — the usual default, and the best balance of quality and size.');
  });
});
