// Voice chat against a PulseAudio server of the test's own whose microphone is fed spoken
// words, the real Silero model and the whisper stand-in: sessions started and stopped,
// utterances cut and transcribed, the far end cancelled, and the ways a session ends.

#include "korvelith_lib/voice_chat/voice_chat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "korvelith_core/base64.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/speech.hpp"
#include "support/speech_app.hpp"

namespace fs = std::filesystem;
namespace vc = korvelith_lib::voice_chat;
namespace gs = korvelith_native::global_shortcuts;
using korvelith_lib::ipc::Json;
using korvelith_lib::ipc::Reply;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using korvelith_testing::write_file;

namespace {

std::string error_of(const Reply& r) { return r ? "(succeeded: " + r->dump() + ")" : r.error(); }

fs::path shipped_vad(const char* name) { return korvelith_testing::sidecar_dir() / "onnxruntime" / "models" / name; }

void place_vad(const char* name) {
  auto dest = korvelith_lib::vad::model_path();
  ASSERT_TRUE(dest) << dest.error();
  fs::create_directories(dest->parent_path());
  fs::copy_file(shipped_vad(name), *dest, fs::copy_options::overwrite_existing);
}

// Words spoken by espeak-ng from where the voice starts, then `silence` seconds of silence.
std::vector<float> spoken(const fs::path& dir, const std::string& text, double silence = 0) {
  auto out = korvelith_testing::spoken_samples(dir / "words", text);
  out.resize(out.size() + static_cast<std::size_t>(silence * 16000), 0.0f);
  return out;
}

const char* kSentence = "Please tell me what the weather will be like tomorrow morning in the city.";

// The stand-in's answer: two segments whose joined text reads " hello  world \n".
const char* kHelloWorld = R"({"segments":[{"id":0,"text":" hello","start":0.0,"end":0.5,"no_speech_prob":0.01},
  {"id":1,"text":"  world \n","start":0.5,"end":1.0,"no_speech_prob":0.01}]})";

// --- Through korvelithctl, as a person would drive it. ------------------------------------

class VoiceChatCtl : public ::testing::Test {
 protected:
  korvelith_testing::TempDir tmp;
  korvelith_testing::ScopedEnv home{"HOME", tmp.path().string()};
  korvelith_testing::PulseTestServer pulse{{16000, 1}};
  fs::path model = write_file(tmp / ".config/korvelith/models/ggerganov/whisper.cpp/ggml-base.bin", "weights");

  std::unique_ptr<CtlSession> open() {
    EXPECT_TRUE(pulse.ready()) << pulse.log();
    auto ctl = std::make_unique<CtlSession>(CtlSession::home_env(tmp.path()), std::vector<std::string>{},
                                            CtlSession::standin_program());
    ctl->send("dictation_set_model", Json{{"engine", "whisper"}, {"path", model.string()}}.dump());
    EXPECT_EQ(ctl->reply(), (Json{{"ok", nullptr}}));
    return ctl;
  }
  bool mic_closed() {
    return eventually([&] { return pulse.recording_pids().empty(); });
  }
};

