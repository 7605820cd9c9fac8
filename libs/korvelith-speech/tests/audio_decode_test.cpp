/*
 * Checks that audio files and byte buffers decode to 16 kHz mono float samples, or fail with the
 * expected error text. One group of tests shares a spoken sentence that is synthesised once and
 * encoded into many formats, with the decoded WAV as the yardstick for the others. A second group
 * builds small WAV buffers whose output can be worked out by hand. The last two tests forge a
 * length in a header and decode in a child process with limited memory, to show that the claimed
 * length does not decide how much is reserved.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>

#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/wav_bytes.hpp"

namespace au = korvelith_speech::audio;
namespace fs = std::filesystem;
using korvelith_testing::run_program;
using speech_testing::i16_bytes;
using speech_testing::wav_bytes;
using speech_testing::WavLayout;

namespace {

// One spoken sentence (espeak-ng, 22,050 Hz mono) converted by the ffmpeg command line.
class SpokenFixture : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these files and must not change them.
  // espeak-ng and ffmpeg have to be installed, or the asserts fail.
  static void SetUpTestSuite() {
    dir_ = new korvelith_testing::TempDir();
    auto spoken = run_program("espeak-ng", {"-w", (*dir_ / "speech.wav").string(),
                                            "Korvelith listens and writes down what you say."});
    ASSERT_EQ(spoken.status, 0) << spoken.err;
    // An empty list lets ffmpeg choose the codec from the extension. speech.ogg and
    // speech-opus.ogg share a container but not a codec, so one can be accepted and the other
    // refused.
    const std::map<std::string, std::vector<std::string>> encodings{
        {"speech.flac", {}},
        {"speech.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}},
        {"speech.m4a", {"-c:a", "aac", "-b:a", "64k"}},
        {"speech.ogg", {"-c:a", "libvorbis"}},
        {"speech.aac", {"-c:a", "aac", "-f", "adts"}},
        {"speech.opus", {"-c:a", "libopus"}},
        {"speech-opus.ogg", {"-c:a", "libopus", "-f", "ogg"}},
        {"speech.webm", {"-c:a", "libopus"}},
        {"speech.aiff", {}},
        {"speech.mp2", {"-c:a", "mp2"}},
    };
    for (const auto& [name, codec] : encodings) {
      std::vector<std::string> args{"-nostdin", "-loglevel", "error", "-y", "-i", (*dir_ / "speech.wav").string()};
      // The codec options go after -i and before the output name, because ffmpeg applies options
      // to the next file on the line.
      args.insert(args.end(), codec.begin(), codec.end());
      args.push_back((*dir_ / name).string());
      auto r = run_program("ffmpeg", args);
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const std::string& name) { return *dir_ / name; }
  static korvelith_testing::TempDir* dir_;
};
korvelith_testing::TempDir* SpokenFixture::dir_ = nullptr;

// A success turns into "decoded", which matches none of the expected prefixes, so an unexpected
// success fails with a readable message.
std::string error_of(const std::expected<std::vector<float>, std::string>& r) { return r ? "decoded" : r.error(); }

}  // namespace

TEST_F(SpokenFixture, EveryAcceptedFormatDecodesToTheSameLength) {
  auto reference = au::decode_file_to_mono_16k(file("speech.wav"));
  ASSERT_TRUE(reference) << reference.error();
  // At least a second of sound, so that the comparisons below cannot pass on empty or nearly empty
  // results.
  ASSERT_GT(reference->size(), 16'000u);
  // Lossless: the same samples.
  auto flac = au::decode_file_to_mono_16k(file("speech.flac"));
  ASSERT_TRUE(flac) << flac.error();
  EXPECT_EQ(*flac, *reference);
  // Lossy codecs add or trim up to one codec frame (at most 2,048 source samples, about
  // 1,486 at 16 kHz) around the speech.
  const long tolerance = 2048L * 16'000 / 22'050;
  for (const char* name : {"speech.mp3", "speech.m4a", "speech.ogg", "speech.aac"}) {
    auto got = au::decode_file_to_mono_16k(file(name));
    ASSERT_TRUE(got) << name << ": " << got.error();
    // Cast before subtracting: with unsigned sizes, a result one sample shorter than the reference
    // would wrap to a huge number.
    EXPECT_LE(std::labs(static_cast<long>(got->size()) - static_cast<long>(reference->size())), tolerance)
        << name << ": " << got->size() << " vs " << reference->size();
  }
  // The same bytes from memory, with and without the hint.
  auto bytes = korvelith_testing::read_file(file("speech.flac"));
  EXPECT_EQ(au::decode_bytes_to_mono_16k(bytes, "flac").value(), *reference);
  EXPECT_EQ(au::decode_bytes_to_mono_16k(bytes, std::nullopt).value(), *reference);
}

TEST_F(SpokenFixture, RefusedFormatsFailAtProbeOrCodec) {
  struct Case {
    const char* name;
    const char* prefix;
  };
  // The prefix shows how far decoding got: "probe: " means the container was not recognised,
  // "unsupported codec: " that it was but its audio was refused. The second decode has no file
  // name or hint to go by, so the content alone must lead to the same refusal.
  const Case cases[] = {
      {"speech.opus", "unsupported codec: "},    {"speech-opus.ogg", "unsupported codec: "},
      {"speech.webm", "probe: "},                {"speech.aiff", "probe: "},
      {"speech.mp2", "unsupported codec: "},
  };
  for (const auto& c : cases) {
    auto got = au::decode_file_to_mono_16k(file(c.name));
    EXPECT_TRUE(error_of(got).starts_with(c.prefix)) << c.name << ": " << error_of(got);
    auto from_bytes = au::decode_bytes_to_mono_16k(korvelith_testing::read_file(file(c.name)), std::nullopt);
    EXPECT_TRUE(error_of(from_bytes).starts_with(c.prefix)) << c.name << ": " << error_of(from_bytes);
  }
}

TEST_F(SpokenFixture, LogLineNamesTheFileRatesAndLength) {
  testing::internal::CaptureStderr();
  auto got = au::decode_file_to_mono_16k(file("speech.wav"));
  // Fetched before the assert, which returns on failure and would leave stderr captured.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  const std::string want_start = "[speech] decode+resample: speech.wav src=22050Hz/1ch → 16kHz mono, " +
                                 std::to_string(got->size()) + " samples (";
  EXPECT_TRUE(err.starts_with(want_start)) << err;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1fs audio) in ", static_cast<double>(got->size()) / 16000.0);
  EXPECT_NE(err.find(seconds), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("ms\n")) << err;
}

TEST(AudioDecode, GridChannelsAndLimits) {
  // 16 kHz mono: the first n - 1 samples unchanged.
  std::vector<std::int16_t> ramp;
  // The values run from -15000 to 14999 and wrap several times, so they fit 16 bits and a shifted
  // sample shows up. Dividing by 32768 is exact in a float, which allows the equality test below.
  for (int i = 0; i < 4000; ++i) ramp.push_back(static_cast<std::int16_t>((i * 37) % 30000 - 15000));
  auto same = au::decode_bytes_to_mono_16k(wav_bytes({}, i16_bytes(ramp)), "wav");
  ASSERT_TRUE(same) << same.error();
  ASSERT_EQ(same->size(), ramp.size() - 1);
  for (std::size_t i = 0; i < same->size(); ++i) ASSERT_EQ((*same)[i], ramp[i] / 32768.0f) << i;

  // 8 kHz: the input samples with their midpoints between them.
  auto twice = au::decode_bytes_to_mono_16k(wav_bytes({.rate = 8000}, i16_bytes({0, 16384, 0, -16384})), "wav");
  ASSERT_TRUE(twice) << twice.error();
  // Four samples give (4 - 1) * 2 = 6 outputs, at input positions 0, 0.5, 1, 1.5, 2 and 2.5. The
  // last input sample serves only as the far end of the final midpoint.
  EXPECT_EQ(*twice, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.25f, 0.0f, -0.25f}));

  // 48 kHz stereo of opposite signs: silence, every third frame kept.
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 4800; ++i) {
    // An amplitude of 10000 keeps -v within 16 bits. The two channels cancel only if they are
    // averaged; taking just one of them would leave the sine.
    const auto v = static_cast<std::int16_t>(10000 * std::sin(i * 0.05));
    stereo.push_back(v);
    stereo.push_back(static_cast<std::int16_t>(-v));
  }
  auto silent = au::decode_bytes_to_mono_16k(wav_bytes({.channels = 2, .rate = 48000}, i16_bytes(stereo)), "wav");
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ(silent->size(), 1600u);
  for (float s : *silent) ASSERT_EQ(s, 0.0f);

  struct Case {
    std::string bytes;
    const char* want;
  };
  // 7999 is one below the minimum rate. The last two inputs carry the "wav" hint and still fail at
  // the probe, so the hint does not stand in for a real header.
  const Case cases[] = {
      {wav_bytes({.rate = 7999}, i16_bytes({1, 2, 3})), "sample rate 7999 Hz is too low for speech (minimum 8000 Hz)"},
      {wav_bytes({}, ""), "file decoded to zero samples"},
      {"", "probe: "},
      {"plain words, not audio", "probe: "},
  };
  for (const auto& c : cases) {
    auto got = au::decode_bytes_to_mono_16k(c.bytes, "wav");
    EXPECT_TRUE(error_of(got).starts_with(c.want)) << error_of(got);
  }
  auto missing = au::decode_file_to_mono_16k("/nonexistent/a.wav");
  EXPECT_EQ(error_of(missing), "open /nonexistent/a.wav: No such file or directory");
}

namespace {

// Decodes `bytes` in a child whose address space may grow by 64 MB at most; `check` judges
// the result there.
bool decodes_within_64mb(const std::string& bytes, const char* hint,
                         const std::function<bool(const std::expected<std::vector<float>, std::string>&)>& check) {
  std::uint64_t vm_kb = 0;
  std::ifstream status("/proc/self/status");
  // Skips the 7 characters of "VmSize:"; stoull passes over the blanks and stops before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) vm_kb = std::stoull(line.substr(7));
  if (vm_kb == 0) return false;
  // The limit counts what is already mapped, so the 64 MB are added to the present size: 200,000
  // kB gives 204,800,000 + 67,108,864 bytes. Running out of memory counts as a failed check.
  return korvelith_testing::in_child_with_memory_limit((vm_kb << 10) + (64u << 20), [&] {
    try {
      return check(au::decode_bytes_to_mono_16k(bytes, hint));
    } catch (const std::bad_alloc&) {
      return false;
    }
  });
}

}  // namespace

TEST(AudioDecode, LyingWavLengthReservesLittle) {
  // 2 KB of samples behind a header that claims four hours.
  const std::string wav =
      wav_bytes({.declared_data = 4u * 3600 * 16000 * 2}, i16_bytes(std::vector<std::int16_t>(1000, 7)));
  // Four hours at 16 kHz are 230,400,000 samples, over 900 MB as floats, so reserving by the
  // header would break the limit. Either the 999 samples really there or the zero-samples error is
  // accepted.
  EXPECT_TRUE(decodes_within_64mb(wav, "wav", [](const auto& got) {
    return got ? got->size() == 999 : got.error() == "file decoded to zero samples";
  }));
}

TEST_F(SpokenFixture, LyingFlacLengthReservesLittle) {
  // The stream header's 36-bit sample count, patched to claim four hours at 22,050 Hz.
  std::string flac = korvelith_testing::read_file(file("speech.flac"));
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  std::uint64_t packed = 0;
  // Offset 18 is 4 bytes of marker, 4 of block header and 10 of block and frame sizes. The next 8
  // big-endian bytes hold rate, channels and sample width in the upper 28 bits and the sample
  // count in the lower 36, so the mask changes the count alone.
  for (int i = 0; i < 8; ++i) packed = (packed << 8) | static_cast<unsigned char>(flac[18 + i]);
  packed = (packed & ~((std::uint64_t{1} << 36) - 1)) | (std::uint64_t{4} * 3600 * 22'050);
  for (int i = 7; i >= 0; --i, packed >>= 8) flac[18 + i] = static_cast<char>(packed & 0xFF);
  // Taken from the unpatched file: the forged count must not change how many samples come out.
  const std::size_t want = au::decode_file_to_mono_16k(file("speech.flac")).value().size();
  EXPECT_TRUE(decodes_within_64mb(flac, "flac", [&](const auto& got) { return got && got->size() == want; }));
}
