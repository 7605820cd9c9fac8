/*
 * Measures echo removal on a call built from synthetic speech. The far end's voice is mixed into
 * the microphone late and quieter, and the owner's voice is added near the end, so the true echo
 * and the true voice are both known. The same call goes through the streaming canceller frame by
 * frame and through the offline cleaner, and both results are judged by energy ratios in decibels.
 * A second test checks output lengths when the two inputs differ in length or one is empty.
 */
#include "korvelith_lib/audio_processing/aec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace aec = korvelith_lib::aec;

namespace {

// Spoken text from espeak-ng, as 16 kHz mono.
std::vector<float> speech(const std::string& text, const std::string& voice) {
  korvelith_testing::TempDir dir;
  const auto wav = dir / "speech.wav";
  const auto spoken = korvelith_testing::run_program("espeak-ng", {"-v", voice, "-w", wav.string(), text});
  EXPECT_EQ(spoken.status, 0) << spoken.err;
  auto samples = korvelith_speech::audio::decode_file_to_mono_16k(wav);
  // The message asks for the error only when there is one, since a successful result holds none.
  EXPECT_TRUE(samples) << (samples ? "" : samples.error());
  return samples ? *samples : std::vector<float>{};
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
  // Starts just above zero so that a fully silent stretch still gives a finite ratio and
  // logarithm.
  double e = 1e-12;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

// The factor is 10 because the ratio is one of energies, not amplitudes: a tenth of the energy
// left is a loss of 10 dB.
double db(double ratio) { return 10.0 * std::log10(ratio); }

// A call: the far end plays through the speakers and comes back into the microphone 40 ms
// later at half level; the owner speaks only in the last third.
struct Call {
  // All three have the same length, and index i is the same moment in each.
  std::vector<float> far, mic, near;
  std::size_t talk_from = 0;

  Call() {
    const auto words = speech("The meeting will start in a few minutes. Please check the agenda that I sent this "
                              "morning, and bring the numbers from last quarter.",
                              "en");
    const auto answer = speech("Yes, I have the numbers here, and I can share them right away.", "en+f3");
    while (far.size() < 3 * answer.size() + 32000) far.insert(far.end(), words.begin(), words.end());
    // With an answer of 64,000 samples the call has 224,000 and the owner starts at 160,000. That
    // leaves two seconds for the canceller to settle and then two answer lengths of echo alone to
    // measure.
    far.resize(3 * answer.size() + 32000);
    talk_from = far.size() - answer.size();
    near.assign(far.size(), 0.0f);
    std::copy(answer.begin(), answer.end(), near.begin() + static_cast<std::ptrdiff_t>(talk_from));
    mic.assign(far.size(), 0.0f);
    // 640 samples are 40 ms at 16 kHz. The condition also keeps the unsigned i - 640 from wrapping
    // around before the first echo arrives.
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = (i >= 640 ? 0.5f * far[i - 640] : 0.0f) + near[i];
  }

  // How much the echo-only stretch (after two seconds) lost, and how the owner's stretch
  // compares with the owner's voice alone.
  std::pair<double, double> judge(const std::vector<float>& out) const {
    // The first figure grows as more echo goes. The second is best near 0 dB: negative means the
    // owner's voice was damped, positive that something was left on top of it.
    return {db(energy(mic, 32000, talk_from) / energy(out, 32000, talk_from)),
            db(energy(out, talk_from, out.size()) / energy(near, talk_from, near.size()))};
  }
};

}  // namespace

TEST(Aec, RemovesTheEchoAndKeepsTheOwnersVoice) {
  const Call call;
  // Measuring starts at sample 32,000, so this guarantees at least two seconds of echo alone.
  ASSERT_GT(call.talk_from, 64000u);

  auto streaming = aec::StreamingAec::create();
  ASSERT_TRUE(streaming) << streaming.error();
  ASSERT_EQ(streaming->frame_size(), 160u);
  // Starts as a copy of the microphone because capture cleans its frame in place. A rest shorter
  // than 160 samples at the end stays as it was.
  std::vector<float> far = call.far, out = call.mic;
  for (std::size_t at = 0; at + 160 <= out.size(); at += 160) {
    // The far end's frame goes in before the microphone's frame of the same moment, so the
    // canceller knows the sound before it has to look for its echo.
    ASSERT_TRUE(streaming->render(std::span(far).subspan(at, 160)));
    ASSERT_TRUE(streaming->capture(std::span(out).subspan(at, 160)));
  }
  const auto [stream_echo, stream_near] = call.judge(out);

  auto cleaned = aec::aec3_clean(call.mic, call.far);
  ASSERT_TRUE(cleaned) << cleaned.error();
  ASSERT_EQ(cleaned->size(), call.mic.size());
  const auto [clean_echo, clean_near] = call.judge(*cleaned);

  std::printf("echo reduced by %.1f dB streaming, %.1f dB offline; owner's voice %+.1f dB, %+.1f dB\n", stream_echo,
              clean_echo, stream_near, clean_near);
  EXPECT_GE(stream_echo, 10.0);
  EXPECT_GE(clean_echo, 10.0);
  // Six decibels either way is about a factor of four in energy, or two in amplitude.
  EXPECT_LE(std::fabs(stream_near), 6.0);
  EXPECT_LE(std::fabs(clean_near), 6.0);
}

TEST(Aec, CleaningKeepsTheMicrophonesLength) {
  std::vector<float> mic(1000), system(5000);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  for (std::size_t i = 0; i < system.size(); ++i) system[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));

  // With no system audio there is no echo to remove, so the microphone must come back bit for bit.
  auto alone = aec::aec3_clean(mic, {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, mic);
  auto none = aec::aec3_clean({}, system);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::size_t mic, system;
  };
  // System audio longer than, shorter than and as long as the microphone. 1000 and 5000 both leave
  // 40 samples after whole frames of 160, while 4800 is exactly 30 frames, so the last partial
  // frame must be neither lost nor filled up.
  for (const Case c : {Case{1000, 5000}, Case{5000, 1000}, Case{4800, 4800}}) {
    std::vector<float> m(c.mic, 0.01f), s(c.system, 0.02f);
    auto cleaned = aec::aec3_clean(m, s);
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(cleaned->size(), c.mic) << c.mic << " and " << c.system;
  }
}
