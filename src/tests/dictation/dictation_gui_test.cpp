// Dictation as the owner meets it on an X display: hotkeys bound through the commands and
// pressed with xdotool, speech played into the microphone of a PulseAudio server of the
// test's own, the whisper stand-in transcribing, and the text landing in a focused GTK
// entry of this process, pasted by korvelithctl from the stand-in folder.

#include "korvelith_lib/dictation/dictation.hpp"

#include "korvelith_core/process.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/speech.hpp"
#include "support/focused_entry.hpp"
#include "support/speech_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace dictation = korvelith_lib::dictation;
namespace gs = korvelith_native::global_shortcuts;
namespace fs = std::filesystem;
namespace proc = korvelith_core::process;
using korvelith_lib::ipc::Json;
using korvelith_lib::ipc::Reply;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using focused_entry::pump_until;
using korvelith_testing::write_file;

// The ASSERT returns from this helper alone, so after a failed xdotool run the failure is recorded
// and the calling test carries on.
void xdotool(const std::vector<std::string>& args) {
  auto run = korvelith_testing::run_program("/usr/bin/xdotool", args);
  ASSERT_EQ(run.status, 0) << run.err;
}

// A success becomes text that matches no expected error, so a comparison fails and shows the reply
// instead of asking a successful reply for its error.
std::string error_of(const Reply& r) { return r ? "(succeeded: " + r->dump() + ")" : r.error(); }

// The `dictation:state` payloads heard in this process.
class Heard {
 public:
  // The callback captures this object and takes the mutex, since an event may be emitted on
  // another thread than the one waiting. The Events object must outlive this one, which keeps only
  // a reference to it.
  explicit Heard(korvelith_lib::Events& events) : events_(events) {
    id_ = events.subscribe([this](const korvelith_lib::Event& e) {
      if (e.name != "dictation:state") return;
      std::lock_guard lock(mutex_);
      seen_.push_back(e.payload.dump());
      changed_.notify_all();
    });
  }
  ~Heard() { events_.unsubscribe(id_); }
  // Returns after 30 seconds at the latest, so the result can be shorter than `count`; it can also
  // be longer if more events came in. The list is emptied on the way out, and the next call counts
  // from zero again.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return seen_.size() >= count; });
    return std::exchange(seen_, {});
  }

 private:
  korvelith_lib::Events& events_;
  korvelith_lib::Events::SubscriptionId id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// A second shortcut client, `other`, is the probe throughout: it can register a key only when the
