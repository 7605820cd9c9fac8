// The text-to-speech manager under the real supervisor, with our tts-server for Kokoro and
// the mlx-audio stand-in for the other engines: request bodies, refusals before any start,
// shared and cancelled starts, reaping, a crash after publication, streams and shut-down.

#include "korvelith_speech/tts.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/paths.hpp"
#include "korvelith_speech/tts_prefetch.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/sidecars.hpp"

namespace tts = korvelith_speech::tts;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_speech::engines::TtsEngine;
using korvelith_testing::eventually;
using korvelith_testing::processes_naming;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using speech_testing::error_text;
using speech_testing::start;

namespace {

using PortResult = std::expected<std::uint16_t, std::string>;

korvelith_speech::SidecarResolver built_programs() {
  return [](std::string_view name) -> std::expected<fs::path, std::string> {
    if (name == "tts-server") return korvelith_testing::sidecar_dir() / "tts-server";
    return korvelith_testing::binary_dir() / "standins" / std::string(name);
  };
}

// Sets just the fields most tests need. The others keep their defaults, which the body test shows
// to be speed 1.0 and, for Chatterbox, exaggeration 0.5.
tts::SpeakRequest request(TtsEngine engine, std::string text, std::int32_t voice = 0) {
  tts::SpeakRequest r;
  r.engine = engine;
  r.text = std::move(text);
  r.voice = voice;
  return r;
}

// A manager on the built programs, with a home folder of its own.
struct World {
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  // With this setting the engines that need Apple Silicon are accepted on other machines too. One
  // test unsets it to see them refused.
  ScopedEnv mlx{"KORVELITH_MLX_AUDIO", "1"};
  std::shared_ptr<tts::TtsServers> manager = tts::TtsServers::create(built_programs());
  // Ends the sidecars before the settings are restored and the folder they run on is removed.
  ~World() { manager->shutdown(); }

  fs::path dir(TtsEngine engine) const { return *korvelith_speech::paths::model_dir(engine); }
  // Puts a one-byte file in place of each required one. That is enough for the manager to count
  // the engine as downloaded and for the programs used here to start.
  void install(TtsEngine engine) const {
    for (auto entry : korvelith_speech::paths::engine_files(engine).required)
      write_file(dir(engine) / std::string(entry), "x");
  }
  // Finds processes by the model folder they name. That folder lies under this test's own
  // temporary home, so sidecars of other tests are not counted.
  std::size_t processes(TtsEngine engine) const { return processes_naming(dir(engine).string()).size(); }
  std::size_t all_processes() const { return processes_naming(tmp.path().string()).size(); }
};

struct Wav {
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t samples = 0;
};
// Reads the fields at their fixed places in a plain 44-byte header: channels at 22, rate at 24,
// bits at 34. Samples are counted as 16-bit mono, so 32044 bytes give 16000. The copies assume a
// little-endian machine, as WAV numbers are.
Wav header_of(const std::string& wav) {
  Wav w;
  // Input that is too short or not RIFF gives all zeros, so the callers' checks on channels or
  // samples fail instead of reading past the end.
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return w;
  std::memcpy(&w.channels, wav.data() + 22, 2);
  std::memcpy(&w.rate, wav.data() + 24, 4);
  std::memcpy(&w.bits, wav.data() + 34, 2);
  w.samples = (wav.size() - 44) / 2;
  return w;
}

// sox's RMS amplitude of a WAV file.
double rms_of(const TempDir& tmp, const std::string& wav) {
  const auto file = write_file(tmp / "rms.wav", wav);
  // sox prints its statistics on stderr, so that is merged into the pipe. -n means that no output
  // file is written.
  const std::string cmd = "sox '" + file.string() + "' -n stat 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  // The label has to match sox's spacing exactly. If it is missing, for instance because sox did
  // not run, the result is -1 and fails the caller's lower bound.
  const auto at = out.find("RMS     amplitude:");
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + std::strlen("RMS     amplitude:"), nullptr);
}

// A request that gets no answer gives status 0 and the error's text, so callers can compare the
// status alone and print the second part in both cases.
std::pair<long, std::string> post_speak(std::uint16_t port, std::string body) {
  korvelith_core::http::Request req("POST", "http://127.0.0.1:" + std::to_string(port) + "/speak",
                                    {{"Content-Type", "application/json"}}, std::move(body));
  korvelith_core::http::Options options;
  // The server is on the loopback address, so a proxy configured on the machine must not be used
  // to reach it.
  options.use_proxy = false;
  auto res = korvelith_core::http::fetch_blocking(req, options);
  if (!res) return {0, res.error().message};
  return {res->status, res->body};
}

