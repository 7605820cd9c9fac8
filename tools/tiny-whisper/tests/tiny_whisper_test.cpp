#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "tiny_whisper/ggml_writer.hpp"
#include "tiny_whisper/tiny_model.hpp"

using tiny_whisper::TinyWhisper;

namespace {

// Reads the file back field by field, as the model loader walks it.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  template <typename T>
  T get() {
    T v{};
    if (pos_ + sizeof(T) > bytes_.size()) throw std::out_of_range("past the end");
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string text(size_t n) {
    if (pos_ + n > bytes_.size()) throw std::out_of_range("past the end");
    std::string s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
};

}  // namespace

TEST(TinyWhisper, HalfPrecisionRoundsToNearestEven) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    uint16_t want;
  };
  const Case cases[] = {
      {0.0f, 0x0000},         {-0.0f, 0x8000},
      {1.0f, 0x3c00},         {-2.0f, 0xc000},
      {65504.0f, 0x7bff},     {65520.0f, 0x7c00},  // the largest half, and the first value that rounds past it
      {inf, 0x7c00},          {-inf, 0xfc00},
      {std::ldexp(1.0f, -14), 0x0400},  // the smallest normal
      {std::ldexp(1.0f, -24), 0x0001},  // the smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // half of it: a tie, to even (zero)
      {std::ldexp(3.0f, -26), 0x0001},  // above the tie
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // a tie below an even mantissa stays
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},  // a tie above an odd one goes up
      {std::nextafter(2.0f, 0.0f), 0x4000},    // rounding carries into the exponent
  };
  for (const auto& c : cases) EXPECT_EQ(tiny_whisper::half_from_float(c.in), c.want) << c.in;
  EXPECT_EQ(tiny_whisper::half_from_float(std::numeric_limits<float>::quiet_NaN()) & 0x7c00, 0x7c00);
  EXPECT_NE(tiny_whisper::half_from_float(std::numeric_limits<float>::quiet_NaN()) & 0x03ff, 0);
}

TEST(TinyWhisper, MelFiltersAreSlaneyTrianglesOfUnitArea) {
  const auto f = tiny_whisper::slaney_mel_filters(80, 400, 16000);
  constexpr int bins = 201;
  ASSERT_EQ(f.size(), 80u * bins);
  int last_peak = -1;
  for (int m = 0; m < 80; ++m) {
    const float* row = f.data() + m * bins;
    int peak = 0;
    double area = 0;
    for (int k = 0; k < bins; ++k) {
      EXPECT_GE(row[k], 0.0f);
      if (row[k] > row[peak]) peak = k;
      area += row[k] * 40.0;  // bins are 40 Hz apart
    }
    EXPECT_GT(row[peak], 0.0f) << m;
    EXPECT_GE(peak, last_peak) << m;
    last_peak = peak;
    // Wide filters, sampled finely enough, integrate to one.
    if (m >= 48) EXPECT_NEAR(area, 1.0, 0.03) << m;
  }
  // Below 1 kHz the scale is linear, so the first edges lie evenly apart: 8 kHz is 45.25
  // mels, the 82 edges are 45.25 / 81 mels (37.24 Hz) apart, and bin 1 (40 Hz) lies just
  // past the first filter's peak.
  const double step = (15.0 + std::log(8.0) / (std::log(6.4) / 27.0)) / 81.0 * (200.0 / 3.0);
  EXPECT_NEAR(step, 37.24, 0.01);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_NEAR(f[1], (2 * step - 40.0) / step * (2.0 / (2 * step)), 1e-6);
  // The last one ends at 8 kHz.
  EXPECT_EQ(f[79 * bins + 200], 0.0f);
}

TEST(TinyWhisper, WritesEveryTensorTheLoaderAsksForInItsLayout) {
  const std::string bytes = tiny_whisper::tiny_whisper_writer(7).to_bytes();
  EXPECT_EQ(bytes, tiny_whisper::tiny_whisper_writer(7).to_bytes());
  EXPECT_NE(bytes, tiny_whisper::tiny_whisper_writer(8).to_bytes());
  EXPECT_LT(bytes.size(), 9u << 20);

  Reader r(bytes);
  EXPECT_EQ(r.get<uint32_t>(), tiny_whisper::kGgmlMagic);
  const int32_t want_hparams[] = {51864, 1500, 64, 4, 2, 448, 64, 4, 1, 80, 1};
  for (int32_t want : want_hparams) EXPECT_EQ(r.get<int32_t>(), want);
  EXPECT_EQ(r.get<int32_t>(), 80);
  EXPECT_EQ(r.get<int32_t>(), 201);
  for (int i = 0; i < 80 * 201; ++i) r.get<float>();

  const int32_t n_vocab = r.get<int32_t>();
  EXPECT_EQ(n_vocab, TinyWhisper::text_tokens);
  std::set<std::string> texts;
  for (int32_t i = 0; i < n_vocab; ++i) {
    const std::string t = r.text(r.get<uint32_t>());
    if (i == 0) EXPECT_EQ(t, " ");  // the decoder looks the space up by its text
    for (unsigned char c : t) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << i;
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(n_vocab));

  std::set<std::string> names;
  while (!r.at_end()) {
    const int32_t n_dims = r.get<int32_t>(), name_len = r.get<int32_t>(), type = r.get<int32_t>();
    ASSERT_TRUE(n_dims >= 1 && n_dims <= 3);
    size_t n = 1;
    for (int32_t d = 0; d < n_dims; ++d) n *= static_cast<size_t>(r.get<int32_t>());
    const std::string name = r.text(static_cast<size_t>(name_len));
    EXPECT_TRUE(names.insert(name).second) << name;
    // The loader's rule: matrices and convolutions in the model's type, the rest f32.
    const bool big = name.ends_with(".weight") && n_dims >= 2 && name != "encoder.positional_embedding";
    EXPECT_EQ(type, big ? 1 : 0) << name;
    r.text(n * (type == 1 ? 2 : 4));
  }
  // Inputs and outputs, 15 per encoder layer, 24 per decoder layer.
  EXPECT_EQ(names.size(), 11u + 15u * 2 + 24u * 1);
  for (const char* name : {"encoder.conv1.weight", "encoder.blocks.1.attn.key.weight", "decoder.token_embedding.weight",
                           "decoder.blocks.0.cross_attn.value.bias", "decoder.positional_embedding"})
    EXPECT_TRUE(names.contains(name)) << name;
}