// application does not hold it, so its success or failure shows what the X server has, apart from
// what the state says.
TEST(DictationHotkeys, BindingRulesAgainstTheXServer) {
  speech_app::SpeechApp s;
  dictation::install_shortcuts(s.app);
  dictation::install_dictation_commands(s.dispatcher, s.app);
  // Another application on the same display.
  gs::GlobalShortcuts other([](const gs::Hotkey&, gs::KeyState) {});
  const gs::Hotkey f8 = gs::parse("F8").value(), f9 = gs::parse("F9").value(), f10 = gs::parse("F10").value();
  // Returns a copy taken under the lock, so the checks read one consistent snapshot and hold no
  // lock while comparing.
  auto inner = [&] {
    std::lock_guard lock(s.dictation->mutex);
    return s.dictation->inner;
  };
  auto bind = [&](const char* command, const char* accelerator) {
    return s.call(command, {{"accelerator", accelerator}});
  };

  // Bound twice, it is registered once: one unbind lets it go.
  ASSERT_EQ(bind("dictation_set_hotkey", "F9"), Reply(nullptr));
  EXPECT_FALSE(other.register_hotkey(f9));
  // The same key in lower case: the hotkey is unchanged, but the stored text follows what was
  // typed.
  ASSERT_EQ(bind("dictation_set_hotkey", "f9"), Reply(nullptr));
  EXPECT_EQ(inner().hotkey_text, "f9");
  EXPECT_EQ(s.call("dictation_unbind_hotkey", Json::object()), Reply(nullptr));
  // Unbinding with nothing bound is a success too, not an error.
  EXPECT_EQ(s.call("dictation_unbind_hotkey", Json::object()), Reply(nullptr));
  EXPECT_EQ(inner().hotkey, std::nullopt);
  EXPECT_EQ(inner().hotkey_text, std::nullopt);
  ASSERT_TRUE(other.register_hotkey(f9));
  // The probe has to let F9 go again, or the bind of F9 further down would be refused.
  ASSERT_TRUE(other.unregister(f9));

  // A refused bind keeps the previous dictation hotkey working.
  ASSERT_TRUE(other.register_hotkey(f10));
  ASSERT_EQ(bind("dictation_set_hotkey", "F9"), Reply(nullptr));
  // `other` keeps F10 until the test ends, so each bind of F10 here is refused.
  EXPECT_EQ(error_of(bind("dictation_set_hotkey", "F10")), "register: F10 is already taken by another application");
  EXPECT_EQ(error_of(bind("dictation_set_hotkey", "F9+")), "parse: \"F9+\" has an empty part: no key after the last \"+\"");
  // Both the refusal by the server and the parse error must leave the key and its text as they
  // were.
  EXPECT_EQ(inner().hotkey, f9);
  EXPECT_EQ(inner().hotkey_text, "F9");
  Heard heard(s.app.events());
  // The state alone does not prove that the key still works, so it is really pressed. No model was
  // chosen in this test, so the press is answered at once with an error event and no recording has
  // to follow.
  xdotool({"key", "F9"});
  EXPECT_EQ(heard.wait_for(1), (std::vector<std::string>{R"({"phase":"error","message":"no speech-to-text model selected"})"}));

  // A refused push-to-talk bind leaves none working: the new one is kept, the old one let go.
  ASSERT_EQ(bind("chat_ptt_set_hotkey", "F8"), Reply(nullptr));
  EXPECT_FALSE(other.register_hotkey(f8));
  EXPECT_EQ(error_of(bind("chat_ptt_set_hotkey", "F10")), "register: F10 is already taken by another application");
  // After the refusal the state names F10 although `other` holds that key. Push-to-talk differs
  // here from dictation, whose refused bind leaves F9 in the state.
  EXPECT_EQ(inner().ptt_hotkey, f10);
  EXPECT_EQ(inner().ptt_hotkey_text, "F10");
  // Succeeds only because the application has given up F8, which it still held a few lines
  // earlier.
  EXPECT_TRUE(other.register_hotkey(f8));
  EXPECT_EQ(s.call("chat_ptt_unbind_hotkey", Json::object()), Reply(nullptr));
  EXPECT_EQ(s.call("chat_ptt_unbind_hotkey", Json::object()), Reply(nullptr));
  EXPECT_EQ(inner().ptt_hotkey_text, std::nullopt);

  // The accessibility questions: the display offers synthetic keys; no settings page exists.
  EXPECT_EQ(s.call("dictation_accessibility_status", Json::object()), Reply(true));
  EXPECT_EQ(s.call("dictation_request_accessibility", Json::object()), Reply(true));
  EXPECT_EQ(s.call("dictation_open_accessibility_settings", Json::object()), Reply(nullptr));
}

