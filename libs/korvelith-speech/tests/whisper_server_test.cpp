// The whisper-server manager under the real supervisor: against the real server built by
// set-up on the tiny random-weight model, which transcribes real speech into noise (so only
// the reply's shape is checked), and against the stand-in for what the real server cannot
// be made to do: scripted replies and failures, delays, exits mid-request, and the
// command line and form it was given.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>

#include "korvelith_core/runtime.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/whisper.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/sidecars.hpp"

namespace wh = korvelith_speech::whisper;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_testing::eventually;
using korvelith_testing::processes_naming;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

using PortResult = std::expected<std::uint16_t, std::string>;
using SegmentsResult = std::expected<std::vector<korvelith_speech::transcript::TranscriptSegment>, std::string>;
using speech_testing::contains;
using speech_testing::error_text;
using speech_testing::lines_of;
using speech_testing::resolver_for;
using speech_testing::start;

fs::path standin() { return korvelith_testing::binary_dir() / "standins/whisper-server"; }

// A manager on the stand-in with a model file and an arguments file in a folder of its own.
struct World {
  // Declaration order matters here: model and args are built from tmp, args_env needs args, and
  // server comes last, once the variable is set. Members are destroyed in reverse order, so the
  // folder outlives everything that refers to it.
  TempDir tmp;
  fs::path model = write_file(tmp / "models/ggml-base.bin", "not really a model");
  fs::path args = tmp / "args.txt";
  ScopedEnv args_env{"KORVELITH_STANDIN_ARGS_FILE", args.string()};
  std::shared_ptr<wh::WhisperServer> server = wh::WhisperServer::create(resolver_for(standin()));
  // Runs before any member is destroyed, so the server is told to stop while its model file and
  // folder still exist. A test may already have called shutdown itself, so a second call has to be
  // harmless.
  ~World() { server->shutdown(); }

  // Mono samples of one constant value at 16000 per second, so 1.5 seconds gives 24000 samples; a
  // fraction of a sample is cut off. The file name is fixed, so a test that needs two clips at
  // once cannot get them from here.
  fs::path wav(double seconds) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000), 100);
    return write_file(tmp / "take.wav", korvelith_speech::audio::encode_wav_i16(samples, 16000).value());
  }
  void script(const std::string& json) { write_file(model.string() + ".reply.json", json); }
  // Counts by the model's path, which lies in this World's own folder, so servers started by other
  // tests are not counted.
  std::size_t processes() const { return processes_naming(model.string()).size(); }
};

}  // namespace

TEST(WhisperServer, ConcurrentStartsShareOneProcessAndReplacementsAreRightSized) {
  World w;
  EXPECT_TRUE(w.server->available());
  EXPECT_TRUE(w.server->sidecar_rows().empty());
  auto a = start(w.server->ensure_running(w.model.string(), true));
  // Asked for before the first result is collected, so the two starts can overlap. Equal ports
  // together with a single process show that the second joined the first.
  auto b = start(w.server->ensure_running(w.model.string(), true));
  const PortResult pa = a.get(), pb = b.get();
  ASSERT_TRUE(pa) << pa.error();
  ASSERT_TRUE(pb) << pb.error();
  EXPECT_EQ(*pa, *pb);
  EXPECT_EQ(w.processes(), 1u);
  // The manager reports the resolved path, not the one it was given, so the comparison must
  // resolve it too. The same rule lets the link below count as the same model.
  EXPECT_EQ(w.server->loaded_model(), fs::canonical(w.model).string());
  ASSERT_EQ(w.server->sidecar_rows().size(), 1u);
  EXPECT_EQ(w.server->sidecar_rows()[0].second, "Transcription (whisper)");
  // The whole list is compared, so an added, dropped or reordered option fails here. The final
  // "-fa" comes from the true passed above; false yields "-nfa" instead.
  const auto args = lines_of(w.args);
  EXPECT_EQ(args, (std::vector<std::string>{"-m", fs::canonical(w.model).string(), "--host", "127.0.0.1", "--port",
                                            std::to_string(*pa), "-l", "auto", "--suppress-nst", "-fa"}));

  // A link to the same file reuses the server.
  const fs::path link = w.tmp / "link.bin";
  fs::create_symlink(w.model, link);
  EXPECT_EQ(rt::block_on(w.server->ensure_running(link.string(), true)), *pa);

  // The other flash-attention setting replaces it.
  testing::internal::CaptureStderr();
  const PortResult pc = rt::block_on(w.server->ensure_running(w.model.string(), false));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pc) << pc.error();
  EXPECT_NE(err.find("[whisper-server] stopping previous instance (model change)"), std::string::npos) << err;
  EXPECT_NE(err.find("model=ggml-base.bin flash_attn=false"), std::string::npos) << err;
  EXPECT_TRUE(contains(lines_of(w.args), "-nfa"));
  // A warm port is given only for the exact pair of model and flash-attention setting, so the same
  // model with the old setting finds nothing.
  EXPECT_EQ(w.server->warm_port(fs::canonical(w.model).string(), false), *pc);
  EXPECT_FALSE(w.server->warm_port(fs::canonical(w.model).string(), true));
  // Old and new server both name this model, so the count can be 2 until the replaced process is
  // gone; hence the wait.
  EXPECT_TRUE(eventually([&] { return w.processes() == 1; }));
}

