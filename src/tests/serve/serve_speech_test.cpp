// The local server lends the app's speech engines: korvelithctl's shell from the stand-in
// folder (so whisper-server and mlx-audio-server are the stand-ins, Kokoro our tts-server)
// on a home of its own, in a network namespace of the test's own, with the OpenAI client
// library as another program on the machine and a second core on another home whose
// remote transcription is this daemon.

#include <gtest/gtest.h>

#include <filesystem>

#include "korvelith_core/base64.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/paths.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/netns.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::CtlSession;
using korvelith_testing::NetNs;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

// Both tests switch the local server on in one shell session, then use the port and key from its
// "on" status as a client would. The first sends speech in: a Node client uploads an MP3, then a
// second session, set up with the same endpoint and key as its remote engine, imports the
// recording. The second asks for speech out and decodes the WAV, raw PCM and event-stream answers.
// Model files are written before the serving session starts, and sessions and clients share one
// namespace because the URL is a loopback one.
std::vector<std::string> session_env(const fs::path& home) {
  // The list has the form env(1) takes: "-u" with a name drops an inherited variable, and
  // name=value sets one. Options come before the first assignment, since env stops reading options
  // there.
  std::vector<std::string> vars = {"-u", "KORVELITH_ASSISTANT_STATE_DIR", "-u", "KORVELITH_SERVE_WATCH_MS",
                                   "KORVELITH_VAULT_KEY_STORE=file"};
  for (auto& v : CtlSession::home_env(home)) vars.push_back(v);
  return vars;
}

// serve_configure on, loopback only: the final status.
Json serve_on(CtlSession& s) {
  s.send("serve_configure", R"({"enabled":true,"lan":false})");
  Json status;
  for (;;) {
    status = s.event("serve:status");
    // Null is tested first because indexing a non-const null value would turn it into an object.
    // With "starting" then "on", the loop runs twice and keeps the second status; "error" or "off"
    // would end it as well.
    if (status.is_null() || status["state"] != "starting") break;
  }
  EXPECT_TRUE(s.reply().contains("ok"));
  return status;
}

