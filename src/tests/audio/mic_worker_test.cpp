// The microphone worker against a real PulseAudio server whose default input is fed
// from a FIFO.

#include "korvelith_lib/audio/mic_worker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <sstream>

#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace audio = korvelith_lib::audio;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;

namespace {

// Worker threads end after their handle has gone, so the events they emit through must
// outlive every test.
korvelith_lib::Events& app_events() {
  static auto* events = new korvelith_lib::Events;
  return *events;
}

// The `recording:warn` payloads emitted while it lives.
class Warnings {
 public:
  Warnings() {
    id_ = app_events().subscribe([this](const korvelith_lib::Event& e) {
      if (e.name != "recording:warn") return;
      std::lock_guard lock(mutex_);
      seen_.push_back(e.payload.dump());
    });
  }
  ~Warnings() { app_events().unsubscribe(id_); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  korvelith_lib::Events::SubscriptionId id_ = 0;
};

// `frames` frames of 48 kHz stereo, each channel its own slow wave.
std::vector<float> stereo(std::size_t frames, float phase) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(0.5f * std::sin(phase + 0.01f * static_cast<float>(i)));
    out.push_back(0.25f * std::cos(phase + 0.003f * static_cast<float>(i)));
  }
  return out;
}

std::vector<float> downmixed(const std::vector<float>& interleaved) {
  auto d = audio::StreamingDownmix::for_device(48000, 2);
  std::vector<float> out;
  d.push(interleaved, out);
  return out;
}

// Drains until `want` samples have come, appending them to `into`.
bool drain_until(audio::MicWorker& mic, std::vector<float>& into, std::size_t want) {
  return eventually([&] {
    auto got = mic.drain();
    into.insert(into.end(), got.begin(), got.end());
    return into.size() >= want;
  });
}

std::string source_outputs(const PulseTestServer& server) {
  return server.tool("pactl", {"list", "short", "source-outputs"}).out;
}

}  // namespace

TEST(MicWorker, CapturesExactlyTheDownmixOfWhatTheSourceDelivers) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto mic = audio::MicWorker::spawn();
  // Idle: nothing to give.
  EXPECT_TRUE(mic.drain().empty());
  EXPECT_TRUE(mic.stop().empty());

  ASSERT_TRUE(mic.start(app_events())) << server.log();
  const auto first = stereo(24000, 0.0f);  // half a second
  ASSERT_TRUE(server.feed_mic(first));
  // A second start keeps the running capture: its buffer and its 16 kHz grid.
  ASSERT_TRUE(mic.start(app_events()));
  const auto second = stereo(12001, 1.0f);
  ASSERT_TRUE(server.feed_mic(second));

  std::vector<float> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const auto want = downmixed(all);
  std::vector<float> got;
  ASSERT_TRUE(drain_until(mic, got, want.size()));
  auto rest = mic.stop();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);

  // Stopped: idle again, and the server has no stream of ours left.
  EXPECT_TRUE(mic.drain().empty());
  EXPECT_TRUE(eventually([&] { return source_outputs(server).empty(); }));

  // Dropping a capturing worker ends its stream.
  ASSERT_TRUE(mic.start(app_events()));
  EXPECT_NE(source_outputs(server), "");
  { auto gone = std::move(mic); }
  EXPECT_TRUE(eventually([&] { return source_outputs(server).empty(); }));
}

TEST(MicWorker, WithoutAServerThereIsNoInputDevice) {
  korvelith_testing::TempDir dir;
  korvelith_testing::ScopedEnv nowhere("PULSE_SERVER", "unix:" + (dir / "none").string());
  auto mic = audio::MicWorker::spawn();
  auto started = mic.start(app_events());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "stream: no input device");
  EXPECT_EQ(started.error().owner_text(), "No microphone found");
  EXPECT_TRUE(mic.stop().empty());
}

// A capturing worker, with what its stream errors write and emit.
class MicStreamEvents : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.log();
    ASSERT_TRUE(mic.start(app_events()));
  }
  PulseTestServer server;
  Warnings warnings;
  korvelith_testing::StderrToFile err;
  audio::MicWorker mic = audio::MicWorker::spawn();
};

TEST_F(MicStreamEvents, ALostSourceWarnsOnceAndKeepsWhatWasCaptured) {
  const auto fed = stereo(9601, 0.5f);
  ASSERT_TRUE(server.feed_mic(fed));
  const auto want = downmixed(fed);
  std::vector<float> got;
  ASSERT_TRUE(drain_until(mic, got, want.size()));

  ASSERT_EQ(server.tool("pactl", {"unload-module", "module-pipe-source"}).status, 0);
  ASSERT_TRUE(eventually([&] { return !warnings.seen().empty(); }));
  // The server moved the stream to the speakers' monitor; none of that is taken as
  // microphone audio.
  auto rest = mic.stop();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(warnings.seen(),
            std::vector<std::string>{
                R"({"id":null,"kind":"mic_stream_failed","message":"Microphone capture stopped: The requested audio )"
                R"(device is not available. It may have been disconnected. Audio recorded up to this point is kept."})"});
  EXPECT_NE(err.text().find("audio: stream error: The requested audio device is not available."), std::string::npos);
}

TEST_F(MicStreamEvents, AMovedStreamIsOnlyLogged) {
  std::istringstream line(source_outputs(server));
  std::string index;
  ASSERT_TRUE(line >> index);
  ASSERT_EQ(server.tool("pactl", {"move-source-output", index, "spk.monitor"}).status, 0);
  const std::string logged =
      "audio: stream error: The audio route changed. The stream was automatically rerouted to a different device.\n";
  ASSERT_TRUE(eventually([&] { return err.text().find(logged) != std::string::npos; }));
  // It goes on recording where it was moved.
  EXPECT_TRUE(eventually([&] { return !mic.drain().empty(); }));
  mic.stop();
  EXPECT_TRUE(warnings.seen().empty());
}

TEST(MicWorker, AStartAfterTheServerWasLostOpensAFreshStream) {
  Warnings warnings;
  korvelith_testing::StderrToFile err;
  auto mic = audio::MicWorker::spawn();
  {
    PulseTestServer lost;
    ASSERT_TRUE(lost.ready()) << lost.log();
    ASSERT_TRUE(mic.start(app_events()));
    const auto fed = stereo(4801, 0.25f);
    ASSERT_TRUE(lost.feed_mic(fed));
    std::vector<float> got;
    ASSERT_TRUE(drain_until(mic, got, downmixed(fed).size()));
    lost.kill();
    // The end is told on the next drain, and once as a warning.
    audio::Drained drained;
    ASSERT_TRUE(eventually([&] { return (drained = mic.drain_checked()).ended.has_value(); }));
    EXPECT_EQ(*drained.ended, "The requested audio host is not available. The subsystem or daemon may not be installed or running.");
    EXPECT_EQ(warnings.seen().size(), 1u);

    PulseTestServer fresh;
    ASSERT_TRUE(fresh.ready()) << fresh.log();
    ASSERT_TRUE(mic.start(app_events()));
    EXPECT_NE(source_outputs(fresh), "");
    const auto more = stereo(4801, 0.75f);
    ASSERT_TRUE(fresh.feed_mic(more));
    std::vector<float> again;
    ASSERT_TRUE(drain_until(mic, again, downmixed(more).size()));
    EXPECT_EQ(again, downmixed(more));
    EXPECT_FALSE(mic.drain_checked().ended);
    mic.stop();
  }
}
