/*
 * Checks the system audio worker in three ways. A fake table of operations records the order of
 * set-up, start and teardown calls and can make a chosen one fail. Float frames handed straight to
 * the data callback check the buffer and its downmix without a device. The last test plays a real
 * tone through a PulseAudio server, captures it from the monitor and then takes the speakers away.
 * The fake and the lists that callbacks write to are declared before the worker, because the
 * worker still calls into them while it is being destroyed.
 */
#include "korvelith_lib/audio/system_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace sa = korvelith_lib::audio::system_audio;
using korvelith_testing::eventually;

namespace {

// A table of operations that records its calls and fails the ones it is told to.
struct FakePlatform {
  // Holds the calls in the order they were made, failed ones included. The destroy operations for
  // the callback and the tap add the id they were given, so a test also sees which object was
  // meant.
  std::vector<std::string> calls;
  // An entry must match the recorded text in full, id included: "destroy_io_proc 3" fails that
  // call, "destroy_io_proc" alone would match nothing.
  std::vector<std::string> failing;  // names of operations that return an error
  // Weak, so that the fake does not keep the buffer alive itself: expired() tells whether the
  // worker has let go of it.
  std::weak_ptr<sa::TapBuffer> lent;

  // Records the call before it decides the result, so an operation that fails still shows up in
  // the list.
  int outcome(std::string name) {
    calls.push_back(name);
    return std::find(failing.begin(), failing.end(), name) != failing.end() ? 3 : 0;  // "Invalid argument"
  }

  // The lambdas hold a pointer to this object, so it has to outlive every worker built from the
  // returned table.
  sa::CoreAudioApi api() {
    sa::CoreAudioApi a;
    // The id is filled in even when the call then reports failure. A worker that cleaned up by
    // looking at the id alone would try to destroy something that was never made, and the call
    // lists would show it.
    a.create_tap = [this](sa::TapPlatform&, std::uint32_t& id) {
      id = 7;
      return outcome("create_tap");
    };
    a.create_io_proc = [this](sa::TapPlatform&, const std::shared_ptr<sa::TapBuffer>& client, std::uint32_t& id) {
      lent = client;
      id = 3;
      return outcome("create_io_proc");
    };
    a.device_start = [this](sa::TapPlatform&, std::uint32_t, std::uint32_t) { return outcome("device_start"); };
    a.device_stop = [this](sa::TapPlatform&, std::uint32_t, std::uint32_t) { return outcome("device_stop"); };
    a.destroy_io_proc = [this](sa::TapPlatform&, std::uint32_t, std::uint32_t id) {
      return outcome("destroy_io_proc " + std::to_string(id));
    };
    // No expected call list has this name, so a teardown that went for an aggregate device would
    // fail the comparisons.
    a.destroy_aggregate = [this](sa::TapPlatform&, std::uint32_t) { return outcome("destroy_aggregate"); };
    a.destroy_tap = [this](sa::TapPlatform&, std::uint32_t id) { return outcome("destroy_tap " + std::to_string(id)); };
    return a;
  }
};

using Calls = std::vector<std::string>;

}  // namespace

// Set-up that breaks off half way undoes the steps that succeeded and leaves out the one that
// failed: the tap is destroyed, the callback is not.
TEST(SystemAudioWorker, AFailedDataCallbackTearsDownWhatExists) {
  FakePlatform fake;
  fake.failing = {"create_io_proc"};
  auto built = sa::SystemAudioWorker::build(fake.api());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "config: create IOProc: Invalid argument");
  EXPECT_EQ(fake.calls, (Calls{"create_tap", "create_io_proc", "destroy_tap 7"}));
  EXPECT_TRUE(fake.lent.expired());

  // When the very first step fails there is nothing to undo, so no destroy call may follow.
  FakePlatform no_tap;
  no_tap.failing = {"create_tap"};
  built = sa::SystemAudioWorker::build(no_tap.api());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "config: create process tap: Invalid argument");
  EXPECT_EQ(no_tap.calls, (Calls{"create_tap"}));
}

