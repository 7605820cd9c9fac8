// The partial WAV files, the frame pipeline and the capture writer, against a real
// PulseAudio server for the microphone and system audio.

#include "korvelith_lib/capture/capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/wav_header.hpp"

namespace audio = korvelith_lib::audio;
namespace capture = korvelith_lib::capture;
namespace sa = korvelith_lib::audio::system_audio;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;
using korvelith_testing::TempDir;

namespace {

// Created at the first call and never destroyed, so the reference given to a microphone worker
// stays valid even while the program exits.
korvelith_lib::Events& app_events() {
  static auto* events = new korvelith_lib::Events;
  return *events;
}

// The sizes the header claims are kept apart from the file's real length, so tests can compare the
// two after a flush or a kill.
struct Wav {
  std::uint16_t channels = 0;
  std::uint32_t riff = 0, data = 0;  // the header's two sizes
  std::size_t file_bytes = 0;
  std::vector<std::int16_t> samples;  // what the header describes
};

// Takes samples from byte 44 up to the header's data size or the end of the file, whichever comes
// first. Bytes written after the last header update are therefore left out, and a lone last byte
// is skipped.
Wav read_wav(const std::filesystem::path& path) {
  const auto bytes = korvelith_testing::read_file(path);
  const auto sizes = wav_header::read(bytes);
  Wav w;
  w.channels = sizes.channels;
  w.riff = sizes.riff;
  w.data = sizes.data;
  w.file_bytes = sizes.file_bytes;
  if (bytes.size() < 44) return w;
  // Low byte first. The casts to unsigned char keep a byte of 0x80 or more from being
  // sign-extended and spoiling the high byte.
  for (std::size_t i = 44; i + 1 < bytes.size() && i < 44 + w.data; i += 2)
    w.samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return w;
}

// Cuts towards zero and scales by 32767 on both sides: 0.5 gives 16383, -1.5 gives -32767, and
// -32768 does not occur. It has to match the writer's own conversion, since tests compare samples
// exactly.
std::int16_t pcm(float x) { return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f); }

// Takes every n-th sample, n being the file's channel count: from L0 R0 L1 R1, channel 1 gives R0
// R1. In the two-channel captures 0 is the microphone and 1 the system audio.
std::vector<std::int16_t> channel(const Wav& w, int which) {
  std::vector<std::int16_t> out;
  for (std::size_t i = which; i < w.samples.size(); i += w.channels) out.push_back(w.samples[i]);
  return out;
}

// Returns two interleaved values per frame. The sides differ in loudness and pitch, so a lost or
// swapped channel shows in the mix, and both stay well below 1, so nothing is clipped.
std::vector<float> stereo(std::size_t frames, float phase) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(0.4f * std::sin(phase + 0.02f * static_cast<float>(i)));
    out.push_back(0.2f * std::cos(phase + 0.005f * static_cast<float>(i)));
  }
  return out;
}

// The expected samples come from the library's own downmix to 16 kHz mono, fed in one piece.
// Comparing a capture with them shows whether samples were lost, repeated or reordered, not how
// good the resampling is. It also needs the downmix to give the same result however the audio is
// split up.
std::vector<std::int16_t> as_pcm(const std::vector<float>& interleaved48k) {
  auto d = audio::StreamingDownmix::for_device(48000, 2);
  std::vector<float> mono;
  d.push(interleaved48k, mono);
  std::vector<std::int16_t> out;
  for (float s : mono) out.push_back(pcm(s));
  return out;
}

