// The speech routes of a daemon served on loopback, over the speech managers on the
// stand-ins (whisper-server and mlx-audio-server) and our tts-server, with curl and raw
// sockets as clients. Transcription: the engine choice, the three reply formats, the
// refusals, the body limit on both protocols, the pause, and the two-at-a-time gate. Text
// to speech: the engine choice, audio and event answers, the refusals in their order.
// Health, the listing, and the engine installs followed to their end.

#include <gtest/gtest.h>

#include <korvelith_core/base64.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_speech/audio.hpp>
#include <korvelith_speech/paths.hpp>
#include <korvelith_speech/voices.hpp>
#include <korvelith_speech/granite.hpp>
#include <korvelith_speech/tts.hpp>
#include <korvelith_speech/whisper.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvelith_core/json.hpp"
#include "korvelith_core/multipart.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelithd/router.hpp"
#include "korvelithd/speech.hpp"
#include "korvelithd/state.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/speech.hpp"
#include "support/daemon_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using daemon_test::curl;
using daemon_test::Served;
using Json = nlohmann::json;
using korvelith_testing::eventually;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

// As the app's resolver finds sidecars: only those that are there.
korvelith_speech::SidecarResolver standins() {
  return [](std::string_view name) -> std::expected<fs::path, std::string> {
    fs::path path = korvelith_testing::binary_dir() / "standins" / std::string(name);
    if (!fs::exists(path)) return std::unexpected(std::string(name) + " not found");
    return path;
  };
}
// The stand-ins, and our tts-server from the sidecar folder for Kokoro.
korvelith_speech::SidecarResolver with_tts_server() {
  return [](std::string_view name) -> std::expected<fs::path, std::string> {
    if (name == "tts-server") return korvelith_testing::sidecar_dir() / "tts-server";
    return standins()(name);
  };
}
// The real whisper-server that set-up builds, the stand-ins for the rest.
korvelith_speech::SidecarResolver real_whisper() {
  return [](std::string_view name) -> std::expected<fs::path, std::string> {
    if (name == "whisper-server") return korvelith_testing::sidecar_dir() / "whisper-server";
    return standins()(name);
  };
}
korvelith_speech::SidecarResolver nowhere() {
  return [](std::string_view) -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no")); };
}

// A spoken sentence as WAV and as mp3, made once.
const fs::path& audio_dir() {
  static TempDir dir;
  static bool made = [] {
    auto spoken = korvelith_testing::run_program("/usr/bin/espeak-ng",
                                                 {"-w", (dir / "speech.wav").string(), "hello from the daemon"});
    auto mp3 = korvelith_testing::run_program(
        "/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-i", (dir / "speech.wav").string(), "-c:a", "libmp3lame",
                            "-b:a", "64k", (dir / "speech.mp3").string()});
    return spoken.status == 0 && mp3.status == 0;
  }();
  EXPECT_TRUE(made);
  return dir.path();
}

struct SpeechDaemon {
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  fs::path args = tmp / "args.txt";
  ScopedEnv args_env{"KORVELITH_STANDIN_ARGS_FILE", args.string()};
  fs::path models = tmp / ".config/korvelith/models";
  fs::path granite_dir = models / "stt/granite-speech-5.0-2b";
  std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper;
  std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite;
  std::shared_ptr<korvelith_speech::tts::TtsServers> tts;
  std::shared_ptr<korvelithd::state::AppState> state;
  std::optional<Served> served;

  explicit SpeechDaemon(bool with_speech = true, bool with_granite = true, bool with_whisper = true,
                        bool with_kokoro = false, korvelithd::config::Cli cli = {},
                        korvelith_speech::SidecarResolver whisper_from = nullptr) {
    fs::create_directories(models);
    if (!whisper_from) whisper_from = with_whisper ? standins() : nowhere();
    whisper = korvelith_speech::whisper::WhisperServer::create(whisper_from);
    granite = korvelith_speech::granite::GraniteMlx::create(with_granite ? standins() : nowhere());
    // Without it Kokoro is silently absent and a voice test fails far from the cause.
    if (with_kokoro)
      EXPECT_TRUE(fs::exists(korvelith_testing::sidecar_dir() / "tts-server"))
          << "no tts-server in " << korvelith_testing::sidecar_dir() << ": build the tts-server target";
    tts = korvelith_speech::tts::TtsServers::create(with_kokoro ? with_tts_server() : standins());
    state = daemon_test::make_state("key", cli, {}, nullptr, models);
    if (with_speech) state->speech = korvelithd::speech::make_speech(whisper, tts, granite, true);
    served.emplace(korvelithd::router::build(state), state);
  }
  ~SpeechDaemon() {
    served.reset();
    whisper->shutdown();
    granite->shutdown();
    tts->stop_all();
  }

  void install_granite() {
    for (const char* f : {"config.json", "model.safetensors", "out_llm.safetensors", "tokenizer.json",
                          "preprocessor_config.json"})
      write_file(granite_dir / f, "x");
  }
  std::string url() const { return served->url("/v1/audio/transcriptions"); }
  // curl -F with the key; each field "name=value" or "name=@path".
  daemon_test::CurlResult post(const std::vector<std::string>& fields, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-H", "Authorization: Bearer key"};
    for (const auto& f : fields) {
      a.push_back("-F");
      a.push_back(f);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return curl(url(), a);
  }
  std::string mp3() const { return "file=@" + (audio_dir() / "speech.mp3").string(); }
  // A form as the app's own writer makes it, the spoken mp3 first, with text fields sent
  // byte for byte (curl's -F trims them).
  daemon_test::CurlResult post_exact(const std::vector<std::pair<std::string, std::string>>& fields) {
    korvelith_core::http::MultipartForm form;
    EXPECT_TRUE(form.file("file", "speech.mp3", "audio/mpeg", korvelith_testing::read_file(audio_dir() / "speech.mp3")));
    for (const auto& [name, value] : fields) EXPECT_TRUE(form.text(name, value));
    const fs::path body = write_file(tmp / "form.bin", form.body());
    return curl(url(), {"-H", "Authorization: Bearer key", "-H", "Content-Type: " + form.content_type(), "--data-binary",
                        "@" + body.string()});
  }
  // The arguments and form fields the stand-ins were given, one a line.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    std::ifstream in(args);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string model_of_last_start() const {
    auto lines = seen();
    std::string model;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i] == "-m") model = lines[i + 1];
    return model;
  }
};

Json parse(const std::string& body) { return Json::parse(body, nullptr, false); }
std::string lower(const std::string& s) { return korvelith_core::utf8::ascii_lower(s); }

std::string code_of(const daemon_test::CurlResult& r) {
  auto j = parse(r.body);
  return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "(" + r.body + ")";
}
std::string message_of(const daemon_test::CurlResult& r) {
  auto j = parse(r.body);
  return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "(" + r.body + ")";
}

constexpr std::string_view kEnding = "; GET /v1/audio/models lists what this server transcribes with";