TEST(WhisperServer, TranscribesTheUploadedWav) {
  World w;
  const fs::path wav = w.wav(1.5);
  const SegmentsResult got = rt::block_on(w.server->transcribe_wav(w.model.string(), wav, std::nullopt, true));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].start_ms, 0);
  // The clip's length: 24000 samples at 16 per millisecond make 1500.
  EXPECT_EQ((*got)[0].end_ms, 1500);
  EXPECT_EQ((*got)[0].text, " hello");
  ASSERT_TRUE((*got)[0].tokens);
  EXPECT_EQ((*got)[0].tokens->size(), 1u);
  const auto lines = lines_of(w.args);
  const std::vector<std::string> form(lines.end() - 4, lines.end());
  EXPECT_EQ(form, (std::vector<std::string>{"file file take.wav audio/wav " + std::to_string(fs::file_size(wav)),
                                            "field response_format=verbose_json", "field language=auto",
                                            "field max_context=0"}));
  auto fr = rt::block_on(w.server->transcribe_wav_bytes(w.model.string(), korvelith_testing::read_file(wav),
                                                        "audio.wav", "fr", true));
  ASSERT_TRUE(fr) << fr.error();
  // The first request sent "auto", so this line can only come from the second one.
  EXPECT_TRUE(contains(lines_of(w.args), "field language=fr"));
  // The tail of the expected message is the system's own text for a missing file, and the path is
  // quoted in full, so the whole error is compared rather than a prefix.
  auto missing = rt::block_on(w.server->transcribe_wav(w.model.string(), w.tmp / "none.wav", std::nullopt, true));
  EXPECT_EQ(error_text(missing), "read " + (w.tmp / "none.wav").string() + " : No such file or directory");
}