TEST_F(VoiceChatCtl, SpeechIsCutIntoOneUtteranceAndTranscribed) {
  place_vad("silero_vad_v5.onnx");
  write_file(model.string() + ".reply.json", kHelloWorld);
  auto words = spoken(tmp.path(), kSentence, 2.5);
  auto ctl = open();
  ctl->send("voice_chat_start");
  ASSERT_EQ(ctl->reply(), (Json{{"ok", nullptr}}));
  EXPECT_FALSE(pulse.recording_pids().empty());
  // A second start leaves the running session alone.
  ctl->send("voice_chat_start");
  EXPECT_EQ(ctl->reply(), (Json{{"ok", nullptr}}));
  ctl->send("voice_chat_active");
  EXPECT_EQ(ctl->reply(), (Json{{"ok", true}}));

  ASSERT_TRUE(pulse.feed_mic(words));
  auto is = [](const char* name) { return [name](const Json& j) { return j.value("event", "") == name; }; };
  const auto started = ctl->next(is("voice-chat:speech-started"));
  ASSERT_FALSE(started.is_null());
  EXPECT_TRUE(started["payload"].is_null());
  const auto level = ctl->event("voice-chat:level", [](const Json& p) { return p["rms"].get<double>() > 0.01; });
  ASSERT_FALSE(level.is_null());
  const auto ended = ctl->next(is("voice-chat:speech-ended"));
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ctl->event("voice-chat:transcript"), (Json{{"text", "hello  world"}}));

  // Without a model the utterance still gets its transcript, empty, after the error.
  ctl->send("dictation_set_model", R"({"engine":"whisper"})");
  EXPECT_EQ(ctl->reply(), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(pulse.feed_mic(words));
  const auto error = ctl->next([](const Json& j) {
    return j.value("event", "") == "voice-chat:error" || j.value("event", "") == "voice-chat:transcript";
  });
  EXPECT_EQ(error, (Json{{"event", "voice-chat:error"}, {"payload", {{"message", "no speech-to-text model selected"}}}}));
  EXPECT_EQ(ctl->event("voice-chat:transcript"), (Json{{"text", ""}}));

  // The owner's stop ends it without an event, and the microphone is closed.
  const auto lines = ctl->exchange(R"(voice_chat_stop {})");
  for (const auto& l : lines) EXPECT_NE(l.value("event", ""), "voice-chat:ended") << l;
  ctl->send("voice_chat_active");
  EXPECT_EQ(ctl->reply(), (Json{{"ok", false}}));
  EXPECT_TRUE(mic_closed());
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(VoiceChatCtl, AModelThatFailsEndsTheSessionWithItsText) {
  place_vad("silero_vad_legacy.onnx");
  auto ctl = open();
  ctl->send("voice_chat_start");
  ASSERT_EQ(ctl->reply(), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(pulse.feed_mic(std::vector<float>(16000, 0.0f)));
  const auto ended = ctl->event("voice-chat:ended");
  ASSERT_TRUE(ended.contains("reason")) << ended;
  EXPECT_TRUE(ended["reason"].get<std::string>().starts_with("vad run: ")) << ended;
  EXPECT_TRUE(mic_closed());
  ctl->send("voice_chat_active");
  EXPECT_EQ(ctl->reply(), (Json{{"ok", false}}));
  // The session that ended by itself is replaced by the next start, and a stop of that
  // one reports nothing further.
  ctl->send("voice_chat_start");
  EXPECT_EQ(ctl->reply(), (Json{{"ok", nullptr}}));
  EXPECT_EQ(ctl->end(), 0);
}

// --- In the test's own app, where the test can hold a lock or look at the state. ---------

// The voice-chat and dictation events, as the page gets them.
class Heard {
 public:
  explicit Heard(korvelith_lib::Events& events) : events_(events) {
    id_ = events.subscribe([this](const korvelith_lib::Event& e) {
      if (!e.name.starts_with("voice-chat:") && !e.name.starts_with("dictation:")) return;
      std::lock_guard lock(mutex_);
      events_seen_.push_back({e.name, Json::parse(e.payload.dump())});
      changed_.notify_all();
    });
  }
  ~Heard() { events_.unsubscribe(id_); }
  // Waits (generously) for an event `name`; true when it came.
  bool wait_for(const std::string& name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return seen(name) >= count; });
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return seen(name);
  }
  std::vector<double> levels() {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& [name, payload] : events_seen_)
      if (name == "voice-chat:level") out.push_back(payload["rms"].get<double>());
    return out;
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(mutex_);
    return events_seen_;
  }

 private:
  std::size_t seen(const std::string& name) const {
    return std::count_if(events_seen_.begin(), events_seen_.end(), [&](const auto& e) { return e.first == name; });
  }
  korvelith_lib::Events& events_;
  korvelith_lib::Events::SubscriptionId id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_seen_;
};

class VoiceChatApp : public ::testing::Test {
 protected:
  speech_app::SpeechApp s;
  fs::path takes = [this] {
    fs::create_directories(s.tmp / "tmp");
    return s.tmp / "tmp";
  }();
  korvelith_testing::ScopedEnv tmpdir{"TMPDIR", takes.string()};
  korvelith_testing::PulseTestServer pulse{{16000, 1}};
  std::shared_ptr<korvelith_lib::vad::VadState> vad = korvelith_lib::vad::new_state();
  std::shared_ptr<vc::VoiceChatState> voice = vc::new_state();
  fs::path model = write_file(s.models / "ggerganov/whisper.cpp/ggml-base.bin", "weights");

