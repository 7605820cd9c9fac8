/*
 * Collects the parts of a whisper model and serialises them in one go. The setters replace what
 * was there, while add_tensor appends, so tensors appear in the file in the order of the calls.
 * Shapes are checked and values converted on entry, which leaves to_bytes with nothing but
 * concatenation. Nothing compares the parts with the hyper-parameters; that agreement is up to the
 * caller.
 */
#include "tiny_whisper/ggml_writer.hpp"

#include <bit>
#include <stdexcept>

#include "tiny_gguf/bytes.hpp"

namespace tiny_whisper {

using tiny_gguf::put;

uint16_t half_from_float(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t exp = (x >> 23) & 0xffu;
  uint32_t mant = x & 0x7fffffu;
  // Any NaN becomes a quiet NaN with its sign; the rest of its payload is dropped.
  if (exp == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0u));  // inf, NaN
  // Moves the exponent from a bias of 127 to one of 15. Normal halves have e from 1 to 30.
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 0x1f) return static_cast<uint16_t>(sign | 0x7c00u);  // too large: infinity
  uint32_t half, rest, halfway;
  if (e <= 0) {  // a subnormal half, or zero
    // Less than half of the smallest subnormal, so it rounds to a signed zero.
    if (e < -10) return static_cast<uint16_t>(sign);
    // Subnormals have no implicit leading one, so it is made explicit before the shift. For 2^-24,
    // e is -9 and the shift 23, which leaves 1, the smallest subnormal.
    mant |= 0x800000u;
    const int shift = 14 - e;
    half = mant >> shift;
    rest = mant & ((1u << shift) - 1);
    halfway = 1u << (shift - 1);
  } else {
    half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
    rest = mant & 0x1fffu;
    halfway = 0x1000u;
  }
  // A carry out of the mantissa lands in the exponent, which is the right rounding.
  if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
  // The carry can reach infinity too: 65520 gives 0x7bff with a tie above an odd mantissa, and so
  // 0x7c00.
  return static_cast<uint16_t>(sign | half);
}

GgmlWhisperWriter& GgmlWhisperWriter::set_mel_filters(int32_t n_mel, int32_t n_bins, std::vector<float> filters) {
  // The signs are tested first because a negative count would turn into a huge size_t in the
  // product.
  if (n_mel < 0 || n_bins < 0 || filters.size() != static_cast<size_t>(n_mel) * static_cast<size_t>(n_bins))
    throw std::invalid_argument("the mel filters need n_mel × n_bins values");
  n_mel_ = n_mel;
  n_bins_ = n_bins;
  filters_ = std::move(filters);
  return *this;
}

GgmlWhisperWriter& GgmlWhisperWriter::set_vocabulary(std::vector<std::string> tokens) {
  tokens_ = std::move(tokens);
  return *this;
}

GgmlWhisperWriter& GgmlWhisperWriter::add_tensor(std::string name, std::vector<int32_t> dims, ElementType type,
                                                 std::span<const float> values) {
  size_t n = 1;
  for (int32_t d : dims) {
    if (d <= 0) throw std::invalid_argument("tensor " + name + ": dimensions must be positive");
    n *= static_cast<size_t>(d);
  }
  // Without dimensions the product stays 1, so a single value would pass the product test; hence
  // the separate check for empty dims.
  if (dims.empty() || dims.size() > 4 || n != values.size())
    throw std::invalid_argument("tensor " + name + ": " + std::to_string(values.size()) +
                                " values do not fill its dimensions");
  // Converted here, so the caller's values need not outlive the call.
  std::string data;
  data.reserve(n * (type == ElementType::F16 ? 2 : 4));
  for (float v : values) {
    if (type == ElementType::F16) put(data, half_from_float(v));
    else put(data, v);
  }
  tensors_.push_back({std::move(name), std::move(dims), type, std::move(data)});
  return *this;
}

std::string GgmlWhisperWriter::to_bytes() const {
  std::string out;
  put(out, kGgmlMagic);
  for (int32_t v : {hparams_.n_vocab, hparams_.n_audio_ctx, hparams_.n_audio_state, hparams_.n_audio_head,
                    hparams_.n_audio_layer, hparams_.n_text_ctx, hparams_.n_text_state, hparams_.n_text_head,
                    hparams_.n_text_layer, hparams_.n_mels, hparams_.ftype})
    put(out, v);
  put(out, n_mel_);
  put(out, n_bins_);
  for (float v : filters_) put(out, v);
  // The length of the list, not n_vocab, which may be larger.
  put(out, static_cast<int32_t>(tokens_.size()));
  for (const auto& t : tokens_) {
    put(out, static_cast<uint32_t>(t.size()));
    out += t;
  }
  // No tensor count and no padding: a reader goes on until the end of the file.
  for (const auto& t : tensors_) {
    put(out, static_cast<int32_t>(t.dims.size()));
    put(out, static_cast<int32_t>(t.name.size()));
    put(out, static_cast<int32_t>(t.type));
    for (int32_t d : t.dims) put(out, d);
    out += t.name;
    out += t.data;
  }
  return out;
}

void GgmlWhisperWriter::write_file(const std::filesystem::path& path) const {
  tiny_gguf::write_bytes(path, to_bytes());
}

}  // namespace tiny_whisper
