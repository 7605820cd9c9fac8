// Readable names for model ids and files: "Qwen3-30B-A3B-Instruct-2507-Q4_K_M.gguf" is
// shown as "Qwen3 30B A3B · Q4_K_M". Brands mark connections and model families.

export interface DisplayName {
  name: string;
  quant: string | null;
}

const DROPPED = new Set(['gguf', 'mlx', 'ud', 'it', 'instruct', 'chat', 'awq', 'gptq', 'exl2']);

const SPELLINGS: Record<string, string> = {
  gpt: 'GPT', oss: 'OSS', vl: 'VL', moe: 'MoE', glm: 'GLM', llm: 'LLM', ai: 'AI', qat: 'QAT', qwq: 'QwQ',
  r1: 'R1', v3: 'V3', deepseek: 'DeepSeek', smollm: 'SmolLM', smollm2: 'SmolLM2', smollm3: 'SmolLM3',
  codellama: 'CodeLlama', tinyllama: 'TinyLlama', starcoder: 'StarCoder', starcoder2: 'StarCoder2',
  openchat: 'OpenChat', wizardlm: 'WizardLM', internlm: 'InternLM', internvl: 'InternVL', minicpm: 'MiniCPM',
  olmo: 'OLMo',
};

const QUANT = /(?:^|[-_])((ud[-_])?(i?q\d[a-z0-9_]*|bf16|fp16|f16|fp8|f32|fp32|mxfp\d(?:_moe)?|\d+bit))$/i;
const FAMILY_VERSION = /^(gemma|llama|phi|granite|mistral|small)(\d+(?:\.\d+)?)$/i;
const SIZE = /^a?\d+(?:\.\d+)?[bm]$/i;
const VERSION = /^\d+(?:\.\d+)?[a-z]?$/i;
const O_MODEL = /^o\d$/i;

function baseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.at(-1) ?? '';
}

function fileStem(path: string): string {
  return baseName(path)
    .replace(/\.gguf$/i, '')
    .replace(/-\d{4,5}-of-\d{4,5}$/, '');
}

function normalise(text: string): string {
  return text.replace(/:/g, '-').replace(/\./g, (dot, i: number, s: string) =>
    /\d/.test(s[i - 1] ?? '') && /\d/.test(s[i + 1] ?? '') ? dot : '-',
  );
}

function cutQuant(text: string): { rest: string; quant: string | null } {
  const m = QUANT.exec(text);
  if (!m) return { rest: text, quant: null };
  const core = m[3];
  let quant = /^\d+bit$/i.test(core) ? core.toLowerCase() : core.toUpperCase();
  if (m[2]) quant = `UD-${quant}`;
  return { rest: text.slice(0, m.index), quant };
}

function spell(token: string): string {
  const known = SPELLINGS[token.toLowerCase()];
  if (known) return known;
  if (O_MODEL.test(token)) return token;
  if (SIZE.test(token)) return token.toUpperCase();
  if (/[A-Z]/.test(token)) return token;
  return token.charAt(0).toUpperCase() + token.slice(1);
}

function tokensOf(rest: string): string[] {
  let tokens: string[] = [];
  for (const t of rest.split(/[-_]/)) {
    if (!t) continue;
    const fv = FAMILY_VERSION.exec(t);
    if (fv) tokens.push(fv[1], fv[2]);
    else tokens.push(t);
  }
  tokens = tokens.filter((t) => !DROPPED.has(t.toLowerCase()) && !/^\d{8}$/.test(t));
  if (tokens.length >= 2 && /^\d{4}$/.test(tokens.at(-1)!) && SIZE.test(tokens.at(-2)!)) tokens.pop();
  // Runs of plain digit tokens join: "3", "5" → "3.5".
  const joined: string[] = [];
  let inRun = false;
  for (const t of tokens) {
    const digits = /^\d+$/.test(t);
    if (digits && inRun) joined[joined.length - 1] += `.${t}`;
    else joined.push(t);
    inRun = digits;
  }
  return joined;
}

