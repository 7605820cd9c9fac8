// The kinds of connection the assistant can answer with (and decide with).

export const ASSISTANT_MODEL_KINDS: ReadonlySet<string> = new Set(['llama_cpp', 'openai_compat', 'ollama']);
