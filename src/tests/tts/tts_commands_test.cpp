// The text-to-speech and reference-voice commands: imports and deletions of voice clips in
// the app's own state, speech and streams through korvelithctl from the stand-in folder
// (our tts-server for Kokoro, the mlx-audio stand-in for the streaming engines), and a
// stalled stream against a manager of the test's own.

#include "korvelith_lib/tts/tts.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "korvelith_core/base64.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/memory/memory.hpp"
#include "korvelith_speech/paths.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/netns.hpp"
#include "korvelith_testing/testing.hpp"

namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
namespace tts = korvelith_lib::tts;
using korvelith_lib::ipc::Json;
using korvelith_lib::ipc::Reply;
using korvelith_speech::engines::TtsEngine;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using korvelith_testing::processes_naming;
using korvelith_testing::read_file;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::chrono_literals;

namespace {

// The grant refusal without its path: the import test expects the path, then ": ", then this text.
constexpr std::string_view kNotOpened = "path is not inside a folder you have opened in Korvelith";
// The length of 16 has to be given because the literal holds NUL bytes; built from the pointer
// alone, the string would end after "RIFF" and the byte 0x24, five characters in.
const std::string kWavHead = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);

// A success becomes a text of its own, so comparing with an expected failure fails and shows the
// value that came back, and `error()` is never called on a result that has none.
std::string error_of(const Reply& r) { return r ? "(succeeded: " + r->dump() + ")" : r.error(); }
// The same for what `import_voice` returns, where the value is the stored path.
std::string error_of(const std::expected<std::string, std::string>& r) {
  return r ? "(succeeded: " + *r + ")" : r.error();
}

// Kokoro's `tts-server` is the real program from the build; any other name leads to the `standins`
// folder. The resolver itself never fails, so a missing program shows up only when it is started.
korvelith_speech::SidecarResolver built_programs() {
  return [](std::string_view name) -> std::expected<fs::path, std::string> {
    if (name == "tts-server") return korvelith_testing::sidecar_dir() / "tts-server";
    return korvelith_testing::binary_dir() / "standins" / std::string(name);
  };
}

// Fills the engine's folder with one-byte files under the required names. The tests call it after
// building a `TtsApp`, so that the folder is looked up while that app's HOME is in force.
void install_model(TtsEngine engine) {
  const fs::path dir = *korvelith_speech::paths::model_dir(engine);
  for (auto entry : korvelith_speech::paths::engine_files(engine).required) write_file(dir / std::string(entry), "x");
}

// An app state of the test's own: a home, a Trash, the grants, the manager on the built
// programs and the text-to-speech commands; events are kept as they come.
struct TtsApp {
  // The order of the members matters: each is built from those above it, and the environment is
  // set before the app and the servers exist. Destruction runs the other way, so the environment
  // is put back after they are gone and the folder is removed last.
  TempDir tmp;
  // Canonical, so that paths built from it compare equal to the resolved paths the commands
  // return, even where the temp folder is itself reached through a link.
  fs::path home = fs::canonical(tmp.path());
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv data{"XDG_DATA_HOME", (home / "data").string()};
  // Lets the streaming engines run here; the korvelithctl test below sees `tts_mlx_supported` turn
  // from false to true with this variable.
  ScopedEnv mlx{"KORVELITH_MLX_AUDIO", "1"};
  fs::path voices = home / ".config/korvelith/models/tts/chatterbox-voices";
  fs::path trash = home / "data/Trash/files";
  korvelith_lib::AppState app;
  // Held here as well as in the app, so that a test can grant files directly and pass the same
  // state to `import_voice`.
  std::shared_ptr<korvelith_lib::access::AccessState> access = korvelith_lib::access::AccessState::new_state();
  std::shared_ptr<tts::TtsServers> servers = tts::TtsServers::create(built_programs());
  korvelith_lib::ipc::Dispatcher dispatcher{app};
  // Guards `events`, since a stream can emit on another thread while the test reads.
  std::mutex events_mutex;
  std::vector<korvelith_lib::Event> events;