// A system-audio worker over a table that does nothing, so a test fills its buffer.
sa::CoreAudioApi quiet_platform() {
  // 0 is the success status, so build and start go through and no audio arrives by itself.
  return sa::CoreAudioApi{
      .create_tap = [](sa::TapPlatform&, std::uint32_t& id) { id = 1; return 0; },
      .create_io_proc = [](sa::TapPlatform&, const std::shared_ptr<sa::TapBuffer>&, std::uint32_t& id) { id = 1; return 0; },
      .device_start = [](sa::TapPlatform&, std::uint32_t, std::uint32_t) { return 0; },
      .device_stop = [](sa::TapPlatform&, std::uint32_t, std::uint32_t) { return 0; },
      .destroy_io_proc = [](sa::TapPlatform&, std::uint32_t, std::uint32_t) { return 0; },
      .destroy_aggregate = [](sa::TapPlatform&, std::uint32_t) { return 0; },
      .destroy_tap = [](sa::TapPlatform&, std::uint32_t) { return 0; },
  };
}

// The audio is put in the buffer before any writer exists, so it is already waiting at the first
// read: 48000 frames come out as 16000 samples. If building or starting fails the result is
// nullopt, which a writer takes as a capture without system audio.
std::optional<sa::SystemAudioWorker> quiet_system(std::size_t frames48k = 0) {
  auto worker = sa::SystemAudioWorker::build(quiet_platform());
  if (!worker || !worker->start()) return std::nullopt;
  const auto samples = stereo(frames48k, 2.0f);
  sa::io_proc(samples, worker->buffer().get());
  return std::move(*worker);
}

// Needs a running sound server, so tests check server.ready() before calling it. A failed start is
// reported, but the worker is returned all the same.
audio::MicWorker started_mic() {
  auto mic = audio::MicWorker::spawn();
  EXPECT_TRUE(mic.start(app_events()));
  return mic;
}

}  // namespace

TEST(PartialWav, WritesAValidFileAtEveryFlush) {
  TempDir dir;
  const auto path = dir / "a.wav";
  auto wav = capture::PartialWav::create(path, 1);
  ASSERT_TRUE(wav) << wav.error();
  auto w = read_wav(path);
  // A new file is a bare header: 44 bytes, no data, and a RIFF size of 36, which leaves out the
  // first 8 bytes.
  EXPECT_EQ(w.file_bytes, 44u);
  EXPECT_EQ(w.data, 0u);
  EXPECT_EQ(w.riff, 36u);

  const float nan = std::nanf("");
  // One value for each edge: above and below the range, one that is cut (0.5 * 32767 = 16383.5),
  // not a number, and a negative too small for one step. The last two must come out as 0.
  for (float x : {1.5f, -1.5f, 0.5f, nan, -0.00001f}) ASSERT_TRUE(wav->write(x));
  // Buffered until a flush.
  EXPECT_EQ(read_wav(path).file_bytes, 44u);
  ASSERT_TRUE(wav->flush());
  w = read_wav(path);
  // Five samples of two bytes make 10, and 36 + 10 gives the RIFF size.
  EXPECT_EQ(w.data, 10u);
  EXPECT_EQ(w.riff, 46u);
  EXPECT_EQ(w.samples, (std::vector<std::int16_t>{32767, -32767, 16383, 0, 0}));
  ASSERT_TRUE(wav->write(0.25f));
  // The sixth sample was not flushed by hand, so finish has to write it out.
  ASSERT_TRUE(wav->finish());
  EXPECT_EQ(read_wav(path).samples.size(), 6u);

  // An existing file is never overwritten.
  auto again = capture::PartialWav::create(path, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "create " + path.string() + ": File exists");
  EXPECT_EQ(read_wav(path).samples.size(), 6u);
}

