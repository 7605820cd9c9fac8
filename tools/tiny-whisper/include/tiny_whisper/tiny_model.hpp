#pragma once

// A tiny random-weight English whisper model that the real whisper-server loads in a
// moment: 80 mel bins, audio context 1500, width 64, 4 heads, two encoder layers and one
// decoder layer, text context 448, the English vocabulary size (so the end-of-text,
// start-of-transcript and timestamp tokens sit where whisper.cpp expects them), f16
// matrices and a real Slaney mel filter bank, so the server computes real spectrograms.
// What it transcribes is noise made of ASCII syllables; about 8 MB.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tiny_whisper/ggml_writer.hpp"

namespace tiny_whisper {

struct TinyWhisper {
  static constexpr int32_t vocab_size = 51864;  // English-only: no language tokens
  static constexpr int32_t text_tokens = 50256;  // the ordinary tokens; the special ones follow
  static constexpr int32_t audio_ctx = 1500;
  static constexpr int32_t width = 64;
  static constexpr int32_t heads = 4;
  static constexpr int32_t audio_layers = 2;
  // Not 2: whisper.cpp takes a two-layer decoder for an early distilled model and turns
  // timestamps off.
  static constexpr int32_t text_layers = 1;
  static constexpr int32_t text_ctx = 448;
  static constexpr int32_t mels = 80;
  static constexpr int32_t sample_rate = 16000;
  static constexpr int32_t fft_size = 400;
};

// The mel filter bank of librosa's defaults (Slaney's mel scale, each filter scaled to
// unit area in Hz): `n_mels` rows of fft_size / 2 + 1 weights from 0 Hz to half the rate.
std::vector<float> slaney_mel_filters(int32_t n_mels, int32_t fft_size, int32_t sample_rate);

// The text of ordinary token `id`: the printable ASCII characters first (the space
// included, which the decoder looks up), then distinct syllable words with a leading
// space.
std::string token_text(int32_t id);

// The writer with everything of the tiny model. The same seed gives the same bytes.
GgmlWhisperWriter tiny_whisper_writer(uint64_t seed = 1);

// Writes the tiny model to `path`; throws std::runtime_error when it cannot.
void make_tiny_whisper(const std::filesystem::path& path, uint64_t seed = 1);

}  // namespace tiny_whisper