  TtsApp() {
    app.manage(access);
    app.manage(servers);
    tts::install_tts_commands(dispatcher, app);
    app.events().subscribe([this](const korvelith_lib::Event& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e);
    });
  }
  // Ends a stream still running, then stops the servers. This happens in the body, while `events`
  // and its mutex still exist for a last payload that the subscriber may receive.
  ~TtsApp() {
    tts::tts_cancel_stream();
    servers->shutdown();
  }
  Reply call(std::string_view command, Json args) { return dispatcher.call_blocking(command, std::move(args)); }
  // Writes a file and grants it as if the user had picked it. The file has to be written first,
  // since `fs::canonical` fails on a path that does not exist.
  fs::path granted(const fs::path& rel, const std::string& contents) {
    const fs::path file = write_file(home / "picked" / rel, contents);
    access->grant_file(fs::canonical(file));
    return file;
  }
  // Copies the matching payloads under the lock, in the order they came, so a test can index the
  // result while more events arrive.
  std::vector<Json> payloads(const std::string& name) {
    std::lock_guard lock(events_mutex);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
};

TEST(TtsVoices, ImportsCheckCleanAndNeverReplaceAClip) {
  TtsApp s;
  // A fixed time makes the stored names predictable: exact.mp3 becomes exact-1700000000123.mp3.
  constexpr std::uint64_t ms = 1'700'000'000'123;
  const std::string at = std::to_string(ms);
  const std::string wav = kWavHead + "data";
  struct Case {
    std::string name;
    std::string contents;
    std::string stored;  // the file name in the voices folder, or the failure text
    bool ok = true;
  };
  // The limit is 25 * 1024 * 1024 = 26,214,400 bytes: that size passes and one byte more does not.
  // Stems are lowered, each character other than an ASCII letter or digit becomes one "-", and
  // dashes at the ends go, so "My Voice (1)" gives "my-voice--1"; a stem with nothing left becomes
  // "voice". A .wav must also begin like one: short.wav has 11 bytes and stops before the final E
  // of WAVE, while the mp3 made only of "m" passes.
  const std::vector<Case> cases = {
      {"exact.mp3", std::string(26'214'400, 'm'), "exact-" + at + ".mp3"},
      {"over.mp3", std::string(26'214'401, 'm'), "file too large (max 25 MB) for a reference clip", false},
      {"Clip.WAV", wav, "clip-" + at + ".wav"},
      {"My Voice (1).mp3", "ID3", "my-voice--1-" + at + ".mp3"},
      {"Ünïcode Voice 1.ogg", "OggS", "n-code-voice-1-" + at + ".ogg"},
      {"!!! ???.FLAC", "fLaC", "voice-" + at + ".flac"},
      {"noext", "x", "unsupported audio format (use wav, mp3, flac, m4a, or ogg)", false},
      {"notes.txt", "x", "unsupported audio format (use wav, mp3, flac, m4a, or ogg)", false},
      {"x.wav", "ID3\x03\x00\x00\x00\x00\x00\x00\x00\x00", "not a valid WAV file", false},
      {"short.wav", std::string("RIFF\0\0\0\0WAV", 11), "not a valid WAV file", false},
  };
  for (const auto& c : cases) {
    // Each source is granted first, so a refusal in this loop comes from the clip's name, size or
    // contents and not from access.
    const fs::path src = s.granted(c.name, c.contents);
    const auto imported = tts::import_voice(*s.access, src.string(), ms);
    if (c.ok) {
      ASSERT_TRUE(imported) << c.name << ": " << error_of(imported);
      EXPECT_EQ(fs::path(*imported), s.voices / c.stored) << c.name;
      // Equal sizes show that the whole clip was copied, which matters most for the one at the
      // limit.
      EXPECT_EQ(fs::file_size(*imported), c.contents.size()) << c.name;
    } else {
      EXPECT_EQ(error_of(imported), c.stored) << c.name;
    }
  }

  // The same stem in the same millisecond: the second copy takes "-1", the first stays.
  const fs::path first = s.voices / ("clip-" + at + ".wav");
  // Another folder but the same stem once lowered, so it wants the name that Clip.WAV took in the
  // loop above. The longer contents tell the two copies apart.
  const fs::path again = s.granted("again/clip.wav", wav + "-second");
  const auto second = tts::import_voice(*s.access, again.string(), ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::path(*second), s.voices / ("clip-" + at + "-1.wav"));
  EXPECT_EQ(read_file(first), wav);
  EXPECT_EQ(read_file(*second), wav + "-second");

  // A folder, a file nobody picked, and one behind a link that was never picked.
  const fs::path folder = s.home / "work/takes.wav";
  // The folder is named like a clip and its parent is granted, so neither the extension nor the
  // access check can be what refuses it.
  fs::create_directories(folder);
  ASSERT_TRUE(s.access->grant_root(s.home / "work"));
  EXPECT_EQ(error_of(tts::import_voice(*s.access, folder.string(), ms)), "not a file");
  const fs::path stranger = write_file(s.home / "elsewhere/take.wav", wav);
  EXPECT_EQ(error_of(s.call("tts_import_voice", {{"srcPath", stranger.string()}})),
            stranger.string() + ": " + std::string(kNotOpened));

  // A file where the voices folder must go.
  fs::remove_all(s.voices);
  // An ordinary file now holds the folder's path, so making the folder must fail. Only the start
  // of the message is compared, as the rest depends on the system's error.
  write_file(s.voices, "not a folder");
  EXPECT_TRUE(error_of(tts::import_voice(*s.access, again.string(), ms)).starts_with("mkdir voices: "));

  // Through the command: the clock's own milliseconds, and the folder made with its parents.
  fs::remove_all(s.home / ".config");
  const fs::path take = s.granted("Take.m4a", "m4a");
  const Reply stored = s.call("tts_import_voice", {{"srcPath", take.string()}});
  ASSERT_TRUE(stored && stored->is_string()) << error_of(stored);
  const fs::path path = stored->get<std::string>();
  EXPECT_EQ(path.parent_path(), s.voices);
  const std::string name = path.filename().string();
  ASSERT_TRUE(name.starts_with("take-") && name.ends_with(".m4a")) << name;
  // "take-" has 5 characters and ".m4a" has 4, so the digits are what remains after taking 9 from
  // the length: 13 of them in the 22 characters of take-1700000000123.m4a.
  const std::string digits = name.substr(5, name.size() - 9);
  EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << name;
}