TEST(WhisperServer, ScriptedRepliesAndADeadServer) {
  World w;
  const std::string wav = korvelith_testing::read_file(w.wav(0.5));
  auto transcribe = [&] {
    return rt::block_on(w.server->transcribe_wav_bytes(w.model.string(), wav, "audio.wav", std::nullopt, true));
  };
  struct Case {
    std::string script;
    std::string want;  // an error's start, or "" for an empty list
  };
  const Case cases[] = {
      {R"({"status":500,"body":" failed\n"})", "whisper-server 500 Internal Server Error : failed"},
      {R"({"task":"transcribe","text":""})", ""},
      {R"({"status":200,"body":"not json"})", "parse whisper-server json: "},
      {R"({"status":200,"body":{"segments":[{"start":0,"text":"x"}]}})", "parse whisper-server json: "},
  };
  for (const auto& c : cases) {
    w.script(c.script);
    // The capture is ended before any assertion of the case, because a fatal one would leave the
    // test with the capture still active.
    testing::internal::CaptureStderr();
    const SegmentsResult got = transcribe();
    const std::string err = testing::internal::GetCapturedStderr();
    // Every string starts with "", so an empty expectation could not be checked as a prefix; it
    // selects the success branch instead. A reply without "segments" lands here as an empty
    // transcription, while a segment holding only a start and a text is a parse error.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->empty());
      EXPECT_NE(err.find("[whisper] transcribe done: 0 segments (silent input?), "), std::string::npos) << err;
    } else {
      ASSERT_FALSE(got) << c.script;
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
      // The returned error must also appear in the log in full. A search is used because the first
      // case starts the server too, and its start-up lines may share the captured text.
      EXPECT_NE(err.find("[whisper] " + got.error()), std::string::npos) << err;
    }
  }
  EXPECT_EQ(w.processes(), 1u);  // a failed transcription leaves the server running

  // The server dies in the middle of a request; the next transcription starts a new one.
  w.script(R"({"status":200,"exit":true})");
  const SegmentsResult died = transcribe();
  ASSERT_FALSE(died);
  // Only the prefix is fixed; the rest describes the broken connection and may vary.
  EXPECT_TRUE(died.error().starts_with("post /inference: ")) << died.error();
  // The exit is noticed some time after the request has failed. Waiting until the model is no
  // longer reported keeps the next transcription from being sent to the dead server.
  EXPECT_TRUE(eventually([&] { return !w.server->loaded_model(); }));
  // With the script still in place, the new server would exit on its first request as well.
  fs::remove(w.model.string() + ".reply.json");
  const SegmentsResult again = transcribe();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 1u);
}

TEST(WhisperServer, ShutdownEndsAStartAtTheGateAndDuringReadiness) {
  World w;
  const fs::path other = write_file(w.tmp / "models/ggml-small.bin", "another");
  // Set before the first start so that the child inherits it. Twenty seconds keep that start
  // waiting for readiness throughout the test.
  ScopedEnv slow("KORVELITH_STANDIN_LISTEN_DELAY_MS", "20000");
  auto first = start(w.server->ensure_running(w.model.string(), true));
  // A row shows that the first start has got as far as its process. Without this wait the second
  // start could pass the gate first, and the two expected errors below would be swapped.
  ASSERT_TRUE(eventually([&] { return !w.server->sidecar_rows().empty(); }));
  auto second = start(w.server->ensure_running(other.string(), true));  // waits at the gate
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  w.server->shutdown();
  const PortResult a = first.get(), b = second.get();
  ASSERT_FALSE(a);
  // Either error is right, depending on where shutdown catches the first start: while it waits for
  // the process to become ready, or just before its result is published.
  EXPECT_TRUE(a.error().find("before becoming ready") != std::string::npos || a.error() == wh::kNotPublished)
      << a.error();
  EXPECT_EQ(error_text(b), wh::kCancelledByShutdown);
  // The second model must have no process either, since its start was cancelled at the gate.
  EXPECT_TRUE(eventually([&] { return w.processes() == 0 && processes_naming(other.string()).empty(); }));
  EXPECT_FALSE(w.server->loaded_model());
  EXPECT_TRUE(w.server->sidecar_rows().empty());
}

TEST(WhisperServer, AModelTheServerCannotReadEndsTheStart) {
  World w;
  // A path that does not exist is still handed to the server: the exit status and the message
  // checked below come from the process, not from a check made beforehand.
  auto got = rt::block_on(w.server->ensure_running((w.tmp / "missing.bin").string(), true));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("exited with status 3 before becoming ready"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("failed to initialize whisper context"), std::string::npos) << got.error();
  EXPECT_TRUE(w.server->sidecar_rows().empty());
  auto none = wh::WhisperServer::create([](std::string_view n) -> std::expected<fs::path, std::string> {
    return std::unexpected("could not find the " + std::string(n) + " sidecar next to /x or in binaries/");
  });
  EXPECT_FALSE(none->available());
  // The resolver's error reaches the caller unchanged, and its text shows that the name looked up
  // is "whisper-server".
  EXPECT_EQ(error_text(rt::block_on(none->ensure_running(w.model.string(), true))),
            "could not find the whisper-server sidecar next to /x or in binaries/");
}