TEST(ServeSpeech, AnotherProgramAndAnotherCoreTranscribeThroughTheAppsDaemon) {
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ns.write_etc("hosts", "127.0.0.1 localhost\n");

  TempDir serving_home;
  const fs::path home = fs::canonical(serving_home.path());
  // The reply file below takes this path plus ".reply.json", so it lies beside the model as
  // ggml-base.en.bin.reply.json. Its two segments hold one word each, with a leading space; joined
  // and trimmed they give the "hello world" expected from the client.
  const fs::path model = write_file(home / ".config/korvelith/models/org/repo/ggml-base.en.bin", "weights");
  // Word timings on the whisper side, so the other core's segments carry tokens.
  write_file(model.string() + ".reply.json",
             Json{{"segments",
                   {{{"id", 0}, {"text", " hello"}, {"start", 0.0}, {"end", 0.5}, {"no_speech_prob", 0.01},
                     {"words", {{{"word", " hello"}, {"start", 0.0}, {"end", 0.5}}}}},
                    {{"id", 1}, {"text", " world"}, {"start", 0.5}, {"end", 1.0}, {"no_speech_prob", 0.01},
                     {"words", {{{"word", " world"}, {"start", 0.5}, {"end", 1.0}}}}}}}}
                 .dump());
  CtlSession s(session_env(home), ns.prefix(), CtlSession::standin_program());
  const Json on = serve_on(s);
  ASSERT_EQ(on["state"], "on") << on;
  const std::string key = on["api_key"];
  // The port is taken from the status and not fixed, because the server moves to another one when
  // its first choice is in use.
  const std::string base = "http://127.0.0.1:" + std::to_string(on["port"].get<int>()) + "/v1";

  // The OpenAI client library on an espeak-ng mp3.
  TempDir audio;
  const fs::path wav = audio / "speech.wav";
  const fs::path mp3 = audio / "speech.mp3";
  // The client uploads the MP3 made from this WAV, while the WAV itself is kept for the import
  // into the second core.
  ASSERT_EQ(korvelith_testing::run_program("/usr/bin/espeak-ng", {"-w", wav.string(), "hello world"}).status, 0);
  ASSERT_EQ(korvelith_testing::run_program("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", wav.string(),
                                                               "-c:a", "libmp3lame", mp3.string()})
                .status,
            0);
  auto asked = ns.run("node", {(korvelith_testing::source_dir() / "tools/openai-client/transcribe.mjs").string()},
                      {"KORVELITH_BASE_URL=" + base, "KORVELITH_KEY=" + key, "KORVELITH_MODEL=whisper-1",
                       "KORVELITH_AUDIO=" + mp3.string()});
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  const Json got = Json::parse(asked.out, nullptr, false);
  EXPECT_EQ(got["json"], Json({{"text", "hello world"}})) << asked.out;
  EXPECT_EQ(got["text"], "hello world") << asked.out;
  EXPECT_EQ(got["verbose"]["language"], "en");
  EXPECT_EQ(got["verbose"]["task"], "transcribe");
  // One word from each of the two segments in the reply file.
  EXPECT_EQ(got["verbose"]["words"].size(), 2u);
  // Segment and token texts keep their leading space, unlike the trimmed full text above.
  EXPECT_EQ(got["verbose"]["korvelith"]["segments"][1]["tokens"][0]["text"], " world");

  // A second core in the same namespace whose remote transcription is this daemon.
  TempDir other_dir;
  // The approved root and the imported file's path are both built from this resolved path, so they
  // agree even when the temporary folder lies behind a symlink.
  const fs::path other = fs::canonical(other_dir.path());
  {
    // model_path has to resolve under the second home, so HOME is changed for this lookup and
    // copy. Without it the model would be copied into the home of whoever runs the test.
    korvelith_testing::ScopedEnv env("HOME", other.string());
    auto vad = korvelith_lib::vad::model_path();
    ASSERT_TRUE(vad) << vad.error();
    fs::create_directories(vad->parent_path());
    fs::copy_file(korvelith_testing::sidecar_dir() / "onnxruntime/models/silero_vad_v5.onnx", *vad);
  }
  const fs::path media = other / "media";
  fs::create_directories(media);
  write_file(other / ".korvelith-native/authorized-roots.json", Json({{"approved", Json::array({media.string()})}}).dump());
  fs::copy_file(wav, media / "speech.wav");
  CtlSession o(session_env(other), ns.prefix(), CtlSession::standin_program());
  // The id "desk" links this stored key to the remote configured next, whose providerId is the
  // same. The key is the one the serving session published.
  EXPECT_EQ(o.ok("secrets_set", {{"store", "provider-keys"}, {"id", "desk"}, {"value", key}}), nullptr);
  EXPECT_EQ(o.ok("dictation_set_model",
                 {{"engine", "whisper"},
                  {"remote", {{"providerId", "desk"}, {"baseUrl", base}, {"model", "whisper-1"}, {"requiresKey", true},
                              {"timestamps", true}}}}),
            nullptr);
  Json meta = o.ok("recording_import", {{"filePath", (media / "speech.wav").string()}});
  ASSERT_TRUE(meta.is_object()) << meta;
  const std::string id = meta["id"];
  // "failed" ends the wait too, so a broken transcription is reported by the next assertion at
  // once and not after 120 seconds. Progress of any other recording is passed over.
  Json done = o.event(
      "recording:progress",
      [&](const Json& p) { return p["id"] == id && (p["status"]["kind"] == "done" || p["status"]["kind"] == "failed"); },
      std::chrono::seconds(120));
  ASSERT_EQ(done["status"]["kind"], "done") << done;
  Json transcript = o.ok("recording_get_transcript", {{"id", id}});
  ASSERT_EQ(transcript["segments"].size(), 2u) << transcript;
  EXPECT_EQ(transcript["segments"][0]["text"], " hello");
  // The search text includes JSON's own quotes, so it matches a complete string value and not a
  // piece of a longer one.
  EXPECT_FALSE(transcript.dump().find("\" world\"") == std::string::npos) << transcript;
  EXPECT_NE(transcript.dump().find("tokens"), std::string::npos) << transcript;
}