TEST(TtsVoices, OnlyClipsInsideTheVoicesFolderAreDeletedOrCloned) {
  TtsApp s;
  // Must come before the first clip is written: the voices folder does not exist yet, and the
  // failure is about that folder rather than the file.
  EXPECT_TRUE(error_of(s.call("tts_delete_voice", {{"file", (s.voices / "a.wav").string()}})).starts_with("voices dir: "));
  const fs::path clip = write_file(s.voices / "a-1.wav", "clip");
  const fs::path outside = write_file(s.home / "outside.wav", "mine");
  // This folder's path is the voices path with a "2" added, so a check that only compared the
  // start of the text would take b.wav for a clip of the voices folder.
  const fs::path beside = write_file(s.voices.string() + "2/b.wav", "beside");
  // The link lies in the voices folder but its target does not, so the place that counts is where
  // the path leads.
  const fs::path link = s.voices / "link.wav";
  fs::create_symlink(outside, link);
  for (const fs::path& refused : {outside, beside, link}) {
    EXPECT_EQ(error_of(s.call("tts_delete_voice", {{"file", refused.string()}})),
              "refusing to delete a file outside the voices directory")
        << refused;
    EXPECT_EQ(error_of(s.call("tts_prepare_voice", {{"engine", "chatterbox"}, {"voice", 0}, {"refPath", refused.string()}})),
              refused.string() + ": a voice to clone must be an imported voice");
  }
  // `outside` is also the link's target, so this covers a deletion that would have followed the
  // link.
  EXPECT_TRUE(fs::exists(outside) && fs::exists(beside));
  // No reference at all is valid and stays absent; a clip of the folder comes back as its
  // canonical path.
  EXPECT_TRUE(tts::confine_ref(std::nullopt).value() == std::nullopt);
  EXPECT_EQ(tts::confine_ref(clip.string()).value(), fs::canonical(clip).string());
  // A clip that does not exist has no path to resolve, so its error starts with the path as given
  // and differs from the refusal above.
  const std::string missing = (s.voices / "gone.wav").string();
  EXPECT_TRUE(error_of(s.call("tts_prepare_voice", {{"engine", "fish"}, {"voice", 0}, {"refPath", missing}}))
                  .starts_with(missing + ": "));
  // A clip of the folder (model absent: nothing to prepare), then its deletion; a second
  // deletion finds nothing to do.
  EXPECT_EQ(s.call("tts_prepare_voice", {{"engine", "chatterbox"}, {"voice", 3}, {"refPath", clip.string()}}), Reply(nullptr));
  EXPECT_EQ(s.call("tts_delete_voice", {{"file", clip.string()}}), Reply(nullptr));
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_EQ(s.call("tts_delete_voice", {{"file", clip.string()}}), Reply(nullptr));
  // Neither the refusals nor the preparation without a model may have started a sidecar.
  EXPECT_TRUE(processes_naming(s.home.string()).empty());
}

