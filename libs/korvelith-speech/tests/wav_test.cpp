/*
 * Tests the audio helpers: splitting a sample count into ranges, converting floats, cutting
 * length-prefixed frames out of a byte buffer, and writing and reading WAV data. The WAV cases
 * build their input with wav_bytes, whose layout fields can contradict the payload, which is how
 * truncated files are made. The output of encode_wav_i16 is compared with such a header and then
 * read back through wav_to_pcm16.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/wav_bytes.hpp"

namespace au = korvelith_speech::audio;
using speech_testing::f32_bytes;
using speech_testing::i16_bytes;
using speech_testing::wav_bytes;
using speech_testing::WavLayout;

TEST(AudioChunks, RangesCoverTheSamples) {
  using R = au::SampleRange;
  struct Case {
    std::size_t total;
    std::uint32_t rate, seconds;
    std::vector<R> want;
  };
  // Ranges are half-open and rate * seconds samples long, here 16,000 * 30 = 480,000, with the
  // last one cut at the total. A rate of 0 makes the product 0, and the step is then 1 so that the
  // split still advances.
  const Case cases[] = {
      {1'000'000, 16'000, 30, {{0, 480'000}, {480'000, 960'000}, {960'000, 1'000'000}}},
      {960'000, 16'000, 30, {{0, 480'000}, {480'000, 960'000}}},
      {0, 16'000, 30, {}},
      {3, 0, 30, {{0, 1}, {1, 2}, {2, 3}}},
      {2, 1, 1, {{0, 1}, {1, 2}}},  // a product of 1 is below 2
      {5, 2, 1, {{0, 2}, {2, 4}, {4, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(au::chunk_ranges(c.total, c.rate, c.seconds), c.want) << c.total;
}

TEST(AudioSamples, FloatToI16) {
  struct Case {
    float in;
    std::int16_t want;
  };
  // Input is clamped to -1..1, multiplied by 32767 and truncated toward zero: 0.5 gives 16383.5
  // and then 16383. The scale is symmetric, so even -2.0 stops at -32767.
  const Case cases[] = {{1.5f, 32767},       {-1.0f, -32767},   {0.99999f, 32766}, {-2.0f, -32767},
                        {0.0f, 0},           {-0.00001f, 0},    {0.5f, 16383},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) EXPECT_EQ(au::f32_to_i16(c.in), c.want) << c.in;
}

TEST(AudioFrames, DrainKeepsTheIncompleteTail) {
  // A frame is a four-byte little-endian length and then that many bytes. The literal is split
  // before abc because the hex escape would otherwise take those letters as digits, and the size
  // is passed because the text holds zero bytes.
  std::string buf("\x03\x00\x00\x00" "abc" "\x00\x00", 9);
  auto frames = au::drain_frames(buf);
  ASSERT_EQ(frames, std::vector<std::string>{"abc"});
  EXPECT_EQ(buf, std::string("\x00\x00", 2));
  buf += std::string("\x00\x00" "\x05\x00\x00\x00" "hel", 9);  // an empty frame, then a partial one
  frames = au::drain_frames(buf);
  ASSERT_EQ(frames, std::vector<std::string>{""});
  EXPECT_EQ(buf, std::string("\x05\x00\x00\x00" "hel", 7));
  buf += "lo";
  EXPECT_EQ(au::drain_frames(buf), std::vector<std::string>{"hello"});
  EXPECT_TRUE(buf.empty());
  std::string short_buf("\x01\x00", 2);
  EXPECT_TRUE(au::drain_frames(short_buf).empty());
  EXPECT_EQ(short_buf.size(), 2u);
}

TEST(AudioWav, EncodeWritesTheCanonicalHeader) {
  std::vector<std::int16_t> samples(16'000, 0);
  samples[1] = -2;
  auto wav = au::encode_wav_i16(samples, 16'000);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 32'044u);
  // The empty payload leaves just the 44-byte header to compare, so the 32,000 data bytes have to
  // be declared by hand.
  EXPECT_EQ(wav->substr(0, 44), wav_bytes({.declared_data = 32'000}, ""));
  // Sample 1 starts at 44 + 2 = 46, and -2 is stored low byte first as FE FF.
  EXPECT_EQ(wav->substr(46, 2), std::string("\xfe\xff", 2));
  auto empty = au::encode_wav_i16({}, 8'000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
  auto pcm = au::wav_to_pcm16(*wav);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->bytes, wav->substr(44));
  EXPECT_EQ(pcm->sample_rate, 16'000u);
  EXPECT_EQ(pcm->channels, 1);
}

TEST(AudioWav, ReadMonoI16) {
  korvelith_testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;  // empty: reads
  };
  const std::vector<std::int16_t> samples{1, -1, 32767, -32768};
  // Errors are matched as prefixes. Declaring 1,000,000 data bytes over the 8 present passes the
  // opening step and fails on reading, while junk already fails on opening.
  const Case cases[] = {
      {"mono.wav", wav_bytes({.rate = 22'050}, i16_bytes(samples)), ""},
      {"stereo.wav", wav_bytes({.channels = 2}, i16_bytes(samples)), "expected mono 16-bit WAV, got 2ch/16bit"},
      {"float.wav", wav_bytes({.format = 3, .bits = 32}, f32_bytes({0.5f})), "expected mono 16-bit WAV, got 1ch/32bit"},
      {"short.wav", wav_bytes({.declared_data = 1'000'000}, i16_bytes(samples)), "read wav: "},
      {"junk.wav", "not a wave file at all", "open "},
  };
  for (const auto& c : cases) {
    auto path = korvelith_testing::write_file(tmp / c.name, c.bytes);
    auto got = au::read_wav_i16(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->samples, samples);
      EXPECT_EQ(got->sample_rate, 22'050u);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.want_error)) << c.name << ": " << got.error();
    }
  }
  auto missing = au::read_wav_i16(tmp / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (tmp / "none.wav").string() + ": No such file or directory");
}

TEST(AudioWav, Pcm16OnlyFromIntegerSixteenBit) {
  // Unlike read_wav_i16, wav_to_pcm16 accepts stereo and reports the channel count, but it still
  // insists on 16-bit integers and on as many bytes as the header declares.
  const std::string stereo = i16_bytes({1, 2, 3, 4});
  auto pcm = au::wav_to_pcm16(wav_bytes({.channels = 2, .rate = 44'100}, stereo));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->bytes, stereo);  // interleaved as stored
  EXPECT_EQ(pcm->channels, 2);
  EXPECT_EQ(pcm->sample_rate, 44'100u);
  EXPECT_FALSE(au::wav_to_pcm16(wav_bytes({.format = 3, .bits = 32}, f32_bytes({0.5f, -0.5f}))));
  EXPECT_FALSE(au::wav_to_pcm16(wav_bytes({.bits = 8}, "\x80\x81")));
  EXPECT_FALSE(au::wav_to_pcm16(wav_bytes({.declared_data = 64}, stereo)));  // ends part-way
  EXPECT_FALSE(au::wav_to_pcm16("RIFF"));
}
