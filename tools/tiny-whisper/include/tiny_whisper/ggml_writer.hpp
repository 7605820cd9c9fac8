#pragma once

// Writes whisper models in whisper.cpp's own GGML file format, for tests and for the tiny
// model generator. Little-endian throughout: the u32 magic "ggml"; eleven i32
// hyper-parameters; the mel filter bank (i32 mel count, i32 frequency-bin count, then the
// filters as f32, one row of bins per mel band); the vocabulary (i32 count, then each
// token as a u32 length and its bytes); then each tensor as i32 dimension count, i32 name
// length, i32 element type, the i32 dimensions (ggml order: dims[0] is the row length),
// the name, and the data.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tiny_whisper {

inline constexpr uint32_t kGgmlMagic = 0x67676d6c;

// In the file's order.
struct Hparams {
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;  // 0: all f32; 1: the big matrices in f16
};

// ggml's numbering.
enum class ElementType : int32_t { F32 = 0, F16 = 1 };

// IEEE binary16 of `f`, rounded to nearest, ties to even.
uint16_t half_from_float(float f);

class GgmlWhisperWriter {
 public:
  explicit GgmlWhisperWriter(Hparams hparams) : hparams_(hparams) {}

  // `filters` holds n_mel rows of n_bins values.
  GgmlWhisperWriter& set_mel_filters(int32_t n_mel, int32_t n_bins, std::vector<float> filters);
  // Token i of the list is id i. The loader fills ids past the list up to n_vocab with
  // its own names for the special tokens.
  GgmlWhisperWriter& set_vocabulary(std::vector<std::string> tokens);
  // `values` are converted to `type`. Throws std::invalid_argument when their number is
  // not the product of `dims`.
  GgmlWhisperWriter& add_tensor(std::string name, std::vector<int32_t> dims, ElementType type,
                                std::span<const float> values);

  const Hparams& hparams() const { return hparams_; }
  std::string to_bytes() const;
  // Throws std::runtime_error when the file cannot be written.
  void write_file(const std::filesystem::path& path) const;

 private:
  struct Tensor {
    std::string name;
    std::vector<int32_t> dims;
    ElementType type;
    std::string data;
  };
  Hparams hparams_;
  int32_t n_mel_ = 0, n_bins_ = 0;
  std::vector<float> filters_;
  std::vector<std::string> tokens_;
  std::vector<Tensor> tensors_;
};

}  // namespace tiny_whisper