function nameOf(tokens: string[]): string {
  let out = '';
  tokens.forEach((t, i) => {
    if (i === 0) {
      out = spell(t);
      return;
    }
    const prev = tokens[i - 1].toLowerCase();
    const lower = t.toLowerCase();
    if (O_MODEL.test(prev) && (lower === 'mini' || lower === 'pro')) out += `-${lower}`;
    else if ((prev === 'gpt' || prev === 'glm') && VERSION.test(t) && !SIZE.test(t)) out += `-${spell(t)}`;
    else out += ` ${spell(t)}`;
  });
  return out;
}

/** Name and quantisation of a model id or file path. */
export function displayName(idOrPath: string): DisplayName {
  const input = idOrPath ?? '';
  const stem = fileStem(input);
  const { rest, quant } = cutQuant(normalise(stem));
  let name = nameOf(tokensOf(rest));
  if (!name) {
    const parts = input.split(/[/\\]/).filter((p) => p !== '');
    const parent = parts.length >= 2 ? parts[parts.length - 2] : '';
    name = nameOf(tokensOf(cutQuant(normalise(parent)).rest));
    if (!name) name = stem || input;
  }
  return { name, quant };
}

export function displayLabel(id: string): string {
  return displayName(id).name;
}

export function displayNameWithQuant(id: string): string {
  const { name, quant } = displayName(id);
  return quant ? `${name} · ${quant}` : name;
}

export type Brand =
  | 'openai' | 'anthropic' | 'ollama' | 'openrouter' | 'lmstudio' | 'groq' | 'vllm' | 'google' | 'meta'
  | 'qwen' | 'deepseek' | 'nvidia' | 'mistralai' | 'huggingface';

export const BRAND_LABELS: Record<Brand, string> = {
  openai: 'OpenAI', anthropic: 'Anthropic', ollama: 'Ollama', openrouter: 'OpenRouter', lmstudio: 'LM Studio',
  groq: 'Groq', vllm: 'vLLM', google: 'Google', meta: 'Meta', qwen: 'Qwen', deepseek: 'DeepSeek',
  nvidia: 'NVIDIA', mistralai: 'Mistral AI', huggingface: 'Hugging Face',
};

// The hosted providers' API hosts, matched as the host or a subdomain of it.
const HOSTED: Array<[string, Brand]> = [
  ['api.openai.com', 'openai'],
  ['openrouter.ai', 'openrouter'],
  ['api.anthropic.com', 'anthropic'],
  ['api.groq.com', 'groq'],
];

function hostOf(url: string): string {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return '';
  }
}

export function connectionBrand(
  connection: { kind?: string; base_url?: string | null } | null | undefined,
  software?: string | null,
): Brand | null {
  if (software === 'vllm') return 'vllm';
  if (!connection) return null;
  const url = (connection.base_url ?? '').toLowerCase();
  const host = hostOf(url);
  for (const [domain, brand] of HOSTED) if (host === domain || host.endsWith(`.${domain}`)) return brand;
  if (url.includes(':1234')) return 'lmstudio';
  if (connection.kind === 'ollama' || url.includes(':11434')) return 'ollama';
  if (connection.kind === 'anthropic') return 'anthropic';
  return null;
}

const FAMILY_PATTERNS: Array<[RegExp, Brand]> = [
  [/gemma|gemini/, 'google'],
  [/codellama|tinyllama|llama/, 'meta'],
  [/\bmuse\b/, 'meta'],
  [/nemotron/, 'nvidia'],
  [/deepseek/, 'deepseek'],
  [/qwq|qwen/, 'qwen'],
  [/claude/, 'anthropic'],
  [/mixtral|magistral|devstral|codestral|ministral|mistral/, 'mistralai'],
  [/smollm/, 'huggingface'],
  [/gpt/, 'openai'],
  [/(?:^|[^a-z0-9])o[134](?:-|$)/, 'openai'],
];

export function modelFamilyBrand(model: string | null | undefined): Brand | null {
  if (!model) return null;
  const parts = model.split(/[/\\]/).filter((p) => p !== '');
  for (const part of [parts.at(-1), parts.at(-2)]) {
    if (!part) continue;
    const lower = part.toLowerCase();
    for (const [re, brand] of FAMILY_PATTERNS) if (re.test(lower)) return brand;
  }
  return null;
}
