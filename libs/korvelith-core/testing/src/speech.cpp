/*
 * Makes speech input for tests: espeak-ng speaks a text, sox converts it to 16 kHz mono with 16
 * bits, and the samples can be had as floats. It also writes a small Whisper model from a seed. A
 * tool that fails is recorded as a test failure, but the functions carry on and still return.
 */
#include "korvelith_testing/speech.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_whisper/tiny_model.hpp"

namespace korvelith_testing {

namespace fs = std::filesystem;

fs::path spoken_wav(const fs::path& out, const std::string& text) {
  const fs::path raw = out.string() + ".espeak.wav";
  const auto say = run_program("espeak-ng", {"-w", raw.string(), text});
  EXPECT_EQ(say.status, 0) << say.err;
  const auto convert = run_program("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()});
  EXPECT_EQ(convert.status, 0) << convert.err;
  std::error_code ec;
  fs::remove(raw, ec);
  return out;
}

std::vector<float> spoken_samples(const fs::path& stem, const std::string& text) {
  const fs::path wav = spoken_wav(stem.string() + ".wav", text);
  const fs::path raw = stem.string() + ".raw";
  const auto convert = run_program("sox", {wav.string(), "-t", "raw", "-e", "signed", "-b", "16", "-L", raw.string()});
  EXPECT_EQ(convert.status, 0) << convert.err;
  const std::string bytes = read_file(raw);
  // Two bytes make one sample; an odd byte at the end would be dropped.
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    // 16384 becomes about 0.5, and -32768 lands just below -1.
    out[i] = v / 32767.0f;
  }
  // Cuts the silence before the speech: the first sample kept has a magnitude of at least 656 of
  // 32767. If none is that loud, the result is empty.
  out.erase(out.begin(), std::find_if(out.begin(), out.end(), [](float v) { return std::abs(v) > 0.02f; }));
  return out;
}

fs::path tiny_whisper_model(const fs::path& dir, std::uint64_t seed) {
  fs::create_directories(dir);
  const fs::path model = dir / "ggml-tiny-random.bin";
  tiny_whisper::make_tiny_whisper(model, seed);
  return model;
}

}  // namespace korvelith_testing
