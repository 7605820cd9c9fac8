/*
 * Checks how played audio is queued by sample index and matched with the microphone's frames. A
 * Timeline is a run of samples with the index of its first one, the origin: audio is mixed in at
 * an index, taken out frame by frame, and cut off when playback is cleared. Audio arrives as
 * base64 PCM with a start in milliseconds, both checked when parsed. Shared turns times in seconds
 * into indices through a clock offset learned from microphone reads, so a read has to be noted
 * before anything can be placed or cleared.
 */
#include "korvelith_lib/voice_chat/far_end.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvelith_core/base64.hpp"
#include "korvelith_lib/voice_chat/pipeline.hpp"

namespace vc = korvelith_lib::voice_chat;
using vc::far_end::Timeline;

namespace {

std::vector<float> queued(const Timeline& t) { return {t.samples.begin(), t.samples.end()}; }

TEST(FarEndTimeline, InsertMixesWhatLiesAheadAndDropsWhatWasConsumed) {
  struct Insert {
    std::uint64_t start;
    std::vector<float> audio;
  };
  struct Case {
    const char* name;
    std::uint64_t origin;
    std::vector<Insert> inserts;
    std::uint64_t want_origin;
    std::vector<float> want;
  };
  // An empty timeline jumps to its first insert, from 100 to 250, while one that holds audio keeps
  // its origin and fills the gap with zeros. Audio at 98 with the origin at 100 loses its first
  // two samples. The limit is counted from the origin and is inclusive: 28,800,000 samples are 30
  // × 60 s at 16,000 a second. Ignored audio must not move the origin either.
  const Case cases[] = {
      {"two inserts at one index are heard as their sum", 0, {{0, {0.1f, 0.2f}}, {0, {0.3f, 0.4f, 0.5f}}}, 0,
       {0.4f, 0.6f, 0.5f}},
      {"a first insert ahead moves the origin to it", 100, {{250, {0.5f}}}, 250, {0.5f}},
      {"a later insert ahead is reached through silence", 0, {{0, {0.5f}}, {3, {0.25f}}}, 0,
       {0.5f, 0.0f, 0.0f, 0.25f}},
      {"audio wholly before the origin is ignored", 100, {{10, std::vector<float>(90, 0.5f)}}, 100, {}},
      {"the part before the origin is dropped", 100, {{98, {0.1f, 0.2f, 0.3f, 0.4f}}}, 100, {0.3f, 0.4f}},
      {"an empty slice changes nothing", 100, {{300, {}}}, 100, {}},
      {"30 minutes ahead is still placed", 5, {{5 + 28'800'000, {0.5f}}}, 5 + 28'800'000, {0.5f}},
      {"beyond 30 minutes ahead is ignored", 5, {{5 + 28'800'001, {0.5f}}}, 5, {}},
  };
  for (const auto& c : cases) {
    Timeline t;
    t.origin = c.origin;
    for (const auto& i : c.inserts) t.insert(i.start, i.audio);
    EXPECT_EQ(t.origin, c.want_origin) << c.name;
    EXPECT_EQ(queued(t), c.want) << c.name;
  }
}

TEST(FarEndTimeline, EachMicrophoneFrameTakesTheAudioPlayedDuringIt) {
  struct Case {
    const char* name;
    std::uint64_t origin;
    std::vector<float> samples;
    std::uint64_t cursor;
    std::vector<float> want_frame;
    bool want_sound;
    std::uint64_t want_origin;
    std::vector<float> want_left;
  };
  // A frame of four at cursor 10 covers indices 10 to 13. With the origin at 12 it gets two zeros
  // and then two samples, one sample is left and the origin becomes 14. The origin moves to the
  // frame's end unless it already lies beyond it, as 20 does. Sound means a magnitude above
  // 0.0001; exactly 0.0001 is still silence.
  const Case cases[] = {
      {"aligned", 10, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 10, {0.1f, 0.2f, 0.3f, 0.4f}, true, 14, {0.5f}},
      {"starting inside the frame", 12, {0.1f, 0.2f, 0.3f}, 10, {0, 0, 0.1f, 0.2f}, true, 14, {0.3f}},
      {"what lies before the frame is dropped", 8, {0.1f, 0.2f, 0.3f, 0.4f}, 10, {0.3f, 0.4f, 0, 0}, true, 14, {}},
      {"all of it before the frame", 0, {0.1f, 0.2f}, 10, {0, 0, 0, 0}, false, 14, {}},
      {"later audio waits", 20, {0.5f}, 10, {0, 0, 0, 0}, false, 20, {0.5f}},
      {"an empty timeline follows the frames", 0, {}, 10, {0, 0, 0, 0}, false, 14, {}},
      {"near silence carries no sound", 10, {0.0001f, -0.0001f, 0, 0}, 10, {0.0001f, -0.0001f, 0, 0}, false, 14,
       {}},
      {"just above it does", 10, {0, -0.00011f}, 10, {0, -0.00011f, 0, 0}, true, 14, {}},
  };
  for (const auto& c : cases) {
    Timeline t;
    t.origin = c.origin;
    t.samples.assign(c.samples.begin(), c.samples.end());
    // Filled with a value no case expects, so a sample that take_frame leaves unwritten shows up.
    std::vector<float> frame(4, 9.0f);
    EXPECT_EQ(t.take_frame(c.cursor, frame), c.want_sound) << c.name;
    EXPECT_EQ(frame, c.want_frame) << c.name;
    EXPECT_EQ(t.origin, c.want_origin) << c.name;
    EXPECT_EQ(queued(t), c.want_left) << c.name;
  }
}

TEST(FarEndTimeline, ClearingKeepsWhatLiesBeforeThePresent) {
  struct Case {
    const char* name;
    std::uint64_t present;
    std::vector<float> want;
  };
  // With the origin at 100, a present of 102 keeps 102 − 100 = 2 samples. A present of 50 has to
  // be caught before that subtraction, which would wrap around in unsigned numbers and keep
  // everything.
  const Case cases[] = {
      {"inside", 102, {0.1f, 0.2f}},
      {"at the origin", 100, {}},
      {"before the origin", 50, {}},
      {"beyond the end", 110, {0.1f, 0.2f, 0.3f}},
  };
  for (const auto& c : cases) {
    Timeline t;
    t.origin = 100;
    t.samples = {0.1f, 0.2f, 0.3f};
    t.keep_before(c.present);
    EXPECT_EQ(queued(t), c.want) << c.name;
    EXPECT_EQ(t.origin, 100u) << c.name;
  }
}

TEST(FarEndReference, SamplesAreSigned16BitLittleEndianOver32767) {
  // The length is passed because the data holds zero bytes, and a plain C string would end at the
  // first of them.
  const std::string bytes("\xff\x7f\x00\x80\x01\x00\xff\xff\x00\x40\x07", 11);
  const auto s = vc::far_end::decode_pcm(bytes);
  ASSERT_EQ(s.size(), 5u);  // the odd byte is ignored
  EXPECT_EQ(s[0], 1.0f);
  // Dividing by 32767 makes the largest sample exactly 1, so the smallest falls slightly below -1.
  // Code that uses these samples cannot count on a range of -1 to 1.
  EXPECT_EQ(s[1], -32768.0f / 32767.0f);
  EXPECT_EQ(s[2], 1.0f / 32767.0f);
  EXPECT_EQ(s[3], -1.0f / 32767.0f);
  EXPECT_EQ(s[4], 16384.0f / 32767.0f);
}

TEST(FarEndReference, ChecksTheStartAndTheLength) {
  const auto b64 = [](std::size_t n) { return korvelith_core::base64::encode(std::string(n, '\x01')); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities are refused like NaN and not clamped, unlike finite starts that are out of range.
  for (double bad : {nan, inf, -inf}) {
    auto r = vc::far_end::parse_reference(bad, b64(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "start_in_ms is not a number");
  }
  auto garbled = vc::far_end::parse_reference(0, "AQ=?");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("pcm: ")) << garbled.error();

  // The limit counts whole samples: 3,840,001 bytes are 1,920,000 samples and an ignored odd byte,
  // which is 120 s at 16,000 a second. One more byte completes a sample too many.
  auto longest = vc::far_end::parse_reference(500, b64(3'840'001));
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(longest->samples.size(), 1'920'000u);
  EXPECT_EQ(longest->start_in_ms, 500);
  auto too_long = vc::far_end::parse_reference(500, b64(3'840'002));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "reference buffer too long");

  // Finite starts are clamped to between -1,000 and 120,000 ms instead of being refused, and empty
  // audio is valid.
  EXPECT_EQ(vc::far_end::parse_reference(-5000, "").value().start_in_ms, -1000);
  EXPECT_EQ(vc::far_end::parse_reference(500000, "").value().start_in_ms, 120000);
  EXPECT_TRUE(vc::far_end::parse_reference(0, "").value().samples.empty());
}

TEST(FarEndShared, AudioIsPlacedOnTheMicrophoneClockOnceItIsKnown) {
  vc::Shared shared;
  const std::vector<float> audio{0.5f};
  // Before the first microphone read nothing can be placed, nor cleared.
  shared.place(1.0, audio);
  shared.clear_from(1.0);
  EXPECT_TRUE(shared.far_end.samples.empty());
  EXPECT_EQ(shared.far_end.origin, 0u);

  // 8,000 samples in 0.6 s: the microphone runs 1,600 samples behind the wall clock.
  shared.note_mic_read(8000, 0.6);
  ASSERT_TRUE(shared.clock_offset);
  EXPECT_DOUBLE_EQ(*shared.clock_offset, -1600);
  // Later estimates move it by a twentieth of the difference.
  shared.note_mic_read(20000, 1.0);  // estimate 4,000
  // The estimate is 20,000 − 1.0 × 16,000 = 4,000, which differs from -1,600 by 5,600, so the
  // offset moves by 280 to -1,320. A single late read thus shifts the placement only a little.
  EXPECT_DOUBLE_EQ(*shared.clock_offset, -1600 + 5600 * 0.05);

  shared.clock_offset = 0.5;
  struct Case {
    double at;
    std::uint64_t want;
  };
  // The index is the time × 16,000 plus the offset, rounded: 16,000.5 gives 16,001. A time of -0.5
  // gives 1 and not 0, so a negative time is raised to 0 before the offset is added.
  const Case cases[] = {{1.0, 16001}, {0.0, 1}, {-0.5, 1}};
  for (const auto& c : cases) EXPECT_EQ(vc::index_at(c.at, *shared.clock_offset), c.want) << c.at;
  EXPECT_EQ(vc::index_at(0.0, -0.5), 0u);  // halves away from zero, then not below 0
  EXPECT_EQ(vc::index_at(0.0, -2.5), 0u);
  EXPECT_EQ(vc::index_at(0.0, 2.5), 3u);

  shared.clock_offset = 0;
  shared.place(1.0, std::vector<float>(16000, 0.25f));
  EXPECT_EQ(shared.far_end.origin, 16000u);
  EXPECT_EQ(shared.far_end.samples.size(), 16000u);
  // The audio covers indices 16,000 to 31,999, and 1.5 s is index 24,000, so the first 8,000
  // samples stay.
  shared.clear_from(1.5);
  EXPECT_EQ(shared.far_end.samples.size(), 8000u);
}

}  // namespace