// Samples are written in frames of 160 from both queues together. When one source falls behind,
// silence fills its side until the other has no more than about 4000 samples waiting, a quarter
// second at 16 kHz.
TEST(Pipeline, KeepsTheSourcesWithinAQuarterSecondOfEachOther) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> pushes;  // microphone, system samples
    // What stays in the queues after the last push, and how many whole frames were written.
    std::size_t mic_left, system_left, frames;
  };
  // With 100000 microphone samples against 1000, silence brings the system side to 96000: 600
  // frames, 4000 left waiting. In the first burst, 10000 microphone samples pad the system to
  // 6000. When its 10000 arrive, 6000 are dropped for that silence and 4000 kept, so each side has
  // 10000 in all: 62 frames and 80 over.
  const std::vector<Case> cases{
      {"system stops", {{100000, 1000}}, 4000, 0, 600},
      {"system stays stopped", {{100000, 1000}, {1600, 0}, {1600, 0}, {1600, 0}}, 4000, 0, 630},
      {"microphone stops", {{0, 90000}}, 80, 4080, 537},
      {"both deliver", {{1600, 1600}, {1600, 1000}}, 640, 40, 16},
      // The late part, written as silence, is dropped when it comes: the rest stays in step.
      {"system late, then in a burst", {{10000, 0}, {0, 10000}}, 80, 80, 62},
      {"microphone late, then in a burst", {{0, 10000}, {10000, 0}}, 80, 80, 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto audio_file = capture::PartialWav::create(dir / "audio.partial.wav", 2);
    auto capture_file = capture::PartialWav::create(dir / "capture.partial.wav", 2);
    ASSERT_TRUE(audio_file && capture_file);
    capture::Pipeline p{.audio_file = std::move(*audio_file),
                        .capture_file = std::move(*capture_file),
                        .last_flush = std::chrono::steady_clock::now(),
                        .has_system = true};
    std::uint64_t mic_total = 0, system_total = 0;
    for (const auto& [m, s] : c.pushes) {
      ASSERT_TRUE(p.push(std::vector<float>(m, 0.1f), std::vector<float>(s, 0.2f)));
      mic_total += m;
      system_total += s;
    }
    EXPECT_EQ(p.mic_queue.size(), c.mic_left);
    EXPECT_EQ(p.system_queue.size(), c.system_left);
    // Silence added for the drift is not counted.
    EXPECT_EQ(p.mic_total, mic_total);
    EXPECT_EQ(p.system_total, system_total);
    // Written samples are buffered, so the file has to be flushed before its length means
    // anything.
    ASSERT_TRUE(p.audio_file.flush());
    // Frames of 160 samples for each of two channels.
    EXPECT_EQ(read_wav(dir / "audio.partial.wav").samples.size(), c.frames * 160 * 2);
  }
}

// The counterpart of the burst cases above: there the late audio repeats time already filled with
// silence and is dropped, here nothing may be.
TEST(Pipeline, ASourceThatStartsLateAndThenKeepsPaceIsWrittenWhole) {
  // The system's stream comes up half a second after the microphone's and then delivers at
  // the same pace: what it sends is audio of now, not the stretch written as silence.
  for (const bool system_late : {true, false}) {
    SCOPED_TRACE(system_late ? "system late" : "microphone late");
    TempDir dir;
    auto audio_file = capture::PartialWav::create(dir / "audio.partial.wav", 2);
    auto capture_file = capture::PartialWav::create(dir / "capture.partial.wav", 2);
    ASSERT_TRUE(audio_file && capture_file);
    capture::Pipeline p{.audio_file = std::move(*audio_file),
                        .capture_file = std::move(*capture_file),
                        .last_flush = std::chrono::steady_clock::now(),
                        .has_system = true};
    // Half a second to begin with, then steps of a tenth. The late source has a value of its own,
    // so its samples can be told from the other source's and from silence.
    const std::vector<float> none, start(8000, 0.1f), tick(1600, 0.1f), late(1600, 0.2f);
    ASSERT_TRUE(system_late ? p.push(start, none) : p.push(none, start));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(system_late ? p.push(tick, late) : p.push(late, tick));
    ASSERT_TRUE(p.audio_file.flush());
    const auto w = read_wav(dir / "audio.partial.wav");
    const auto track = channel(w, system_late ? 1 : 0);
    // Counts exact values, so it relies on the pipeline passing both sources through unchanged.
    const auto heard = std::count(track.begin(), track.end(), pcm(0.2f));
    const auto queued = system_late ? p.system_queue.size() : p.mic_queue.size();
    // Written and still queued samples must add up to all 32000 sent. A single dropped one makes
    // the sum too small.
    EXPECT_EQ(static_cast<std::size_t>(heard) + queued, 20u * 1600u);
  }
}

