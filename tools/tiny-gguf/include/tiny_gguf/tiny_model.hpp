#pragma once

// A tiny random-weight llama model that the real llama-server loads in well under a
// second: 2 layers, 64 wide, 4 heads, context 512, f32 tensors, a byte-level "gpt2"
// vocabulary (256 byte tokens, four control tokens, one merged token) and a ChatML chat
// template (optionally one that also renders a reasoning-effort level). About 0.5 MB;
// what it generates is ASCII noise that never ends before the token cap.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tiny_gguf/gguf_writer.hpp"

namespace tiny_gguf {

struct TinyModel {
  static constexpr uint32_t layers = 2;
  static constexpr uint32_t width = 64;
  static constexpr uint32_t heads = 4;
  static constexpr uint32_t context = 512;
  static constexpr uint32_t feed_forward = 128;
  static constexpr uint32_t bos_id = 256;
  static constexpr uint32_t eos_id = 257;
  static constexpr uint32_t im_start_id = 258;
  static constexpr uint32_t im_end_id = 259;
  static constexpr uint32_t vocab_size = 261;
};

// GPT-2's byte-level encoding of one byte as a UTF-8 string ("Ġ" for a space, ...).
std::string gpt2_byte_token(uint8_t byte);

// The chat template written into the model.
enum class ChatTemplate {
  ChatML,
  // ChatML after a system line "Reasoning: {level}" for the levels low, medium and high
  // (none for another level, or none asked for), as reasoning models' templates do.
  ReasoningEffort,
};

// The writer with every key-value and tensor of the tiny model; callers may add more
// before writing. The same seed gives the same bytes.
GgufWriter tiny_model_writer(uint64_t seed = 1, ChatTemplate chat_template = ChatTemplate::ChatML,
                             uint32_t context = TinyModel::context);

// Writes the tiny model to `path`; throws std::runtime_error when it cannot.
void make_tiny_model(const std::filesystem::path& path, uint64_t seed = 1,
                     ChatTemplate chat_template = ChatTemplate::ChatML, uint32_t context = TinyModel::context);

}  // namespace tiny_gguf
