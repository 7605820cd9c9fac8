#include "korvelith_lib/audio/downmix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace audio = korvelith_lib::audio;

namespace {

std::vector<float> pushed(audio::StreamingDownmix& d, const std::vector<float>& in) {
  std::vector<float> out;
  d.push(in, out);
  return out;
}

}  // namespace

TEST(StreamingDownmix, SixteenKilohertzMonoIsTheInputOneSampleBehind) {
  auto d = audio::StreamingDownmix::for_device(16000, 1);
  const std::vector<float> first{0.1f, -0.2f, 0.3f, 0.4f};
  const std::vector<float> second{0.5f, -0.6f, 0.7f};
  // The first frame comes out at once, every later one when the frame after it arrives.
  EXPECT_EQ(pushed(d, first), (std::vector<float>{0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(pushed(d, second), (std::vector<float>{0.4f, 0.5f, -0.6f}));
}

TEST(StreamingDownmix, FortyEightKilohertzStereoTakesEveryThirdFramesMean) {
  auto d = audio::StreamingDownmix::for_device(48000, 2);
  EXPECT_EQ(d.step, 3.0);
  EXPECT_EQ(d.inv_channels, 0.5f);
  std::vector<float> in;
  for (int frame = 0; frame < 13; ++frame) {
    in.push_back(0.01f * static_cast<float>(frame));
    in.push_back(-0.03f * static_cast<float>(frame) + 0.25f);
  }
  in.push_back(0.9f);  // half a frame: dropped
  std::vector<float> want;
  for (int frame = 0; frame <= 9; frame += 3) want.push_back(0.5f * (in[2 * frame] + in[2 * frame + 1]));
  // Frame 12 is due once frame 13 arrives.
  EXPECT_EQ(pushed(d, in), want);
}

TEST(StreamingDownmix, FortyFourPointOneKeepsOneGridAcrossBuffers) {
  auto whole = audio::StreamingDownmix::for_device(44100, 1);
  EXPECT_EQ(whole.step, 2.75625);
  constexpr int kFrames = 44100;
  std::vector<float> ramp(kFrames);
  for (int i = 0; i < kFrames; ++i) ramp[i] = static_cast<float>(i) / kFrames;
  const auto all = pushed(whole, ramp);

  // The same input cut into uneven buffers, as a device and drains cut it.
  auto cut = audio::StreamingDownmix::for_device(44100, 1);
  std::vector<float> pieces;
  for (std::size_t at = 0, n = 1; at < ramp.size(); at += n, n = n * 7 % 1031 + 1) {
    const auto end = std::min(ramp.size(), at + n);
    cut.push(std::span(ramp).subspan(at, end - at), pieces);
  }
  EXPECT_EQ(pieces, all);

  // Output sample j lies at input frame j × step: no gap, no repeat.
  ASSERT_GE(all.size(), 15999u);
  ASSERT_LE(all.size(), 16000u);
  for (std::size_t j = 0; j < all.size(); ++j)
    ASSERT_NEAR(all[j], static_cast<float>(j * 2.75625 / kFrames), 1e-5) << "sample " << j;
}

TEST(StreamingDownmix, IntegerSamplesScaleByTheirOwnRule) {
  EXPECT_EQ(audio::sample_from_i16(32767), 1.0f);
  EXPECT_LT(audio::sample_from_i16(-32768), -1.0f);
  EXPECT_EQ(audio::sample_from_u16(0), -1.0f);
  EXPECT_EQ(audio::sample_from_u16(32768), 0.0f);
  // A degenerate device still gives a usable downmix.
  auto d = audio::StreamingDownmix::for_device(0, 0);
  EXPECT_EQ(d.channels, 1u);
  EXPECT_EQ(d.step, 1.0 / 16000.0);
}