TEST(TranscriptionRoute, AnswersEachFormatFromTheLargestWhisperModel) {
  SpeechDaemon d;
  write_file(d.models / "org/repo/ggml-base.en.bin", std::string(10, 'a'));
  const fs::path small = write_file(d.models / "org/repo/ggml-small.bin", std::string(20, 'b'));

  // No format: a JSON object with only the text; whisper-1 with spaces is the largest model.
  auto plain = d.post_exact({{"model", " whisper-1 "}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(parse(plain.body), Json({{"text", "hello"}}));
  EXPECT_NE(lower(plain.headers).find("content-type: application/json\r\n"), std::string::npos) << plain.headers;
  EXPECT_EQ(d.model_of_last_start(), small.string());
  auto lines = d.seen();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "field language=auto"), lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("file file audio.wav "); }));

  auto text = d.post({d.mp3(), "response_format=text"});
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.body, "hello");  // no newline after it
  EXPECT_NE(lower(text.headers).find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << text.headers;

  // verbose_json: the language as used, the stand-in's word as the token.
  struct Case {
    std::string sent;
    Json reported;
  };
  for (const auto& c : std::vector<Case>{{"auto", nullptr}, {"", nullptr}, {"   ", nullptr}, {" en ", "en"}}) {
    std::ofstream(d.args, std::ios::trunc).close();
    auto v = d.post_exact({{"response_format", "verbose_json"}, {"language", c.sent}});
    ASSERT_EQ(v.status, 200) << v.body;
    Json j = parse(v.body);
    EXPECT_EQ(j["language"], c.reported) << c.sent;
    lines = d.seen();
    const std::string sent_on = c.reported.is_null() ? "auto" : "en";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "field language=" + sent_on), lines.end()) << c.sent;
    EXPECT_EQ(j["task"], "transcribe");
    EXPECT_EQ(j["text"], "hello");
    EXPECT_GT(j["duration"].get<double>(), 0.5);
    ASSERT_EQ(j["segments"].size(), 1u);
    EXPECT_EQ(j["segments"][0]["id"], 0);
    EXPECT_EQ(j["segments"][0]["text"], " hello");
    ASSERT_EQ(j["words"].size(), 1u);
    EXPECT_EQ(j["words"][0]["word"], " hello");
    EXPECT_EQ(j["korvelith"]["segments"][0]["tokens"][0]["text"], " hello");
    // Keys in lexicographic order, at every level.
    EXPECT_TRUE(v.body.starts_with(R"({"duration":)")) << v.body;
    EXPECT_NE(v.body.find(R"({"end_ms":)"), std::string::npos) << v.body;
  }

  // Segments without word timings: no words, no tokens.
  write_file(small.string() + ".reply.json",
             R"({"segments":[{"start":0.0,"end":1.5,"text":" plain","no_speech_prob":0.0,"avg_logprob":0.0}]})");
  auto bare = d.post({d.mp3(), "response_format=verbose_json"});
  ASSERT_EQ(bare.status, 200) << bare.body;
  Json j = parse(bare.body);
  EXPECT_EQ(j["words"], Json::array());
  EXPECT_EQ(j["korvelith"]["segments"], Json::parse(R"([{"end_ms":1500,"start_ms":0,"text":" plain"}])"));
  EXPECT_EQ(j["segments"], Json::parse(R"([{"end":1.5,"id":0,"start":0.0,"text":" plain"}])"));
}

TEST(TranscriptionRoute, PicksTheEngineByName) {
  SpeechDaemon d;
  const fs::path base = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  auto pick = [&](std::optional<std::string> name) {
    return korvelithd::speech::pick_stt(*d.state, *d.state->speech, name);
  };
  auto path_of = [&](std::optional<std::string> name) -> std::string {
    auto t = pick(name);
    if (!t) return "(" + std::to_string(t.error().message.result_int()) + " " + t.error().message.body() + ")";
    if (auto* w = std::get_if<korvelithd::speech::SttTarget::Whisper>(&t->engine)) return w->path;
    return "granite";
  };
  for (const char* name : {"whisper/org/repo/ggml-base.en", "org/repo/ggml-base.en", "repo/ggml-base.en", "ggml-base.en",
                           "whisper/ggml-base.en", "base.en", "whisper/base.en", " base.en ", "whisper", "whisper-1",
                           "gpt-4o-transcribe", "gpt-4o-mini-transcribe"})
    EXPECT_EQ(path_of(name), base.string()) << name;
  for (const char* name : {"ggml-base.en.bin", "base", "Whisper-1", "whisper/base"}) {
    auto t = pick(name);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error().message.result_int(), 404);
    Json e = parse(t.error().message.body());
    EXPECT_EQ(e["error"]["code"], "model_not_found");
    EXPECT_EQ(e["error"]["message"], "no transcription model '" + std::string(name) + "'" + std::string(kEnding));
  }
  // "granite" without its model: 404, not 500.
  auto granite = pick("granite");
  ASSERT_FALSE(granite);
  EXPECT_EQ(parse(granite.error().message.body())["error"]["message"],
            "Granite Speech is not installed here" + std::string(kEnding));

  // The largest of two; of equal sizes the later in list order.
  const fs::path large = write_file(d.models / "org/repo/ggml-large.bin", "aaa");
  EXPECT_EQ(path_of(std::nullopt), large.string());
  const fs::path tie = write_file(d.models / "org/repo/ggml-tie.bin", "bbb");
  EXPECT_EQ(path_of(" "), tie.string());
  EXPECT_EQ(path_of("whisper-1"), tie.string());

  // No whisper model: Granite once it is downloaded; neither, and the request's own text.
  for (const auto& f : {base, large, tie}) fs::remove(f);
  const Json none = {{"error",
                      {{"code", "model_not_found"},
                       {"message", "no transcription model is installed here" + std::string(kEnding)},
                       {"type", "invalid_request_error"}}}};
  EXPECT_EQ(path_of(std::nullopt), "(404 " + none.dump() + ")");
  EXPECT_EQ(parse(pick("whisper-1").error().message.body())["error"]["message"],
            "no whisper model is installed here" + std::string(kEnding));
  d.install_granite();
  EXPECT_EQ(path_of(std::nullopt), "granite");
  EXPECT_EQ(path_of("granite"), "granite");

  // Through the route, Granite transcribes the upload on the stand-in.
  auto r = d.post({d.mp3()});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(parse(r.body)["text"].get<std::string>().empty()) << r.body;
  EXPECT_TRUE(d.granite->is_loaded());
}

TEST(TranscriptionRoute, RefusalsInTheirOrder) {
  SpeechDaemon d;
  const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  // Not multipart: the extractor's plain text, before any other check.
  korvelith_core::power::set_inference_paused(true);
  auto not_form = curl(d.url(), {"-H", "Authorization: Bearer key", "-H", "Content-Type: application/json", "-d", "{}"});
  korvelith_core::power::set_inference_paused(false);
  EXPECT_EQ(not_form.status, 400);
  EXPECT_EQ(not_form.body, "Invalid `boundary` for `multipart/form-data` request");

  // No file part, after the whole form; bad formats.
  auto no_file = d.post({"model=whisper-1", "language=en", "response_format=json"});
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(code_of(no_file), "file_required");
  EXPECT_EQ(message_of(no_file), "no \"file\" part in the upload");
  for (const char* format : {"JSON", " text ", "srt"}) {
    auto r = d.post_exact({{"response_format", format}});
    EXPECT_EQ(r.status, 400) << format;
    EXPECT_EQ(message_of(r), "response_format '" + std::string(format) + "' is not one of json, text, verbose_json");
  }
  // Bytes that are no audio.
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
  const fs::path junk = write_file(d.tmp / "junk.mp3", noise);
  auto bad = d.post({"file=@" + junk.string()});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(code_of(bad), "invalid_audio");
  EXPECT_TRUE(message_of(bad).starts_with("could not decode the audio: ")) << bad.body;

  // Two file parts: the second is transcribed (the first is no audio at all).
  std::ofstream(d.args, std::ios::trunc).close();
  auto two = d.post({"file=@" + junk.string(), "file=@" + (audio_dir() / "speech.wav").string()});
  EXPECT_EQ(two.status, 200) << two.body;

  // A malformed form.
  auto broken = curl(d.url(), {"-H", "Authorization: Bearer key", "-H", "Content-Type: multipart/form-data; boundary=zz",
                               "--data-binary", "--zz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc"});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(code_of(broken), "invalid_body");
  EXPECT_EQ(message_of(broken), "read upload: malformed multipart data: the body ended before the closing boundary");

  // No key: refused before anything.
  auto no_key = curl(d.url(), {"-F", d.mp3()});
  EXPECT_EQ(no_key.status, 401);

  // Fields the route does not read are dropped, however many come before the ones it reads.
  std::vector<std::pair<std::string, std::string>> junk_first;
  for (int i = 0; i < 100; ++i) junk_first.emplace_back("junk" + std::to_string(i), "x");
  junk_first.emplace_back("response_format", "text");
  auto after_junk = d.post_exact(junk_first);
  EXPECT_EQ(after_junk.status, 200) << after_junk.body;
  EXPECT_EQ(after_junk.body, "hello");
}

