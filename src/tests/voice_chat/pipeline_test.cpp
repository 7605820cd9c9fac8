#include "korvelith_lib/voice_chat/pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"

namespace vc = korvelith_lib::voice_chat;

namespace {

enum class Kind { Started, Ended };
struct Found {
  std::size_t window;
  Kind kind;
  std::size_t samples = 0;  // of an utterance
  bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "{" << f.window << ", " << (f.kind == Kind::Started ? "started" : "ended") << ", " << f.samples << "}";
}

std::vector<float> runs(std::initializer_list<std::pair<int, float>> list) {
  std::vector<float> p;
  for (auto [count, value] : list) p.insert(p.end(), count, value);
  return p;
}

// Windows whose samples name their window, fed with the given probabilities.
std::vector<Found> feed(vc::Speech& speech, const std::vector<float>& probabilities, bool far_heard) {
  std::vector<Found> found;
  for (std::size_t w = 0; w < probabilities.size(); ++w) {
    std::vector<float> window(vc::kWindow, static_cast<float>(w));
    std::vector<vc::Heard> heard;
    speech.advance(window, probabilities[w], far_heard, heard);
    for (auto& h : heard) {
      if (std::holds_alternative<vc::SpeechStarted>(h)) found.push_back({w, Kind::Started});
      if (auto* u = std::get_if<vc::Utterance>(&h)) found.push_back({w, Kind::Ended, u->samples.size()});
    }
  }
  return found;
}

TEST(VoiceChatSpeech, StartsEndsAndCutsByTheThresholds) {
  constexpr std::size_t W = vc::kWindow;
  struct Case {
    const char* name;
    std::vector<float> p;
    bool far_heard;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"eight windows at 0.7 start speech at the eighth", runs({{8, 0.7f}}), false, {{7, Kind::Started}}},
      {"seven do not", runs({{7, 0.7f}, {1, 0.59f}, {7, 0.7f}}), false, {}},
      {"exactly 0.6 counts", runs({{8, 0.6f}}), false, {{7, Kind::Started}}},
      {"with the far end heard eight at 0.7 do not", runs({{20, 0.7f}}), true, {}},
      {"with the far end heard thirteen at 0.85 do", runs({{13, 0.85f}}), true, {{12, Kind::Started}}},
      {"twelve are too few to interrupt", runs({{12, 0.85f}, {1, 0.7f}, {12, 0.85f}}), true, {}},
      {"47 windows below 0.45 end the utterance", runs({{8, 0.9f}, {47, 0.1f}}), false,
       {{7, Kind::Started}, {54, Kind::Ended, 55 * W}}},
      {"46 do not", runs({{8, 0.9f}, {46, 0.1f}}), false, {{7, Kind::Started}}},
      {"windows at 0.5 neither add to nor reset the silence", runs({{8, 0.9f}, {40, 0.1f}, {30, 0.5f}, {7, 0.1f}}),
       false, {{7, Kind::Started}, {84, Kind::Ended, 85 * W}}},
      {"a speech window resets it", runs({{8, 0.9f}, {40, 0.1f}, {1, 0.6f}, {46, 0.1f}}), false,
       {{7, Kind::Started}}},
      {"exactly 0.45 is no silence", runs({{8, 0.9f}, {60, 0.45f}}), false, {{7, Kind::Started}}},
      // 61 s of speech: cut when speech_ms reaches 60,000 (256 ms of run + 1,867 windows),
      // and the next utterance needs a run of its own.
      {"61 s of speech is cut at 60 s", runs({{1907, 0.9f}}), false,
       {{7, Kind::Started}, {1874, Kind::Ended, 1875 * W}, {1882, Kind::Started}}},
  };
  for (const auto& c : cases) {
    vc::Speech speech;
    EXPECT_EQ(feed(speech, c.p, c.far_heard), c.want) << c.name;
  }
}

