// Record streams against a real PulseAudio server of the test's own.

#include "korvelith_native/audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace na = korvelith_native::audio;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;

TEST(RecordStream, TakesTheSourcesOwnFormatOrTheOneAskedFor) {
  // The microphone's format differs from the one requested further down, so the two opens cannot
  // pass by returning the same fixed values.
  PulseTestServer server({.mic_rate = 16000, .mic_channels = 1});
  ASSERT_TRUE(server.ready()) << server.log();

  auto own = na::RecordStream::open({});
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ((*own)->rate(), 16000u);
  EXPECT_EQ((*own)->channels(), 1u);

  auto fixed = na::RecordStream::open({.source = na::kDefaultMonitor, .rate = 48000, .channels = 2});
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ((*fixed)->rate(), 48000u);
  EXPECT_EQ((*fixed)->channels(), 2u);

  // Corked, nothing flows; uncorked, the fed samples arrive unchanged.
  std::mutex mutex;
  // Declared before the stream whose callback fills it, so it is destroyed after that stream.
  std::vector<float> got;
  auto corked = na::RecordStream::open({.corked = true, .on_data = [&](std::span<const float> s) {
                                          std::lock_guard lock(mutex);
                                          got.insert(got.end(), s.begin(), s.end());
                                        }});
  ASSERT_TRUE(corked) << corked.error().message;
  std::vector<float> fed(1600);
  // Dividing by a power of two is exact in a float, which allows the comparison without tolerance
  // at the end. The largest value, 1599/2048 or about 0.78, stays below full scale.
  for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<float>(i) / 2048.0f;
  // Uncorked before feeding, so that the first samples are not missed; 1600 samples at 16000 Hz
  // mono last a tenth of a second.
  ASSERT_EQ((*corked)->set_corked(false), 0);
  ASSERT_TRUE(server.feed_mic(fed));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got.size() >= fed.size();
  }));
  std::lock_guard lock(mutex);
  // The wait accepts extra samples, but this comparison does not: anything before, between or
  // after the fed ones fails it.
  EXPECT_EQ(got, fed);
}

TEST(RecordStream, TellsAMissingServerFromAMissingSource) {
  korvelith_testing::TempDir dir;
  {
    // The path lies in a fresh directory, so no socket exists there. The override ends with the
    // block and does not reach the server started below.
    korvelith_testing::ScopedEnv nowhere("PULSE_SERVER", "unix:" + (dir / "none").string());
    auto opened = na::RecordStream::open({});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, na::OpenFailure::NoServer);
  }
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto opened = na::RecordStream::open({.source = "no-such-source"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, na::OpenFailure::NoSource);
  EXPECT_EQ(opened.error().message, na::error_text(opened.error().code));
}

TEST(RecordStream, AMicrophoneIsNeverTheMonitorTheServerFallsBackTo) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  // With a real input both forms open it.
  for (const bool input_only : {false, true}) {
    auto opened = na::RecordStream::open({.corked = true, .input_only = input_only});
    EXPECT_TRUE(opened) << opened.error().message;
  }
  // Without one the default input is the null sink's monitor.
  const auto unloaded = server.tool("pactl", {"unload-module", "module-pipe-source"});
  ASSERT_EQ(unloaded.status, 0) << unloaded.err;
  auto any = na::RecordStream::open({.corked = true});
  EXPECT_TRUE(any) << any.error().message;
  // The same open without input_only succeeded just above, so the refusal comes from the flag and
  // not from a lack of sources.
  auto mic = na::RecordStream::open({.corked = true, .input_only = true});
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().kind, na::OpenFailure::NoSource);
  // The monitor itself, asked for by name, is refused the same way.
  auto named = na::RecordStream::open({.source = "spk.monitor", .corked = true, .input_only = true});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind, na::OpenFailure::NoSource);
}

TEST(RecordStream, ReportsTheLossOfTheServerOnce) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::mutex mutex;
  std::vector<na::StreamEvent> events;
  auto stream = na::RecordStream::open({.on_error = [&](const na::StreamError& e) {
    std::lock_guard lock(mutex);
    events.push_back(e.kind);
  }});
  ASSERT_TRUE(stream) << stream.error().message;
  server.kill();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !events.empty();
  }));
  // Resets the pointer inside the expected, which destroys the stream, before events is read
  // without the lock. Comparing with a vector of one element also catches a second report.
  stream->reset();
  EXPECT_EQ(events, std::vector{na::StreamEvent::HostNotAvailable});
}
