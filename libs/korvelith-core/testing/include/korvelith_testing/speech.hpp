#pragma once

// Speech for tests of the transcription paths: real spoken audio, and the tiny
// random-weight whisper model that the real whisper-server transcribes (into noise).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvelith_testing {

// `text` spoken by espeak-ng, written to `out` as a 16 kHz mono 16-bit WAV (sox
// converts). Fails the calling test (and returns `out` anyway) when either tool fails.
std::filesystem::path spoken_wav(const std::filesystem::path& out, const std::string& text);

// `text` spoken by espeak-ng as 16 kHz mono samples (16-bit values ÷ 32767), from where
// the voice starts: espeak-ng begins with a little silence. `stem` names the files made
// on the way (`stem`.wav and `stem`.raw).
std::vector<float> spoken_samples(const std::filesystem::path& stem, const std::string& text);

// The tiny whisper model written into `dir` as ggml-tiny-random.bin, a name the model
// listings recognise.
std::filesystem::path tiny_whisper_model(const std::filesystem::path& dir, std::uint64_t seed = 1);

}  // namespace korvelith_testing
