// Dictation and push-to-talk without a display: the take's WAV file and folder, the
// owner's model choice, and the shortcut handler's presses and releases against a
// PulseAudio server of the test's own and the whisper stand-in. Hotkeys are put into the
// state as a bind would leave them; binding itself needs an X server (the gui tests).

#include "korvelith_lib/dictation/dictation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <sstream>
#include <limits>
#include <mutex>

#include "korvelith_lib/shell/indicator.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/pulse.hpp"
#include "support/speech_app.hpp"

namespace dictation = korvelith_lib::dictation;
namespace gs = korvelith_native::global_shortcuts;
namespace rt = korvelith_core::rt;
namespace stt = korvelith_lib::stt;
namespace fs = std::filesystem;
using korvelith_lib::ipc::Json;
using korvelith_lib::ipc::Reply;
using korvelith_testing::eventually;
using korvelith_testing::write_file;

namespace {

std::string error_of(const Reply& r) { return r ? "(succeeded: " + r->dump() + ")" : r.error(); }
std::string error_of(const std::expected<std::string, std::string>& r) { return r ? "(succeeded: " + *r + ")" : r.error(); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WriteMonoWav, SamplesAreClampedScaledAndTruncated) {
  korvelith_testing::TempDir tmp;
  const fs::path path = tmp / "take.wav";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(dictation::write_mono_wav(path, std::vector<float>{1.5f, -1.5f, 0.5f, -0.5f, nan, 0.0f, 1.0f}));
  auto read = korvelith_speech::audio::read_wav_i16(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->sample_rate, 16000u);
  EXPECT_EQ(read->samples, (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 0, 0, 32767}));
  EXPECT_EQ(mode_of(path), 0600u);

  // Never through a file (or a link) that is already there; no folder, no file.
  const std::string exists = dictation::write_mono_wav(path, std::vector<float>{0.1f}).error();
  EXPECT_EQ(exists, "create: File exists");
  EXPECT_TRUE(dictation::write_mono_wav(tmp / "no/such/folder/take.wav", {}).error().starts_with("create: "));
  // An empty take is still a valid file.
  ASSERT_TRUE(dictation::write_mono_wav(tmp / "empty.wav", {}));
  EXPECT_TRUE(korvelith_speech::audio::read_wav_i16(tmp / "empty.wav")->samples.empty());
}

// The events of dictation and push-to-talk as the pages get them, in order.
class Seen {
 public:
  explicit Seen(korvelith_lib::Events& events) : events_(events) {
    id_ = events.subscribe([this](const korvelith_lib::Event& e) {
      if (!e.name.starts_with("dictation:") && !e.name.starts_with("chat-ptt:")) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(e.name + " " + e.payload.dump());
      changed_.notify_all();
    });
  }
  ~Seen() { events_.unsubscribe(id_); }
  // Every line so far, once the last one is what `last` accepts (or after a generous wait).
  std::vector<std::string> until(const std::function<bool(const std::string&)>& last) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !lines_.empty() && last(lines_.back()); });
    return lines_;
  }
  std::vector<std::string> until(const std::string& last) {
    return until([&](const std::string& line) { return line == last; });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  korvelith_lib::Events& events_;
  korvelith_lib::Events::SubscriptionId id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string state_line(const char* name, const char* phase, const char* message = nullptr) {
  Json payload = {{"phase", phase}, {"message", message ? Json(message) : Json(nullptr)}};
  return std::string(name) + " " + payload.dump();
}
std::string dict(const char* phase, const char* message = nullptr) {
  return state_line("dictation:state", phase, message);
}
std::string ptt(const char* phase, const char* message = nullptr) { return state_line("chat-ptt:state", phase, message); }

// Two segments whose texts, joined as they are, read " hello  world \n".
const char* kHelloWorld = R"({"task":"transcribe","language":"english","duration":1.0,"text":" hello  world \n",
  "segments":[{"id":0,"text":" hello","start":0.0,"end":0.5,"no_speech_prob":0.01},
              {"id":1,"text":"  world \n","start":0.5,"end":1.0,"no_speech_prob":0.01}]})";