TEST(VoiceChatSpeech, AnUtteranceOpensWithThe700MsBeforeItsStart) {
  // 48 windows were heard when speech started; the preroll held their last 11,200 samples.
  vc::Speech again;
  std::vector<float> p = runs({{40, 0.1f}, {8, 0.9f}});
  std::vector<vc::Heard> heard;
  for (std::size_t w = 0; w < p.size(); ++w) {
    std::vector<float> window(vc::kWindow, static_cast<float>(w));
    again.advance(window, p[w], false, heard);
  }
  ASSERT_TRUE(again.in_speech);
  ASSERT_EQ(again.utterance.size(), vc::kPreroll);
  EXPECT_EQ(again.utterance.front(), 26.0f);  // (48 × 512 − 11,200) / 512 = 26.1
  EXPECT_EQ(again.utterance.back(), 47.0f);
  EXPECT_TRUE(again.preroll.empty());
  EXPECT_EQ(again.speech_ms, 256u);
}

// A detector that answers from a script of probabilities, then `rest`.
struct Script {
  std::vector<float> p;
  float rest = 0.0f;
  std::size_t asked = 0;
  vc::Detector detector() {
    return [this](std::span<const float>) -> std::expected<float, std::string> {
      return asked < p.size() ? p[asked++] : (++asked, rest);
    };
  }
};

struct Ticks {
  std::size_t levels = 0, started = 0, ended = 0;
  std::vector<float> rms;
};
Ticks count(const std::vector<vc::Heard>& heard) {
  Ticks t;
  for (const auto& h : heard) {
    if (std::holds_alternative<vc::SpeechStarted>(h)) ++t.started;
    if (std::holds_alternative<vc::Utterance>(h)) ++t.ended;
    if (auto* l = std::get_if<vc::InputLevel>(&h)) {
      ++t.levels;
      t.rms.push_back(l->rms);
    }
  }
  return t;
}

TEST(VoiceChatPipeline, TheNewest120MsWaitAndLevelsCover800Samples) {
  vc::Shared shared;
  vc::Pipeline pipeline(std::nullopt);
  Script script;
  auto detect = script.detector();
  std::vector<vc::Heard> heard;
  ASSERT_TRUE(pipeline.push(std::vector<float>(vc::kReserve + 159, 0.5f), shared, detect, heard));
  EXPECT_EQ(pipeline.cursor(), 0u);
  ASSERT_TRUE(pipeline.push(std::vector<float>(1, 0.5f), shared, detect, heard));
  EXPECT_EQ(pipeline.cursor(), 160u);
  EXPECT_TRUE(heard.empty());
  // Four more frames make 800 samples: one level, their RMS.
  ASSERT_TRUE(pipeline.push(std::vector<float>(640, 0.5f), shared, detect, heard));
  auto t = count(heard);
  ASSERT_EQ(t.levels, 1u);
  EXPECT_FLOAT_EQ(t.rms[0], 0.5f);
  EXPECT_EQ(script.asked, 1u);  // 800 samples hold one whole window
  EXPECT_EQ(pipeline.cursor(), 800u);
}

TEST(VoiceChatPipeline, AudibleFarEndRaisesTheBarForSpeechFor350Ms) {
  // Every window scores 0.7. A far end audible in the first frame only holds the start
  // threshold at 0.8 for 35 more frames (5,600 samples): window 10, complete in frame 35,
  // is the first one heard without it, so speech starts at window 17 (the 18th).
  for (bool far : {false, true}) {
    vc::Shared shared;
    if (far) shared.far_end.insert(0, std::vector<float>(160, 0.01f));
    vc::Pipeline pipeline(std::nullopt);
    Script script{{}, 0.7f};
    auto detect = script.detector();
    std::size_t started_at = 0;
    for (std::size_t w = 0; w < 30 && !started_at; ++w) {
      std::vector<vc::Heard> heard;
      ASSERT_TRUE(pipeline.push(std::vector<float>(vc::kWindow, 0.0f), shared, detect, heard));
      // Windows heard after the start in the same tick lengthen the speech.
      if (count(heard).started) started_at = script.asked - (pipeline.speech().speech_ms - 256) / 32;
    }
    EXPECT_EQ(started_at, far ? 18u : 8u) << far;
  }
}