TEST(ServeSpeech, AnotherProgramSpeaksThroughTheAppsDaemon) {
  // Without it Kokoro is silently absent and the daemon refuses the voice, far from the cause.
  ASSERT_TRUE(fs::exists(korvelith_testing::sidecar_dir() / "tts-server"))
      << "no tts-server in " << korvelith_testing::sidecar_dir() << ": build the tts-server target";
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ns.write_etc("hosts", "127.0.0.1 localhost\n");
  TempDir serving_home;
  const fs::path home = fs::canonical(serving_home.path());
  using korvelith_speech::engines::TtsEngine;
  for (auto engine : {TtsEngine::Kokoro, TtsEngine::Voxtral}) {
    // Every file listed as required is written with "x" as its content, so both engines look
    // downloaded to the session started afterwards.
    const auto files = korvelith_speech::paths::engine_files(engine);
    for (auto entry : files.required)
      write_file(home / ".config/korvelith/models/tts" / std::string(files.folder) / std::string(entry), "x");
  }
  auto env = session_env(home);
  env.push_back("KORVELITH_MLX_AUDIO=1");
  CtlSession s(env, ns.prefix(), CtlSession::standin_program());
  const Json on = serve_on(s);
  ASSERT_EQ(on["state"], "on") << on;
  const std::string base = "http://127.0.0.1:" + std::to_string(on["port"].get<int>()) + "/v1";

  auto asked = ns.run("node", {(korvelith_testing::source_dir() / "tools/openai-client/speak.mjs").string()},
                      {"KORVELITH_BASE_URL=" + base, "KORVELITH_KEY=" + on["api_key"].get<std::string>(),
                       "KORVELITH_STREAMING_MODEL=voxtral"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  const Json got = Json::parse(asked.out, nullptr, false);
  // Output that isn't JSON parses to a discarded value, since exceptions are off. This check stops
  // there and shows the first 400 characters.
  ASSERT_TRUE(got.is_object()) << asked.out.substr(0, 400);
  // "tts-1" is the first downloaded engine, Kokoro: one WAV.
  EXPECT_EQ(got["wav"]["type"], "audio/wav");
  const auto wav = korvelith_core::base64::decode(got["wav"]["audio"].get<std::string>());
  ASSERT_TRUE(wav);
  const auto samples = korvelith_speech::audio::wav_to_pcm16(*wav);
  ASSERT_TRUE(samples);
  // Over 1000 bytes means more than 500 samples of 16 bits, which rules out a WAV that is little
  // more than a header.
  EXPECT_GT(samples->bytes.size(), 1000u);
  // pcm: raw samples of that engine's rate.
  EXPECT_EQ(got["pcm"]["type"], "audio/pcm");
  EXPECT_EQ(got["pcm"]["rate"], std::to_string(samples->sample_rate));
  const auto pcm = korvelith_core::base64::decode(got["pcm"]["audio"].get<std::string>());
  ASSERT_TRUE(pcm);
  // A WAV file begins with "RIFF". Its absence, together with a length equal to the decoded
  // samples, shows that the header was left out.
  EXPECT_FALSE(pcm->starts_with("RIFF"));
  EXPECT_EQ(pcm->size(), samples->bytes.size());
  // Voxtral streams a WAV piece a sentence, then the end.
  EXPECT_EQ(got["sse"]["type"], "text/event-stream");
  const std::string text = got["sse"]["text"];
  std::vector<Json> events;
  // Splits the stream at blank lines. For "data: {}" and its two newlines, end is 8, the JSON is
  // the 2 characters from 6, and the next event starts at 10.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\n\n", at);
    // Has to stop here on an unterminated event: npos + 2 would wrap round to 1 and send the loop
    // back to the start of the text.
    ASSERT_NE(end, std::string::npos) << text.substr(0, 400);
    ASSERT_TRUE(text.compare(at, 6, "data: ") == 0) << text.substr(at, 100);
    events.push_back(Json::parse(text.substr(at + 6, end - at - 6)));
    at = end + 2;
  }
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["type"], "speech.audio.delta");
    const auto piece = korvelith_core::base64::decode(events[i]["audio"].get<std::string>());
    ASSERT_TRUE(piece);
    // Each piece must decode as a complete WAV on its own, header included, so a listener can play
    // it before the next arrives.
    EXPECT_TRUE(korvelith_speech::audio::wav_to_pcm16(*piece));
  }
  // Comparing the whole object also proves that the closing event carries no other field.
  EXPECT_EQ(events[2], Json({{"type", "speech.audio.done"}}));
}

}  // namespace
