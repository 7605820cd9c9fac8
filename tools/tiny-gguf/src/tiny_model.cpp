#include "tiny_gguf/tiny_model.hpp"

#include <cmath>
#include <vector>

#include "tiny_gguf/random.hpp"

namespace tiny_gguf {

namespace {

// GPT-2 keeps the printable bytes as themselves and moves the others to U+0100 onwards,
// in byte order, so every byte becomes a visible character.
uint32_t gpt2_code_point(uint8_t b) {
  auto printable = [](unsigned c) {
    return (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF);
  };
  if (printable(b)) return b;
  uint32_t n = 0;
  for (unsigned c = 0; c < b; ++c)
    if (!printable(c)) ++n;
  return 0x100 + n;
}

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

constexpr const char* kChatTemplate =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// Only the known levels render: what any other level renders tells them apart.
constexpr const char* kReasoningEffortTemplate =
    "{%- if reasoning_effort is defined and reasoning_effort in ['low', 'medium', 'high'] -%}"
    "{{ '<|im_start|>system\\nReasoning: ' + reasoning_effort + '<|im_end|>\\n' }}"
    "{%- endif -%}"
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

}  // namespace

std::string gpt2_byte_token(uint8_t byte) { return utf8(gpt2_code_point(byte)); }

GgufWriter tiny_model_writer(uint64_t seed, ChatTemplate chat_template, uint32_t context) {
  using M = TinyModel;
  GgufWriter w;
  w.add("general.architecture", Value::string("llama"));
  w.add("general.name", Value::string("tiny"));
  w.add("general.alignment", Value::u32(32));
  w.add("general.file_type", Value::u32(0));  // all f32
  w.add("llama.context_length", Value::u32(context));
  w.add("llama.embedding_length", Value::u32(M::width));
  w.add("llama.block_count", Value::u32(M::layers));
  w.add("llama.feed_forward_length", Value::u32(M::feed_forward));
  w.add("llama.attention.head_count", Value::u32(M::heads));
  w.add("llama.attention.head_count_kv", Value::u32(M::heads));
  w.add("llama.attention.layer_norm_rms_epsilon", Value::f32(1e-5f));
  w.add("llama.rope.dimension_count", Value::u32(M::width / M::heads));
  w.add("llama.rope.freq_base", Value::f32(10000.0f));
  w.add("llama.vocab_size", Value::u32(M::vocab_size));

  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  for (unsigned b = 0; b < 256; ++b) {
    tokens.push_back(gpt2_byte_token(static_cast<uint8_t>(b)));
    types.push_back(1);  // normal
  }
  for (const char* special : {"<|bos|>", "<|eos|>", "<|im_start|>", "<|im_end|>"}) {
    tokens.push_back(special);
    types.push_back(3);  // control
  }
  // llama.cpp refuses a byte-level vocabulary without merges.
  const std::string space = gpt2_byte_token(' ');
  tokens.push_back(space + "t");
  types.push_back(1);

  w.add("tokenizer.ggml.model", Value::string("gpt2"));
  w.add("tokenizer.ggml.pre", Value::string("default"));
  w.add("tokenizer.ggml.tokens", Value::strings(tokens));
  w.add("tokenizer.ggml.token_type", Value::i32s(types));
  w.add("tokenizer.ggml.merges", Value::strings({space + " t"}));
  w.add("tokenizer.ggml.bos_token_id", Value::u32(M::bos_id));
  w.add("tokenizer.ggml.eos_token_id", Value::u32(M::eos_id));
  w.add("tokenizer.ggml.add_bos_token", Value::boolean(false));
  w.add("tokenizer.chat_template",
        Value::string(chat_template == ChatTemplate::ReasoningEffort ? kReasoningEffortTemplate : kChatTemplate));

  Random rng(seed);
  // `zero_from`: the rows (the second dimension) from there on are zero.
  auto random_tensor = [&](const std::string& name, std::vector<uint64_t> dims, uint64_t zero_from = UINT64_MAX) {
    uint64_t n = 1;
    for (auto d : dims) n *= d;
    // Scaled like a real initialisation so activations stay finite.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dims[0]));
    std::vector<float> data(n);
    for (auto& x : data) x = rng.uniform(scale);
    if (zero_from < n / dims[0]) std::fill(data.begin() + static_cast<std::ptrdiff_t>(zero_from * dims[0]), data.end(), 0.0f);
    w.add_tensor(name, std::move(dims), data);
  };
  auto ones = [&](const std::string& name, uint64_t n) {
    std::vector<float> data(n, 1.0f);
    w.add_tensor(name, {n}, data);
  };

  random_tensor("token_embd.weight", {M::width, M::vocab_size});
  ones("output_norm.weight", M::width);
  // Every token but the ASCII bytes gets a logit of zero, below the best of 128 random
  // ones. So the model never ends its answer on its own and never writes half a UTF-8
  // character, which a streaming server holds back: whatever the prompt (a system text
  // with the time of day in it), the answer is visible text up to the token cap.
  random_tensor("output.weight", {M::width, M::vocab_size}, 128);
  for (uint32_t l = 0; l < M::layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    ones(p + "attn_norm.weight", M::width);
    random_tensor(p + "attn_q.weight", {M::width, M::width});
    random_tensor(p + "attn_k.weight", {M::width, M::width});
    random_tensor(p + "attn_v.weight", {M::width, M::width});
    random_tensor(p + "attn_output.weight", {M::width, M::width});
    ones(p + "ffn_norm.weight", M::width);
    random_tensor(p + "ffn_gate.weight", {M::width, M::feed_forward});
    random_tensor(p + "ffn_up.weight", {M::width, M::feed_forward});
    random_tensor(p + "ffn_down.weight", {M::feed_forward, M::width});
  }
  return w;
}

void make_tiny_model(const std::filesystem::path& path, uint64_t seed, ChatTemplate chat_template, uint32_t context) {
  tiny_model_writer(seed, chat_template, context).write_file(path);
}

}  // namespace tiny_gguf