using Items = std::vector<tts::StreamItem>;

// Every item of a stream, read until it ends.
rt::Task<Items> drain(tts::SpeechStream stream) {
  // The coroutine owns the stream, which was passed by value, so it stays open across suspensions.
  // An item can itself hold an error, and that is collected like a frame, so callers check each
  // one.
  Items out;
  for (;;) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

rt::Task<std::expected<Items, std::string>> spoken_stream(std::shared_ptr<tts::TtsServers> manager,
                                                          tts::SpeakRequest r) {
  // The shared pointer is held by the coroutine, so the manager outlives the stream. The outer
  // result tells whether the stream opened, while errors after that point arrive as items.
  auto open = manager->speak_stream(std::move(r));
  auto stream = co_await std::move(open);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto items = drain(std::move(*stream));
  co_return co_await std::move(items);
}

rt::Task<std::expected<Items, std::string>> stream_of(std::string url) {
  korvelith_core::http::Options options;
  options.use_proxy = false;
  auto open = korvelith_core::http::open_stream(korvelith_core::http::Request("POST", std::move(url)), options);
  auto body = co_await std::move(open);
  if (!body) co_return std::unexpected(body.error().message);
  // Wraps the body of any address in a `SpeechStream`, so the framing can be tested on chunks
  // scripted by a test server, without a manager or sidecar.
  auto items = drain(tts::SpeechStream(std::move(*body)));
  co_return co_await std::move(items);
}

}  // namespace

