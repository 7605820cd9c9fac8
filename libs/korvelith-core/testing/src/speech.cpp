#include "korvelith_testing/speech.hpp"

#include <gtest/gtest.h>

#include "korvelith_testing/command.hpp"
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

fs::path tiny_whisper_model(const fs::path& dir, std::uint64_t seed) {
  fs::create_directories(dir);
  const fs::path model = dir / "ggml-tiny-random.bin";
  tiny_whisper::make_tiny_whisper(model, seed);
  return model;
}

}  // namespace korvelith_testing