class Dictation : public ::testing::Test {
 protected:
  speech_app::SpeechApp s;
  fs::path takes = s.tmp / "tmp";
  korvelith_testing::ScopedEnv tmpdir{"TMPDIR", takes.string()};
  fs::path model = write_file(s.models / "ggerganov/whisper.cpp/ggml-base.bin", "weights");
  gs::Hotkey f9 = gs::parse("F9").value(), f8 = gs::parse("F8").value();

  void SetUp() override {
    fs::create_directories(takes);
    dictation::install_dictation_commands(s.dispatcher, s.app);
    std::lock_guard lock(s.dictation->mutex);
    s.dictation->inner.hotkey = f9;
    s.dictation->inner.ptt_hotkey = f8;
  }
  void TearDown() override {
    // A take may still be going out; the state must be idle for the next test's app.
    eventually([&] { return !inner().busy; });
    // A failure shown in the indicator goes by itself; the next test starts with it hidden.
    eventually([] { return korvelith_lib::indicator::current_owner() == 0; });
  }

  dictation::DictationInner inner() {
    std::lock_guard lock(s.dictation->mutex);
    return s.dictation->inner;
  }
  void set(const std::function<void(dictation::DictationInner&)>& change) {
    std::lock_guard lock(s.dictation->mutex);
    change(s.dictation->inner);
  }
  void choose_whisper() {
    ASSERT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}}), Reply(nullptr));
  }
  void script(const std::string& reply) { write_file(model.string() + ".reply.json", reply); }
  void press(const gs::Hotkey& k) { dictation::handle_shortcut(s.app, k, gs::KeyState::pressed); }
  void release(const gs::Hotkey& k) { dictation::handle_shortcut(s.app, k, gs::KeyState::released); }
  std::vector<fs::path> take_folders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(takes))
      if (e.path().filename().string().starts_with("korvelith-dictation-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(Dictation, TranscribeJoinsTheSegmentsInAPrivateFolderThatIsRemovedAfterwards) {
  // The stand-in holds its answer: the take's folder can be looked at while it waits.
  script(std::string(R"({"status":200,"delay_ms":1500,"body":)") + kHelloWorld + "}");
  const stt::SttModel whisper{stt::SttModel::Whisper{model.string()}};
  auto running = std::async(std::launch::async, [&] {
    return rt::block_on(dictation::transcribe(s.app, whisper, std::vector<float>(8000, 0.25f), std::nullopt));
  });
  ASSERT_TRUE(eventually([&] { return take_folders().size() == 1 && fs::exists(take_folders()[0] / "utterance.wav"); }));
  const fs::path folder = take_folders()[0];
  EXPECT_TRUE(folder.filename().string().starts_with("korvelith-dictation-")) << folder;
  EXPECT_EQ(folder.filename().string().size(), std::string("korvelith-dictation-").size() + 36);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "utterance.wav"), 0600u);
  auto text = running.get();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, " hello  world \n");
  EXPECT_TRUE(take_folders().empty());

  // A failed transcription leaves nothing behind either.
  script(R"({"status":500,"body":" failed\n"})");
  text = rt::block_on(dictation::transcribe(s.app, whisper, std::vector<float>(800, 0.1f), std::nullopt));
  EXPECT_EQ(error_of(text), "whisper-server 500 Internal Server Error : failed");
  EXPECT_TRUE(take_folders().empty());

  // No folder can be made: a file stands where the temporary folder must be.
  korvelith_testing::ScopedEnv file_tmp{"TMPDIR", write_file(s.tmp / "not-a-folder", "x").string()};
  text = rt::block_on(dictation::transcribe(s.app, whisper, std::vector<float>(800, 0.1f), std::nullopt));
  EXPECT_TRUE(error_of(text).starts_with("tempdir: ")) << error_of(text);
}

