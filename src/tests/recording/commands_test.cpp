// Starting and stopping meeting recordings as a page does, through `korvelithctl shell
// --events` on a temporary home, against the test's own sound server whose microphone
// hears spoken words; and the call watch's judgement of when a call is over.

#include "korvelith_lib/recording/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "korvelith_lib/recording/call_watch.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::names_in;
namespace rec = korvelith_lib::recording;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const Json kNull = {{"ok", nullptr}};
const Json kRecording = {{"kind", "recording"}};
// The status in the reply to a stop is not this one: it comes with the recording:stopped event, as
// transcription begins right after saving.
const Json kSaved = {{"kind", "transcribing"}, {"progress", 0.0}};

// Tells whether two names are the same file on disk, as a rename keeps the inode and a copy gets a
// new one. Gives 0 when the file cannot be examined.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Channels {
  std::uint16_t count = 0;
  // One list of samples per channel, the microphone first and system audio second when it is
  // captured.
  std::vector<std::vector<float>> tracks;
  // The loudest sample of a track.
  float peak(std::size_t track) const {
    float p = 0;
    // Uses the absolute value, so a swing to -0.4 counts as 0.4; an empty track gives 0. A track
    // number that does not exist throws.
    for (float s : tracks.at(track)) p = std::max(p, std::fabs(s));
    return p;
  }
};

// Splits a 16-bit WAV file into its channels. On a failed read it reports the error and returns a
// count of 0, which the callers' checks on the count then catch.
Channels read_channels(const fs::path& path) {
  auto pcm = korvelith_speech::audio::read_pcm16_wav(path);
  EXPECT_TRUE(pcm) << pcm.error();
  Channels out;
  if (!pcm) return out;
  out.count = pcm->channels;
  out.tracks.resize(out.count);
  std::vector<std::int16_t> samples(pcm->bytes.size() / 2);
  std::memcpy(samples.data(), pcm->bytes.data(), samples.size() * 2);
  // Samples are interleaved, so the index modulo the channel count picks the track: in stereo,
  // samples 0, 2, 4 go left and 1, 3, 5 go right.
  for (std::size_t i = 0; i < samples.size(); ++i) out.tracks[i % out.count].push_back(samples[i] / 32767.0f);
  return out;
}

// Reads the length from the file itself, not from a reply, so it shows what was really stored. A
// missing field gives -1, which fails the callers' comparisons.
std::int64_t duration_in(const fs::path& meta) {
  return Json::parse(korvelith_testing::read_file(meta)).value("duration_ms", std::int64_t{-1});
}

// Gives each test its own home, sound server and log. The sessions opened by a test share them, so
// a second session finds the recordings the first one left behind.
class RecordingCommands : public ::testing::Test {
 protected:
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv home_env{"HOME", home.path().string()};
  korvelith_testing::PulseTestServer pulse{{16000, 1}};
  korvelith_testing::StderrToFile err;
  fs::path root = home / ".config/korvelith/recordings";
  // Calls speech() during construction, which writes into home, so it has to stay declared after
  // home.
  std::vector<float> words = speech("The quarterly numbers are ready, and the budget review starts on Monday.");

  std::vector<float> speech(const std::string& text) {
    auto wav = korvelith_speech::audio::decode_file_to_mono_16k(
        korvelith_testing::spoken_wav(home / ("spoken-" + std::to_string(text.size()) + ".wav"), text));
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and an
    // empty track returned.
    EXPECT_TRUE(wav) << wav.error();
    return wav ? *wav : std::vector<float>{};
  }
  // Starts a session on the temporary home. The extra entries have the form NAME=value and are
  // added after the usual ones; one test uses them to name a sound server that does not exist.
  std::unique_ptr<CtlSession> open(std::vector<std::string> extra = {}) {
    EXPECT_TRUE(pulse.ready()) << pulse.log();
    auto env = CtlSession::home_env(home.path());
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<CtlSession>(env);
  }
  // Waits until the session's partial file holds at least `seconds` of audio on disk.
  bool recorded(const std::string& id, double seconds, std::uint16_t channels) {
    // A 44-byte WAV header, then 2 bytes per sample at 16000 samples a second: 3 s of mono needs
    // 96044 bytes, 2.5 s of stereo 160044.
    const auto want = static_cast<std::uintmax_t>(44 + seconds * 16000 * 2 * channels);
    std::error_code ec;
    return eventually([&] { return fs::file_size(root / id / "audio.partial.wav", ec) >= want; }, 60s);
  }
  // Looks through everything logged since the test began, so lines that could repeat are told
  // apart by the recording's id.
  bool logged(const std::string& line) { return err.text().find(line) != std::string::npos; }
  // The silence model in place and a whisper model file (empty path on failure), as voice
  // mode needs them.
  fs::path voice_chat_ready() {
    auto vad = korvelith_lib::vad::model_path();
    EXPECT_TRUE(vad) << vad.error();
    if (!vad) return {};
    fs::create_directories(vad->parent_path());
    // Without an overwrite option the copy throws if the target exists, so this can run once per
    // temporary home.
    fs::copy_file(korvelith_testing::sidecar_dir() / "onnxruntime/models/silero_vad_v5.onnx", *vad);
    // The content is no real model; the tests only need a file whose path can be chosen as the
    // model.
    return korvelith_testing::write_file(home / ".config/korvelith/models/ggml-base.bin", "weights");
  }
};

