// Library sessions carried through to their transcript: an imported file and a session
// retried after its transcription failed, through the stand-in folder's `korvelithctl
// shell --events` with the whisper stand-in chosen as the owner's model and the real
// Silero voice-activity model, on a temporary home.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "korvelith_lib/recording/records.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/library.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = korvelith_lib::recording;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

// Drives the recording library through a separate `shell` process and checks its progress events,
// its command answers and the files left in the session's folder. A Home lays out the disk first,
// open() starts a process on it, and a model is chosen before any transcription that is meant to
// succeed. A retry is asked for with recording_retranscribe, which answers before the words are
// ready, so the tests wait in transcription_end before they read the transcript. The earlier tests
// write their sessions by hand; the fixture at the end records real ones and cuts them short.
const char* kSentence = "Team sync starts now. Let us go through the list of open questions.";

// The stand-in's answer: two segments whose texts are " hello" and " world".
const Json kHelloWorld = {{"segments",
                           {{{"id", 0}, {"text", " hello"}, {"start", 0.0}, {"end", 0.5}, {"no_speech_prob", 0.01}},
                            {{"id", 1}, {"text", " world"}, {"start", 0.5}, {"end", 1.0}, {"no_speech_prob", 0.01}}}}};

// A home with the shipped Silero model in its models folder, a whisper model file the
// stand-in serves, and a granted media folder.
struct Home {
  // Members are initialised in the order written and the paths below build on home, so dir and
  // home must stay first. canonical() needs the folder to exist already.
  TempDir dir;
  fs::path home = fs::canonical(dir.path());
  fs::path media = home / "media";
  fs::path root = home / ".config/korvelith/recordings";
  fs::path model = write_file(home / ".config/korvelith/models/ggerganov/whisper.cpp/ggml-base.bin", "weights");