TEST(TranscriptionRoute, WithoutSpeechOrWhilePausedTheBodyIsNeverRead) {
  for (bool paused : {true, false}) {
    SpeechDaemon d(/*with_speech=*/paused);
    korvelith_core::power::set_inference_paused(paused);
    // Only the head: the answer comes without the body the head announces.
    int fd = daemon_test::connect_to(d.served->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(daemon_test::send_all(fd, "POST /audio/transcriptions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer key\r\n"
                                          "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n"));
    const std::string got = daemon_test::read_until(fd, "}}");
    ::close(fd);
    korvelith_core::power::set_inference_paused(false);
    if (paused) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
      EXPECT_NE(got.find("inference_paused"), std::string::npos) << got;
      EXPECT_NE(got.find("retry-after: 60"), std::string::npos) << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
      EXPECT_NE(got.find(R"("code":"speech_disabled","message":"speech is off on this server")"), std::string::npos) << got;
    }
  }
}

TEST(TranscriptionRoute, BodiesOverTheLimitOnBothProtocols) {
  SpeechDaemon d;
  write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  // A declared length over 512 MiB, over HTTP/1.1 and HTTP/2, with no body sent.
  const std::string declared = std::to_string(korvelithd::router::kTranscriptionBodyLimit + (1u << 20));
  int fd = daemon_test::connect_to(d.served->port());
  ASSERT_TRUE(daemon_test::send_all(fd, "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer key\r\n"
                                        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                            declared + "\r\n\r\n"));
  const std::string got = daemon_test::read_until(fd, "}}");
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_NE(got.find(R"("code":"invalid_body","message":"read upload: Request payload is too large")"), std::string::npos)
      << got;

  // 513 MiB sent (a sparse file of zeros), chunked on HTTP/1.1 and framed by HTTP/2.
  const fs::path big = d.tmp / "big.bin";
  {
    int f = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::ftruncate(f, static_cast<off_t>(korvelithd::router::kTranscriptionBodyLimit + (1u << 20))), 0);
    ::close(f);
  }
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}, std::vector<std::string>{"--http2-prior-knowledge"}}) {
    std::vector<std::string> a = {"-H", "Authorization: Bearer key", "-H", "Content-Type: multipart/form-data; boundary=b",
                                  "--data-binary", "@" + big.string()};
    a.insert(a.end(), how.begin(), how.end());
    auto r = curl(d.url(), a);
    EXPECT_EQ(r.status, 413) << how.back() << r.body;
    EXPECT_EQ(message_of(r), "read upload: Request payload is too large") << how.back();
  }

  // A whole transcription over HTTP/2.
  auto h2 = d.post({d.mp3()}, {"--http2-prior-knowledge"});
  EXPECT_EQ(h2.status, 200) << h2.body;
  EXPECT_EQ(parse(h2.body), Json({{"text", "hello"}}));
}

// Requests the stand-in received, by the WAV each one carried.
std::size_t transcribed(const SpeechDaemon& d) {
  std::size_t n = 0;
  for (const auto& line : d.seen()) n += line.starts_with("file ");
  return n;
}

TEST(TranscriptionRoute, ACallerHoldsOnePermitAndOthersPassItsSecondRequest) {
  SpeechDaemon d;
  const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  // Each reply takes a while, so that permits are held while the next requests come.
  write_file(model.string() + ".reply.json",
             R"({"status":200,"delay_ms":1500,"body":{"segments":[{"start":0.0,"end":1.0,"text":" slow","no_speech_prob":0.0,"avg_logprob":0.0}]}})");
  ASSERT_EQ(korvelithd::speech::DECODES.available(), 2u);
  using Clock = std::chrono::steady_clock;
  struct Sent {
    std::string from;
    int status = -1;
    Clock::time_point done;
  };
  // Two requests of one caller, then one of another.
  std::vector<Sent> sent = {{"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2"}};
  std::vector<std::thread> clients;
  auto send = [&](std::size_t i) {
    clients.emplace_back([&, i] {
      sent[i].status = d.post({d.mp3()}, {"--interface", sent[i].from}).status;
      sent[i].done = Clock::now();
    });
  };
  send(0);
  ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 1; }));
  send(1);
  // The caller's second request waits although a permit is free...
  ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 1; }));
  EXPECT_EQ(korvelithd::speech::DECODES.available(), 1u);
  // ...and another caller's passes it.
  send(2);
  ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 0; }));
  EXPECT_EQ(korvelithd::speech::DECODES.waiting(), 1u);
  for (auto& t : clients) t.join();
  for (const auto& one : sent) EXPECT_EQ(one.status, 200) << one.from;
  EXPECT_GE(sent[1].done, sent[0].done);
  EXPECT_EQ(korvelithd::speech::DECODES.available(), 2u);
}

// A WAV of `seconds` of a tone with 100 ms of silence at each of `quiet` (seconds).
fs::path tone_wav(const fs::path& path, double seconds, const std::vector<double>& quiet = {}) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
  for (double at : quiet)
    for (std::size_t i = static_cast<std::size_t>(at * 16000); i < samples.size() && i < (at + 0.1) * 16000; ++i)
      samples[i] = 0;
  return write_file(path, korvelith_speech::audio::encode_wav_i16(samples, 16000).value());
}

TEST(TranscriptionRoute, LongAudioGoesToTheEngineInWindowsWhoseTimesAreJoined) {
  SpeechDaemon d;
  const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  write_file(model.string() + ".reply.json",
             R"({"segments":[{"start":0.5,"end":1.0,"text":" part","no_speech_prob":0.0,"avg_logprob":0.0,)"
             R"("words":[{"word":" part","start":0.5,"end":1.0}]}]})");
  // 70 s: windows end at the quiet stretch in the last seconds of each 30 s.
  const fs::path wav = tone_wav(d.tmp / "long.wav", 70, {28.5, 57.0});
  auto answer = d.post({"file=@" + wav.string(), "response_format=verbose_json"});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(transcribed(d), 3u);
  const Json j = parse(answer.body);
  EXPECT_NEAR(j["duration"].get<double>(), 70.0, 0.01);
  EXPECT_EQ(j["text"], "part part part");
  // The windows begin at 0, 28.51 and 57.02 s: the middle of the first silent 20 ms.
  const Json want = Json::parse(R"([{"end":1.0,"id":0,"start":0.5,"text":" part"},
                                     {"end":29.51,"id":1,"start":29.01,"text":" part"},
                                     {"end":58.02,"id":2,"start":57.52,"text":" part"}])");
  EXPECT_EQ(j["segments"], want) << j["segments"].dump();
  EXPECT_EQ(j["words"][2], Json({{"end", 58.02}, {"start", 57.52}, {"word", " part"}}));
}

// The loopback address of the i-th of several callers.
std::string from(int i) { return "127.0.0." + std::to_string(i + 1); }