TEST_F(Dictation, SetModelStoresTheChoiceLogsChangesAndWarmsOnlyANewModelOrFlag) {
  korvelith_testing::StderrToFile err;
  std::size_t seen = 0;
  // The dictation lines written since the previous call.
  auto lines = [&] {
    const std::string all = err.text();
    std::vector<std::string> out;
    std::istringstream in(all.substr(seen));
    seen = all.size();
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("[dictation] ")) out.push_back(line.substr(12));
    return out;
  };
  // The server's arguments hold the flag of its latest start; its manager logs every start.
  auto started_with = [&](const std::string& flag) {
    auto args = s.args_lines();
    return std::count(args.begin(), args.end(), flag) == 1;
  };
  auto starts = [&] {
    std::vector<std::string> out;
    std::istringstream in(err.text());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("[whisper-server] starting on ")) out.push_back(line.substr(line.find(" flash_attn=") + 1));
    return out;
  };
  using Lines = std::vector<std::string>;
  const std::string path = model.string();

  EXPECT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}, {"path", path}, {"language", "auto"}}), Reply(nullptr));
  EXPECT_EQ(lines(), (Lines{"active model -> ggml-base.bin"}));
  EXPECT_TRUE(eventually([&] { return s.whisper->loaded_model() == path; }));
  EXPECT_TRUE(started_with("-fa"));
  EXPECT_EQ(dictation::active_model(s.app), (stt::SttModel{stt::SttModel::Whisper{path}}));

  // The same arguments again (null and an empty language mean automatic too): nothing.
  s.whisper->shutdown();
  for (Json language : {Json(nullptr), Json(""), Json("auto")})
    EXPECT_EQ(s.call("dictation_set_model",
                     {{"engine", "whisper"}, {"path", path}, {"language", language}, {"flashAttn", nullptr}}),
              Reply(nullptr));
  EXPECT_EQ(lines(), Lines{});

  // Only the language: stored and logged, nothing warmed.
  EXPECT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}, {"path", path}, {"language", "de"}}), Reply(nullptr));
  EXPECT_EQ(lines(), (Lines{"language -> de"}));
  EXPECT_EQ(dictation::active_language(s.app), "de");

  // Only the flag: the server starts again with it.
  EXPECT_EQ(s.call("dictation_set_model",
                   {{"engine", "whisper"}, {"path", path}, {"language", "de"}, {"flashAttn", false}}),
            Reply(nullptr));
  EXPECT_EQ(lines(), (Lines{"flash_attn -> false"}));
  EXPECT_TRUE(eventually([&] { return started_with("-nfa"); }));
  // The calls that changed neither model nor flag started nothing.
  EXPECT_EQ(starts(), (std::vector<std::string>{"flash_attn=true", "flash_attn=false"}));
  EXPECT_FALSE(dictation::active_flash_attn(s.app));

  // Back to automatic: a null flag is true.
  EXPECT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}, {"path", path}, {"language", ""}, {"flashAttn", nullptr}}),
            Reply(nullptr));
  EXPECT_EQ(lines(), (Lines{"language -> auto", "flash_attn -> true"}));
  EXPECT_EQ(dictation::active_language(s.app), std::nullopt);
  EXPECT_TRUE(dictation::active_flash_attn(s.app));

  // A path outside the models folders is refused before anything changes, whatever the
  // engine; so is an engine that does not exist.
  const fs::path outside = write_file(s.tmp / "elsewhere/ggml-base.bin", "w");
  for (const char* engine : {"whisper", "granite"}) {
    const std::string refused = error_of(s.call(
        "dictation_set_model", {{"engine", engine}, {"path", outside.string()}, {"language", "fr"}, {"flashAttn", false}}));
    EXPECT_TRUE(refused.starts_with(outside.string() + ": ")) << refused;
    EXPECT_TRUE(refused.ends_with(". Pick a models folder with Browse in Settings → Connections.")) << refused;
  }
  EXPECT_TRUE(error_of(s.call("dictation_set_model", {{"engine", "parakeet"}}))
                  .starts_with("invalid args `engine` for command `dictation_set_model`: "));
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(dictation::active_model(s.app), (stt::SttModel{stt::SttModel::Whisper{path}}));
  EXPECT_EQ(dictation::active_language(s.app), std::nullopt);
  EXPECT_TRUE(dictation::active_flash_attn(s.app));

  // A remote endpoint wins over the engine; whisper without a path clears the choice, and
  // warming without a choice does nothing.
  EXPECT_EQ(s.call("dictation_set_model",
                   {{"engine", "whisper"},
                    {"remote", {{"providerId", "p"}, {"baseUrl", "http://studio.local/v1"}, {"model", "base"}}}}),
            Reply(nullptr));
  EXPECT_EQ(lines(), (Lines{"active model -> base on http://studio.local/v1"}));
  EXPECT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}}), Reply(nullptr));
  EXPECT_EQ(lines(), (Lines{"active model -> (none)"}));
  EXPECT_EQ(dictation::active_model(s.app), std::nullopt);
  EXPECT_EQ(s.call("dictation_warm_model", Json::object()), Reply(nullptr));

  // Warming the current choice waits for it and reports its failure.
  EXPECT_EQ(s.call("dictation_set_model", {{"engine", "granite"}}), Reply(nullptr));
  const std::string granite_missing = error_of(s.call("dictation_warm_model", Json::object()));
  EXPECT_NE(granite_missing, "(succeeded: null)");
  s.install_granite();
  EXPECT_EQ(s.call("dictation_warm_model", Json::object()), Reply(nullptr));
}