TEST(DictationHotkeys, AStalledSoundServerHoldsUpNoHotkeyCommand) {
  // Declared before the application so that it is destroyed after it.
  korvelith_testing::PulseTestServer pulse{{16000, 1}};
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  speech_app::SpeechApp s;
  dictation::install_shortcuts(s.app);
  dictation::install_dictation_commands(s.dispatcher, s.app);
  const fs::path model = write_file(s.models / "ggerganov/whisper.cpp/ggml-base.bin", "weights");
  ASSERT_EQ(s.call("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}}), Reply(nullptr));
  ASSERT_EQ(s.call("dictation_set_hotkey", {{"accelerator", "F9"}}), Reply(nullptr));

  // The press waits for a server that answers nothing.
  pulse.pause();
  xdotool({"keydown", "F9"});
  // Waits until the press has been taken up; an unbind sent earlier could finish before the press
  // began and would prove nothing.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.dictation->mutex);
    return s.dictation->inner.recording;
  }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(s.call("dictation_unbind_hotkey", Json::object()), Reply(nullptr));
  // The server stays paused until after this check, so a command that waited for the press to get
  // its answer would be held up with it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The key must not stay down on the display, and the server must answer again before the
  // application is torn down.
  xdotool({"keyup", "F9"});
  pulse.resume();
}

// As korvelithctl's lines are read here (keys sorted; their order is the unit tests' to check).
std::string state_line(const char* name, const char* phase, const char* message) {
  using Line = CtlSession::Json;
  // The message key is present in each line: dict("done") carries a null message instead of
  // leaving the key out.
  return std::string(name) + " " + Line{{"phase", phase}, {"message", message ? Line(message) : Line(nullptr)}}.dump();
}
std::string dict(const char* phase, const char* message = nullptr) { return state_line("dictation:state", phase, message); }
std::string ptt(const char* phase, const char* message = nullptr) { return state_line("chat-ptt:state", phase, message); }

// A focused GTK entry, and the session's events taken while the window runs.
class DictationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(focused_entry::Window::get().ready()); }

  // The window is shared by the tests of this suite, so text left by an earlier one is cleared.
  // The takes folder must exist before the session uses it as TMPDIR and before no_take_folders
  // lists it.
  void SetUp() override {
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    fs::create_directories(takes);
    focused_entry::Window::get().clear();
    const fs::path speech_wav = korvelith_testing::spoken_wav(home / "speech.wav", "hello world");
    auto read = korvelith_speech::audio::read_wav_i16(speech_wav);
    ASSERT_TRUE(read) << read.error();
    // Scales 16-bit samples to floats of about -1 to 1: 32767 becomes 1.0 and 16384 about 0.5.
    for (auto v : read->samples) speech.push_back(static_cast<float>(v) / 32767.0f);
  }

  static std::string entry_text() { return focused_entry::Window::get().text(); }

  // The lines of dictation and push-to-talk events, in order, up to the one `last` accepts.
  std::vector<std::string> events_until(const std::function<bool(const std::string&)>& last) {
    // Past the 60 second deadline the lines gathered so far are returned, so the caller's
    // comparison fails and shows how far the session got.
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json line = ctl->next(
          [](const Json& l) {
            // Replies to commands have no "event" key and are passed over here; start_session
            // reads those with reply().
            if (!l.contains("event")) return false;
            const std::string name = l["event"];
            return name.starts_with("dictation:") || name.starts_with("chat-ptt:");
          },
          20ms);
      // The entry belongs to this process, so its pending GTK events must be run between the short
      // waits; otherwise the window could not take a paste while the test waits for the session.
      // FALSE keeps the call from blocking.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (line.is_null()) continue;
      out.push_back(line["event"].get<std::string>() + " " + line["payload"].dump());
      // Tested after the line is added, so the accepted line is part of the result and later
      // events are left for the next call.
      if (last(out.back())) return out;
    }
    return out;
  }
  std::vector<std::string> events_until(const std::string& last) {
    return events_until([&](const std::string& l) { return l == last; });
  }

  void start_session() {
    auto env = CtlSession::home_env(home.path());
    env.push_back("TMPDIR=" + takes.string());
    ctl.emplace(env, std::vector<std::string>{}, CtlSession::standin_program());
    ctl->send("dictation_set_model", Json{{"engine", "whisper"}, {"path", model.string()}}.dump());
    ASSERT_EQ(ctl->reply(), Json({{"ok", nullptr}}));
    ctl->send("dictation_set_hotkey", R"({"accelerator":"F9"})");
    ASSERT_EQ(ctl->reply(), Json({{"ok", nullptr}}));
    ctl->send("chat_ptt_set_hotkey", R"({"accelerator":"F8"})");
    ASSERT_EQ(ctl->reply(), Json({{"ok", nullptr}}));
  }

  // Holds `key` while the speech plays into the microphone, then lets it go.
  void speak_holding(const char* key) {
    xdotool({"keydown", key});
    // The speech is fed only once recording is reported, or its beginning could be lost. For
    // push-to-talk this stops at the dictation line, so the "listening" line that follows is the
    // first one the next events_until returns.
    auto recording = events_until([](const std::string& l) { return l.starts_with("dictation:state"); });
    EXPECT_TRUE(pulse.feed_mic(speech));
    xdotool({"keyup", key});
    EXPECT_EQ(recording, std::vector<std::string>{dict("recording")});
  }

  bool no_take_folders() const {
    for (const auto& e : fs::directory_iterator(takes))
      if (e.path().filename().string().starts_with("korvelith-dictation-")) return false;
    return true;
  }

  // The order of the members matters: the paths below are built from `home`, and `ctl`, declared
  // last, is destroyed first, while the sound server and the folders still exist.
  korvelith_testing::PulseTestServer pulse{{16000, 1}};
  korvelith_testing::TempDir home;
  fs::path takes = home / "tmp";
  fs::path model = write_file(home / ".config/korvelith/models/ggerganov/whisper.cpp/ggml-base.bin", "weights");
  std::vector<float> speech;
  std::optional<CtlSession> ctl;
};