TEST(TranscriptionRoute, AQueuedTranscriptionEndsWhenItsClientLeavesOrTheDaemonStops) {
  const char* slow =
      R"({"status":200,"delay_ms":6000,"body":{"segments":[{"start":0.0,"end":1.0,"text":" slow","no_speech_prob":0.0,"avg_logprob":0.0}]}})";
  {
    SpeechDaemon d;
    const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
    write_file(model.string() + ".reply.json", slow);
    ASSERT_EQ(korvelithd::speech::DECODES.available(), 2u);
    std::vector<std::thread> clients;
    std::vector<int> statuses(4, -1);
    for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { statuses[i] = d.post({d.mp3()}, {"--interface", from(i)}).status; });
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 0; }));
    // Two more whose clients give up while they wait, one on each protocol.
    clients.emplace_back([&] { statuses[2] = d.post({d.mp3()}, {"-m", "2", "--interface", from(2)}).status; });
    clients.emplace_back(
        [&] { statuses[3] = d.post({d.mp3()}, {"-m", "2", "--http2-prior-knowledge", "--interface", from(3)}).status; });
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 2; }));
    // They leave the queue as their clients go, not when a permit comes free.
    EXPECT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 0; }));
    EXPECT_EQ(korvelithd::speech::DECODES.available(), 0u);
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 0, 0}));
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 2; }));
    EXPECT_EQ(transcribed(d), 2u);
  }
  {
    SpeechDaemon d;
    const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
    write_file(model.string() + ".reply.json", slow);
    std::vector<std::thread> clients;
    std::vector<daemon_test::CurlResult> results(3);
    for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { results[i] = d.post({d.mp3()}, {"--interface", from(i)}); });
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 0; }));
    clients.emplace_back([&] { results[2] = d.post({d.mp3()}, {"--interface", from(2)}); });
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 1; }));
    // The stop ends the queued one at once, without the engine.
    d.state->begin_shutdown();
    EXPECT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 0; }));
    clients.back().join();
    clients.pop_back();
    EXPECT_EQ(results[2].status, 503) << results[2].body;
    EXPECT_EQ(code_of(results[2]), "cancelled");
    // Those with the engine are given up too, without waiting for its answers.
    for (auto& t : clients) t.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(results[i].status, 503) << results[i].body;
      EXPECT_EQ(code_of(results[i]), "cancelled");
    }
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 2; }));
    EXPECT_LE(transcribed(d), 2u);
  }
}

// A field of /proc/<pid>/status in KiB ("VmRSS:"); 0 for a process that is gone.
std::uint64_t status_kib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}