  // HOME is changed just for the constructor, because model_path() runs in this process and has to
  // resolve inside the temporary home. An opened process is given the home through home_env
  // instead.
  Home() {
    ScopedEnv env("HOME", home.string());
    auto vad = korvelith_lib::vad::model_path();
    EXPECT_TRUE(vad) << vad.error();
    fs::create_directories(vad->parent_path());
    fs::copy_file(korvelith_testing::sidecar_dir() / "onnxruntime/models/silero_vad_v5.onnx", *vad);
    fs::create_directories(media);
    write_file(home / ".korvelith-native/authorized-roots.json",
               Json({{"approved", Json::array({media.string()})}}).dump());
  }
  std::unique_ptr<CtlSession> open() const {
    return std::make_unique<CtlSession>(CtlSession::home_env(home), std::vector<std::string>{},
                                        CtlSession::standin_program());
  }
  void choose_model(CtlSession& ctl) const {
    EXPECT_EQ(ctl.ok("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}}), nullptr);
  }
};

bool ends(const Json& payload, const std::string& id, const char* kind) {
  return payload["id"] == id && payload["status"]["kind"] == kind;
}

// The event that ends session `id`'s transcription, done or failed.
Json transcription_end(CtlSession& ctl, const std::string& id) {
  // Accepting failed as well as done returns a broken transcription at once, with its payload,
  // rather than after the full 120 seconds. The caller therefore has to check status.kind itself.
  return ctl.event("recording:progress", [&](const Json& p) { return ends(p, id, "done") || ends(p, id, "failed"); },
                   std::chrono::seconds(120));
}

std::vector<std::string> texts(const Json& transcript) {
  std::vector<std::string> out;
  for (const auto& line : transcript["segments"]) out.push_back(line["text"]);
  return out;
}

TEST(LibraryTranscription, AnImportedFileEndsTranscribed) {
  Home h;
  korvelith_testing::spoken_wav(h.media / "speech.wav", kSentence);
  auto encoded = korvelith_testing::run_program(
      "ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", (h.media / "speech.wav").string(), "-c:a", "aac",
                 (h.media / "Team sync.m4a").string()});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  write_file(h.model.string() + ".reply.json", kHelloWorld.dump());
  auto ctl = h.open();
  h.choose_model(*ctl);

  Json meta = ctl->ok("recording_import", {{"filePath", (h.media / "Team sync.m4a").string()}});
  ASSERT_TRUE(meta.is_object()) << meta;
  const std::string id = meta["id"];
  EXPECT_EQ(meta["status"]["kind"], "transcribing");
  Json done = transcription_end(*ctl, id);
  EXPECT_EQ(done["status"]["kind"], "done") << done;
  EXPECT_EQ(texts(ctl->ok("recording_get_transcript", {{"id", id}})), (std::vector<std::string>{" hello", " world"}));
  Json listed = ctl->ok("recording_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["label"], "Team sync");
  EXPECT_EQ(listed[0]["status"]["kind"], "done");
  EXPECT_EQ(ctl->end(), 0);
}

// The session starts as done but has no transcript file. Its first retry runs with no model chosen
// and must fail; the second, in the same process, shows that a failed session can be taken up
// again without a restart.
TEST(LibraryTranscription, AFailedTranscriptionIsRetriedOnceAModelIsChosen) {
  Home h;
  auto spoken = rec::read_wav_tracks(korvelith_testing::spoken_wav(h.home / "words.wav", kSentence));
  ASSERT_TRUE(spoken) << spoken.error();
  rec::RecordingMeta meta;
  meta.id = "s1";
  meta.started_at_ms = 1'700'000'000'000;
  meta.status = rec::RecordingStatus::done();
  meta.audio_path = (h.root / "s1/audio.wav").string();
  meta.whisper_transcript_path = (h.root / "s1/whisper_transcript.json").string();
  write_file(h.root / "s1/meta.json", meta.to_file_text());
  ASSERT_TRUE(rec::write_wav(h.root / "s1/audio.wav", spoken->mic, {}));
  auto ctl = h.open();

  EXPECT_EQ(ctl->ok("recording_retranscribe", {{"id", "s1"}}), nullptr);
  Json failed = ctl->event("recording:progress", [](const Json& p) { return ends(p, "s1", "failed"); });
  ASSERT_FALSE(failed.is_null()) << "without a model the transcription fails";
  EXPECT_EQ(ctl->ok("recording_list")[0]["status"], failed["status"]);

  h.choose_model(*ctl);
  // The stand-in takes its time, so the command's answer comes while the words are still
  // being transcribed.
  write_file(h.model.string() + ".reply.json",
             Json({{"status", 200}, {"body", kHelloWorld}, {"delay_ms", 1500}}).dump());
  // exchange() gives the lines up to the answer, with the answer last, so events that came before
  // it can be checked too. With the words held back 1500 ms, a done event among them would mean
  // the command had waited for the transcript.
  auto lines = ctl->exchange("recording_retranscribe {\"id\":\"s1\"}");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), Json({{"ok", nullptr}}));
  // The answer is in this loop as well and has no payload, so contains("event") must be tested
  // before ends() looks into one.
  for (const auto& line : lines) EXPECT_FALSE(line.contains("event") && ends(line["payload"], "s1", "done")) << line;
  Json done = transcription_end(*ctl, "s1");
  EXPECT_EQ(done["status"]["kind"], "done") << done;
  EXPECT_EQ(texts(ctl->ok("recording_get_transcript", {{"id", "s1"}})), (std::vector<std::string>{" hello", " world"}));
  EXPECT_EQ(ctl->end(), 0);
}

// A session as the recorder leaves it on disk, with `status`.
void put_session(const Home& h, const std::string& id, rec::RecordingStatus status) {
  // Writes meta.json and nothing else. audio_path names audio.wav even when a test leaves just
  // partial files, and callers add the audio or transcript they need afterwards.
  rec::RecordingMeta meta;
  meta.id = id;
  meta.started_at_ms = 1'700'000'000'000;
  meta.status = std::move(status);
  meta.audio_path = (h.root / id / "audio.wav").string();
  meta.whisper_transcript_path = (h.root / id / "whisper_transcript.json").string();
  write_file(h.root / id / "meta.json", meta.to_file_text());
}

// Gives exactly seconds × 16000 samples: 4 s is 64000, with shorter speech padded with silence and
// longer speech cut. If the file cannot be read, the failure is recorded and plain silence of that
// length is returned.
std::vector<float> spoken(const Home& h, double seconds) {
  auto words = rec::read_wav_tracks(korvelith_testing::spoken_wav(h.home / "words.wav", kSentence));
  EXPECT_TRUE(words) << words.error();
  std::vector<float> out = words ? words->mic : std::vector<float>{};
  out.resize(static_cast<std::size_t>(seconds * 16000), 0.0f);
  return out;
}