// Covers the three run states: never started, started twice, and refused by the device.
TEST(SystemAudioWorker, StartsOnceAndStopsOnlyWhatRuns) {
  FakePlatform fake;
  {
    auto worker = sa::SystemAudioWorker::build(fake.api());
    ASSERT_TRUE(worker);
    // Never started: no stop call, and nothing to give.
    EXPECT_TRUE(std::move(*worker).stop().empty());
  }
  // Checked after the scope has closed, so the list covers both stop() and the destruction of the
  // worker. Each destroy appears once, which means the second teardown does not repeat what the
  // first one did.
  EXPECT_EQ(fake.calls, (Calls{"create_tap", "create_io_proc", "destroy_io_proc 3", "destroy_tap 7"}));
  EXPECT_TRUE(fake.lent.expired());

  FakePlatform twice;
  {
    auto worker = sa::SystemAudioWorker::build(twice.api());
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->start());
    // The second start reports success but adds no second device_start to the list below.
    ASSERT_TRUE(worker->start());
    EXPECT_TRUE(worker->running());
  }
  // Here stop() is never called: the worker's destruction stops the device first, then detaches
  // the callback, then destroys the tap.
  EXPECT_EQ(twice.calls, (Calls{"create_tap", "create_io_proc", "device_start", "device_stop", "destroy_io_proc 3",
                                "destroy_tap 7"}));

  FakePlatform refused;
  refused.failing = {"device_start"};
  auto worker = sa::SystemAudioWorker::build(refused.api());
  ASSERT_TRUE(worker);
  auto started = worker->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "stream: AudioDeviceStart: Invalid argument");
  // A refused start must leave the worker marked as not running, or teardown would stop a device
  // that never ran.
  EXPECT_FALSE(worker->running());
}

// If the callback cannot be detached it may still fire, so its buffer must outlive the worker. The
// price is memory that is deliberately never given back.
TEST(SystemAudioWorker, AFailedDetachKeepsTheBufferForGood) {
  FakePlatform fake;
  fake.failing = {"destroy_io_proc 3"};
  korvelith_testing::StderrToFile err;
  {
    auto worker = sa::SystemAudioWorker::build(fake.api());
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->start());
    // Twelve floats are six stereo frames. At 48 kHz the downmix takes every third frame, here
    // frames 0 and 3, which gives the two samples expected below.
    std::vector<float> frames(12, 0.25f);
    // The shared pointer from lock() lives until the end of this statement, so the raw pointer
    // stays valid for the whole call.
    sa::io_proc(frames, fake.lent.lock().get());
    // The samples still come out; the buffer stays, in case the callback still runs.
    EXPECT_EQ(std::move(*worker).stop().size(), 2u);
  }
  // Stop's teardown and the one when its state went: the detach is tried again, the tap
  // destroyed once.
  EXPECT_EQ(fake.calls, (Calls{"create_tap", "create_io_proc", "device_start", "device_stop", "destroy_io_proc 3",
                               "destroy_tap 7", "destroy_io_proc 3"}));
  // The worker is gone by now, yet something still owns the buffer.
  EXPECT_FALSE(fake.lent.expired());
  const std::string warning = "[system-audio] cleanup: HAL detach failed; retaining callback ownership for safety\n";
  const auto text = err.text();
  const auto at = text.find(warning);
  ASSERT_NE(at, std::string::npos) << text;
  // The detach failed twice but may be reported once, so a second search from just past the first
  // hit has to find nothing.
  EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;
}