TEST_F(Dictation, PressesAreRefusedOrIgnoredWithTheirEvents) {
  korvelith_testing::PulseTestServer pulse({16000, 1});
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  Seen seen(s.app.events());

  // No model: dictation is refused at the press, push-to-talk only at the release.
  press(f9);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{dict("error", "no speech-to-text model selected")}));
  EXPECT_FALSE(inner().recording);
  // The indicator comes up to say why, then goes by itself.
  EXPECT_EQ(korvelith_lib::indicator::current_owner(), 1);
  EXPECT_TRUE(eventually([] { return korvelith_lib::indicator::current_owner() == 0; }));

  // Voice chat holds the microphone: both refused on their own events.
  choose_whisper();
  set([](auto& i) { i.voice_mode = true; });
  press(f9);
  press(f8);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{dict("error", "voice mode is on"), ptt("error", "voice mode is on")}));
  set([](auto& i) { i.voice_mode = false; });

  // A release without a press, and any press while a take is being transcribed: nothing.
  release(f9);
  release(f8);
  set([](auto& i) { i.busy = true; });
  press(f9);
  press(f8);
  EXPECT_EQ(seen.take(), std::vector<std::string>{});
  EXPECT_FALSE(inner().recording);
  set([](auto& i) { i.busy = false; });

  // A second press while capturing, of either hotkey: nothing.
  press(f9);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{dict("recording")}));
  EXPECT_EQ(korvelith_lib::indicator::current_owner(), 1);
  press(f9);
  press(f8);
  EXPECT_EQ(seen.take(), std::vector<std::string>{});

  // The choice cleared during the take: it ends with "no model", the indicator hidden.
  ASSERT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}}), Reply(nullptr));
  release(f9);
  EXPECT_EQ(seen.until(dict("error", "no model")), (std::vector<std::string>{dict("transcribing"), dict("error", "no model")}));
  EXPECT_TRUE(eventually([&] { return !inner().busy; }));
  EXPECT_TRUE(eventually([] { return korvelith_lib::indicator::current_owner() == 0; }));
}