// White space at both ends and two spaces inside: the tests expect "hello  world", with the ends
// trimmed and the inner spaces kept.
const char* kHelloWorld = R"({"task":"transcribe","language":"english","duration":1.0,"text":" hello  world \n",
  "segments":[{"id":0,"text":" hello  world \n","start":0.0,"end":1.0,"no_speech_prob":0.01}]})";

TEST_F(DictationEndToEnd, HoldingTheDictationHotkeyTypesTheWordsIntoTheFocusedEntry) {
  write_file(model.string() + ".reply.json", kHelloWorld);
  start_session();
  focused_entry::OwnerElsewhere owner("abc");

  speak_holding("F9");
  // The "recording" line is missing from this list because speak_holding has already consumed it.
  EXPECT_EQ(events_until(dict("done")), (std::vector<std::string>{dict("transcribing"), dict("pasting"), dict("done")}));
  EXPECT_TRUE(pump_until([] { return entry_text() == "hello  world"; })) << entry_text();
  // What was there before the dictation, "abc", must be readable again after the paste.
  EXPECT_TRUE(pump_until([] { return focused_entry::read_from_outside() == "abc"; })) << focused_entry::read_from_outside().value_or("(none)");
  EXPECT_TRUE(no_take_folders());

  // A failed transcription says why, pastes nothing and leaves no take behind either.
  write_file(model.string() + ".reply.json", R"({"status":500,"body":" model fell over\n"})");
  // The entry still holds the first take's words; without clearing it, the check for an empty
  // entry below would fail.
  focused_entry::Window::get().clear();
  speak_holding("F9");
  // The body " model fell over\n" appears with its white space trimmed, after the status and a
  // colon.
  const std::string failed = dict("error", "whisper-server 500 Internal Server Error : model fell over");
  EXPECT_EQ(events_until(failed), (std::vector<std::string>{dict("transcribing"), failed}));
  EXPECT_TRUE(no_take_folders());
  EXPECT_EQ(entry_text(), "");
  EXPECT_EQ(ctl->end(), 0);
}

TEST_F(DictationEndToEnd, PushToTalkSendsTheWordsToTheChatAndPastesNothing) {
  write_file(model.string() + ".reply.json", kHelloWorld);
  start_session();
  speak_holding("F8");
  const std::string idle = ptt("idle");
  // The two event streams are checked as one sequence: dictation goes idle before the transcript
  // is handed over, and push-to-talk goes idle last.
  EXPECT_EQ(events_until(idle),
            (std::vector<std::string>{ptt("listening"), dict("transcribing"), ptt("transcribing"), dict("idle"),
                                      R"(chat-ptt:transcript {"text":"hello  world"})", idle}));
  // No "pasting" above: the chat's words never reach the focused application.
  EXPECT_EQ(entry_text(), "");
  EXPECT_TRUE(no_take_folders());

  // Without a model the press is taken and the release says what is missing.
  ctl->send("dictation_set_model", R"({"engine":"whisper"})");
  ASSERT_EQ(ctl->reply(), Json({{"ok", nullptr}}));
  speak_holding("F8");
  const std::string missing = dict("idle");
  // Here the closing line is dictation's "idle", after the push-to-talk error; no push-to-talk
  // "idle" appears in the sequence, unlike after a transcript.
  EXPECT_EQ(events_until(missing), (std::vector<std::string>{ptt("listening"), dict("transcribing"), ptt("transcribing"),
                                                             ptt("error", "no speech-to-text model selected"), missing}));
  EXPECT_EQ(ctl->end(), 0);
}

}  // namespace
