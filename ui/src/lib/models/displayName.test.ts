import { describe, expect, it } from 'vitest';
import { connectionBrand, displayName, displayNameWithQuant, modelFamilyBrand } from './displayName';

describe('display names', () => {
  it.each([
    ['Qwen3-30B-A3B-Instruct-2507-Q4_K_M.gguf', 'Qwen3 30B A3B', 'Q4_K_M'],
    ['gemma-3-27b-it-UD-Q4_K_XL.gguf', 'Gemma 3 27B', 'UD-Q4_K_XL'],
    ['gpt-oss-20b-mxfp4', 'GPT OSS 20B', 'MXFP4'],
    ['glm-4.5-air', 'GLM-4.5 Air', null],
    ['llama3.1-8b', 'Llama 3.1 8B', null],
    ['o3-mini', 'o3-mini', null],
    ['model-00001-of-00003.gguf', 'Model', null],
    ['/home/me/models/Qwen2.5-7B-Instruct-Q8_0-00002-of-00004.GGUF', 'Qwen2.5 7B', 'Q8_0'],
    ['gpt-4o', 'GPT-4o', null],
    ['qwen3:8b', 'Qwen3 8B', null],
    ['Llama-3.2-1B-Instruct-4bit', 'Llama 3.2 1B', '4bit'],
    ['SmolLM2-135M-Instruct-bf16.gguf', 'SmolLM2 135M', 'BF16'],
    ['mistral-small3.2-24b-iq4_xs', 'Mistral Small 3.2 24B', 'IQ4_XS'],
    ['qwen-3-5-coder', 'Qwen 3.5 Coder', null],
    ['deepseek-r1-distill-20250120', 'DeepSeek R1 Distill', null],
    ['granite3-moe', 'Granite 3 MoE', null],
    // No name left in the file: the folder names it, the file keeps its quantisation.
    ['/models/Qwen3-8B-GGUF/Q4_K_M.gguf', 'Qwen3 8B', 'Q4_K_M'],
    ['/models/Q4_K_M.gguf', 'Models', 'Q4_K_M'],
    ['Q4_K_M.gguf', 'Q4_K_M', 'Q4_K_M'],
    ['', '', null],
  ])('%j → %j, %j', (input, name, quant) => {
    expect(displayName(input)).toEqual({ name, quant });
  });

  it('joins name and quantisation with a middle dot', () => {
    expect(displayNameWithQuant('gemma-3-27b-it-UD-Q4_K_XL.gguf')).toBe('Gemma 3 27B · UD-Q4_K_XL');
    expect(displayNameWithQuant('glm-4.5-air')).toBe('GLM-4.5 Air');
  });
});

describe('brands', () => {
  it.each([
    [{ kind: 'openai_compat', base_url: 'https://api.openai.com/v1' }, null, 'openai'],
    [{ kind: 'openai_compat', base_url: 'https://openrouter.ai/api/v1' }, null, 'openrouter'],
    [{ kind: 'openai_compat', base_url: 'https://api.groq.com/openai/v1' }, null, 'groq'],
    [{ kind: 'openai_compat', base_url: 'https://api.openai.com.evil.example/v1' }, null, null],
    [{ kind: 'openai_compat', base_url: 'http://localhost:1234/v1' }, null, 'lmstudio'],
    [{ kind: 'openai_compat', base_url: 'http://box:11434/v1' }, null, 'ollama'],
    [{ kind: 'ollama', base_url: 'http://box:9999' }, null, 'ollama'],
    [{ kind: 'anthropic', base_url: 'https://proxy.example' }, null, 'anthropic'],
    [{ kind: 'openai_compat', base_url: 'http://gpu:8000/v1' }, 'vllm', 'vllm'],
    [{ kind: 'llama_cpp', base_url: '' }, 'llamacpp', null],
  ])('connection %j (%s) → %s', (conn, software, brand) => {
    expect(connectionBrand(conn, software)).toBe(brand);
  });

  it.each([
    ['gemma-3-27b-it.gguf', 'google'],
    ['/m/TinyLlama-1.1B.gguf', 'meta'],
    ['muse-7b', 'meta'],
    ['museum-7b', null],
    ['Llama-3.1-Nemotron-70B', 'meta'],
    ['nemotron-mini', 'nvidia'],
    ['QwQ-32B', 'qwen'],
    ['claude-sonnet-4', 'anthropic'],
    ['Devstral-Small', 'mistralai'],
    ['SmolLM3-3B', 'huggingface'],
    ['gpt-oss-20b', 'openai'],
    ['o3-mini', 'openai'],
    ['o4', 'openai'],
    ['foo3-mini', null],
    ['/models/gemma-folder/model.gguf', 'google'],
  ])('model %s → %s', (model, brand) => {
    expect(modelFamilyBrand(model)).toBe(brand);
  });
});