TEST(VoiceChatPipeline, MutingDropsTheUtteranceUnderWay) {
  vc::Shared shared;
  vc::Pipeline pipeline(std::nullopt);
  Script script{runs({{20, 0.9f}}), 0.9f};
  auto detect = script.detector();
  std::vector<vc::Heard> heard;
  std::uint64_t received = 0;
  auto tick = [&](std::size_t n) {
    received += n;
    return pipeline.push(std::vector<float>(n, 0.1f), shared, detect, heard);
  };
  ASSERT_TRUE(tick(vc::kReserve + 20 * vc::kWindow));
  ASSERT_EQ(count(heard).started, 1u);
  ASSERT_TRUE(pipeline.speech().in_speech);

  // Muted with speech under way, then unmuted into silence: no utterance comes out, and
  // only a fresh run of speech starts again.
  pipeline.mute(received += 480);
  EXPECT_FALSE(pipeline.speech().in_speech);
  EXPECT_EQ(pipeline.cursor(), received);
  heard.clear();
  script.p = runs({{60, 0.1f}, {7, 0.9f}});
  script.asked = 0;
  script.rest = 0.1f;
  ASSERT_TRUE(tick(vc::kReserve + 70 * vc::kWindow));
  auto t = count(heard);
  EXPECT_EQ(t.started, 0u);
  EXPECT_EQ(t.ended, 0u);
  EXPECT_EQ(pipeline.cursor(), received - vc::kReserve);
}

TEST(VoiceChatPipeline, ADetectorFailureStopsTheTick) {
  vc::Shared shared;
  vc::Pipeline pipeline(std::nullopt);
  int calls = 0;
  vc::Detector failing = [&](std::span<const float>) -> std::expected<float, std::string> {
    if (++calls == 2) return std::unexpected("vad run: broken");
    return 0.0f;
  };
  std::vector<vc::Heard> heard;
  auto r = pipeline.push(std::vector<float>(vc::kReserve + 4 * vc::kWindow, 0.0f), shared, failing, heard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vad run: broken");
  EXPECT_EQ(calls, 2);
}

// Speech played through the speakers comes back into the microphone 40 ms later at half
// level; with the played audio on the timeline the canceller removes most of it.
TEST(VoiceChatPipeline, TheFarEndIsCancelledFromTheLevels) {
  korvelith_testing::TempDir tmp;
  auto wav = korvelith_speech::audio::read_wav_i16(korvelith_testing::spoken_wav(
      tmp / "far.wav",
      "The meeting will start in a few minutes. Please check the agenda that I sent this morning, and bring the "
      "numbers from last quarter so that we can talk about them."));
  ASSERT_TRUE(wav) << wav.error();
  std::vector<float> far;
  for (auto s : wav->samples) far.push_back(s / 32767.0f);
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = 640; i < mic.size(); ++i) mic[i] = 0.5f * far[i - 640];

  auto levels = [&](bool with_far_end) {
    vc::Shared shared;
    if (with_far_end) shared.far_end.insert(0, far);
    auto aec = korvelith_lib::aec::StreamingAec::create();
    EXPECT_TRUE(aec) << aec.error();
    vc::Pipeline pipeline(std::move(*aec));
    Script script;
    auto detect = script.detector();
    std::vector<vc::Heard> heard;
    for (std::size_t at = 0; at < mic.size(); at += 480) {
      auto n = std::min<std::size_t>(480, mic.size() - at);
      EXPECT_TRUE(pipeline.push(std::span(mic).subspan(at, n), shared, detect, heard));
    }
    EXPECT_TRUE(pipeline.has_aec());
    auto rms = count(heard).rms;
    // Energy after the first two seconds, once the canceller has found the delay.
    return std::accumulate(rms.begin() + 40, rms.end(), 1e-12, [](double a, float r) { return a + r * r; });
  };
  const double reduction = 10 * std::log10(levels(false) / levels(true));
  EXPECT_GE(reduction, 10.0) << reduction;
}

}  // namespace