TEST(CaptureWriter, WithoutSystemAudioWritesEveryMicrophoneSampleToOneMonoFile) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir dir;
  auto writer = capture::CaptureWriter::spawn(dir.path(), started_mic(), std::nullopt);
  ASSERT_TRUE(writer) << writer.error();
  const auto fed = stereo(3 * 16000 + 1, 0.0f);
  ASSERT_TRUE(server.feed_mic(fed));
  const auto want = as_pcm(fed);
  ASSERT_EQ(want.size(), 16000u);
  // Flushed within a second of arriving.
  ASSERT_TRUE(eventually([&] { return read_wav(dir / "audio.partial.wav").samples.size() >= want.size(); }));
  // stop takes the writer as an rvalue and uses it up. The wait above comes first so that the
  // samples are seen to reach the file during the capture, not just through the stop.
  auto outcome = std::move(*writer).stop();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->mic_samples, want.size());
  EXPECT_EQ(outcome->system_samples, 0u);
  EXPECT_FALSE(outcome->system_audio);
  const auto w = read_wav(dir / "audio.partial.wav");
  EXPECT_EQ(w.channels, 1);
  // After a stop the header accounts for every byte of the file.
  EXPECT_EQ(w.file_bytes, 44 + w.data);
  EXPECT_EQ(w.samples, want);
  EXPECT_FALSE(std::filesystem::exists(dir / "capture.partial.wav"));
}

TEST(CaptureWriter, WithSystemAudioBothFilesHoldTheSameFrames) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir dir;
  auto system = sa::SystemAudioWorker::build();
  ASSERT_TRUE(system && system->start());
  auto writer = capture::CaptureWriter::spawn(dir.path(), started_mic(), std::move(*system));
  ASSERT_TRUE(writer) << writer.error();
  const auto fed = stereo(3 * 16000 + 1, 1.0f);
  ASSERT_TRUE(server.feed_mic(fed));
  const auto want = as_pcm(fed);
  // Twice the count, because each frame holds a microphone and a system sample.
  ASSERT_TRUE(eventually([&] { return read_wav(dir / "capture.partial.wav").samples.size() >= 2 * want.size(); }));
  auto outcome = std::move(*writer).stop();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->system_audio);
  // Padding is left out of the count, even where the file holds more frames.
  EXPECT_EQ(outcome->mic_samples, want.size());
  const auto cleaned = read_wav(dir / "audio.partial.wav");
  const auto raw = read_wav(dir / "capture.partial.wav");
  EXPECT_EQ(cleaned.channels, 2);
  EXPECT_EQ(raw.channels, 2);
  ASSERT_EQ(cleaned.samples.size(), raw.samples.size());
  // The two files may differ in the microphone channel alone; the system channel must be the same
  // in both.
  EXPECT_EQ(channel(cleaned, 1), channel(raw, 1));
  auto raw_mic = channel(raw, 0);
  // The file can run past the fed audio with padding, so the tail is cut off. The wait above made
  // sure that it is not shorter, or resize would add zeros here.
  raw_mic.resize(want.size());
  EXPECT_EQ(raw_mic, want);
}