TEST(TranscriptionRealWhisper, HoursOfAudioCostAWindowAtATimeWhileAShortUploadIsServedAndAGoneClientIsGivenUp) {
  ASSERT_TRUE(fs::exists(korvelith_testing::sidecar_dir() / "whisper-server")) << "set-up builds whisper-server";
  SpeechDaemon d(true, false, true, false, {}, real_whisper());
  const fs::path model = korvelith_testing::tiny_whisper_model(d.models / "tiny");
  const fs::path flac = d.tmp / "silence.flac";
  const auto made = korvelith_testing::run_program(
      "sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", flac.string(), "trim", "0", "3:00:00"});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path wav = korvelith_testing::spoken_wav(d.tmp / "short.wav", "Hello there, how are you?");

  // The resident memory of this process (the daemon's) and of whisper-server, sampled
  // until the end.
  const std::uint64_t own_before = status_kib(::getpid(), "VmRSS:");
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> own_peak{0}, whisper_peak{0};
  std::thread sampler([&] {
    while (sampling) {
      own_peak = std::max<std::uint64_t>(own_peak, status_kib(::getpid(), "VmRSS:"));
      for (int pid : korvelith_testing::processes_naming(model.string()))
        whisper_peak = std::max<std::uint64_t>(whisper_peak, status_kib(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } join{sampling, sampler};

  auto spawned = daemon_test::curl_stream(d.url(), {"--max-time", "1800", "-F", "file=@" + flac.string()}, "key");
  ASSERT_TRUE(spawned);
  std::optional<korvelith_core::process::Child> long_client(std::move(*spawned));
  // Its first window is with the engine.
  ASSERT_TRUE(eventually([&] { return d.state->in_flight(korvelithd::state::Slot::Speech) == 1; },
                         std::chrono::seconds(120)));

  // Another client's short upload is answered meanwhile, with the engine the long one uses.
  auto short_answer = d.post({"file=@" + wav.string(), "response_format=verbose_json"}, {"--max-time", "600"});
  ASSERT_EQ(short_answer.status, 200) << short_answer.body;
  const Json j = parse(short_answer.body);
  EXPECT_GT(j["duration"].get<double>(), 1.0) << short_answer.body;
  EXPECT_LT(j["duration"].get<double>(), 5.0) << short_answer.body;
  EXPECT_EQ(korvelith_testing::processes_naming(model.string()).size(), 1u);

  // The long one's client leaves: the request ends without waiting for its windows.
  EXPECT_FALSE(long_client->try_wait().value_or(std::nullopt).has_value()) << "the long upload ended before its client left";
  long_client.reset();
  EXPECT_TRUE(eventually([&] {
    return d.state->in_flight(korvelithd::state::Slot::Speech) == 0 && korvelithd::speech::DECODES.available() == 2 &&
           korvelithd::speech::DECODES.waiting() == 0;
  }));

  sampling = false;
  sampler.join();
  constexpr std::uint64_t kMiB = 1024;  // in KiB
  EXPECT_LT(own_peak - std::min(own_before, own_peak.load()), 300 * kMiB) << "the daemon grew to " << own_peak / kMiB << " MiB";
  EXPECT_GT(whisper_peak, 0u);
  EXPECT_LT(whisper_peak, 400 * kMiB) << "whisper-server grew to " << whisper_peak / kMiB << " MiB";
}

TEST(TranscriptionRoute, UploadsPastTheProcessSpillBudgetAreRefusedUntilItHasRoom) {
  SpeechDaemon d;
  const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  // The first upload holds its file while its windows are transcribed.
  write_file(model.string() + ".reply.json",
             R"({"status":200,"delay_ms":2000,"body":{"segments":[{"start":0.0,"end":1.0,"text":" slow","no_speech_prob":0.0,"avg_logprob":0.0}]}})");
  auto& spills = korvelithd::speech::SPILLS;
  struct Restore {
    std::uint64_t limit = korvelithd::speech::SPILLS.limit();
    std::uint64_t share = korvelithd::speech::SPILLS.share();
    ~Restore() {
      korvelithd::speech::SPILLS.set_limit(limit);
      korvelithd::speech::SPILLS.set_share(share);
    }
  } restore;
  ASSERT_EQ(spills.used(), 0u);
  spills.set_limit(3u << 20);
  const fs::path wav = tone_wav(d.tmp / "take.wav", 70);  // a little over 2 MiB
  const auto size = fs::file_size(wav);

  int first = -1;
  std::thread holder([&] { first = d.post({"file=@" + wav.string()}, {"--interface", from(0)}).status; });
  ASSERT_TRUE(eventually([&] { return spills.used() == size; }));
  // One address holds no more than its share while the budget has room for others.
  spills.set_limit(16u << 20);
  spills.set_share(size + (1u << 20));
  auto own = d.post({"file=@" + wav.string()}, {"--interface", from(0)});
  EXPECT_EQ(own.status, 503) << own.body;
  EXPECT_EQ(code_of(own), "uploads_busy");
  EXPECT_EQ(spills.used(), size);
  spills.set_share(korvelithd::speech::kSpillShare);
  struct Case {
    std::uint64_t limit;
    const char* what;
  };
  // Refused once the budget is passed midway, and before any of the body when it is full.
  for (const Case& c : {Case{3u << 20, "midway"}, Case{size, "full"}}) {
    spills.set_limit(c.limit);
    auto refused = d.post({"file=@" + wav.string()}, {"--interface", from(1)});
    EXPECT_EQ(refused.status, 503) << c.what << refused.body;
    EXPECT_EQ(code_of(refused), "uploads_busy") << c.what;
    EXPECT_NE(lower(refused.headers).find("retry-after: 10\r\n"), std::string::npos) << c.what << refused.headers;
    EXPECT_EQ(spills.used(), size) << c.what;
  }
  spills.set_limit(3u << 20);
  holder.join();
  EXPECT_EQ(first, 200);
  EXPECT_TRUE(eventually([&] { return spills.used() == 0; }));
  EXPECT_EQ(d.post({"file=@" + wav.string()}, {"--interface", from(1)}).status, 200);
  EXPECT_TRUE(eventually([&] { return spills.used() == 0; }));
}

TEST(SpeechUnload, EverythingLeavesAnEngineThatIsAnsweringRunningAndNamesIt) {
  SpeechDaemon d;
  const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  write_file(model.string() + ".reply.json",
             R"({"status":200,"delay_ms":2000,"body":{"segments":[{"start":0.0,"end":1.0,"text":" kept","no_speech_prob":0.0,"avg_logprob":0.0}]}})");
  auto unload = [&] {
    return curl(d.served->url("/v1/models/unload"), {"-X", "POST", "-H", "Authorization: Bearer key"});
  };
  daemon_test::CurlResult heard;
  std::thread client([&] { heard = d.post({d.mp3()}); });
  ASSERT_TRUE(eventually([&] { return d.whisper->serving() == 1; }));
  auto busy = unload();
  EXPECT_EQ(busy.status, 200) << busy.body;
  EXPECT_EQ(parse(busy.body), Json({{"left_running", {"whisper"}}, {"status", "unloaded"}})) << busy.body;
  client.join();
  EXPECT_EQ(heard.status, 200) << heard.body;
  EXPECT_EQ(parse(heard.body), Json({{"text", "kept"}}));

  // Idle, it is stopped.
  ASSERT_TRUE(d.whisper->loaded_model());
  auto idle = unload();
  EXPECT_EQ(idle.body, R"({"status":"unloaded"})");
  EXPECT_FALSE(d.whisper->loaded_model());
}

}  // namespace

namespace {

TEST(SpeechHealth, NullWithoutTheRecordElseTheEnginesThatRunHere) {
  auto health = [](SpeechDaemon& d) {
    auto r = curl(d.served->url("/healthz"), {"-H", "Authorization: Bearer key"});
    EXPECT_EQ(r.status, 200);
    return parse(r.body)["speech"];
  };
  {
    SpeechDaemon off(/*with_speech=*/false);
    EXPECT_EQ(health(off), nullptr);
  }
  // The stand-in folder holds whisper-server and mlx-audio-server, no tts-server: Kokoro
  // cannot speak, and the framework's engines only where the environment offers them.
  {
    ScopedEnv no_mlx("KORVELITH_MLX_AUDIO", std::nullopt);
    SpeechDaemon d;
    EXPECT_EQ(health(d), Json::parse(R"({"stt":["whisper","granite"],"tts":[]})"));
  }
  {
    ScopedEnv mlx("KORVELITH_MLX_AUDIO", "1");
    SpeechDaemon d(true, /*with_granite=*/false, /*with_whisper=*/false);
    EXPECT_EQ(health(d), Json::parse(R"({"stt":[],"tts":["chatterbox","voxtral","fish","breeze","step_audio"]})"));
  }
}

}  // namespace

namespace {

TEST(SpeechModels, ListsWhatSpeaksAndTranscribesHereInAlphabeticalOrder) {
  {
    SpeechDaemon off(/*with_speech=*/false);
    auto r = curl(off.served->url("/v1/audio/models"), {"-H", "Authorization: Bearer key"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "speech_disabled");
  }
  ScopedEnv mlx("KORVELITH_MLX_AUDIO", "1");
  SpeechDaemon d;
  const fs::path en = write_file(d.models / "org/repo/ggml-base.en.bin", "aa");
  write_file(d.models / "org/repo/ggml-small.bin", "bbbb");
  ASSERT_TRUE(rt::block_on(d.whisper->ensure_running(en.string(), true)));
  auto r = curl(d.served->url("/audio/models"), {"-H", "Authorization: Bearer key"});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = parse(r.body);
  EXPECT_TRUE(r.body.starts_with(R"({"object":"list","stt":[{"engine":"whisper","id":"whisper/org/repo/ggml-base.en",)"))
      << r.body;
  ASSERT_EQ(j["stt"].size(), 3u) << r.body;
  EXPECT_EQ(j["stt"][0], Json::parse(R"({"engine":"whisper","id":"whisper/org/repo/ggml-base.en","installed":true,
      "loaded":true,"multilingual":false,"name":"org/repo/ggml-base.en.bin","size_bytes":2,"timestamps":true})"));
  EXPECT_EQ(j["stt"][1]["loaded"], false);
  EXPECT_EQ(j["stt"][1]["multilingual"], true);
  EXPECT_EQ(j["stt"][2], Json::parse(R"({"engine":"granite","id":"granite","installed":false,"loaded":false,
      "multilingual":true,"name":"Granite Speech 5.0 2B","size_bytes":0,"timestamps":false})"));
  // The framework's five engines, in their order; no tts-server here, so no Kokoro.
  std::vector<std::string> ids;
  for (const auto& row : j["tts"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"chatterbox", "voxtral", "fish", "breeze", "step_audio"}));
  EXPECT_EQ(j["tts"][0]["exaggeration"], true);
  EXPECT_EQ(j["tts"][1]["streams"], true);
  EXPECT_EQ(j["tts"][0]["streams"], false);
  EXPECT_EQ(j["tts"][0]["installed"], false);
}

// One rule for every model kind: a file reached through a link out of the models folder is
// neither listed nor loaded; a link within it is the file it leads to.
TEST(SpeechModels, AWhisperModelReachedThroughALinkOutOfTheFolderIsNone) {
  SpeechDaemon d;
  const fs::path outside = write_file(d.tmp / "elsewhere/ggml-large.bin", std::string(50, 'x'));
  fs::create_symlink(outside, d.models / "ggml-huge.bin");
  fs::create_directory_symlink(d.tmp / "elsewhere", d.models / "linked");
  const fs::path inside = write_file(d.models / "org/repo/ggml-base.bin", "aa");
  fs::create_symlink(inside, d.models / "ggml-alias.bin");
  auto r = curl(d.served->url("/v1/audio/models"), {"-H", "Authorization: Bearer key"});
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  const Json listed = parse(r.body);
  for (const auto& row : listed["stt"])
    if (row["engine"] == "whisper") ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper/ggml-alias", "whisper/org/repo/ggml-base"})) << r.body;
  for (const char* name : {"ggml-huge", "whisper/linked/ggml-large", "large"}) {
    auto picked = korvelithd::speech::pick_stt(*d.state, *d.state->speech, std::string(name));
    EXPECT_FALSE(picked) << name;
  }
  auto chosen = korvelithd::speech::pick_stt(*d.state, *d.state->speech, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_NE(std::get<korvelithd::speech::SttTarget::Whisper>(chosen->engine).path.find("/models/"), std::string::npos);
  auto heard = d.post({d.mp3(), "model=whisper/ggml-alias"});
  EXPECT_EQ(heard.status, 200) << heard.body;
}

}  // namespace

namespace {

TEST(SpeechInstall, RefusalsInOrderAndTheJobIdOfAStartedDownload) {
  auto install = [](SpeechDaemon& d, const std::string& engine) {
    return curl(d.served->url("/v1/audio/engines/" + engine + "/install"), {"-X", "POST", "-H", "Authorization: Bearer key"});
  };
  {
    // Without pulls every install is refused first, unknown engines too.
    SpeechDaemon d;
    for (const char* engine : {"kokoro", "granite", "Kokoro", "nope"}) {
      auto r = install(d, engine);
      EXPECT_EQ(r.status, 403) << engine;
      EXPECT_EQ(message_of(r), "model downloads are disabled; start the daemon with --enable-pull");
    }
  }
  korvelithd::config::Cli pulls;
  pulls.enable_pull = true;
  SpeechDaemon d;
  d.state = daemon_test::make_state("key", pulls, {}, nullptr, d.models);
  d.served.reset();
  d.served.emplace(korvelithd::router::build(d.state), d.state);
  EXPECT_EQ(code_of(install(d, "granite")), "speech_disabled");
  d.served.reset();
  d.state = daemon_test::make_state("key", pulls, {}, nullptr, d.models);
  d.state->speech = korvelithd::speech::make_speech(d.whisper, d.tts, d.granite, true);
  d.served.emplace(korvelithd::router::build(d.state), d.state);

  auto unknown = install(d, "Kokoro");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message_of(unknown), "'Kokoro' is not a speech engine");
  // No tts-server in the stand-in folder; the framework's engines without the environment.
  for (const auto& [engine, name] : std::vector<std::pair<std::string, std::string>>{{"kokoro", "Kokoro"}, {"voxtral", "Voxtral"}}) {
    auto r = install(d, engine);
    EXPECT_EQ(r.status, 400) << engine;
    EXPECT_EQ(code_of(r), "engine_unavailable");
    EXPECT_TRUE(message_of(r).ends_with(" can't run on this server")) << r.body;
  }
  // Granite: the download starts on the daemon's progress and the reply names its job.
  auto granite = install(d, "granite");
  EXPECT_EQ(granite.status, 200) << granite.body;
  EXPECT_EQ(parse(granite.body), Json({{"job_id", "stt:granite"}}));
  EXPECT_EQ(korvelithd::speech::install_job_id("kokoro"), "tts:kokoro");

  // Without a Granite manager: pull the GGUF instead.
  d.served.reset();
  auto bare = daemon_test::make_state("key", pulls, {}, nullptr, d.models);
  bare->speech = korvelithd::speech::make_speech(d.whisper, d.tts, nullptr, true);
  d.state = bare;
  d.served.emplace(korvelithd::router::build(d.state), d.state);
  auto use_pull = install(d, "granite");
  EXPECT_EQ(use_pull.status, 400);
  EXPECT_EQ(code_of(use_pull), "use_pull");
}

}  // namespace

namespace {

using korvelith_speech::engines::TtsEngine;

void install_model(TtsEngine engine) {
  const fs::path dir = *korvelith_speech::paths::model_dir(engine);
  for (auto entry : korvelith_speech::paths::engine_files(engine).required) write_file(dir / std::string(entry), "x");
}

daemon_test::CurlResult speak(SpeechDaemon& d, const Json& body, std::vector<std::string> extra = {}) {
  const fs::path file = write_file(d.tmp / "speech.json", body.dump());
  std::vector<std::string> a = {"-H", "Authorization: Bearer key", "-H", "Content-Type: application/json",
                                "--data-binary", "@" + file.string()};
  a.insert(a.end(), extra.begin(), extra.end());
  return curl(d.served->url("/v1/audio/speech"), a);
}

// The data lines of an event stream, parsed; an event with anything else fails the test.
std::vector<Json> events_of(const std::string& body) {
  std::vector<Json> out;
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "an event without its blank line: " << body.substr(at);
      break;
    }
    const std::string event = body.substr(at, end - at);
    EXPECT_TRUE(event.starts_with("data: {") && event.find('\n') == std::string::npos) << event;
    out.push_back(parse(event.substr(6)));
    at = end + 2;
  }
  return out;
}

std::string audio_of(const Json& event) {
  auto bytes = korvelith_core::base64::decode(event.value("audio", ""));
  EXPECT_TRUE(bytes) << event;
  return bytes.value_or("");
}

TEST(SpeechRoute, ChoosesTheEngineAndAnswersWavOrPcm) {
  ScopedEnv mlx("KORVELITH_MLX_AUDIO", "1");
  {
    // Without our tts-server there is no Kokoro here.
    SpeechDaemon bare;
    // Nothing downloaded: the OpenAI names, a blank model and none find no engine.
    for (const Json& model : {Json("tts-1"), Json(" "), Json(nullptr)}) {
      Json body = {{"input", "Hello there."}};
      if (!model.is_null()) body["model"] = model;
      auto r = speak(bare, body);
      EXPECT_EQ(r.status, 404) << model;
      EXPECT_EQ(message_of(r), "no text-to-speech engine is installed here");
      EXPECT_EQ(code_of(r), "model_not_found");
    }
    // The first downloaded engine in engine order: Chatterbox has no model, Voxtral has.
    install_model(TtsEngine::Voxtral);
    auto voxtral = speak(bare, {{"model", "gpt-4o-mini-tts"}, {"input", "Hello there."}});
    ASSERT_EQ(voxtral.status, 200) << voxtral.body;
    EXPECT_TRUE(voxtral.body.starts_with("RIFF"));
    EXPECT_EQ(bare.tts->loaded(), std::vector<TtsEngine>{TtsEngine::Voxtral});
  }
  // Kokoro speaks with the system's espeak-ng voices: first in order, with no model folder.
  SpeechDaemon d(true, true, true, /*with_kokoro=*/true);
  EXPECT_FALSE(fs::exists(*korvelith_speech::paths::model_dir(TtsEngine::Kokoro)));
  auto wav = speak(d, {{"model", "tts-1"}, {"input", "Hello there."}});
  ASSERT_EQ(wav.status, 200) << wav.body;
  EXPECT_NE(lower(wav.headers).find("content-type: audio/wav\r\n"), std::string::npos) << wav.headers;
  EXPECT_EQ(d.tts->loaded(), std::vector<TtsEngine>{TtsEngine::Kokoro});
  const auto samples = korvelith_speech::audio::wav_to_pcm16(wav.body);
  ASSERT_TRUE(samples);

  // pcm: the same speech's raw samples, the rate in a header.
  auto pcm = speak(d, {{"model", " kokoro "}, {"input", "Hello there."}, {"response_format", "pcm"}});
  ASSERT_EQ(pcm.status, 200) << pcm.body;
  EXPECT_NE(lower(pcm.headers).find("content-type: audio/pcm\r\n"), std::string::npos) << pcm.headers;
  EXPECT_NE(lower(pcm.headers).find("x-sample-rate: " + std::to_string(samples->sample_rate) + "\r\n"),
            std::string::npos)
      << pcm.headers;
  // (espeak-ng's output differs a little from run to run; its length does not.)
  EXPECT_FALSE(pcm.body.starts_with("RIFF"));
  EXPECT_EQ(pcm.body.size(), samples->bytes.size());
  EXPECT_EQ(d.state->in_flight(korvelithd::state::Slot::Speech), 0u);

  // The listing as written: alphabetical at every level; Kokoro's voices as the catalogue has them.
  auto listed = curl(d.served->url("/v1/audio/models"), {"-H", "Authorization: Bearer key"});
  ASSERT_EQ(listed.status, 200);
  const Json listing = parse(listed.body);
  EXPECT_EQ(listing.dump(), listed.body);
  const Json& kokoro = listing["tts"][0];
  EXPECT_EQ(kokoro["id"], "kokoro");
  EXPECT_EQ(kokoro["installed"], true);
  EXPECT_EQ(kokoro["loaded"], true);
  EXPECT_EQ(kokoro["edits"], Json::array());
  const auto heart = std::find_if(kokoro["voices"].begin(), kokoro["voices"].end(),
                                  [](const Json& v) { return v["key"] == "af_heart"; });
  ASSERT_NE(heart, kokoro["voices"].end()) << kokoro;
  std::vector<std::string> keys;
  for (const auto& [key, value] : heart->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"gender", "group", "id", "key", "name"}));
  EXPECT_EQ(kokoro["default_voice"], korvelith_speech::voices::for_engine(TtsEngine::Kokoro).default_id);

  // A named engine without its model is chosen; the manager's own failure is the answer.
  korvelith_speech::tts::SpeakRequest direct;
  direct.text = "Hello there.";
  direct.engine = TtsEngine::Chatterbox;
  direct.voice = static_cast<std::int32_t>(korvelith_speech::voices::for_engine(TtsEngine::Chatterbox).default_id);
  const auto expected = rt::block_on(d.tts->speak(direct));
  ASSERT_FALSE(expected);
  auto missing = speak(d, {{"model", "chatterbox"}, {"input", "Hello there."}});
  EXPECT_EQ(missing.status, 500) << missing.body;
  EXPECT_EQ(code_of(missing), "speech_failed");
  EXPECT_EQ(message_of(missing), expected.error());

  // Without the framework's environment Voxtral neither speaks nor is listed.
  {
    ScopedEnv no_mlx("KORVELITH_MLX_AUDIO", std::nullopt);
    auto r = speak(d, {{"model", "voxtral"}, {"input", "Hello there."}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code_of(r), "engine_unavailable");
    EXPECT_EQ(message_of(r), "Voxtral can't run on this server");
    auto listed = curl(d.served->url("/v1/audio/models"), {"-H", "Authorization: Bearer key"});
    const Json rows = parse(listed.body)["tts"];
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row["id"]);
    EXPECT_EQ(ids, std::vector<std::string>{"kokoro"});
  }
}

