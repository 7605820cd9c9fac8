/*
 * Builds the whole tiny whisper model in memory: the mel filter bank, the made-up vocabulary and
 * every tensor under the name and shape the loader looks up. Filters and token texts are pure
 * computation; only the random weights depend on the seed. They all draw from one generator in a
 * fixed order, so adding, removing or moving a random tensor changes the weights of those after
 * it.
 */
#include "tiny_whisper/tiny_model.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tiny_gguf/random.hpp"

namespace tiny_whisper {

namespace {

// Slaney's scale: linear below 1 kHz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
// 15 mels.
constexpr double kBreakMel = kBreakHz / kLinearStep;
// 27 logarithmic steps lead from 1000 Hz to 6400 Hz.
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  return hz < kBreakHz ? hz / kLinearStep : kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

// The exact inverse of hz_to_mel; both switch at the same point, so the scale has no jump there.
double mel_to_hz(double mel) {
  return mel < kBreakMel ? mel * kLinearStep : kBreakHz * std::exp(kLogStep * (mel - kBreakMel));
}

}  // namespace

std::vector<float> slaney_mel_filters(int32_t n_mels, int32_t fft_size, int32_t sample_rate) {
  // A real transform of 400 samples has 201 distinct bins, from 0 Hz up to and including half the
  // rate.
  const int32_t bins = fft_size / 2 + 1;
  const double top = sample_rate / 2.0;
  std::vector<double> bin_hz(bins);
  // At 16 kHz the bins lie 8000 / 200 = 40 Hz apart.
  for (int32_t k = 0; k < bins; ++k) bin_hz[k] = top * k / (bins - 1);
  // n_mels + 2 points evenly spaced in mels: each filter rises from one to the next and
  // falls to the one after.
  std::vector<double> edge_hz(n_mels + 2);
  const double top_mel = hz_to_mel(top);
  for (int32_t i = 0; i < n_mels + 2; ++i) edge_hz[i] = mel_to_hz(top_mel * i / (n_mels + 1));
  std::vector<float> out(static_cast<size_t>(n_mels) * bins);
  for (int32_t m = 0; m < n_mels; ++m) {
    const double lo = edge_hz[m], mid = edge_hz[m + 1], hi = edge_hz[m + 2];
    // The height of a triangle with base hi - lo and area 1, so wide filters are lower than narrow
    // ones.
    const double norm = 2.0 / (hi - lo);
    for (int32_t k = 0; k < bins; ++k) {
      const double rise = (bin_hz[k] - lo) / (mid - lo);
      const double fall = (hi - bin_hz[k]) / (hi - mid);
      // The smaller slope is the side the bin lies on, and outside the triangle it is negative,
      // hence the clamp. For filter 0 with edges at 0, 37.24 and 74.48 Hz, bin 1 (40 Hz) gets fall
      // = 0.926 times norm = 0.02685, about 0.0249.
      out[static_cast<size_t>(m) * bins + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
    }
  }
  return out;
}

std::string token_text(int32_t id) {
  // 95 characters, which take ids 0 to 94. The id must not be negative.
  constexpr int32_t kPrintable = '~' - ' ' + 1;
  if (id < kPrintable) return std::string(1, static_cast<char>(' ' + id));
  static constexpr char kConsonants[] = "bdfgklmnprstvz";  // 14
  static constexpr char kVowels[] = "aeiou";               // 5
  constexpr int32_t kSyllables = 14 * 5;
  std::string word = " ";
  int32_t n = id - kPrintable;
  // Three syllables give 343,000 words, more than there are tokens, so no two ids share
  // a text.
  for (int i = 0; i < 3; ++i) {
    // Digits in base 70, lowest first: id 95 gives " bababa", 96 " bebaba" and 165 " babeba". The
    // fixed length of three keeps leading zeros, so different numbers give different words.
    const int32_t s = n % kSyllables;
    n /= kSyllables;
    word += kConsonants[s / 5];
    word += kVowels[s % 5];
  }
  return word;
}

GgmlWhisperWriter tiny_whisper_writer(uint64_t seed) {
  using M = TinyWhisper;
  GgmlWhisperWriter w(Hparams{.n_vocab = M::vocab_size,
                              .n_audio_ctx = M::audio_ctx,
                              .n_audio_state = M::width,
                              .n_audio_head = M::heads,
                              .n_audio_layer = M::audio_layers,
                              .n_text_ctx = M::text_ctx,
                              .n_text_state = M::width,
                              .n_text_head = M::heads,
                              .n_text_layer = M::text_layers,
                              .n_mels = M::mels,
                              .ftype = 1});
  w.set_mel_filters(M::mels, M::fft_size / 2 + 1, slaney_mel_filters(M::mels, M::fft_size, M::sample_rate));
  std::vector<std::string> tokens;
  tokens.reserve(M::text_tokens);
  // Stops 1,608 ids short of n_vocab; those are the special tokens.
  for (int32_t id = 0; id < M::text_tokens; ++id) tokens.push_back(token_text(id));
  w.set_vocabulary(std::move(tokens));

  tiny_gguf::Random rng(seed);
  using E = ElementType;
  // Scaled like a real initialisation (by the row length) so activations stay finite.
  auto random = [&](const std::string& name, std::vector<int32_t> dims, E type) {
    size_t n = 1;
    for (auto d : dims) n *= static_cast<size_t>(d);
    // A row of 64 gives a scale of 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dims[0]));
    std::vector<float> data(n);
    for (auto& x : data) x = rng.uniform(scale);
    w.add_tensor(name, std::move(dims), type, data);
  };
  // Draws nothing from the generator, so these tensors can move without changing the weights. They
  // are always f32, as the loader expects of biases and norms.
  auto filled = [&](const std::string& name, std::vector<int32_t> dims, float value) {
    size_t n = 1;
    for (auto d : dims) n *= static_cast<size_t>(d);
    std::vector<float> data(n, value);
    w.add_tensor(name, std::move(dims), E::F32, data);
  };
  const int32_t s = M::width;
  // Whisper's key projection has no bias, so there are seven tensors and not eight.
  auto attention = [&](const std::string& p) {
    random(p + "query.weight", {s, s}, E::F16);
    filled(p + "query.bias", {s}, 0.0f);
    random(p + "key.weight", {s, s}, E::F16);
    random(p + "value.weight", {s, s}, E::F16);
    filled(p + "value.bias", {s}, 0.0f);
    random(p + "out.weight", {s, s}, E::F16);
    filled(p + "out.bias", {s}, 0.0f);
  };
  // 15 tensors, or 24 with cross-attention, which only decoder blocks have. A norm weight of 1 and
  // bias of 0 pass the normalised values on unchanged.
  auto block = [&](const std::string& p, bool cross) {
    filled(p + "mlp_ln.weight", {s}, 1.0f);
    filled(p + "mlp_ln.bias", {s}, 0.0f);
    // The row length comes first, so this matrix takes 64 values to 256, and mlp.2 brings them
    // back to 64.
    random(p + "mlp.0.weight", {s, 4 * s}, E::F16);
    filled(p + "mlp.0.bias", {4 * s}, 0.0f);
    random(p + "mlp.2.weight", {4 * s, s}, E::F16);
    filled(p + "mlp.2.bias", {s}, 0.0f);
    filled(p + "attn_ln.weight", {s}, 1.0f);
    filled(p + "attn_ln.bias", {s}, 0.0f);
    attention(p + "attn.");
    if (cross) {
      filled(p + "cross_attn_ln.weight", {s}, 1.0f);
      filled(p + "cross_attn_ln.bias", {s}, 0.0f);
      attention(p + "cross_attn.");
    }
  };

  // f32 although it is a matrix: the loader does not apply the model's f16 type to the positional
  // embeddings.
  random("encoder.positional_embedding", {s, M::audio_ctx}, E::F32);
  // Kernel width 3, input channels, output channels.
  random("encoder.conv1.weight", {3, M::mels, s}, E::F16);
  // The leading 1 lets one bias per channel spread over all audio frames.
  filled("encoder.conv1.bias", {1, s}, 0.0f);
  random("encoder.conv2.weight", {3, s, s}, E::F16);
  filled("encoder.conv2.bias", {1, s}, 0.0f);
  filled("encoder.ln_post.weight", {s}, 1.0f);
  filled("encoder.ln_post.bias", {s}, 0.0f);
  for (int32_t l = 0; l < M::audio_layers; ++l) block("encoder.blocks." + std::to_string(l) + ".", false);

  random("decoder.positional_embedding", {s, M::text_ctx}, E::F32);
  // One row for each id, the special tokens included, so it uses vocab_size and not text_tokens.
  // At 64 × 51,864 two-byte values, about 6.6 MB, it makes up most of the file.
  random("decoder.token_embedding.weight", {s, M::vocab_size}, E::F16);
  filled("decoder.ln.weight", {s}, 1.0f);
  filled("decoder.ln.bias", {s}, 0.0f);
  for (int32_t l = 0; l < M::text_layers; ++l) block("decoder.blocks." + std::to_string(l) + ".", true);
  return w;
}

void make_tiny_whisper(const std::filesystem::path& path, uint64_t seed) { tiny_whisper_writer(seed).write_file(path); }

}  // namespace tiny_whisper