  void SetUp() override {
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    s.app.manage(vad);
    s.app.manage(voice);
    korvelith_lib::dictation::install_dictation_commands(s.dispatcher, s.app);
    vc::install_voice_chat_commands(s.dispatcher, s.app);
    place_vad("silero_vad_v5.onnx");
    choose_whisper();
  }
  void TearDown() override { vc::end(s.app, std::nullopt); }

  void choose_whisper() {
    ASSERT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}}), Reply(nullptr));
  }
  bool voice_mode() {
    std::lock_guard lock(s.dictation->mutex);
    return s.dictation->inner.voice_mode;
  }
  bool has_session() {
    std::lock_guard lock(voice->mutex);
    return voice->session.has_value();
  }
  std::size_t take_folders() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(takes)) n += e.path().filename().string().starts_with("korvelith-dictation-");
    return n;
  }
};

TEST_F(VoiceChatApp, AStartThatCannotHaveTheMicrophoneLeavesNoSession) {
  // Dictation is capturing: the claim's refusal is the start's.
  {
    std::lock_guard lock(s.dictation->mutex);
    s.dictation->inner.recording = true;
  }
  EXPECT_EQ(error_of(s.call("voice_chat_start", Json::object())), "dictation is in progress");
  EXPECT_FALSE(has_session());
  EXPECT_EQ(s.call("voice_chat_active", Json::object()), Reply(false));
  {
    std::lock_guard lock(s.dictation->mutex);
    s.dictation->inner.recording = false;
  }
  // No voice-activity model: nothing is claimed.
  fs::remove(*korvelith_lib::vad::model_path());
  EXPECT_EQ(error_of(s.call("voice_chat_start", Json::object())),
            "voice activity model: silero vad model not downloaded");
  EXPECT_FALSE(voice_mode());
  EXPECT_TRUE(pulse.recording_pids().empty());

  // Without a session the other commands answer null and examine nothing.
  for (const auto& [command, args] : std::vector<std::pair<const char*, Json>>{
           {"voice_chat_set_muted", {{"muted", true}}},
           {"voice_chat_far_end", {{"startInMs", nullptr}, {"pcmBase64", "not base64"}}},
           {"voice_chat_far_end_clear", Json::object()},
           {"voice_chat_stop", Json::object()}})
    EXPECT_EQ(s.call(command, args), Reply(nullptr)) << command;
}

TEST_F(VoiceChatApp, AStopWhileTheModelLoadsFailsTheStartAndFreesTheMicrophone) {
  // The model choice's warming is over, so the one blocking job is the start's.
  ASSERT_TRUE(eventually([&] { return s.whisper->loaded_model() == model.string(); }));
  ASSERT_TRUE(eventually([] { return korvelith_core::rt::blocking_jobs_running() == 0; }));
  Heard heard(s.app.events());
  std::future<Reply> starting;
  {
    // The model loads under the detector's lock; held here, the start waits inside it.
    std::unique_lock hold(vad->session_lock);
    starting = std::async(std::launch::async, [&] { return s.call("voice_chat_start", Json::object()); });
    ASSERT_TRUE(eventually([] { return korvelith_core::rt::blocking_jobs_running() > 0; }));
    EXPECT_EQ(s.call("voice_chat_stop", Json::object()), Reply(nullptr));
  }
  EXPECT_EQ(error_of(starting.get()), "voice mode was stopped while it started");
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(voice_mode());
  EXPECT_EQ(heard.count("voice-chat:ended"), 0u);

  // The microphone is free: a dictation press records.
  const gs::Hotkey f9 = gs::parse("F9").value();
  {
    std::lock_guard lock(s.dictation->mutex);
    s.dictation->inner.hotkey = f9;
  }
  korvelith_lib::dictation::handle_shortcut(s.app, f9, gs::KeyState::pressed);
  ASSERT_TRUE(heard.wait_for("dictation:state"));
  EXPECT_EQ(heard.all().back().second["phase"], "recording");
  korvelith_lib::dictation::handle_shortcut(s.app, f9, gs::KeyState::released);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(s.dictation->mutex);
    return !s.dictation->inner.busy;
  }));
}