TEST(SpeechRoute, RefusesInItsOrder) {
  ScopedEnv mlx("KORVELITH_MLX_AUDIO", "1");
  SpeechDaemon d(true, true, true, /*with_kokoro=*/true);
  install_model(TtsEngine::Kokoro);
  install_model(TtsEngine::StepAudio);
  struct Case {
    Json body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"model", "Kokoro"}, {"input", "hi"}}, 404, "model_not_found",
       "'Kokoro' is not a speech engine; GET /v1/audio/models lists them"},
      {{{"model", " piper "}, {"input", " "}}, 404, "model_not_found",
       "'piper' is not a speech engine; GET /v1/audio/models lists them"},
      {{{"model", "kokoro"}, {"input", " "}, {"voice", "nobody"}}, 400, "unknown_voice",
       "'nobody' is not a Kokoro voice; GET /v1/audio/models lists them"},
      {{{"model", "kokoro"}, {"input", " "}, {"korvelith", {{"edit", "emotion:happy"}}}}, 400, "unknown_edit",
       "'emotion:happy' is not a delivery Kokoro offers"},
      {{{"model", "step_audio"}, {"input", " "}, {"korvelith", {{"edit", "Emotion:happy"}}}}, 400, "unknown_edit",
       "'Emotion:happy' is not a delivery Step-Audio-EditX offers"},
      {{{"model", "kokoro"}, {"input", " "}, {"response_format", "WAV"}}, 400, "unsupported_format",
       "response_format 'WAV' is not supported here; use wav or pcm"},
      {{{"model", "kokoro"}, {"input", " "}, {"response_format", "mp3"}, {"stream_format", "SSE"}}, 400,
       "unsupported_format", "response_format 'mp3' is not supported here; use wav or pcm"},
      {{{"model", "kokoro"}, {"input", " "}, {"stream_format", "SSE"}}, 400, "unsupported_format",
       "stream_format 'SSE' is not one of audio, sse"},
      // Empty input is the last check: everything before it passed.
      {{{"model", "kokoro"}, {"input", " \t\n "}, {"voice", "nobody"}, {"korvelith", {{"voice", 2}, {"edit", ""}}}},
       400, "empty_input", "input is empty"},
  };
  for (const auto& c : cases) {
    auto r = speak(d, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.body;
    EXPECT_EQ(message_of(r), c.message) << c.body;
  }
  // The index wins over an unknown voice; an empty edit is no edit; unknown keys are ignored.
  auto indexed = speak(d, {{"model", "kokoro"},
                           {"input", "Hello."},
                           {"voice", "nobody"},
                           {"speed", 1.5},
                           {"extra", true},
                           {"korvelith", {{"voice", 2}, {"edit", ""}, {"other", 1}}}});
  EXPECT_EQ(indexed.status, 200) << indexed.body;
  EXPECT_TRUE(indexed.body.starts_with("RIFF"));
  auto named = speak(d, {{"model", "kokoro"}, {"input", "Hello."}, {"voice", "AF_HEART"}});
  EXPECT_EQ(named.status, 200) << named.body;
  // A delivery Step-Audio offers passes the check.
  const auto& step = korvelith_speech::voices::for_engine(TtsEngine::StepAudio);
  ASSERT_FALSE(step.edits.empty());
  auto edited = speak(d, {{"model", "step_audio"}, {"input", " "}, {"korvelith", {{"edit", step.edits[0].id}}}});
  EXPECT_EQ(code_of(edited), "empty_input");

  // The framework's refusals come before the handler, as plain text.
  auto not_json = curl(d.served->url("/v1/audio/speech"),
                       {"-H", "Authorization: Bearer key", "-H", "Content-Type: text/plain", "--data-binary", "{}"});
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(not_json.body, "Expected request with `Content-Type: application/json`");
  auto no_input = speak(d, {{"model", "kokoro"}});
  EXPECT_EQ(no_input.status, 422);
  EXPECT_TRUE(no_input.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << no_input.body;
  auto wrong_type = speak(d, {{"input", "hi"}, {"korvelith", {{"voice", "two"}}}});
  EXPECT_EQ(wrong_type.status, 422) << wrong_type.body;
  auto too_large = speak(d, {{"input", std::string(2 * 1024 * 1024, 'a')}});
  EXPECT_EQ(too_large.status, 413);

  // Paused, then without a record.
  korvelith_core::power::set_inference_paused(true);
  auto paused = speak(d, {{"input", "hi"}});
  korvelith_core::power::set_inference_paused(false);
  EXPECT_EQ(paused.status, 503);
  EXPECT_EQ(code_of(paused), "inference_paused");
  SpeechDaemon off(/*with_speech=*/false);
  auto disabled = speak(off, {{"input", "hi"}});
  EXPECT_EQ(disabled.status, 404);
  EXPECT_EQ(message_of(disabled), "speech is off on this server");
}

TEST(SpeechRoute, ServerSentEventsOfStreamingAndWholeFileEngines) {
  ScopedEnv mlx("KORVELITH_MLX_AUDIO", "1");
  SpeechDaemon d(true, true, true, /*with_kokoro=*/true);
  install_model(TtsEngine::Voxtral);
  install_model(TtsEngine::Kokoro);
  const std::string two_sentences = "Hello there. How are you today?";

  // Voxtral streams one WAV piece a sentence, then the end.
  auto streamed = speak(d, {{"model", "voxtral"}, {"input", two_sentences}, {"stream_format", "sse"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(lower(streamed.headers).find("content-type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(lower(streamed.headers).find("cache-control: no-cache\r\n"), std::string::npos) << streamed.headers;
  auto events = events_of(streamed.body);
  ASSERT_EQ(events.size(), 3u) << streamed.body;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["type"], "speech.audio.delta");
    EXPECT_EQ(events[i].size(), 2u);
    EXPECT_TRUE(audio_of(events[i]).starts_with("RIFF"));
  }
  EXPECT_EQ(events[2], Json({{"type", "speech.audio.done"}}));
  EXPECT_TRUE(streamed.body.starts_with(R"(data: {"audio":")")) << "keys in alphabetical order";

  // pcm: each piece's raw samples, no header, no rate anywhere.
  auto pcm = speak(d, {{"model", "voxtral"}, {"input", two_sentences}, {"stream_format", "sse"}, {"response_format", "pcm"}});
  ASSERT_EQ(pcm.status, 200);
  EXPECT_EQ(lower(pcm.headers).find("x-sample-rate"), std::string::npos);
  events = events_of(pcm.body);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(audio_of(events[0]).starts_with("RIFF"));
  EXPECT_GT(audio_of(events[0]).size(), 1000u);
  EXPECT_EQ(audio_of(events[0]).size() % 2, 0u);

  // Kokoro does not stream: exactly the whole file, then the end.
  auto whole = speak(d, {{"model", "kokoro"}, {"input", "Hello there."}});
  ASSERT_EQ(whole.status, 200);
  auto kokoro = speak(d, {{"model", "kokoro"}, {"input", "Hello there."}, {"stream_format", "sse"}});
  ASSERT_EQ(kokoro.status, 200);
  EXPECT_NE(lower(kokoro.headers).find("cache-control: no-cache\r\n"), std::string::npos);
  events = events_of(kokoro.body);
  ASSERT_EQ(events.size(), 2u) << kokoro.body;
  EXPECT_TRUE(audio_of(events[0]).starts_with("RIFF"));
  EXPECT_EQ(audio_of(events[0]).size(), whole.body.size());
  EXPECT_EQ(events[1], Json({{"type", "speech.audio.done"}}));

  // A failure in the engine's stream: the pieces before it, the failure, and no end.
  const fs::path voxtral_dir = *korvelith_speech::paths::model_dir(TtsEngine::Voxtral);
  write_file(voxtral_dir / "stream.script", "cut\n");
  auto cut = speak(d, {{"model", "voxtral"}, {"input", two_sentences}, {"stream_format", "sse"}});
  ASSERT_EQ(cut.status, 200);
  events = events_of(cut.body);
  ASSERT_EQ(events.size(), 2u) << cut.body;
  EXPECT_EQ(events[0]["type"], "speech.audio.delta");
  EXPECT_EQ(events[1]["type"], "error");
  EXPECT_EQ(events[1].size(), 2u);
  EXPECT_EQ(events[1]["error"].size(), 1u);
  EXPECT_TRUE(events[1]["error"]["message"].get<std::string>().starts_with("stream read: ")) << cut.body;
  EXPECT_EQ(d.state->in_flight(korvelithd::state::Slot::Speech), 0u);

  // An engine gone silent: the request counts as in flight while its client waits, and
  // no longer once the client has left.
  write_file(voxtral_dir / "stream.script", "stall\n");
  const int fd = daemon_test::connect_to(d.served->port());
  ASSERT_GE(fd, 0);
  const std::string body = Json({{"model", "voxtral"}, {"input", two_sentences}, {"stream_format", "sse"}}).dump();
  ASSERT_TRUE(daemon_test::send_all(fd, "POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer key\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string first = daemon_test::read_until(fd, "speech.audio.delta");
  ASSERT_NE(first.find("speech.audio.delta"), std::string::npos) << first;
  EXPECT_EQ(d.state->in_flight(korvelithd::state::Slot::Speech), 1u);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return d.state->in_flight(korvelithd::state::Slot::Speech) == 0; }));
}

}  // namespace

namespace {

// Kokoro's archive as published: the model folder, tarred and compressed with bzip2.
std::string kokoro_archive(const fs::path& stage) {
  const fs::path model = stage / "kokoro-multi-lang-v1_0";
  write_file(model / "model.onnx", std::string(300'000, 'm'));
  write_file(model / "voices.bin", "voices");
  write_file(model / "tokens.txt", "a 1\n");
  write_file(model / "espeak-ng-data/phontab", "phon");
  const fs::path out = stage / "kokoro.tar.bz2";
  auto run = korvelith_testing::run_program(
      "/bin/sh", {"-c", "cd \"$0\" && tar -cf - kokoro-multi-lang-v1_0 | bzip2 -c > \"$1\"", stage.string(), out.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return korvelith_testing::read_file(out);
}

// A publisher that sends the first half of the archive, then the rest once released.
struct HeldArchive {
  std::string archive;
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  korvelith_testing::HttpTestServer server{[this](const korvelith_testing::HttpRequest&, korvelith_testing::HttpExchange& ex) {
    const std::string_view bytes = archive;
    if (!ex.start(200, {{"Content-Type", "application/x-bzip2"}})) return;
    if (!ex.send(bytes.substr(0, bytes.size() / 2))) return;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return released; });
    }
    if (ex.send(bytes.substr(bytes.size() / 2))) ex.finish();
  }};
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  ~HeldArchive() { release(); }
};

TEST(SpeechInstall, KokorosDownloadIsListedAndFollowedToItsEnd) {
  TempDir stage;
  HeldArchive publisher;
  publisher.archive = kokoro_archive(stage.path());
  ScopedEnv url(korvelith_speech::tts::kKokoroArchiveSetting, publisher.server.url("/kokoro.tar.bz2"));
  korvelithd::config::Cli pulls;
  pulls.enable_pull = true;
  SpeechDaemon d(true, true, true, /*with_kokoro=*/true, pulls);
  const std::vector<std::string> key = {"-H", "Authorization: Bearer key"};

  auto started = curl(d.served->url("/v1/audio/engines/kokoro/install"), {"-X", "POST", "-H", "Authorization: Bearer key"});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"job_id":"tts:kokoro"})");
  // Running: the downloads list has it, and its events can be followed.
  Json active;
  ASSERT_TRUE(eventually([&] {
    active = parse(curl(d.served->url("/v1/models/downloads"), key).body)["active"];
    return active.is_array() && active.size() == 1;
  })) << active;
  EXPECT_EQ(active[0]["job_id"], "tts:kokoro");
  const int fd = daemon_test::connect_to(d.served->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(daemon_test::send_all(
      fd, "GET /v1/models/pull/tts:kokoro/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer key\r\n\r\n"));
  const std::string head = daemon_test::read_until(fd, "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  publisher.release();
  const std::string events = head + daemon_test::read_until(fd, "\r\n0\r\n\r\n");
  ::close(fd);
  // The last record says the download is complete, and the model speaks.
  const auto last = events.rfind("data: ");
  ASSERT_NE(last, std::string::npos) << events;
  const Json done = parse(events.substr(last + 6, events.find('\n', last) - last - 6));
  EXPECT_EQ(done["job_id"], "tts:kokoro") << events;
  EXPECT_EQ(done["done"], true) << events;
  EXPECT_EQ(done["error"], nullptr) << events;
  EXPECT_TRUE(eventually([&] { return parse(curl(d.served->url("/v1/models/downloads"), key).body)["active"] == Json::array(); }));
  auto status = korvelith_speech::paths::tts_status(TtsEngine::Kokoro);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->downloaded);
}

}  // namespace

namespace {

// What the engines never send here (the stand-ins speak 16-bit WAV): audio the samples
// cannot be taken from.
TEST(SpeechReplies, AudioThatIsNot16BitPcm) {
  using namespace std::string_literals;
  const std::string not_pcm = "RIFF\x24\x00\x00\x00WAVEfmt junk"s;
  auto whole = korvelithd::speech::audio_response(not_pcm, true);
  EXPECT_EQ(whole.message.result_int(), 500);
  EXPECT_EQ(parse(whole.message.body())["error"]["message"], "the engine's audio wasn't 16-bit PCM");
  EXPECT_EQ(parse(whole.message.body())["error"]["code"], "speech_failed");
  EXPECT_EQ(korvelithd::speech::audio_response(not_pcm, false).message.body(), not_pcm);

  // Of the two events, the failure takes the audio's place and the end still follows.
  auto events = korvelithd::speech::speech_sse(not_pcm, true, std::nullopt, {});
  ASSERT_TRUE(events.stream);
  std::string text;
  while (auto piece = events.stream->try_recv()) text += *piece;
  EXPECT_EQ(text, "data: {\"error\":{\"message\":\"the engine's audio wasn't 16-bit PCM\"},\"type\":\"error\"}\n\n"
                  "data: {\"type\":\"speech.audio.done\"}\n\n");
  auto wav = korvelithd::speech::speech_sse(not_pcm, false, std::nullopt, {});
  text.clear();
  while (auto piece = wav.stream->try_recv()) text += *piece;
  EXPECT_EQ(text, "data: {\"audio\":\"" + korvelith_core::base64::encode(not_pcm) +
                      "\",\"type\":\"speech.audio.delta\"}\n\ndata: {\"type\":\"speech.audio.done\"}\n\n");
}

}  // namespace