// The system audio is waiting before the writer starts and the microphone is fed nothing, so the
// stop itself has to drain the buffer and pad the other side.
TEST(CaptureWriter, AStopBeforeTheFirstTickStillWritesAndCounts) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir dir;
  auto writer = capture::CaptureWriter::spawn(dir.path(), started_mic(), quiet_system(48000));
  ASSERT_TRUE(writer) << writer.error();
  auto outcome = std::move(*writer).stop();
  ASSERT_TRUE(outcome) << outcome.error();
  // The microphone side is padding, not counted.
  EXPECT_EQ(outcome->mic_samples, 0u);
  // 48000 frames at 48 kHz become 16000 samples at 16 kHz, and with the padding beside them 32000
  // values in each file.
  EXPECT_EQ(outcome->system_samples, 16000u);
  const auto w = read_wav(dir / "audio.partial.wav");
  EXPECT_EQ(w.samples.size(), 2u * 16000);
  EXPECT_EQ(read_wav(dir / "capture.partial.wav").samples.size(), 2u * 16000);
  const auto mic = channel(w, 0);
  EXPECT_TRUE(std::all_of(mic.begin(), mic.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(CaptureWriter, RefusesAFolderThatAlreadyHoldsACapture) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir dir;
  const auto existing = korvelith_testing::write_file(dir / "audio.partial.wav", "earlier capture");
  auto writer = capture::CaptureWriter::spawn(dir.path(), started_mic(), quiet_system());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), "create " + existing.string() + ": File exists");
  EXPECT_EQ(korvelith_testing::read_file(existing), "earlier capture");
  // A refused start must not leave the second file behind either.
  EXPECT_FALSE(std::filesystem::exists(dir / "capture.partial.wav"));
  // The microphone worker went with the failure: its stream is gone.
  EXPECT_TRUE(eventually([&] { return server.tool("pactl", {"list", "short", "source-outputs"}).out.empty(); }));
}

// The last argument makes the echo canceller, and here it fails. The capture must go on with both
// files, log the reason and write the microphone unchanged.
TEST(CaptureWriter, WithoutACancellerTheRawMicrophoneIsKept) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir dir;
  korvelith_testing::StderrToFile err;
  // Three seconds of system audio wait, so microphone frames are written as they come.
  auto writer = capture::CaptureWriter::spawn(dir.path(), started_mic(), quiet_system(3 * 48000),
                                              [] { return std::expected<korvelith_lib::aec::StreamingAec, std::string>(
                                                       std::unexpect, "aec init: refused"); });
  ASSERT_TRUE(writer) << writer.error();
  const auto fed = stereo(3 * 8000 + 1, 0.3f);
  ASSERT_TRUE(server.feed_mic(fed));
  const auto want = as_pcm(fed);
  ASSERT_EQ(want.size(), 8000u);
  ASSERT_TRUE(eventually([&] { return read_wav(dir / "capture.partial.wav").samples.size() >= 2 * want.size(); }));
  auto outcome = std::move(*writer).stop();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->mic_samples, want.size());
  // The whole three seconds are counted, though the microphone delivered just half a second.
  EXPECT_EQ(outcome->system_samples, 48000u);
  auto left = channel(read_wav(dir / "audio.partial.wav"), 0);
  EXPECT_EQ(left, channel(read_wav(dir / "capture.partial.wav"), 0));
  // The rest of the left channel is the padding beside the system audio.
  ASSERT_EQ(left.size(), 48000u);
  // 8000 microphone samples come first, and the other 40000 must be silence.
  EXPECT_TRUE(std::all_of(left.begin() + 8000, left.end(), [](std::int16_t s) { return s == 0; }));
  left.resize(want.size());
  EXPECT_EQ(left, want);
  EXPECT_NE(err.text().find("[recording] AEC unavailable, keeping raw mic: aec init: refused\n"), std::string::npos);
}

namespace {

// The capture probe in a child process of its own, fed by the test's server.
struct Probe {
  // Empty when the process could not be started. gtest's fatal assertions cannot be used in a
  // constructor, so each test asserts this before it touches the pipes.
  std::optional<korvelith_core::process::Child> child;
  korvelith_core::process::Fd in, out, err;