TEST_F(VoiceChatApp, ATranscriptThatComesAfterTheStopIsDropped) {
  // The stand-in holds its answer long enough for the stop to come first.
  write_file(model.string() + ".reply.json", std::string(R"({"status":200,"delay_ms":2000,"body":)") + kHelloWorld + "}");
  Heard heard(s.app.events());
  ASSERT_EQ(s.call("voice_chat_start", Json::object()), Reply(nullptr));
  ASSERT_TRUE(pulse.feed_mic(spoken(s.tmp.path(), kSentence, 2.5)));
  ASSERT_TRUE(heard.wait_for("voice-chat:speech-ended"));
  ASSERT_TRUE(eventually([&] { return take_folders() == 1; }));
  EXPECT_EQ(s.call("voice_chat_stop", Json::object()), Reply(nullptr));
  EXPECT_FALSE(voice_mode());
  // The stand-in answered and the take's folder is gone: the task is done, silently.
  ASSERT_TRUE(eventually([&] { return take_folders() == 0; }));
  EXPECT_EQ(heard.count("voice-chat:transcript"), 0u);
  EXPECT_EQ(heard.count("voice-chat:error"), 0u);
  EXPECT_EQ(heard.count("voice-chat:ended"), 0u);
}

TEST_F(VoiceChatApp, MutingReportsLevelZeroAndDropsTheSpeechUnderWay) {
  Heard heard(s.app.events());
  ASSERT_EQ(s.call("voice_chat_start", Json::object()), Reply(nullptr));
  // With a session the far end's arguments are checked (a page's NaN arrives as null).
  const auto b64 = [](std::size_t n) { return korvelith_core::base64::encode(std::string(n, '\x01')); };
  const auto far_end = [&](Json start, std::string pcm) {
    return s.call("voice_chat_far_end", {{"startInMs", std::move(start)}, {"pcmBase64", std::move(pcm)}});
  };
  EXPECT_EQ(error_of(far_end(nullptr, b64(4))), "start_in_ms is not a number");
  EXPECT_TRUE(error_of(far_end(0, "AQ=?")).starts_with("pcm: "));
  EXPECT_EQ(error_of(far_end(500, b64(3'840'002))), "reference buffer too long");
  EXPECT_EQ(far_end(500, b64(3'840'001)), Reply(nullptr));
  EXPECT_EQ(s.call("voice_chat_far_end_clear", Json::object()), Reply(nullptr));
  ASSERT_TRUE(pulse.feed_mic(spoken(s.tmp.path(), kSentence)));
  ASSERT_TRUE(heard.wait_for("voice-chat:speech-started"));
  ASSERT_EQ(s.call("voice_chat_set_muted", {{"muted", true}}), Reply(nullptr));
  ASSERT_TRUE(eventually([&] {
    auto l = heard.levels();
    return !l.empty() && l.back() == 0.0;
  }));
  ASSERT_TRUE(pulse.feed_mic(std::vector<float>(3 * 16000, 0.0f)));
  ASSERT_EQ(s.call("voice_chat_set_muted", {{"muted", false}}), Reply(nullptr));
  // Silence after the unmute: whatever came, no utterance ended.
  const std::size_t before = heard.levels().size();
  ASSERT_TRUE(pulse.feed_mic(std::vector<float>(3 * 16000, 0.0f)));
  ASSERT_TRUE(eventually([&] { return heard.levels().size() >= before + 50; }));
  EXPECT_EQ(heard.count("voice-chat:speech-ended"), 0u);
  EXPECT_EQ(heard.count("voice-chat:transcript"), 0u);
}

TEST_F(VoiceChatApp, AMeetingRecordingEndsTheSessionWithItsReason) {
  korvelith_testing::StderrToFile err;
  Heard heard(s.app.events());
  // Without a session only the generation moves.
  vc::end(s.app, "a meeting recording started");
  EXPECT_EQ(voice->generation.load(), 1u);
  EXPECT_EQ(heard.count("voice-chat:ended"), 0u);

  ASSERT_EQ(s.call("voice_chat_start", Json::object()), Reply(nullptr));
  EXPECT_TRUE(voice_mode());
  vc::end(s.app, "a meeting recording started");
  ASSERT_TRUE(heard.wait_for("voice-chat:ended"));
  EXPECT_EQ(heard.all().back().second, (Json{{"reason", "a meeting recording started"}}));
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(voice_mode());
  EXPECT_TRUE(eventually([&] { return pulse.recording_pids().empty(); }));
  const std::string log = err.text();
  EXPECT_NE(log.find("[voice-chat] listening\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[voice-chat] stopped: a meeting recording started\n"), std::string::npos) << log;
}