TEST(LibraryTranscription, ARecordingCutByAPowerLossIsTranscribedFromTheAudioOnDisk) {
  Home h;
  put_session(h, "s1", rec::RecordingStatus::failed(std::string(rec::kInterruptedText)));
  // The header was last rewritten at 10 s; only 5 s of the data reached the disk.
  const fs::path partial = h.root / "s1/audio.partial.wav";
  ASSERT_TRUE(rec::write_wav(partial, spoken(h, 10), {}));
  // Ten seconds take 44 + 10 × 16000 × 2 = 320044 bytes. The cut leaves 160044, so the header
  // still claims 160000 samples while 80000 are there.
  fs::resize_file(partial, 44 + 5 * 16000 * 2);
  ASSERT_TRUE(rec::write_wav(h.root / "s1/capture.partial.wav", spoken(h, 5), std::vector<float>(5 * 16000)));
  write_file(h.model.string() + ".reply.json", kHelloWorld.dump());
  auto ctl = h.open();
  h.choose_model(*ctl);

  EXPECT_EQ(ctl->ok("recording_retranscribe", {{"id", "s1"}}), nullptr);
  Json done = transcription_end(*ctl, "s1");
  EXPECT_EQ(done["status"]["kind"], "done") << done;
  EXPECT_EQ(texts(ctl->ok("recording_get_transcript", {{"id", "s1"}})), (std::vector<std::string>{" hello", " world"}));
  // The done event can come before the FLAC has taken the WAV's place, so this waits for the
  // change before the folder's names are compared.
  EXPECT_TRUE(eventually([&] { return !fs::exists(h.root / "s1/audio.wav"); }));
  const Json listed = ctl->ok("recording_list");
  ASSERT_EQ(listed.size(), 1u);
  // 80000 samples at 16 per millisecond are 5000 ms; going by the header would give 10000.
  EXPECT_EQ(listed[0]["duration_ms"], 5000);
  EXPECT_EQ(korvelith_testing::names_in(h.root / "s1"),
            (std::vector<std::string>{"audio.flac", "meta.json", "whisper_transcript.json"}));
  EXPECT_EQ(ctl->end(), 0);
}

TEST(LibraryTranscription, ARetryThatFailsKeepsTheTranscriptItHad) {
  Home h;
  put_session(h, "s1", rec::RecordingStatus::done());
  // Two stretches of speech far enough apart to be two windows.
  std::vector<float> mic = spoken(h, 4);
  // Each stretch is 64000 samples, so the recording is 4 s with speech, 4 s of silence and 4 s
  // with speech, 192000 in all. Without the gap both sentences could fall into one window, and the
  // failing second answer might not be used.
  mic.resize(mic.size() + 4 * 16000, 0.0f);
  const auto more = spoken(h, 4);
  mic.insert(mic.end(), more.begin(), more.end());
  ASSERT_TRUE(rec::write_wav(h.root / "s1/audio.wav", mic, {}));
  const std::string transcript =
      R"({"segments":[{"start_ms":0,"end_ms":900,"text":"the owner's own words","source":"mic"}]})";
  const fs::path file = write_file(h.root / "s1/whisper_transcript.json", transcript);
  // The first window is heard, then the server fails.
  write_file(h.model.string() + ".reply.json",
             Json::array({kHelloWorld, {{"status", 500}, {"body", {{"error", "out of memory"}}}}}).dump());
  auto ctl = h.open();
  h.choose_model(*ctl);

  EXPECT_EQ(ctl->ok("recording_retranscribe", {{"id", "s1"}}), nullptr);
  Json ended = transcription_end(*ctl, "s1");
  EXPECT_EQ(ended["status"]["kind"], "failed") << ended;
  EXPECT_NE(ended["status"].value("error", "").find("out of memory"), std::string::npos) << ended;
  // Compared byte for byte: the words heard in the first window must not reach the file, and even
  // the old text written again in another layout would fail.
  EXPECT_EQ(korvelith_testing::read_file(file), transcript);
  EXPECT_EQ(korvelith_testing::names_in(h.root / "s1"),
            (std::vector<std::string>{"audio.wav", "meta.json", "whisper_transcript.json"}));

  // A retry that ends done replaces it, once the failed run has let the session go.
  write_file(h.model.string() + ".reply.json", kHelloWorld.dump());
  // A retry can still be refused just after the failed event, so it is sent again until an answer
  // carries ok. Each send is paired with one reply, which keeps later calls from reading an old
  // answer, and stopping at the first ok starts a single run.
  EXPECT_TRUE(eventually([&] {
    ctl->send("recording_retranscribe", R"({"id":"s1"})");
    return ctl->reply().contains("ok");
  }));
  ended = transcription_end(*ctl, "s1");
  EXPECT_EQ(ended["status"]["kind"], "done") << ended;
  const auto lines = texts(ctl->ok("recording_get_transcript", {{"id", "s1"}}));
  // Two windows of two segments each make 4 lines; a run that stopped after the first window would
  // leave 2.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), " hello");
  EXPECT_TRUE(eventually([&] { return !fs::exists(h.root / "s1/audio.wav"); }));
  EXPECT_EQ(korvelith_testing::names_in(h.root / "s1"),
            (std::vector<std::string>{"audio.flac", "meta.json", "whisper_transcript.json"}));
  EXPECT_EQ(ctl->end(), 0);
}