TEST_F(RecordingCommands, AMicrophoneRecordingIsStartedSavedAndAnnounced) {
  auto ctl = open();
  const Json meta = ctl->ok("recording_start");
  ASSERT_TRUE(meta.is_object()) << meta;
  const std::string id = meta["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(meta["label"].is_null());
  EXPECT_EQ(meta["status"], kRecording);
  EXPECT_EQ(meta["duration_ms"], 0);
  // The record names the final file from the start, although the audio goes to audio.partial.wav
  // until the stop.
  EXPECT_EQ(meta["audio_path"], (root / id / "audio.wav").string());
  EXPECT_EQ(ctl->event("recording:started"), (Json{{"id", id}, {"status", kRecording}}));
  EXPECT_TRUE(logged("[recording] start id=" + id + " label=\"\" mic=on sys=off\n")) << err.text();

  // The refused start must leave the running recording alone, which the feeding and saving below
  // depend on.
  EXPECT_EQ(ctl->err("recording_start"), "a recording is already in progress");
  ASSERT_TRUE(pulse.feed_mic(words));
  ASSERT_TRUE(recorded(id, 3.0, 1)) << names_in(root / id).size();
  // Taken before the stop, because the partial name is gone afterwards.
  const ino_t partial = inode(root / id / "audio.partial.wav");

  EXPECT_EQ(ctl->ok("recording_stop", {{"id", id}}), nullptr);
  EXPECT_EQ(ctl->event("recording:stopped"), (Json{{"id", id}, {"status", kSaved}}));
  EXPECT_TRUE(eventually([&] { return pulse.recording_pids().empty(); })) << "the microphone is let go";
  const fs::path wav = root / id / "audio.wav";
  EXPECT_EQ(inode(wav), partial) << "the partial file itself, not a copy";
  const auto audio = read_channels(wav);
  ASSERT_EQ(audio.count, 1);
  EXPECT_GT(audio.peak(0), 0.1f) << "the spoken words were recorded";
  // At 16000 samples a second, 16 samples make a millisecond: 48000 samples are 3000 ms.
  EXPECT_EQ(duration_in(root / id / "meta.json"), static_cast<std::int64_t>(audio.tracks[0].size() / 16));
  // Only leftover partial files are ruled out, not other names, as the transcription may be
  // writing in the folder at this moment.
  for (const auto& name : names_in(root / id)) EXPECT_EQ(name.find("partial"), std::string::npos) << name;

  // Stopping it again while its transcription may still hold it, or after: never a
  // second recording, and an id that names no folder of ours is refused.
  EXPECT_EQ(ctl->err("recording_stop", {{"id", "../" + id}}), "invalid recording id: ../" + id);
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, SystemAudioIsTheRightChannelOrAWarningWithoutAnOutput) {
  auto ctl = open();
  // The quote in the label must come back unchanged in the record but escaped in the log line,
  // where it would otherwise end the quoted text early.
  const Json meta = ctl->ok("recording_start", {{"captureSystemAudio", true}, {"label", "Stand\"up"}});
  const std::string id = meta["id"];
  EXPECT_EQ(meta["label"], "Stand\"up");
  ASSERT_FALSE(ctl->event("recording:started").is_null());
  EXPECT_TRUE(logged("[recording] start id=" + id + " label=\"Stand\\\"up\" mic=on sys=on\n")) << err.text();
  const fs::path played = home / "played.wav";
  korvelith_testing::spoken_wav(played, "This is the other side of the call, speaking through the speakers.");
  // Plays into the server's output, whose sound is what system audio capture hears. The microphone
  // is not fed, so the speech can only reach the right channel.
  const auto playing = pulse.tool("paplay", {"-d", "spk", played.string()});
  ASSERT_EQ(playing.status, 0) << playing.err;
  ASSERT_TRUE(recorded(id, 3.0, 2));
  // The speakers going away ends the far side of the call: the owner is told once (the
  // next warning below is the next recording's), and the microphone records on.
  ASSERT_EQ(pulse.tool("pactl", {"unload-module", "module-null-sink"}).status, 0);
  const Json lost = ctl->event("recording:warn");
  ASSERT_TRUE(lost.is_object()) << err.text();
  EXPECT_EQ(lost, (Json{{"id", id},
                        {"kind", "system_audio_stream_failed"},
                        {"message", "System audio capture stopped (The requested audio device is not available. It "
                                    "may have been disconnected.). Recording the microphone only."}}));
  EXPECT_EQ(ctl->ok("recording_stop", {{"id", id}}), nullptr);
  const auto stereo = read_channels(root / id / "audio.wav");
  // Losing the output halfway does not change the file's layout: it began with two channels and
  // keeps them.
  ASSERT_EQ(stereo.count, 2);
  EXPECT_GT(stereo.peak(1), 0.1f) << "what was played is on the right";
  // The transcription (failing at once without a model) rewrites meta.json through a
  // staging file: the folder is looked at once it is over.
  const Json ended = ctl->event("recording:progress", [&](const Json& p) {
    // Passes over progress events of this recording while it is still transcribing, and those of
    // other recordings; whatever other status comes next is the end.
    return p.value("id", "") == id && p["status"].value("kind", "") != "transcribing";
  });
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(names_in(root / id), (std::vector<std::string>{"audio.wav", "meta.json"}));

  // Without any output there is nothing to hear: the microphone is recorded alone.
  const Json alone = ctl->ok("recording_start", {{"captureSystemAudio", true}});
  const std::string second = alone["id"];
  // The start itself succeeded, so the missing output is reported by this event and not as an
  // error reply.
  const Json warn = ctl->event("recording:warn");
  ASSERT_TRUE(warn.is_object()) << err.text();
  EXPECT_EQ(warn["id"], second);
  EXPECT_EQ(warn["kind"], "system_audio_unavailable");
  EXPECT_EQ(warn["message"], "System audio could not be captured (there is no sound output to record). Recording the "
                            "microphone only.");
  EXPECT_FALSE(logged("Settings → Voice")) << "no such place on this system";
  // The missing output may be noticed while building the stream or while starting it; either is
  // accepted.
  EXPECT_TRUE(logged("[recording] system audio build failed: ") || logged("[recording] system audio start failed: "))
      << err.text();
  EXPECT_TRUE(logged("[recording] start id=" + second + " label=\"\" mic=on sys=failed (")) << err.text();
  ASSERT_TRUE(pulse.feed_mic(words));
  // One channel here: without system audio the file is mono from the start, so a second takes half
  // the bytes of a stereo one.
  ASSERT_TRUE(recorded(second, 1.0, 1));
  EXPECT_EQ(ctl->ok("recording_stop", {{"id", second}}), nullptr);
  EXPECT_EQ(read_channels(root / second / "audio.wav").count, 1);
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, TheAudioFilesAreTheOwnersAlone) {
  // With this mask a file created with the usual 0666 would become 0644, so finding 0600 below
  // shows the mode is restricted explicitly and not by the caller's umask.
  korvelith_testing::ScopedUmask umask(022);
  auto ctl = open();
  // System audio is requested because the test also checks capture.partial.wav.
  const std::string id = ctl->ok("recording_start", {{"captureSystemAudio", true}})["id"];
  ASSERT_TRUE(pulse.feed_mic(words));
  ASSERT_TRUE(recorded(id, 1.0, 2));
  // Returns the permission bits, including the set-id and sticky ones, or 0 for a missing file,
  // which then fails the comparison.
  auto mode = [&](const char* name) {
    struct stat st {};
    return ::stat((root / id / name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode("audio.partial.wav"), 0600u);
  EXPECT_EQ(mode("capture.partial.wav"), 0600u);
  EXPECT_EQ(ctl->ok("recording_stop", {{"id", id}}), nullptr);
  EXPECT_EQ(mode("audio.wav"), 0600u);
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, AMicrophoneThatCannotOpenFailsEveryStartAlike) {
  // Points the session at a socket that does not exist, so opening the microphone fails although
  // the fixture's own server is running.
  auto ctl = open({"PULSE_SERVER=unix:" + (home / "no-server").string()});
  const std::string first = ctl->err("recording_start");
  EXPECT_FALSE(first.empty());
  // The same error twice shows that a failed start gives up its claim to be the running recording.
  EXPECT_EQ(ctl->err("recording_start"), first) << "not 'a recording is already in progress'";
  const auto sessions = names_in(root);
  ASSERT_EQ(sessions.size(), 2u);
  // Each of the two attempts leaves its session folder, but with no audio or record in it.
  for (const auto& s : sessions) EXPECT_TRUE(names_in(root / s).empty()) << s;
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, WithOnlyAnOutputsMonitorNeitherARecordingNorVoiceModeTakesItForTheMicrophone) {
  // Removes the server's microphone. The output's monitor remains as a source, and it must not be
  // taken for a microphone.
  const auto unloaded = pulse.tool("pactl", {"unload-module", "module-pipe-source"});
  ASSERT_EQ(unloaded.status, 0) << unloaded.err;
  const fs::path model = voice_chat_ready();
  ASSERT_FALSE(model.empty());
  auto ctl = open();
  EXPECT_EQ(ctl->err("recording_start", {{"captureSystemAudio", true}}), "No microphone found");
  // Choosing a model comes first, so that the voice chat gets as far as looking for a microphone.
  // Preloading is turned off as the file is no real model.
  EXPECT_EQ(ctl->ok("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}, {"preload", false}}), nullptr);
  EXPECT_EQ(ctl->err("voice_chat_start"), "No microphone found");
  EXPECT_EQ(ctl->ok("voice_chat_active"), false);
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, AStartEndsAVoiceChatFirst) {
  const fs::path model = voice_chat_ready();
  ASSERT_FALSE(model.empty());
  auto ctl = open();
  EXPECT_EQ(ctl->ok("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}}), nullptr);
  EXPECT_EQ(ctl->ok("voice_chat_start"), nullptr);
  // Sent without waiting for the reply, so the events that arrive before it can be read in their
  // order.
  ctl->send("recording_start");
  // Stops at whichever of the two events comes first, so a recording announced before the voice
  // chat ended would fail the comparison below.
  const auto first = ctl->next([](const Json& j) {
    const std::string e = j.value("event", "");
    return e == "voice-chat:ended" || e == "recording:started";
  });
  EXPECT_EQ(first, (Json{{"event", "voice-chat:ended"}, {"payload", {{"reason", "a meeting recording started"}}}}));
  // The answer to the recording_start sent above.
  const Json meta = ctl->reply();
  ASSERT_TRUE(meta.contains("ok")) << meta;
  EXPECT_EQ(ctl->ok("voice_chat_active"), false);
  // The microphone was not fed in this test.
  EXPECT_EQ(ctl->ok("recording_stop", {{"id", meta["ok"]["id"]}}), nullptr) << "silence is saved all the same";
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, ARecordingLeftByQuittingIsSavedFromItsPartialFile) {
  std::string id;
  ino_t partial = 0;
  {
    auto ctl = open();
    id = ctl->ok("recording_start")["id"];
    ASSERT_TRUE(pulse.feed_mic(words));
    ASSERT_TRUE(recorded(id, 1.0, 1));
    // The session ends while the recording is still running; no stop was sent.
    EXPECT_EQ(ctl->end(), 0);
    partial = inode(root / id / "audio.partial.wav");
  }
  // Quitting marks the recording as failed, and the next session must still be able to save it
  // from that state.
  const Json left = Json::parse(korvelith_testing::read_file(root / id / "meta.json"));
  EXPECT_EQ(left["status"]["kind"], "failed") << left;
  auto ctl = open();
  EXPECT_EQ(ctl->ok("recording_stop", {{"id", id}}), nullptr);
  EXPECT_EQ(ctl->event("recording:stopped"), (Json{{"id", id}, {"status", kSaved}}));
  // Saving after a restart also renames the partial file, so the inode noted earlier must reappear
  // under the final name.
  EXPECT_EQ(inode(root / id / "audio.wav"), partial);
  // At least a second was on disk before quitting; 900 ms leaves some room.
  EXPECT_GT(duration_in(root / id / "meta.json"), 900);
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, AKilledRecordingWithSystemAudioKeepsAllButAFractionOfASecond) {
  std::string id;
  {
    auto ctl = open();
    id = ctl->ok("recording_start", {{"captureSystemAudio", true}})["id"];
    // The output stops delivering (suspended): the microphone's track must not wait for it.
    const auto suspended = pulse.tool("pactl", {"suspend-sink", "spk", "1"});
    ASSERT_EQ(suspended.status, 0) << suspended.err;
    // 48000 samples at a constant level, which is 3 s of sound.
    ASSERT_TRUE(pulse.feed_mic(std::vector<float>(3 * 16000, 0.25f)));
    // Stereo size is expected although the output delivers nothing: its channel has to be filled
    // for the microphone's samples to reach the disk.
    ASSERT_TRUE(recorded(id, 2.5, 2));
    ::kill(ctl->pid(), SIGKILL);
    (void)ctl->end();
  }
  auto ctl = open();
  EXPECT_EQ(ctl->ok("recording_stop", {{"id", id}}), nullptr);
  // SIGKILL leaves the process no chance to finish the file, so what counts is what was written
  // before: the 2.5 s waited for above.
  EXPECT_GE(duration_in(root / id / "meta.json"), 2500) << "of the 3 s fed";
  EXPECT_EQ(read_channels(root / id / "audio.wav").count, 2);
  EXPECT_EQ(ctl->end(), 0);
}

// --- When a call is over ------------------------------------------------------------------

constexpr const char* kCallThread = "recording-call";
// Passed to recording_start to say whose use of the microphone is the call; here it is any
// parecord process, which the tests start and end as they need.
const Json kCallApps = {{"callApps", {"proc:parecord"}}};

// Long enough for the call watch (a read every 2 s) to have seen what is on the
// microphone now at least twice.
void let_the_watch_look() { std::this_thread::sleep_for(5s); }

TEST_F(RecordingCommands, ARecordingOfACallStopsItselfOnceTheCallLeavesTheMicrophone) {
  auto ctl = open();
  korvelith_testing::PulseRecorder call;
  ASSERT_TRUE(call.running());
  // The server must list the call before the recording starts, otherwise the watch could begin
  // without it.
  ASSERT_TRUE(eventually([&] {
    auto pids = pulse.recording_pids();
    return std::find(pids.begin(), pids.end(), call.pid()) != pids.end();
  }));
  const std::string id = ctl->ok("recording_start", kCallApps)["id"];
  ASSERT_FALSE(id.empty());
  // One watch thread for the recording; it must be gone again after the stop.
  EXPECT_TRUE(eventually([&] { return korvelith_testing::threads_named(ctl->pid(), kCallThread) == 1; }));
  let_the_watch_look();
  // The waiting was done above, so a short timeout is enough to go through the events that have
  // arrived. A null result means none matched.
  EXPECT_EQ(ctl->next([](const Json& line) { return line.value("event", "") == "recording:auto-stopped"; }, 100ms),
            nullptr)
      << "the call is still on";

  call.end();
  const auto killed = std::chrono::steady_clock::now();
  // The status is still recording, because this event announces the stop and recording:stopped
  // follows once the file is saved.
  EXPECT_EQ(ctl->event("recording:auto-stopped", {}, 60s), (Json{{"id", id}, {"status", kRecording}}));
  const auto after = std::chrono::steady_clock::now() - killed;
  // Gone for more than four whole seconds at the 2 s polls: 6 to 8 s, and the reads.
  EXPECT_GE(after, 5500ms);
  // The upper limit allows for slow reads of the sound server on a loaded machine.
  EXPECT_LE(after, 14s);
  // No recording_stop was sent, so this can only come from the watch.
  const Json stopped = ctl->event("recording:stopped");
  EXPECT_EQ(stopped.value("id", ""), id) << stopped;
  EXPECT_TRUE(eventually([&] { return korvelith_testing::threads_named(ctl->pid(), kCallThread) == 0; }));
  EXPECT_TRUE(fs::exists(root / id / "audio.wav"));
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(RecordingCommands, ARecordingWaitsForItsCallAndAStopByHandEndsTheWatch) {
  auto ctl = open();
  const std::string id = ctl->ok("recording_start", kCallApps)["id"];
  ASSERT_FALSE(id.empty());
  // No call on the microphone yet: nothing has ended.
  EXPECT_EQ(ctl->event("recording:auto-stopped", {}, 7s), nullptr) << ctl->last_text();

  korvelith_testing::PulseRecorder call;
  ASSERT_TRUE(call.running());
  // On the microphone, so the watch can have seen the call before the stop.
  ASSERT_TRUE(eventually([&] {
    auto pids = pulse.recording_pids();
    return std::find(pids.begin(), pids.end(), call.pid()) != pids.end();
  }));
  // The watch must have seen the call, because one that has not would not stop anything later and
  // the check below would prove nothing.
  let_the_watch_look();
  EXPECT_EQ(ctl->ok("recording_stop", {{"id", id}}), nullptr);
  EXPECT_EQ(ctl->event("recording:stopped"), (Json{{"id", id}, {"status", kSaved}}));
  call.end();
  const auto killed = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  // The three seconds exceed the watch's 2 s interval, so a thread that was told to end has had
  // time to do so.
  EXPECT_EQ(korvelith_testing::threads_named(ctl->pid(), kCallThread), 0);
  // A watch left running would stop it 6 to 8 s after the kill: look until 9 s.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killed + 9s - std::chrono::steady_clock::now());
  // After the 3 s sleep about 6 s are left. The lower limit of 100 ms keeps the timeout positive
  // if the machine was so slow that the 9 s have already passed.
  EXPECT_EQ(ctl->next([](const Json& line) { return line.value("event", "") == "recording:auto-stopped"; },
                      std::max(left, 100ms)),
            nullptr);
  EXPECT_EQ(ctl->end(), 0);
}

// Tests the decision alone, with made-up times in place of a sound server and real waiting.
TEST(CallEnd, EndsOnlyAfterMoreThanFourSecondsWithoutTheCallOnceSeen) {
  using Clock = rec::CallEnd::Clock;
  using korvelith_lib::meetings::MicUser;
  const MicUser call{1, "us.zoom.xos", "zoom", true}, other{2, "org.mozilla.firefox", "firefox", true},
      shouting{3, "US.ZOOM.XOS", "zoom", true};
  // One look at the microphone: when it happens, counted from the case's start, who is using it
  // then, and whether the call must be judged over.
  struct Poll {
    int at_ms;
    std::vector<MicUser> users;
    bool ended;
  };
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  // The count starts at the first poll without the call and uses whole seconds. Missing from 2000,
  // 6999 is 4 whole seconds and not yet over, while 7000 is 5 and ends it. When the call returns
  // at 5000 and is missing again from 7000, 11000 is still too early and 12000 ends it.
  const std::vector<Case> cases = {
      {"never seen", {{0, {other}, false}, {2000, {}, false}, {60000, {}, false}}},
      {"another case of letters is another app", {{0, {shouting}, false}, {9000, {}, false}}},
      {"present all along", {{0, {call}, false}, {2000, {other, call}, false}, {9000, {call}, false}}},
      {"gone for good", {{0, {call}, false}, {2000, {}, false}, {4000, {}, false}, {6000, {}, false}, {6999, {}, false},
                         {7000, {}, true}}},
      {"back within the limit restarts the count",
       {{0, {call}, false}, {2000, {}, false}, {5000, {call}, false}, {7000, {}, false}, {11000, {}, false},
        {12000, {}, true}}},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, since poll remembers whether the call was seen and since when
    // it has been missing.
    rec::CallEnd end{{"us.zoom.xos", "com.microsoft.teams"}, false, std::nullopt};
    const auto t0 = Clock::now();
    // The polls must run in time order, as each result depends on the ones before.
    for (const auto& p : c.polls)
      EXPECT_EQ(end.poll(p.users, t0 + std::chrono::milliseconds(p.at_ms)), p.ended) << c.name << " at " << p.at_ms;
  }
}

}  // namespace