  explicit Probe(const std::filesystem::path& folder, std::vector<std::string> extra = {}) {
    korvelith_core::process::Command cmd((korvelith_testing::binary_dir() / "tools/capture-probe/capture-probe").string());
    cmd.arg(folder.string()).args(extra);
    using korvelith_core::process::Stdio;
    // kill_on_drop ends the child even when a failed assertion leaves the test early.
    cmd.std_in(Stdio::Piped).std_out(Stdio::Piped).std_err(Stdio::Piped).kill_on_drop(true);
    auto spawned = korvelith_core::process::Child::spawn(cmd);
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    in = child->take_stdin();
    out = child->take_stdout();
    err = child->take_stderr();
  }

  // Returns when the other end is closed or a read fails, so it blocks for as long as the child
  // keeps the pipe open.
  static std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  // Reads one byte at a time, so nothing after the newline is taken and the next call starts at
  // the next line. At the end of the output it returns what it has, possibly nothing.
  std::string line() {
    std::string text;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
};

}  // namespace

TEST(CaptureWriter, AKilledCaptureLeavesFilesValidUpToTheirLastFlush) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir dir;
  Probe probe(dir.path());
  ASSERT_TRUE(probe.child);
  // The probe prints this once it records; audio fed earlier could be missed.
  ASSERT_EQ(probe.line(), "capturing");
  const auto fed = stereo(3 * 48000, 0.7f);
  const auto path = dir / "audio.partial.wav";
  // A third of the values is 96000, an even number, so no stereo pair is split between the two
  // feeds.
  ASSERT_TRUE(server.feed_mic(std::span(fed).first(fed.size() / 3)));
  // Waits for a first flush with samples in it. Killed before that, the file could be a bare
  // header and the checks below would prove little.
  ASSERT_TRUE(eventually([&] { return read_wav(path).data > 0; }));
  ASSERT_TRUE(server.feed_mic(std::span(fed).subspan(fed.size() / 3)));
  // SIGKILL cannot be caught, so no closing code runs in the probe. The call returns an error,
  // hence the false for success.
  ASSERT_FALSE(korvelith_core::process::send_signal(probe.child->pid(), SIGKILL));
  (void)probe.child->wait();

  const auto w = read_wav(path);
  EXPECT_EQ(w.riff, w.data + 36);
  // Samples may have reached the file after the last header update, so the file can be longer than
  // the header says, but not shorter.
  EXPECT_LE(44 + w.data, w.file_bytes);
  auto want = as_pcm(fed);
  ASSERT_LE(w.samples.size(), want.size());
  // How much was flushed before the kill is not fixed, so the file is compared with the beginning
  // of the expected audio.
  want.resize(w.samples.size());
  EXPECT_EQ(w.samples, want);
}

TEST(CaptureWriter, AFullDiskIsLoggedOnceAndReturnedAtTheStop) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir dir;
  // A limit of 20000 bytes on the file's size brings about the write error. One second of mono
  // audio is about 32000 bytes, so the first feed already goes past it.
  Probe probe(dir.path(), {"--fsize", "20000"});
  ASSERT_TRUE(probe.child);
  ASSERT_EQ(probe.line(), "capturing");
  ASSERT_TRUE(server.feed_mic(stereo(48000, 0.1f)));
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(dir / "audio.partial.wav") >= 20000; }));
  // More arrives after the failure; the loop goes on draining it.
  ASSERT_TRUE(server.feed_mic(stereo(48000, 0.2f)));
  // Closing its input tells the probe to stop, and the error kept since the failed write is then
  // printed.
  probe.in.reset();
  EXPECT_EQ(probe.line(), "failed: wav write: File too large");
  // Read to the end before waiting for the exit, so the child cannot hang on a full pipe.
  const auto err = Probe::read_all(probe.err.get());
  const std::string logged = "[recording] capture write failed: wav write: File too large\n";
  const auto at = err.find(logged);
  ASSERT_NE(at, std::string::npos) << err;
  // Searching on from just after the first match finds a second copy of the line, which must not
  // exist although more audio came after the failure.
  EXPECT_EQ(err.find(logged, at + 1), std::string::npos) << err;
  auto status = probe.child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 1);
}