TEST(TtsStreams, AStreamThatStopsSendingEndsWithAnError) {
  TtsApp s;
  install_model(TtsEngine::Voxtral);
  const fs::path dir = *korvelith_speech::paths::model_dir(TtsEngine::Voxtral);
  write_file(dir / "stream.script", "stall\n");
  korvelith_speech::tts::SpeakRequest request;
  request.engine = TtsEngine::Voxtral;
  request.text = "First sentence. Second sentence.";
  const std::string id = "0b8e3c1a-7f5d-4c2e-9a6b-1d2e3f4a5b6c";
  // The last argument is how long the stream may stay silent; one second keeps the test short. The
  // call returns once the stream has started, and its payloads follow as events, which is why the
  // test polls for the end.
  auto streaming = tts::speak_stream(s.app.events(), s.servers, id, request, 1s);
  ASSERT_TRUE(rt::block_on(std::move(streaming)));
  const std::string name = "tts:stream:" + id;
  ASSERT_TRUE(eventually([&] {
    // The empty check comes first because `back()` on an empty vector is undefined.
    auto got = s.payloads(name);
    return !got.empty() && got.back().value("done", false);
  }));
  const auto got = s.payloads(name);
  // One frame and one ending: the timeout must not be reported twice, nor be followed by a plain
  // "done".
  ASSERT_EQ(got.size(), 2u) << Json(got).dump();
  const auto frame = korvelith_core::base64::decode(got[0]["chunk"].get<std::string>());
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->starts_with("RIFF"));
  EXPECT_EQ(got[1].dump(), R"({"done":true,"error":"speech stopped arriving"})");
  // The warm sidecar is one of the app's helper processes.
  const auto rows = korvelith_lib::memory::server_rows(s.app);
  ASSERT_EQ(rows.size(), 1u);
}

TEST(TtsStreams, AStreamEndsWithThePageThatAskedForIt) {
  TtsApp s;
  install_model(TtsEngine::Voxtral);
  write_file(*korvelith_speech::paths::model_dir(TtsEngine::Voxtral) / "stream.script", "stall\n");
  korvelith_speech::tts::SpeakRequest request;
  request.engine = TtsEngine::Voxtral;
  request.text = "First sentence. Second sentence.";
  const std::string id = "1c9f4d2b-8a6e-4d3f-8b7c-2e3f4a5b6c7d";
  // The 60 s of allowed silence are far longer than the test needs, so the stalled stream is ended
  // by the cancel and not by the timeout. "main" names the page that owns it.
  auto streaming = tts::speak_stream(s.app.events(), s.servers, id, request, 60s, "main");
  ASSERT_TRUE(rt::block_on(std::move(streaming)));
  const std::string name = "tts:stream:" + id;
  // Waits for the first frame, so that the cancels below meet a stream that is already running.
  ASSERT_TRUE(eventually([&] { return !s.payloads(name).empty(); }));
  // Another window's page going away leaves it be; its own page's ends it.
  tts::tts_cancel_stream_of("indicator");
  tts::tts_cancel_stream_of("main");
  ASSERT_TRUE(eventually([&] {
    auto got = s.payloads(name);
    // `back()` needs no empty check here: the wait above saw a payload, and the list only grows.
    return got.back().value("done", false);
  }));
  const auto got = s.payloads(name);
  ASSERT_EQ(got.size(), 2u) << Json(got).dump();
  EXPECT_EQ(got[1].dump(), R"({"cancelled":true,"done":true})");
}