TEST(TtsBody, TextTrimmedCutByCharactersAndOnlyTheEnginesOwnKeys) {
  // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks for this text
  // to count as empty.
  EXPECT_EQ(error_text(request(TtsEngine::Kokoro, " \t\u3000\n").body()), "nothing to speak");

  // 10,001 characters, two bytes each but one: the first 10,000 are sent.
  std::string text = "a";
  for (int i = 0; i < 10'000; ++i) text += "\u00e9";
  // The blanks are trimmed before the count, or the two in front would use up two of the 10,000
  // characters. The result is "a" and 9,999 two-byte characters, 19,999 bytes, so cutting by bytes
  // would give a different text.
  auto cut = request(TtsEngine::Voxtral, "  " + text + "  ").body();
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["text"].get<std::string>(), text.substr(0, 1 + 2 * 9'999));

  auto kokoro = request(TtsEngine::Kokoro, "hi", 3);
  kokoro.ref_audio = "/voices/a.wav";
  kokoro.edit = "emotion:happy";
  kokoro.exaggeration = 0.9f;
  kokoro.speed = 1.1f;
  // Kokoro's body leaves out the reference audio, the edit and the exaggeration although they are
  // set. The expected speed is the double 1.1, while 1.1f merely widened would be about
  // 1.10000002, so the conversion has to keep the short decimal.
  EXPECT_EQ(*kokoro.body(), (tts::Json{{"text", "hi"}, {"voice", 3}, {"speed", 1.1}}));

  auto chatterbox = request(TtsEngine::Chatterbox, "hi");
  chatterbox.ref_audio = "";
  chatterbox.edit = "style:whisper";
  // An empty reference path is left out just like an absent one, and the edit is not among this
  // engine's keys.
  EXPECT_EQ(*chatterbox.body(), (tts::Json{{"text", "hi"}, {"voice", 0}, {"speed", 1.0}, {"exaggeration", 0.5}}));
  chatterbox.ref_audio = "/voices/a.wav";
  chatterbox.exaggeration = 0.7f;
  EXPECT_EQ(chatterbox.body()->at("ref_audio"), "/voices/a.wav");
  EXPECT_EQ(chatterbox.body()->at("exaggeration"), 0.7);

  auto step = request(TtsEngine::StepAudio, "hi");
  step.edit = "";
  // JSON has no NaN, so the body is expected to carry null for it.
  step.speed = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(*step.body(), (tts::Json{{"text", "hi"}, {"voice", 0}, {"speed", nullptr}}));
  step.edit = "emotion:sad";
  EXPECT_EQ(step.body()->at("edit"), "emotion:sad");
}

TEST(TtsServers, RefusalsComeBeforeAnyStart) {
  World w;
  // With each engine's files in place, the refusals that follow cannot be put down to a missing
  // model.
  for (auto e : korvelith_speech::engines::kTtsEngines) w.install(e);
  {
    // Unset for this block alone. The engines marked for Apple Silicon count as unsupported again,
    // while Kokoro does not depend on the setting.
    ScopedEnv no_mlx{"KORVELITH_MLX_AUDIO", std::nullopt};
    EXPECT_TRUE(TtsEngine(TtsEngine::Kokoro).platform_ok());
    EXPECT_FALSE(TtsEngine(TtsEngine::Voxtral).platform_ok());
    EXPECT_EQ(error_text(rt::block_on(w.manager->ensure_running(TtsEngine::Voxtral))), "Voxtral needs Apple Silicon");
  }
  EXPECT_EQ(tts::unsupported(TtsEngine::Kokoro), "Kokoro isn't supported on this platform");
  EXPECT_EQ(tts::unsupported(TtsEngine::Fish), "Fish S2 Pro needs Apple Silicon");

  EXPECT_EQ(error_text(rt::block_on(w.manager->speak(request(TtsEngine::Kokoro, "   ")))), "nothing to speak");
  for (auto e : {TtsEngine::Kokoro, TtsEngine::Chatterbox, TtsEngine::StepAudio}) {
    auto r = rt::block_on(spoken_stream(w.manager, request(e, "hello")));
    EXPECT_EQ(error_text(r), std::string(TtsEngine(e).display_name()) + " does not stream");
  }
  EXPECT_TRUE(rt::block_on(w.manager->prepare_voice(TtsEngine::Kokoro, 0, std::nullopt)));
  // Without its files Fish could not be started, yet preparing a voice still succeeds, so no start
  // is attempted for it. Speaking with the same engine does report the missing model.
  fs::remove_all(w.dir(TtsEngine::Fish));
  EXPECT_TRUE(rt::block_on(w.manager->prepare_voice(TtsEngine::Fish, 0, "/x.wav")));
  EXPECT_EQ(error_text(rt::block_on(w.manager->speak(request(TtsEngine::Fish, "hello")))),
            "fish-audio-s2-pro-8bit TTS model not downloaded");
  // Checked after the refusals together: not one of the calls above may have left a process or an
  // entry in the manager's tables.
  EXPECT_EQ(w.all_processes(), 0u);
  EXPECT_TRUE(w.manager->loaded().empty());
  EXPECT_TRUE(w.manager->sidecar_rows().empty());
}

TEST(TtsServers, ConcurrentStartsShareOneProcessAndAnotherEngineReapsIt) {
  World w;
  w.install(TtsEngine::Kokoro);
  w.install(TtsEngine::Voxtral);
  EXPECT_TRUE(w.manager->available(TtsEngine::Kokoro));
  EXPECT_TRUE(w.manager->available(TtsEngine::Voxtral));

  // Both starts are under way before either result is read, so the second has to join the first.
  // Equal ports and a single process show that it did.
  auto a = start(w.manager->ensure_running(TtsEngine::Kokoro));
  auto b = start(w.manager->ensure_running(TtsEngine::Kokoro));
  const PortResult pa = a.get(), pb = b.get();
  ASSERT_TRUE(pa) << pa.error();
  ASSERT_TRUE(pb) << pb.error();
  EXPECT_EQ(*pa, *pb);
  EXPECT_EQ(w.processes(TtsEngine::Kokoro), 1u);
  EXPECT_EQ(w.manager->warm_port(TtsEngine::Kokoro, w.dir(TtsEngine::Kokoro).string()), *pa);
  // The port is handed out only for the exact model folder, so a sidecar that runs on another path
  // does not count as warm.
  EXPECT_EQ(w.manager->warm_port(TtsEngine::Kokoro, w.dir(TtsEngine::Kokoro).string() + "x"), std::nullopt);
  ASSERT_EQ(w.manager->sidecar_rows().size(), 1u);
  EXPECT_EQ(w.manager->sidecar_rows()[0].second, "Text to speech (kokoro)");

  testing::internal::CaptureStderr();
  const PortResult voxtral = rt::block_on(w.manager->ensure_running(TtsEngine::Voxtral));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(voxtral) << voxtral.error();
  EXPECT_NE(log.find("[mlx-audio-server] cold start (no warm sidecar)"), std::string::npos) << log;
  EXPECT_NE(log.find("[tts] reaping Kokoro sidecar (active engine is Some(Voxtral))"), std::string::npos) << log;
  EXPECT_EQ(w.manager->loaded(), std::vector<TtsEngine>{TtsEngine::Voxtral});
  // The table has dropped Kokoro by the time Voxtral's start returns, but the process may take a
  // little longer to exit, so this one is polled.
  EXPECT_TRUE(eventually([&] { return w.processes(TtsEngine::Kokoro) == 0; }));
  EXPECT_EQ(w.processes(TtsEngine::Voxtral), 1u);

  // The stand-in's own refusal of a voice past the engine's five comes back whole.
  auto refused = rt::block_on(w.manager->speak(request(TtsEngine::Voxtral, "hello", 5)));
  EXPECT_TRUE(error_text(refused).starts_with("mlx-audio-server 400 Bad Request: voice 5 is out of range"))
      << error_text(refused);
}

TEST(TtsServers, StopCancelsAStartAtTheGateAndDuringReadiness) {
  World w;
  w.install(TtsEngine::Fish);
  w.install(TtsEngine::Voxtral);
  ScopedEnv delay{"KORVELITH_STANDIN_LISTEN_DELAY_MS", "1500"};

  // Fish holds the gate while it waits for readiness; Voxtral waits behind it.
  auto fish = start(w.manager->ensure_running(TtsEngine::Fish));
  // Once the Fish process exists, its start is past the gate, so the Voxtral start made next has
  // to queue.
  ASSERT_TRUE(eventually([&] { return w.processes(TtsEngine::Fish) == 1; }));
  auto voxtral = start(w.manager->ensure_running(TtsEngine::Voxtral));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the gate
  w.manager->stop(TtsEngine::Voxtral);
  EXPECT_EQ(error_text(voxtral.get()), "Voxtral load cancelled by a stop");
  ASSERT_TRUE(fish.get());
  // The start was cancelled while it queued, so no Voxtral process may ever have been left
  // running.
  EXPECT_EQ(w.processes(TtsEngine::Voxtral), 0u);

  // A stop while the process is being waited for ends the process and the start.
  auto again = start(w.manager->ensure_running(TtsEngine::Voxtral));
  ASSERT_TRUE(eventually([&] { return w.processes(TtsEngine::Voxtral) == 1; }));
  w.manager->stop(TtsEngine::Voxtral);
  const std::string why = error_text(again.get());
  // The wording differs from the cancellation at the gate: here a process had been started, and
  // its end is what the start reports.
  EXPECT_NE(why.find("before becoming ready"), std::string::npos) << why;
  EXPECT_TRUE(eventually([&] { return w.processes(TtsEngine::Voxtral) == 0; }));
  // Voxtral never became ready, so Fish was not reaped for it and is still the loaded engine.
  EXPECT_EQ(w.manager->loaded(), std::vector<TtsEngine>{TtsEngine::Fish});
}

TEST(TtsServers, ASidecarKilledAfterPublicationIsStartedAfreshByTheNextSpeech) {
  World w;
  w.install(TtsEngine::Kokoro);
  auto first = rt::block_on(w.manager->speak(request(TtsEngine::Kokoro, "Hello there.", 3)));
  ASSERT_TRUE(first) << first.error();
  const auto old_port = w.manager->warm_port(TtsEngine::Kokoro, w.dir(TtsEngine::Kokoro).string());
  ASSERT_TRUE(old_port);
  ASSERT_EQ(w.manager->sidecar_rows().size(), 1u);
  ::kill(static_cast<pid_t>(w.manager->sidecar_rows()[0].first), SIGKILL);
  // The manager has to notice the death without being asked. Waiting for that keeps the next
  // speech from being sent to the port of the dead process.
  ASSERT_TRUE(eventually([&] { return w.manager->loaded().empty(); }));

  auto second = rt::block_on(w.manager->speak(request(TtsEngine::Kokoro, "Hello again.", 3)));
  ASSERT_TRUE(second) << second.error();
  const auto new_port = w.manager->warm_port(TtsEngine::Kokoro, w.dir(TtsEngine::Kokoro).string());
  ASSERT_TRUE(new_port);
  // A different port shows that the answer came from a new process and that the old entry was not
  // reused.
  EXPECT_NE(*new_port, *old_port);
  EXPECT_EQ(w.processes(TtsEngine::Kokoro), 1u);
}

TEST(TtsServers, StreamsWholeFramesFromSplitChunks) {
  World w;
  w.install(TtsEngine::Breeze);
  auto items = rt::block_on(spoken_stream(w.manager, request(TtsEngine::Breeze, "One. Two words. And three words here.")));
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> frames;
  for (auto& item : *items) {
    ASSERT_TRUE(item) << item.error();
    // Reached only for items without an error, so `frames` holds complete audio and its size can
    // be compared with the number of sentences.
    frames.push_back(std::move(*item));
  }
  ASSERT_EQ(frames.size(), 3u);  // one WAV a sentence
  for (const auto& f : frames) {
    // A header that parses at the start of each frame shows that the frames were cut at the right
    // places.
    EXPECT_EQ(header_of(f).channels, 1);
    EXPECT_GT(header_of(f).samples, 0u);
  }
  // The refusal comes before any audio, so it is the outer error of the stream and not an item in
  // it.
  auto refused = rt::block_on(spoken_stream(w.manager, request(TtsEngine::Breeze, "hello", 16)));
  EXPECT_TRUE(error_text(refused).starts_with("speak_stream 400 Bad Request: voice 16")) << error_text(refused);
}

TEST(TtsStream, AFramesLengthPrefixSplitAcrossChunksAndAnEmptyFrame) {
  korvelith_testing::HttpTestServer server([](const korvelith_testing::HttpRequest&, korvelith_testing::HttpExchange& ex) {
    ex.start(200);
    // The prefix is four bytes, lowest first, so 03 00 00 00 announces three. The explicit length
    // is needed because a string built from the literal alone would stop at the first zero byte.
    ex.send(std::string("\x03\x00", 2));  // half of a prefix
    ex.pause(std::chrono::milliseconds(30));
    // Holds 2 + 3 + 4 + 2 = 11 bytes: the rest of the first prefix, "abc", a whole prefix of zero,
    // and half of the prefix for "de". The literals are split because "abc" would otherwise be
    // read as more hex digits.
    ex.send(std::string("\x00\x00" "abc" "\x00\x00\x00\x00" "\x02\x00", 11));
    // The pause makes it likely that the halves of the prefix arrive in separate reads, so the
    // reader has to keep a partial prefix between them.
    ex.pause(std::chrono::milliseconds(30));
    ex.send(std::string("\x00\x00" "de", 4));
    ex.finish();
  });
  auto items = rt::block_on(stream_of(server.url("/speak_stream")));
  ASSERT_TRUE(items) << items.error();
  // The frame of length zero comes out as an empty item and does not end the stream.
  EXPECT_EQ(*items, (Items{"abc", "", "de"}));
}

TEST(TtsServers, ShutdownEndsRunningStartingAndPrefetchProcesses) {
  World w;
  w.install(TtsEngine::Kokoro);
  w.install(TtsEngine::Voxtral);
  ASSERT_TRUE(rt::block_on(w.manager->ensure_running(TtsEngine::Kokoro)));

  // Set after Kokoro is up, so it slows just Voxtral. At 30 s its start is still waiting for
  // readiness when the shutdown comes.
  ScopedEnv delay{"KORVELITH_STANDIN_LISTEN_DELAY_MS", "30000"};
  auto starting = start(w.manager->ensure_running(TtsEngine::Voxtral));
  ASSERT_TRUE(eventually([&] { return w.processes(TtsEngine::Voxtral) == 1; }));

  // A prefetch that hangs once its files are copied, kept where shutdown finds it.
  TempDir source;
  for (auto entry : korvelith_speech::paths::engine_files(TtsEngine::Fish).required)
    write_file(source / std::string(entry), "x");
  write_file(source / "prefetch.script", "hang\n");
  ScopedEnv from{"KORVELITH_STANDIN_PREFETCH_FROM", source.path().string()};
  const fs::path fish_dir = w.dir(TtsEngine::Fish);
  // The callback holds the manager weakly, so a prefetch still running does not keep it alive. If
  // it is already gone, the child is not handed on.
  auto weak = std::weak_ptr<tts::TtsServers>(w.manager);
  auto prefetch = start(tts::run_prefetch(
      built_programs(), "tts:fish", "mlx-audio-server", {}, fish_dir, "mlx-community/fish-audio-s2-pro-8bit",
      korvelith_core::hf::new_progress_sink(), [weak](korvelith_core::sidecar::ChildHandle child) {
        if (auto m = weak.lock()) m->track_prefetch(TtsEngine::Fish, std::move(child));
      }));
  ASSERT_TRUE(eventually([&] { return w.processes(TtsEngine::Fish) == 1; }));
  ASSERT_EQ(w.manager->sidecar_rows().size(), 2u);

  w.manager->shutdown();
  // Counts by the home folder, so it covers the running sidecar, the one still starting and the
  // prefetch alike.
  EXPECT_TRUE(eventually([&] { return w.all_processes() == 0; }));
  // The two pending calls have to return with an error, not hang: their processes were ended under
  // them.
  EXPECT_FALSE(starting.get());
  EXPECT_FALSE(prefetch.get());
  EXPECT_TRUE(w.manager->loaded().empty());
}

TEST(TtsServer, SpeaksMonoWavLongerForLongerTextAndRefusesBadBodies) {
  World w;
  w.install(TtsEngine::Kokoro);
  auto port = rt::block_on(w.manager->ensure_running(TtsEngine::Kokoro));
  ASSERT_TRUE(port) << port.error();

  auto [status, short_wav] = post_speak(*port, R"({"text":"Hello.","voice":3,"speed":1.0})");
  ASSERT_EQ(status, 200) << short_wav;
  auto [status2, long_wav] =
      post_speak(*port, R"({"text":"Hello. This sentence is a good deal longer than the first one.","voice":3,"speed":1.0})");
  ASSERT_EQ(status2, 200) << long_wav;
  const Wav a = header_of(short_wav), b = header_of(long_wav);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.bits, 16);
  EXPECT_GT(a.rate, 0u);
  EXPECT_GT(b.samples, a.samples);
  // A WAV of the right length could still be silent, so the loudness is measured as well.
  EXPECT_GT(rms_of(w.tmp, long_wav), 0.01);

  // Faster speech is shorter; a speed past the clamp is no faster than 2.
  auto [s3, fast] = post_speak(*port, R"({"text":"Hello. This sentence is a good deal longer than the first one.","voice":3,"speed":2.0})");
  auto [s4, faster] = post_speak(*port, R"({"text":"Hello. This sentence is a good deal longer than the first one.","voice":3,"speed":9.0})");
  ASSERT_EQ(s3, 200);
  ASSERT_EQ(s4, 200);
  EXPECT_LT(header_of(fast).samples, b.samples);
  // Speeds 2 and 9 give exactly the same number of samples, so the value is clamped and not
  // refused.
  EXPECT_EQ(header_of(faster).samples, header_of(fast).samples);
  // Every language of the catalogue speaks (Chinese, Japanese and Hindi keys included).
  for (int voice : {24, 28, 30, 31, 35, 37, 42, 45, 52}) {
    auto [s, wav] = post_speak(*port, R"({"text":"Hello.","voice":)" + std::to_string(voice) + R"(,"speed":1})");
    EXPECT_EQ(s, 200) << voice << ": " << wav;
    EXPECT_GT(header_of(wav).samples, 0u) << voice;
  }

  // Voice 52 speaks in the loop above, so 53 is the first past the end. The other rows cover
  // broken JSON, the wrong type of document, missing or blank text, a negative voice and a voice
  // given as a string.
  const char* bad[] = {"not json", "[]", R"({"text":"","voice":0,"speed":1})", R"({"text":"  ","voice":0})",
                       R"({"voice":0,"speed":1})", R"({"text":"hi","voice":53,"speed":1})",
                       R"({"text":"hi","voice":-1,"speed":1})", R"({"text":"hi","voice":"3","speed":1})"};
  for (const char* body : bad) {
    auto [s, text] = post_speak(*port, body);
    EXPECT_EQ(s, 400) << body;
    EXPECT_FALSE(text.empty()) << body;
  }
}

TEST(TtsServers, TheLongestTextComesBackAsOneWholeWav) {
  World w;
  w.install(TtsEngine::Kokoro);
  // Grows by whole sentences of 32 characters until it reaches the limit, so it may pass it by
  // less than one sentence. The text is ASCII, so bytes and characters agree.
  std::string text;
  while (text.size() < tts::kMaxSpokenChars) text += "Another sentence to read aloud. ";
  auto wav = rt::block_on(w.manager->speak(request(TtsEngine::Kokoro, text, 3)));
  ASSERT_TRUE(wav) << wav.error();
  // The answer is larger than the HTTP client accepts by default, so `speak` has to allow more
  // than that, or this text would fail or be cut short.
  EXPECT_GT(wav->size(), korvelith_core::http::kDefaultMaxBodyBytes);  // minutes of audio
  EXPECT_EQ(header_of(*wav).channels, 1);
}

namespace {

// A field of /proc/PID/status as a number ("Threads", "VmSize" in KiB); 0 when the
// process is gone.
std::uint64_t status_field(int pid, const std::string& field) {
  // For a process that is gone the file does not open, the loop reads nothing and the result is 0.
  // Otherwise `strtoull` skips the blanks behind the colon and stops at the unit.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// Whether the peer has closed the connection (a read would give the end or an error).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 asks without waiting, and no event means that the connection is open and quiet.
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  // 0 is an orderly end and -1 a reset. If the server sent something before closing, each call
  // consumes one byte and returns false, so repeated polling still gets to the end.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST(TtsServer, ThousandsOfIdleConnectionsHoldFewThreadsAndAreClosedInTime) {
  World w;
  w.install(TtsEngine::Kokoro);
  auto port = rt::block_on(w.manager->ensure_running(TtsEngine::Kokoro));
  ASSERT_TRUE(port) << port.error();
  // One speech comes first, so that what the server sets up for speaking is already part of the
  // size measured next.
  ASSERT_EQ(post_speak(*port, R"({"text":"Hello.","voice":3,"speed":1})").first, 200);
  ASSERT_EQ(w.manager->sidecar_rows().size(), 1u);
  const int pid = static_cast<int>(w.manager->sidecar_rows()[0].first);

  // Room for what the server holds now and a little more, but not for a thread stack
  // for each connection: a server that started one a connection would fail to start
  // them here, where root's limits still hold.
  const std::uint64_t vm = status_field(pid, "VmSize") * 1024;
  // 0 would mean that the process is gone, and the limit computed from it would be meaningless.
  ASSERT_GT(vm, 0u);
  // Allows 256 MiB of address space beyond the present size. With stacks of 8 MiB that is room for
  // about 32 more threads, far short of one for each of the 2000 connections.
  const rlimit memory{vm + (256ull << 20), vm + (256ull << 20)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &memory, nullptr), 0) << std::strerror(errno);
  constexpr std::size_t kIdle = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The test's own end of each connection needs a descriptor, so the soft limit is raised to 2200
  // where the hard limit allows it.
  if (files.rlim_cur < kIdle + 200 && files.rlim_max >= kIdle + 200) {
    files.rlim_cur = kIdle + 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }

  std::vector<int> idle;
  std::uint64_t most_threads = status_field(pid, "Threads");
  for (std::size_t i = 0; i < kIdle; ++i) {
    const int fd = korvelith_testing::connect_to(*port);  // and never sends a byte
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno)
                     << (::kill(pid, 0) == 0 ? "" : " (the server is gone)");
    idle.push_back(fd);
    // Sampled at every 50th connection, 40 times in all, so a passing peak can be seen without
    // reading /proc 2000 times.
    if (i % 50 == 0) most_threads = std::max(most_threads, status_field(pid, "Threads"));
  }
  most_threads = std::max(most_threads, status_field(pid, "Threads"));
  EXPECT_LE(most_threads, 8u) << "threads of the server";
  // Signal 0 sends nothing and just asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the server is alive";

  // Every idle connection is closed, the ones it took once their request is overdue.
  EXPECT_TRUE(eventually([&] { return std::all_of(idle.begin(), idle.end(), closed_by_peer); },
                         std::chrono::seconds(60)));
  // Declared outside the retries, so the last answer can be printed if none succeeds.
  std::pair<long, std::string> spoken;
  EXPECT_TRUE(eventually(
      [&] {
        spoken = post_speak(*port, R"({"text":"Hello.","voice":3,"speed":1})");
        return spoken.first == 200;
      },
      std::chrono::seconds(60)))
      << spoken.second;
  // The same process id as at the start shows that the server lived through the load and was not
  // replaced by a new one.
  EXPECT_EQ(w.manager->sidecar_rows(), (std::vector<std::pair<std::uint32_t, std::string>>{
                                           {static_cast<std::uint32_t>(pid), "Text to speech (kokoro)"}}));
  EXPECT_LE(status_field(pid, "Threads"), 8u);
  // Closed only now, so the closing seen above was the server's doing and not the test's.
  for (int fd : idle) ::close(fd);
}