TEST(WhisperServerReal, TakesTheCommandLineAndRefusesANonGgmlFile) {
  const fs::path real = korvelith_testing::sidecar_dir() / "whisper-server";
  ASSERT_TRUE(fs::exists(real)) << "set-up builds " << real;
  auto help = korvelith_testing::run_program(real, {"--help"});
  // Both streams are joined, so it does not matter which one the help is printed to.
  const std::string text = help.out + help.err;
  // The spaces and commas are part of the search: a bare "-l" would also match inside a long
  // option such as "--language".
  for (const char* option : {" -m ", "--host", "--port", " -l ", "--suppress-nst", " -fa,", " -nfa,"})
    EXPECT_NE(text.find(option), std::string::npos) << option;

  TempDir tmp;
  const fs::path model = write_file(tmp / "ggml-fake.bin", "this is not a GGML model");
  auto server = wh::WhisperServer::create(resolver_for(real));
  auto got = rt::block_on(server->ensure_running(model.string(), false));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("before becoming ready"), std::string::npos) << got.error();
  EXPECT_TRUE(eventually([&] { return processes_naming(model.string()).empty(); }));
}

TEST(WhisperServerReal, TranscribesSpeechOnTheTinyModel) {
  const fs::path real = korvelith_testing::sidecar_dir() / "whisper-server";
  ASSERT_TRUE(fs::exists(real)) << "set-up builds " << real;
  TempDir tmp;
  const fs::path model = korvelith_testing::tiny_whisper_model(tmp / "models");
  const fs::path wav = korvelith_testing::spoken_wav(tmp / "speech.wav", "The quick brown fox jumps over the lazy dog, and then it runs away.");
  const auto pcm = korvelith_speech::audio::read_wav_i16(wav);
  ASSERT_TRUE(pcm) << pcm.error();
  ASSERT_EQ(pcm->sample_rate, 16000u);
  // At 16000 samples per second, 16 samples last one millisecond: 48000 samples give 3000. The
  // division holds only for the rate asserted just above.
  const std::int64_t audio_ms = static_cast<std::int64_t>(pcm->samples.size()) / 16;
  auto server = wh::WhisperServer::create(resolver_for(real));

  // Whisper decodes 30-second windows, so a random model's timestamps can run past the
  // audio's end but never past its window.
  auto check_shape = [&](const SegmentsResult& got) {
    // A fatal assertion inside a lambda leaves only the lambda, so the test itself goes on after a
    // failure here.
    ASSERT_TRUE(got) << got.error();
    ASSERT_FALSE(got->empty());
    for (const auto& seg : *got) {
      EXPECT_GE(seg.start_ms, 0);
      EXPECT_LT(seg.start_ms, audio_ms);
      EXPECT_GE(seg.end_ms, seg.start_ms);
      // The bound holds because the spoken sentence fits in a single window; a clip longer than 30
      // seconds would need a higher one.
      EXPECT_LE(seg.end_ms, 30000);
    }
  };
  // Two transcriptions at once share the one server it starts.
  auto a = start(server->transcribe_wav(model.string(), wav, std::nullopt, true));
  // The language differs from the first call's, yet one server serves both, because the language
  // travels with each request and is not part of what identifies a server.
  auto b = start(server->transcribe_wav(model.string(), wav, "en", true));
  check_shape(a.get());
  check_shape(b.get());
  EXPECT_EQ(processes_naming(model.string()).size(), 1u);
  const auto port = server->warm_port(fs::canonical(model).string(), true);
  ASSERT_TRUE(port);

  // The raw reply of the server the manager started: verbose JSON with segments and their
  // no-speech probabilities.
  const auto posted = korvelith_testing::run_program(
      "curl", {"-sS", "--max-time", "120", "-F", "file=@" + wav.string(), "-F", "response_format=verbose_json",
               "http://127.0.0.1:" + std::to_string(*port) + "/inference"});
  // Without a fail option, curl also exits with 0 on an HTTP error status, so this proves only
  // that the exchange completed; the checks on the body do the rest.
  ASSERT_EQ(posted.status, 0) << posted.err;
  // With exceptions turned off, malformed text gives a discarded value that is not an object, so
  // the next assertion fails and prints the reply instead of throwing.
  const auto reply = korvelith_core::json::Json::parse(posted.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << posted.out;
  ASSERT_TRUE(reply.contains("segments") && reply["segments"].is_array() && !reply["segments"].empty()) << posted.out;
  for (const auto& seg : reply["segments"]) EXPECT_TRUE(seg.contains("no_speech_prob")) << seg.dump();
  // The same bytes must also pass the manager's own parser, which ties the raw format to what the
  // manager accepts.
  EXPECT_TRUE(wh::WhisperServerJson::parse(posted.out)) << posted.out;

  // The other flash-attention setting replaces the server, which still transcribes.
  check_shape(rt::block_on(server->transcribe_wav(model.string(), wav, std::nullopt, false)));
  EXPECT_TRUE(server->warm_port(fs::canonical(model).string(), false));
  EXPECT_FALSE(server->warm_port(fs::canonical(model).string(), true));
  EXPECT_TRUE(eventually([&] { return processes_naming(model.string()).size() == 1; }));

  server->shutdown();
  EXPECT_TRUE(eventually([&] { return processes_naming(model.string()).empty(); }));
  EXPECT_FALSE(server->loaded_model());
}

TEST(WhisperServerReal, LoadsNoOtherModelAndLetsNoWebPageReadIt) {
  const fs::path real = korvelith_testing::sidecar_dir() / "whisper-server";
  ASSERT_TRUE(fs::exists(real)) << "set-up builds " << real;
  TempDir tmp;
  const fs::path model = korvelith_testing::tiny_whisper_model(tmp / "models");
  const fs::path wav = korvelith_testing::spoken_wav(tmp / "speech.wav", "Hello there.");
  auto server = wh::WhisperServer::create(resolver_for(real));
  auto port = rt::block_on(server->ensure_running(model.string(), false));
  ASSERT_TRUE(port) << port.error();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  // Naming a file that is no model would once have ended the server.
  for (const fs::path& named : {wav, model}) {
    // The body is dropped and only the status code is printed, so the output can be compared with
    // "404" directly. Getting it even for the model already loaded shows that the route is absent,
    // not that one path was refused.
    const auto load = korvelith_testing::run_program(
        "curl", {"-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-F", "model=" + named.string(),
                 base + "/load"});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, "404") << named;
  }

  // A page of another origin gets no permission to read a reply.
  for (const std::vector<std::string>& request :
       {std::vector<std::string>{"-F", "file=@" + wav.string(), "-F", "response_format=json", base + "/inference"},
        std::vector<std::string>{"-X", "OPTIONS", base + "/inference"}, std::vector<std::string>{base + "/health"}}) {
    // Headers go to standard output and the body is dropped. The empty "Expect:" stops curl from
    // asking for a "100 Continue", which could otherwise come first and break the check for a
    // leading 200.
    std::vector<std::string> args{"-sS", "--max-time", "120", "-D", "-", "-o", "/dev/null", "-H", "Expect:", "-H",
                                  "Origin: http://page.example"};
    args.insert(args.end(), request.begin(), request.end());
    const auto reply = korvelith_testing::run_program("curl", args);
    ASSERT_EQ(reply.status, 0) << reply.err;
    EXPECT_TRUE(reply.out.starts_with("HTTP/1.1 200")) << reply.out;
    std::string lower = reply.out;
    // Header names may come in any letter case, so the search runs on a lower-case copy. The
    // unsigned char parameter matters because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The shared prefix covers the allowed origin, methods, headers and credentials in one search.
    EXPECT_EQ(lower.find("access-control-allow"), std::string::npos) << reply.out;
  }

  // The same server, on its own model, still transcribes.
  EXPECT_EQ(server->warm_port(fs::canonical(model).string(), false), *port);
  auto got = rt::block_on(server->transcribe_wav(model.string(), wav, std::nullopt, false));
  ASSERT_TRUE(got) << got.error();
  // The port is still the one from the first start, so neither the refused loads nor the
  // transcription led to a restart.
  EXPECT_EQ(server->warm_port(fs::canonical(model).string(), false), *port);
  EXPECT_EQ(processes_naming(model.string()).size(), 1u);
  server->shutdown();
}