// A recording of spoken words on the test's own sound server, cut short one way or another.
class InterruptedRecording : public ::testing::Test {
 protected:
  Home h;
  korvelith_testing::PulseTestServer pulse{{16000, 1}};

  // Starts a recording, lets at least a second of speech reach its partial file, and
  // hands the session over to `end` still recording.
  std::string record(const std::function<void(CtlSession&)>& end) {
    // `end` has to finish the process itself, by a kill or by end(), because the tests then open a
    // second process on the same home and look for the returned id there.
    EXPECT_TRUE(pulse.ready()) << pulse.log();
    auto words = korvelith_speech::audio::decode_file_to_mono_16k(
        korvelith_testing::spoken_wav(h.home / "spoken.wav", kSentence));
    EXPECT_TRUE(words) << words.error();
    auto ctl = h.open();
    const std::string id = ctl->ok("recording_start")["id"];
    EXPECT_TRUE(pulse.feed_mic(*words));
    std::error_code ec;
    EXPECT_TRUE(eventually([&] { return fs::file_size(h.root / id / "audio.partial.wav", ec) >= 44 + 16000 * 2; }));
    end(*ctl);
    return id;
  }
  Json status(const std::string& id) const {
    return Json::parse(korvelith_testing::read_file(h.root / id / "meta.json"))["status"];
  }
};

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(InterruptedRecording, AKilledRecorderLeavesASessionTheListMarksFailedOnce) {
  const std::string id = record([](CtlSession& ctl) {
    ::kill(ctl.pid(), SIGKILL);
    ctl.end();
  });
  EXPECT_EQ(status(id), Json({{"kind", "recording"}}));
  // Set up before open(), so the new process starts with its error output already going to the
  // file.
  korvelith_testing::StderrToFile err;
  auto ctl = h.open();
  const Json failed = {{"kind", "failed"}, {"error", std::string(rec::kInterruptedText)}};
  Json first = ctl->ok("recording_list");
  ASSERT_EQ(first.size(), 1u) << first;
  EXPECT_EQ(first[0]["status"], failed);
  EXPECT_EQ(status(id), failed);
  EXPECT_EQ(ctl->ok("recording_list")[0]["status"], failed);
  EXPECT_EQ(count(err.text(), "was left mid-transcription"), 1u) << err.text();
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(InterruptedRecording, ARecordingEndedByQuittingIsRecoveredFromItsPartialFile) {
  const std::string id = record([](CtlSession& ctl) { EXPECT_EQ(ctl.end(), 0); });
  EXPECT_EQ(status(id)["kind"], "failed");
  // The inode number is kept for a comparison after the retry: a rename within one file system
  // leaves it unchanged, while a copy made beside the partial file would have another.
  struct stat partial {};
  ASSERT_EQ(::stat((h.root / id / "audio.partial.wav").c_str(), &partial), 0);

  write_file(h.model.string() + ".reply.json", kHelloWorld.dump());
  auto ctl = h.open();
  h.choose_model(*ctl);
  EXPECT_EQ(ctl->ok("recording_retranscribe", {{"id", id}}), nullptr);
  // Looked at right after the answer, since audio.wav gives way to audio.flac once a transcription
  // is done.
  struct stat wav {};
  ASSERT_EQ(::stat((h.root / id / "audio.wav").c_str(), &wav), 0);
  EXPECT_EQ(wav.st_ino, partial.st_ino) << "the partial file itself became the audio";
  Json done = transcription_end(*ctl, id);
  EXPECT_EQ(done["status"]["kind"], "done") << done;
  EXPECT_EQ(texts(ctl->ok("recording_get_transcript", {{"id", id}})), (std::vector<std::string>{" hello", " world"}));
  EXPECT_EQ(ctl->end(), 0);
}

}  // namespace
