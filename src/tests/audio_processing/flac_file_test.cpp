/*
 * Checks the FLAC encoder and decoder against each other and against independent readers. The
 * encoded bytes are walked frame by frame with libFLAC, listed with metaflac and verified with the
 * flac tool, so a mistake shared by the encoder and its own decoder would still show. Further
 * tests cover exact round trips, input the encoder must refuse, and bytes the decoder must refuse
 * with a telling error. Samples are interleaved and counted over all channels, so 20,000 stereo
 * samples are 10,000 FLAC samples.
 */
#include "korvelith_lib/audio_processing/flac_file.hpp"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
namespace flac = korvelith_lib::flac_file;
using korvelith_testing::TempDir;

namespace {

// Full-range noise barely compresses, so the encoded size stays close to two bytes a sample and a
// test can tell roughly which frame a byte offset falls in. The fixed seed makes runs repeat.
std::vector<std::int16_t> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<std::int16_t> v(n);
  for (auto& s : v) s = static_cast<std::int16_t>(d(rng));
  return v;
}

// A smooth wave, the opposite of the noise: it is easy to predict and so takes the encoder's
// compressing paths.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(12000 * std::sin(i * 0.05));
  return v;
}

fs::path write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller hands the path to another program.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

// Comparable as a whole, so that a file's frames can be checked against a literal list.
struct Frame {
  std::uint64_t number;
  std::uint32_t blocksize;
  bool operator==(const Frame&) const = default;
};

// The frames as written: libFLAC's decoder finds each one and reports it as a sample
// number, so the header's own blocking strategy and frame number are read from its bytes.
std::vector<Frame> frames_of(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::vector<Frame> frames;
  std::uint32_t blocksize = 0;
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  // Captures nothing, as libFLAC takes a plain function pointer. The block size gets out through
  // the client data pointer instead.
  auto on_write = [](const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const[],
                     void* data) -> FLAC__StreamDecoderWriteStatus {
    *static_cast<std::uint32_t*>(data) = f->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto on_error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) { ADD_FAILURE(); };
  EXPECT_EQ(FLAC__stream_decoder_init_file(d, file.c_str(), on_write, nullptr, on_error, &blocksize),
            FLAC__STREAM_DECODER_INIT_STATUS_OK);
  EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_metadata(d));
  for (;;) {
    FLAC__uint64 at = 0;
    // Asked before the frame is decoded, so the position is that of the frame's first header byte.
    EXPECT_TRUE(FLAC__stream_decoder_get_decode_position(d, &at));
    // Cleared before each step. At the end of the stream no frame is written, the value stays 0
    // and the loop ends.
    blocksize = 0;
    EXPECT_TRUE(FLAC__stream_decoder_process_single(d));
    if (blocksize == 0) break;
    EXPECT_LT(at + 4, bytes.size());
    // Sync code with the fixed-blocksize strategy, then (after two bytes) the frame
    // number, a single byte below 128.
    EXPECT_EQ(bytes[at], 0xFF);
    // The lowest bit of this byte is the blocking strategy. A stream with variable block sizes
    // would have 0xF9 here and count samples instead of frames.
    EXPECT_EQ(bytes[at + 1], 0xF8);
    EXPECT_LT(bytes[at + 4], 0x80);
    frames.push_back({bytes[at + 4], blocksize});
  }
  FLAC__stream_decoder_delete(d);
  return frames;
}