// korvelithctl from the stand-in folder on a home of the test's own.
struct Ctl {
  TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path models = home / ".config/korvelith/models";
  fs::path voices = models / "tts/chatterbox-voices";
  // These settings go to the child's environment, so unlike `TtsApp` this leaves the test's own
  // process unchanged. A delay of 0 leaves the variable out.
  std::vector<std::string> env(bool mlx, int listen_delay_ms = 0) const {
    auto e = CtlSession::home_env(home);
    if (mlx) e.push_back("KORVELITH_MLX_AUDIO=1");
    if (listen_delay_ms) e.push_back("KORVELITH_STANDIN_LISTEN_DELAY_MS=" + std::to_string(listen_delay_ms));
    return e;
  }
  // Builds the folder from this struct's own home instead of asking `model_dir`, because HOME is
  // changed only for the child and not for this process.
  void install(TtsEngine engine) const {
    const fs::path dir = models / "tts" / std::string(korvelith_speech::paths::engine_files(engine).folder);
    for (auto entry : korvelith_speech::paths::engine_files(engine).required) write_file(dir / std::string(entry), "x");
  }
  // Counts by the models path, which lies in a temp home of this test's own, so sidecars of other
  // tests do not count.
  std::size_t sidecars() const { return processes_naming((models / "tts").string()).size(); }
};

