// Library sessions carried through to their transcript: an imported file and a session
// retried after its transcription failed, through the stand-in folder's `korvelithctl
// shell --events` with the whisper stand-in chosen as the owner's model and the real
// Silero voice-activity model, on a temporary home.

#include <gtest/gtest.h>

#include "korvelith_lib/recording/records.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/vad/vad.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = korvelith_lib::recording;
using korvelith_testing::CtlSession;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

const char* kSentence = "Team sync starts now. Let us go through the list of open questions.";

// The stand-in's answer: two segments whose texts are " hello" and " world".
const Json kHelloWorld = {{"segments",
                           {{{"id", 0}, {"text", " hello"}, {"start", 0.0}, {"end", 0.5}, {"no_speech_prob", 0.01}},
                            {{"id", 1}, {"text", " world"}, {"start", 0.5}, {"end", 1.0}, {"no_speech_prob", 0.01}}}}};

// A home with the shipped Silero model in its models folder, a whisper model file the
// stand-in serves, and a granted media folder.
struct Home {
  TempDir dir;
  fs::path home = fs::canonical(dir.path());
  fs::path media = home / "media";
  fs::path root = home / ".config/korvelith/recordings";
  fs::path model = write_file(home / ".config/korvelith/models/ggerganov/whisper.cpp/ggml-base.bin", "weights");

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
  Json done = ctl->event("recording:progress", [&](const Json& p) { return ends(p, id, "done") || ends(p, id, "failed"); },
                         std::chrono::seconds(120));
  EXPECT_EQ(done["status"]["kind"], "done") << done;
  EXPECT_EQ(texts(ctl->ok("recording_get_transcript", {{"id", id}})), (std::vector<std::string>{"hello", "world"}));
  Json listed = ctl->ok("recording_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["label"], "Team sync");
  EXPECT_EQ(listed[0]["status"]["kind"], "done");
  EXPECT_EQ(ctl->end(), 0);
}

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
  auto lines = ctl->exchange("recording_retranscribe {\"id\":\"s1\"}");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), Json({{"ok", nullptr}}));
  for (const auto& line : lines) EXPECT_FALSE(line.contains("event") && ends(line["payload"], "s1", "done")) << line;
  Json done = ctl->event("recording:progress", [](const Json& p) { return ends(p, "s1", "done") || ends(p, "s1", "failed"); },
                         std::chrono::seconds(120));
  EXPECT_EQ(done["status"]["kind"], "done") << done;
  EXPECT_EQ(texts(ctl->ok("recording_get_transcript", {{"id", "s1"}})), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(ctl->end(), 0);
}

}  // namespace