// The worker is never started. The test calls the data callback on its own thread, so the buffer
// fills at a known pace and no device is involved.
TEST(SystemAudioWorker, OneSecondFromTheBufferGivesSixteenThousandSamples) {
  FakePlatform fake;
  auto worker = sa::SystemAudioWorker::build(fake.api());
  ASSERT_TRUE(worker);
  std::vector<float> second;
  for (int frame = 0; frame < 48000; ++frame) {
    second.push_back(std::sin(0.001f * static_cast<float>(frame)));
    // The right channel is constant while the left one moves, so taking one channel alone, or a
    // neighbouring frame, would miss the exact values compared below.
    second.push_back(0.125f);
  }
  // Delivered in 10 ms cycles, read once.
  for (std::size_t at = 0; at < second.size(); at += 960)
    sa::io_proc(std::span(second).subspan(at, 960), worker->buffer().get());
  const auto got = worker->drain();
  // The last sample, number 15,999, lies at frame 47,997 and the input goes on past it, so the
  // full 16,000 come out in one read.
  ASSERT_EQ(got.size(), 16000u);
  // Output sample j is the mean of frame 3 × j, whose two values sit at 6 × j and 6 × j + 1. Exact
  // equality also shows that the borders between the 100 deliveries leave no trace.
  for (std::size_t j = 0; j < got.size(); ++j)
    ASSERT_EQ(got[j], 0.5f * (second[6 * j] + second[6 * j + 1])) << "sample " << j;
  EXPECT_TRUE(worker->buffer()->samples.empty());
}

TEST(SystemAudioWorker, CapturesWhatIsPlayedThroughTheMonitor) {
  korvelith_testing::PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  // Half a second of a 440 Hz tone at half scale, 48 kHz stereo, 16-bit.
  korvelith_testing::TempDir wav;
  const auto path = wav / "tone.wav";
  {
    constexpr std::uint32_t kFrames = 24000;
    std::ofstream out(path, std::ios::binary);
    // Writes the bytes as they lie in memory, which gives the little-endian fields WAV needs on a
    // little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // A frame takes four bytes, two channels of two bytes, so the data part is 96,000 bytes. The
    // RIFF size adds the 36 header bytes that follow it.
    out.write("RIFF", 4), u32(36 + kFrames * 4), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(2), u32(48000),
        u32(48000 * 4), u16(4), u16(16), out.write("data", 4), u32(kFrames * 4);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const auto v = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 440 * i / 48000.0));
      u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v));
    }
  }

  // The end may be reported from another thread than the test's, so the list is written and read
  // under this lock.
  std::mutex ends_mutex;
  std::vector<std::string> ends;
  auto worker = sa::SystemAudioWorker::build([&](const std::string& description) {
    std::lock_guard lock(ends_mutex);
    ends.push_back(description);
  });
  ASSERT_TRUE(worker) << worker.error().message() << "\n" << server.log();
  ASSERT_TRUE(worker->start());
  const auto played = server.tool("paplay", {"-d", "spk", path.string()});
  ASSERT_EQ(played.status, 0) << played.err;
  std::vector<float> got;
  // A sine at half scale is above a quarter for two thirds of its time, about 5,333 of the 8,000
  // samples. Asking for 4,000 leaves room, while silence before and after the tone does not count.
  auto loud = [&] {
    return std::count_if(got.begin(), got.end(), [](float s) { return std::fabs(s) > 0.25f; });
  };
  EXPECT_TRUE(eventually([&] {
    auto more = worker->drain();
    got.insert(got.end(), more.begin(), more.end());
    return loud() >= 4000;  // two thirds of the tone's 8,000 samples lie above a quarter
  }));
  // The speakers going away ends the stream, and that is told once.
  ASSERT_EQ(server.tool("pactl", {"unload-module", "module-null-sink"}).status, 0);
  // Returns a copy made under the lock, so the comparisons work on a list that no callback can
  // change.
  auto told = [&] {
    std::lock_guard lock(ends_mutex);
    return ends;
  };
  ASSERT_TRUE(eventually([&] { return !told().empty(); }));
  auto rest = std::move(*worker).stop();
  // Read after stop(), so an end reported a second time during teardown would show up as a second
  // entry.
  EXPECT_EQ(told(), std::vector<std::string>{"The requested audio device is not available. It may have been disconnected."});
  got.insert(got.end(), rest.begin(), rest.end());
  const float peak = std::fabs(*std::max_element(got.begin(), got.end(), [](float a, float b) {
    return std::fabs(a) < std::fabs(b);
  }));
  // 16384 of 32768 is 0.5, so the tone must come through at its own level, neither scaled nor
  // clipped.
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  EXPECT_TRUE(eventually([&] { return server.tool("pactl", {"list", "short", "source-outputs"}).out.empty(); }));
}