TEST(TtsCommands, SpeakRefusalsModelsAndPlatformThroughKorvelithctl) {
  Ctl ctl;
  CtlSession shell(ctl.env(false), {}, CtlSession::standin_program());
  EXPECT_EQ(shell.ok("tts_mlx_supported"), false);
  // An unknown engine already fails while the arguments are read, before the command has a model
  // to look for.
  const std::string unknown = shell.err("tts_speak", {{"text", "hi"}, {"voice", 0}, {"speed", 1}, {"engine", "piper"}});
  EXPECT_TRUE(unknown.starts_with("invalid args `engine` for command `tts_speak`: ")) << unknown;

  // Absent model: status says so, warming and deleting do nothing.
  const auto status = shell.ok("tts_model_status", {{"engine", "fish"}});
  EXPECT_EQ(status["downloaded"], false);
  EXPECT_EQ(status["name"], "fish-audio-s2-pro-8bit");
  EXPECT_EQ(shell.ok("tts_warm", {{"engine", "fish"}}), nullptr);
  EXPECT_EQ(shell.ok("tts_delete_model", {{"engine", "fish"}}), nullptr);
  EXPECT_EQ(ctl.sidecars(), 0u);
  // A downloaded model whose sidecar cannot start here: only logged.
  ctl.install(TtsEngine::Voxtral);
  EXPECT_EQ(shell.ok("tts_warm", {{"engine", "voxtral"}}), nullptr);
  EXPECT_EQ(ctl.sidecars(), 0u);

  // References outside the voices folder are refused before any sidecar starts.
  ctl.install(TtsEngine::Kokoro);
  write_file(ctl.voices / "mine-1.wav", kWavHead);
  const fs::path outside = write_file(ctl.home / "outside.wav", kWavHead);
  const fs::path beside = write_file(ctl.voices.string() + "2/b.wav", kWavHead);
  fs::create_symlink(outside, ctl.voices / "link.wav");
  // The same three ways out as in the deletion test: a plain path elsewhere, a folder with a
  // similar name, and a link.
  for (const fs::path& ref : {outside, beside, ctl.voices / "link.wav"}) {
    const CtlSession::Json args = {{"text", "hello"}, {"voice", 0}, {"speed", 1.0}, {"engine", "kokoro"},
                                   {"refPath", ref.string()}};
    EXPECT_EQ(shell.err("tts_speak", args), ref.string() + ": a voice to clone must be an imported voice");
  }
  EXPECT_EQ(shell.err("tts_speak", {{"text", "   "}, {"voice", 0}, {"speed", 1}, {"engine", "kokoro"}}), "nothing to speak");
  EXPECT_EQ(ctl.sidecars(), 0u);

  // Kokoro speaks one WAV file through our tts-server; a clip of the folder is accepted.
  const CtlSession::Json args = {{"text", "Hello there."}, {"voice", 3}, {"speed", 1.0}, {"engine", "kokoro"},
                                 {"refPath", (ctl.voices / "mine-1.wav").string()}, {"exaggeration", nullptr}};
  const auto spoken = shell.ok("tts_speak", args);
  // Exactly `mime` and `data_base64`, with no further fields.
  EXPECT_EQ(spoken.size(), 2u);
  EXPECT_EQ(spoken.value("mime", ""), "audio/wav");
  const auto wav = korvelith_core::base64::decode(spoken.value("data_base64", ""));
  ASSERT_TRUE(wav);
  // A plain PCM WAV header takes 44 bytes, so anything longer carries sound as well.
  EXPECT_TRUE(wav->starts_with("RIFF") && wav->size() > 44);
  EXPECT_EQ(ctl.sidecars(), 1u);

  // Deleting the model stops its server and moves the folder to the Trash.
  EXPECT_EQ(shell.ok("tts_delete_model", {{"engine", "kokoro"}}), nullptr);
  // Polled, since the process may take a moment to vanish after the command has answered.
  EXPECT_TRUE(eventually([&] { return ctl.sidecars() == 0; }));
  EXPECT_FALSE(fs::exists(ctl.models / "tts/kokoro-multi-lang-v1_0"));
  EXPECT_TRUE(fs::exists(ctl.home / "data/Trash/files/kokoro-multi-lang-v1_0"));
  EXPECT_EQ(shell.end(), 0);

  // The environment is fixed when korvelithctl starts, so the other setting needs a second
  // session.
  CtlSession mlx(ctl.env(true), {}, CtlSession::standin_program());
  EXPECT_EQ(mlx.ok("tts_mlx_supported"), true);
  EXPECT_EQ(mlx.end(), 0);
}

TEST(TtsCommands, KokoroSpeaksWithTheSystemsVoicesWithoutAModelOrANetwork) {
  korvelith_testing::NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  Ctl ctl;
  // The prefix starts korvelithctl inside the network namespace, so a download could not reach a
  // server. No model is installed in `ctl` either, yet the status below reports one as ready.
  CtlSession shell(ctl.env(false), ns.prefix(), CtlSession::standin_program());
  const auto status = shell.ok("tts_model_status", {{"engine", "kokoro"}});
  EXPECT_EQ(status["downloaded"], true);
  EXPECT_EQ(status["system_voices"], true);
  EXPECT_EQ(status["voice_count"], 53);
  const auto spoken = shell.ok("tts_speak", {{"text", "Hello there."}, {"voice", 0}, {"speed", 1.0}, {"engine", "kokoro"}});
  const auto wav = korvelith_core::base64::decode(spoken.value("data_base64", ""));
  ASSERT_TRUE(wav) << spoken;
  EXPECT_TRUE(wav->starts_with("RIFF") && wav->size() > 44);
  EXPECT_FALSE(fs::exists(ctl.models / "tts/kokoro-multi-lang-v1_0")) << "nothing was fetched or unpacked";
  EXPECT_EQ(shell.end(), 0);
}