TEST_F(VoiceChatApp, ALostSoundServerEndsTheSessionWithTheError) {
  Heard heard(s.app.events());
  ASSERT_EQ(s.call("voice_chat_start", Json::object()), Reply(nullptr));
  pulse.kill();
  ASSERT_TRUE(heard.wait_for("voice-chat:ended"));
  EXPECT_EQ(heard.all().back().second,
            (Json{{"reason", "mic: The requested audio host is not available. The subsystem or daemon may not be "
                             "installed or running."}}));
  EXPECT_EQ(s.call("voice_chat_active", Json::object()), Reply(false));
  EXPECT_FALSE(voice_mode());
}

// The microphone fed in real time, 20 ms at a time, from its own thread: silence, then
// `words` once asked for, then silence again.
class RealTimeFeed {
 public:
  RealTimeFeed(const korvelith_testing::PulseTestServer& pulse, std::vector<float> words)
      : pulse_(pulse), words_(std::move(words)), thread_([this] { loop(); }) {}
  ~RealTimeFeed() {
    done_ = true;
    thread_.join();
  }
  void play() { play_ = true; }
  bool played() const { return played_; }

 private:
  void loop() {
    const std::vector<float> silence(320, 0.0f);
    auto next = std::chrono::steady_clock::now();
    std::size_t at = 0;
    while (!done_) {
      if (play_ && at < words_.size()) {
        const std::size_t n = std::min<std::size_t>(320, words_.size() - at);
        pulse_.feed_mic(std::span(words_).subspan(at, n));
        at += n;
        if (at == words_.size()) played_ = true;
      } else {
        pulse_.feed_mic(silence);
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  }
  const korvelith_testing::PulseTestServer& pulse_;
  std::vector<float> words_;
  std::atomic<bool> done_{false}, play_{false}, played_{false};
  std::thread thread_;
};

TEST_F(VoiceChatApp, TheFarEndIsTakenOutOfTheLevels) {
  // Played at full level, heard by the microphone at half level a little later.
  std::vector<float> played;
  for (int i = 0; i < 2; ++i) {
    auto w = spoken(s.tmp.path(), kSentence, 0.3);
    played.insert(played.end(), w.begin(), w.end());
  }
  std::vector<float> echo(played.size());
  for (std::size_t i = 0; i < played.size(); ++i) echo[i] = 0.5f * played[i];
  std::string pcm;
  for (float v : played) {
    const auto q = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
    pcm.push_back(static_cast<char>(q & 0xff));
    pcm.push_back(static_cast<char>((q >> 8) & 0xff));
  }
  const std::string pcm_base64 = korvelith_core::base64::encode(pcm);

  // The energy of the levels from 1.5 s into the words to their end.
  auto stretch = [&](bool send_far_end) {
    Heard heard(s.app.events());
    RealTimeFeed feed(pulse, echo);
    EXPECT_EQ(s.call("voice_chat_start", Json::object()), Reply(nullptr));
    // The worker has read the microphone: the session's clock is known.
    EXPECT_TRUE(eventually([&] { return heard.levels().size() >= 20; }));
    if (send_far_end) {
      EXPECT_EQ(s.call("voice_chat_far_end", {{"startInMs", 0}, {"pcmBase64", pcm_base64}}), Reply(nullptr));
    }
    // The echo reaches the microphone after the speakers played it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::size_t from = heard.levels().size() + 30;
    feed.play();
    EXPECT_TRUE(eventually([&] { return feed.played(); }));
    const std::size_t to = heard.levels().size();
    EXPECT_EQ(s.call("voice_chat_stop", Json::object()), Reply(nullptr));
    auto levels = heard.levels();
    EXPECT_GT(to, from + 40);
    double energy = 1e-12;
    for (std::size_t i = from; i < std::min(to, levels.size()); ++i) energy += levels[i] * levels[i];
    return energy;
  };
  const double without = stretch(false);
  const double with = stretch(true);
  const double reduction = 10 * std::log10(without / with);
  EXPECT_GE(reduction, 10.0) << "without " << without << ", with " << with;
}

}  // namespace