TEST_F(Dictation, WithOnlyAnOutputsMonitorAPressSaysThereIsNoMicrophone) {
  korvelith_testing::PulseTestServer pulse({16000, 1});
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  const auto unloaded = pulse.tool("pactl", {"unload-module", "module-pipe-source"});
  ASSERT_EQ(unloaded.status, 0) << unloaded.err;
  choose_whisper();
  Seen seen(s.app.events());
  press(f9);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{dict("error", "No microphone found")}));
  EXPECT_FALSE(inner().recording);
  EXPECT_EQ(korvelith_lib::indicator::current_owner(), 1) << "the indicator says why";
}

TEST_F(Dictation, PushToTalkWithoutAModelIsAcceptedAndFailsAtTheRelease) {
  korvelith_testing::PulseTestServer pulse({16000, 1});
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  Seen seen(s.app.events());
  press(f8);
  EXPECT_TRUE(inner().recording);
  release(f8);
  const auto last = dict("idle");
  EXPECT_EQ(seen.until(last), (std::vector<std::string>{dict("recording"), ptt("listening"), dict("transcribing"),
                                                         ptt("transcribing"),
                                                         ptt("error", "no speech-to-text model selected"), last}));
  EXPECT_TRUE(eventually([&] { return !inner().busy; }));
  EXPECT_EQ(korvelith_lib::indicator::current_owner(), 0);
}

TEST_F(Dictation, PushToTalkHandsTheTrimmedTranscriptToTheChat) {
  korvelith_testing::PulseTestServer pulse({16000, 1});
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  choose_whisper();
  script(kHelloWorld);
  Seen seen(s.app.events());
  press(f8);
  ASSERT_TRUE(pulse.feed_mic(std::vector<float>(4800, 0.2f)));
  release(f8);
  const auto last = ptt("idle");
  EXPECT_EQ(seen.until(last),
            (std::vector<std::string>{dict("recording"), ptt("listening"), dict("transcribing"), ptt("transcribing"),
                                      dict("idle"), R"(chat-ptt:transcript {"text":"hello  world"})", last}));

  // An empty transcript ends with idle only; a failed one with its error.
  for (const auto& [reply, end] : std::vector<std::pair<std::string, std::string>>{
           {R"({"segments":[{"start":0,"end":1,"text":" \n "}]})", ptt("idle")},
           {R"({"status":500,"body":"busy"})", ptt("error", "whisper-server 500 Internal Server Error : busy")}}) {
    script(reply);
    press(f8);
    release(f8);
    auto got = seen.until(end);
    EXPECT_EQ(got.back(), end);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& l) { return l.starts_with("chat-ptt:transcript"); }), 1);
    ASSERT_TRUE(eventually([&] { return !inner().busy; }));
  }
  EXPECT_EQ(take_folders(), std::vector<fs::path>{});
}

TEST_F(Dictation, DictationReleaseReportsAPasteThatCannotReachADisplay) {
  korvelith_testing::ScopedEnv no_display{"DISPLAY", std::nullopt};
  korvelith_testing::PulseTestServer pulse({16000, 1});
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  choose_whisper();
  script(kHelloWorld);
  Seen seen(s.app.events());
  // Pressing push-to-talk, then releasing the dictation hotkey: the take goes to the paste.
  press(f8);
  release(f9);
  auto got = seen.until([](const std::string& line) { return line.starts_with(R"(dictation:state {"phase":"error")"); });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{dict("recording"), ptt("listening"), dict("transcribing"), dict("pasting")}));
  EXPECT_TRUE(got[4].starts_with(R"(dictation:state {"phase":"error","message":"paste: clipboard: )")) << got[4];
  EXPECT_TRUE(eventually([&] { return !inner().busy; }));
  EXPECT_TRUE(eventually([] { return korvelith_lib::indicator::current_owner() == 0; }));

  // A transcript of white space only pastes nothing.
  script(R"({"segments":[{"start":0,"end":1,"text":" \n\t "}]})");
  press(f9);
  release(f9);
  EXPECT_EQ(seen.until(dict("done", "(empty)")).back(), dict("done", "(empty)"));
}

}  // namespace