TEST(TtsCommands, AModelIsNotDeletedWhileItDownloadsThroughKorvelithctl) {
  // The archive's publisher holds its answer until the test lets it go.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  korvelith_testing::HttpTestServer publisher([&](const korvelith_testing::HttpRequest&,
                                                  korvelith_testing::HttpExchange& ex) {
    std::unique_lock lock(mutex);
    // The wait checks the flag, so a release that comes before the request is not lost. Waiting
    // gives up the lock, which `release` needs in order to set it.
    cv.wait(lock, [&] { return released; });
    // The 404 makes the download end as a failure, leaving only the partial file in the folder.
    ex.respond(404, "gone");
  });
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  };
  // Lets the publisher go even when an ASSERT leaves the test early. It is declared after
  // `publisher` and so destroyed before it; otherwise the server could be torn down with its
  // handler still waiting. A second release changes nothing.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } released_at_end{release};
  Ctl ctl;
  const fs::path dir = ctl.models / "tts/kokoro-multi-lang-v1_0";
  write_file(dir / "model.onnx", "partial");
  auto env = ctl.env(false);
  env.push_back(std::string(korvelith_speech::tts::kKokoroArchiveSetting) + "=" + publisher.url("/kokoro.tar.bz2"));
  CtlSession shell(env, {}, CtlSession::standin_program());
  // Answers while the publisher still holds the request, so the download runs on in the
  // background.
  EXPECT_EQ(shell.ok("tts_download_model", {{"engine", "kokoro"}}), nullptr);
  // The running download is listed with the hub's.
  EXPECT_TRUE(eventually([&] {
    const auto rows = shell.ok("hf_downloads_active");
    return rows.is_array() && rows.size() == 1 && rows[0]["job_id"] == "tts:kokoro";
  }));
  EXPECT_EQ(shell.err("tts_delete_model", {{"engine", "kokoro"}}), "this model is still downloading");
  EXPECT_TRUE(fs::exists(dir / "model.onnx"));

  // Once it has ended, the folder goes to the Trash.
  release();
  // Waits for the list to become empty, because a deletion sent while the job is still listed
  // would be refused again.
  EXPECT_TRUE(eventually([&] { return shell.ok("hf_downloads_active") == CtlSession::Json::array(); }));
  EXPECT_EQ(shell.ok("tts_delete_model", {{"engine", "kokoro"}}), nullptr);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(ctl.home / "data/Trash/files/kokoro-multi-lang-v1_0"));
  EXPECT_EQ(shell.end(), 0);
}

// A payload without the field counts as not done.
bool is_done(const CtlSession::Json& p) { return p.value("done", false); }