TEST(FlacFile, StereoFileHoldsOnlyStreaminfoAndNumberedFixedBlocks) {
  TempDir tmp;
  const auto input = noise(20000);
  auto bytes = flac::encode(input, 2);
  ASSERT_TRUE(bytes) << bytes.error();
  const fs::path file = write_bytes(tmp / "a.flac", *bytes);

  // 10,000 samples per channel make two blocks of 4096 and a last one of 1808.
  EXPECT_EQ(frames_of(file, *bytes), (std::vector<Frame>{{0, 4096}, {1, 4096}, {2, 1808}}));

  auto list = korvelith_testing::run_program("metaflac", {"--list", file.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string& out = list.out;
  std::size_t blocks = 0;
  // Stepping one past each hit keeps the search from finding the same heading again.
  for (std::size_t at = 0; (at = out.find("METADATA block #", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, 1u) << out;
  // Minimum and maximum are both 4096 although the last block is shorter: in a stream of fixed
  // block size the last block does not count towards the minimum.
  for (const char* line : {"type: 0 (STREAMINFO)", "is last: true", "minimum blocksize: 4096 samples",
                           "maximum blocksize: 4096 samples", "sample_rate: 16000 Hz", "channels: 2",
                           "bits-per-sample: 16", "total samples: 10000"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("MD5 signature: 00000000000000000000000000000000"), std::string::npos) << out;
  // In STREAMINFO a frame size of 0 means unknown, so this shows that the block was completed once
  // the frames had been written.
  EXPECT_EQ(out.find("minimum framesize: 0 bytes"), std::string::npos) << out;

  // The reference tool decodes it and checks the MD5 signature against the audio.
  auto test = korvelith_testing::run_program("flac", {"-t", "-s", file.string()});
  EXPECT_EQ(test.status, 0) << test.err;
}

TEST(FlacFile, DecodeGivesBackWhatWasEncoded) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::uint16_t channels;
  };
  // The lengths leave a short last block: 9000 stereo frames end in one of 808, the 48,005 mono
  // samples in one of 2949. The extremes make only three frames and jump between the limits of 16
  // bits, where a predictor's differences need more than 16.
  const Case cases[] = {
      {"stereo noise", noise(2 * 9000, 3), 2},
      {"stereo silence", std::vector<std::int16_t>(2 * 16000, 0), 2},
      {"mono track", tone(16000 * 3 + 5), 1},
      {"extremes", {-32768, 32767, -32768, 32767, 0, -1}, 2},
  };
  for (const auto& c : cases) {
    auto bytes = flac::encode(c.samples, c.channels);
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
    auto back = flac::decode(*bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    // The channel count is not passed to decode, so it has to come from the stream's own header.
    EXPECT_EQ(back->channels, c.channels) << c.name;
    EXPECT_EQ(back->samples, c.samples) << c.name;
  }
}

TEST(FlacFile, EncodeRefusesWhatItCannotWriteFaithfully) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::uint16_t channels;
    // Compares the start of the message alone, which names the step that refused.
    std::string error_prefix;
  };
  // Three samples cannot fill two channels evenly, and FLAC carries one to eight channels, so both
  // 0 and 9 are refused at the header.
  const Case cases[] = {
      // FLAC reads a total of 0 as "unknown", so the round trip cannot confirm it.
      {"empty", {}, 2, "flac round trip changed the audio"},
      {"half a frame", {1, 2, 3}, 2, "flac read: "},
      {"no channels", {1, 2}, 0, "flac header: "},
      {"more channels than FLAC carries", std::vector<std::int16_t>(9 * 10, 1), 9, "flac header: "},
  };
  for (const auto& c : cases) {
    auto bytes = flac::encode(c.samples, c.channels);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_TRUE(bytes.error().starts_with(c.error_prefix)) << c.name << ": " << bytes.error();
  }
}

TEST(FlacFile, DecodeRefusesCutAndForeignBytes) {
  auto bytes = flac::encode(noise(20000), 2);
  ASSERT_TRUE(bytes) << bytes.error();

  // Cut inside the second frame: what is whole decodes, and the shortfall is named.
  std::vector<std::uint8_t> cut(bytes->begin(), bytes->begin() + bytes->size() / 2);
  auto short_read = flac::decode(cut);
  ASSERT_FALSE(short_read);
  // One whole block was read: 4096 samples in each of two channels make 8192. Both figures count
  // samples over all channels, which is why the total is 20000 and not 10000.
  EXPECT_EQ(short_read.error(), "flac file is cut short: 8192 samples of 20000");

  // Damage inside the stream is a decoding error, not a short file.
  std::vector<std::uint8_t> damaged = *bytes;
  // Changes one byte about 60 percent in, inside the second frame, and keeps the length. The
  // frame's checksum no longer fits.
  damaged[damaged.size() * 6 / 10] ^= 0x5A;
  auto bad = flac::decode(damaged);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("flac decode: ")) << bad.error();

  const std::string text = "RIFF this is a wave file, not a FLAC one";
  auto foreign = flac::decode(std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("flac open: ")) << foreign.error();

  // No bytes at all fail in the same way as a foreign file, not as one that is cut short.
  auto nothing = flac::decode({});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().starts_with("flac open: ")) << nothing.error();
}

}  // namespace