TEST(TtsStreams, OneStreamAtATimeThroughKorvelithctl) {
  Ctl ctl;
  ctl.install(TtsEngine::Voxtral);
  CtlSession shell(ctl.env(true), {}, CtlSession::standin_program());
  const std::string stream_args = R"("text":"One sentence here. And a second one.","voice":0,"speed":1,"engine":)";
  // The arguments are joined as raw JSON text, so `engine` must bring its own quotes. `send` does
  // not wait, and each call is followed by a `reply()` that takes its answer.
  auto stream = [&](const std::string& id, const std::string& engine = "\"voxtral\"") {
    shell.send("tts_speak_stream", R"({"streamId":")" + id + "\"," + stream_args + engine + "}");
  };

  stream("abc");
  EXPECT_EQ(shell.reply(), CtlSession::Json({{"err", "stream id must be a uuid"}}));
  const std::string a = "11111111-2222-4333-8444-555555555555";
  stream(a, "\"kokoro\"");
  EXPECT_EQ(shell.reply(), CtlSession::Json({{"err", "Kokoro does not stream"}}));
  stream(a, "\"step_audio\"");
  EXPECT_EQ(shell.reply(), CtlSession::Json({{"err", "Step-Audio-EditX does not stream"}}));

  // A whole stream: WAV chunks, then exactly one {"done": true}.
  const std::string b = "22222222-2222-4333-8444-555555555555";
  stream(b);
  EXPECT_EQ(shell.reply(), CtlSession::Json({{"ok", nullptr}}));
  std::size_t chunks = 0;
  for (;;) {
    auto p = shell.event("tts:stream:" + b);
    // A null means that no event came in time; stopping here keeps the loop from running forever.
    ASSERT_FALSE(p.is_null());
    if (is_done(p)) {
      EXPECT_EQ(p, CtlSession::Json({{"done", true}}));
      break;
    }
    EXPECT_EQ(p["done"], false);
    const auto frame = korvelith_core::base64::decode(p["chunk"].get<std::string>());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->starts_with("RIFF"));
    ++chunks;
  }
  // The text has two sentences, and two chunks are expected for it.
  EXPECT_EQ(chunks, 2u);
  // Cancelling a finished stream emits nothing, nor does a cancel with no stream.
  EXPECT_EQ(shell.ok("tts_cancel_stream"), nullptr);
  EXPECT_EQ(shell.ok("tts_cancel_stream"), nullptr);

  // A newer stream replaces one still playing: the first (its sidecar gone quiet after
  // one frame) ends cancelled, and only the second plays on.
  const fs::path script = ctl.models / "tts/voxtral-4b-tts-bf16/stream.script";
  write_file(script, "stall\n");
  const std::string c = "33333333-2222-4333-8444-555555555555";
  const std::string d = "44444444-2222-4333-8444-555555555555";
  stream(c);
  EXPECT_EQ(shell.reply(), CtlSession::Json({{"ok", nullptr}}));
  // The default of true makes a payload without `done` fail. Reading this frame also shows that
  // the first stream is playing before the second is sent.
  EXPECT_EQ(shell.event("tts:stream:" + c).value("done", true), false);
  // Removed before the second stream starts, as that one must play to its end.
  fs::remove(script);
  stream(d);
  EXPECT_EQ(shell.reply(), CtlSession::Json({{"ok", nullptr}}));
  // The filter skips any frames still queued and stops at the ending.
  EXPECT_EQ(shell.event("tts:stream:" + c, is_done), CtlSession::Json({{"cancelled", true}, {"done", true}}));
  EXPECT_EQ(shell.event("tts:stream:" + d, is_done), CtlSession::Json({{"done", true}}));
  // Nothing more for any of them.
  EXPECT_TRUE(shell.event("tts:stream:" + c, {}, 1s).is_null());
  // One millisecond is enough here, since the full second spent on the first stream gave late
  // payloads of the others time to arrive too.
  EXPECT_TRUE(shell.event("tts:stream:" + b, {}, 1ms).is_null());
  EXPECT_TRUE(shell.event("tts:stream:" + d, is_done, 1ms).is_null());
  EXPECT_EQ(shell.end(), 0);
}

// korvelithctl's shell runs one command at a time, so a cancel that must come while a
// stream request still waits for its sidecar is sent from a second thread.
TEST(TtsStreams, ACancelDuringTheColdStartLeavesOnlyTheCancelledPayload) {
  // Set before the sidecar is started. It then waits 1.5 s before it listens, which is the window
  // in which the cancel must land.
  ScopedEnv delay{"KORVELITH_STANDIN_LISTEN_DELAY_MS", "1500"};
  TtsApp s;
  install_model(TtsEngine::Fish);
  const std::string id = "55555555-2222-4333-8444-555555555555";
  // Written by the second thread and read only after `join`, so it needs no lock.
  Reply streamed;
  std::thread caller([&] {
    streamed = s.call("tts_speak_stream",
                      {{"streamId", id}, {"text", "Hello there."}, {"voice", 0}, {"speed", 1.0}, {"engine", "fish"}});
  });
  // Its epoch is raised before its sidecar is spawned.
  const fs::path dir = *korvelith_speech::paths::model_dir(TtsEngine::Fish);
  // EXPECT and not ASSERT: returning here would destroy a thread that was not joined, and that
  // ends the whole test program.
  EXPECT_TRUE(eventually([&] { return processes_naming(dir.string()).size() == 1; }));
  EXPECT_EQ(s.call("tts_cancel_stream", Json::object()), Reply(nullptr));
  caller.join();
  // To the caller a cancelled start is still a success; the cancellation is told only through the
  // event.
  EXPECT_EQ(streamed, Reply(nullptr));
  const auto got = s.payloads("tts:stream:" + id);
  // One payload in all, so no frame slipped out once the sidecar was ready.
  ASSERT_EQ(got.size(), 1u) << Json(got).dump();
  EXPECT_EQ(got[0].dump(), R"({"cancelled":true,"done":true})");
}

}  // namespace
