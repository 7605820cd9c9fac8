// The transcription route of a daemon served on loopback, over the speech managers on the
// stand-ins (whisper-server and mlx-audio-server), with curl and raw sockets as clients:
// the engine choice, the three reply formats, the refusals, the body limit on both
// protocols, the pause, and the two-at-a-time gate.

#include <gtest/gtest.h>

#include <korvelith_core/power.hpp>
#include <korvelith_speech/granite.hpp>
#include <korvelith_speech/tts.hpp>
#include <korvelith_speech/whisper.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

  explicit SpeechDaemon(bool with_speech = true, bool with_granite = true, bool with_whisper = true) {
    fs::create_directories(models);
    whisper = korvelith_speech::whisper::WhisperServer::create(with_whisper ? standins() : nowhere());
    granite = korvelith_speech::granite::GraniteMlx::create(with_granite ? standins() : nowhere());
    tts = korvelith_speech::tts::TtsServers::create(standins());
    state = daemon_test::make_state("key", {}, {}, nullptr, models);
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

TEST(TranscriptionRoute, ATranscriptionBeyondTheSecondWaitsForAPermit) {
  SpeechDaemon d;
  const fs::path model = write_file(d.models / "org/repo/ggml-base.en.bin", "a");
  // Each reply takes a while, so the first two hold their permits.
  write_file(model.string() + ".reply.json",
             R"({"status":200,"delay_ms":1500,"body":{"segments":[{"start":0.0,"end":1.0,"text":" slow","no_speech_prob":0.0,"avg_logprob":0.0}]}})");
  ASSERT_EQ(korvelithd::speech::DECODES.available(), 2u);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> done(3);
  std::vector<int> statuses(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] {
      statuses[i] = d.post({d.mp3()}).status;
      done[i] = Clock::now();
    });
  ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 0; }));
  clients.emplace_back([&] {
    statuses[2] = d.post({d.mp3()}).status;
    done[2] = Clock::now();
  });
  // The third has sent its whole upload and waits at the gate.
  ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 1; }));
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_GE(done[2], std::min(done[0], done[1]));
  EXPECT_EQ(korvelithd::speech::DECODES.available(), 2u);
}

// Requests the stand-in received, by the WAV each one carried.
std::size_t transcribed(const SpeechDaemon& d) {
  std::size_t n = 0;
  for (const auto& line : d.seen()) n += line.starts_with("file ");
  return n;
}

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
    for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { statuses[i] = d.post({d.mp3()}).status; });
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 0; }));
    // Two more whose clients give up while they wait, one on each protocol.
    clients.emplace_back([&] { statuses[2] = d.post({d.mp3()}, {"-m", "2"}).status; });
    clients.emplace_back([&] { statuses[3] = d.post({d.mp3()}, {"-m", "2", "--http2-prior-knowledge"}).status; });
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
    for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { results[i] = d.post({d.mp3()}); });
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 0; }));
    clients.emplace_back([&] { results[2] = d.post({d.mp3()}); });
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 1; }));
    // The stop ends the queued one at once, without a permit and without the engine.
    d.state->begin_shutdown();
    EXPECT_TRUE(eventually([&] { return korvelithd::speech::DECODES.waiting() == 0; }));
    EXPECT_EQ(korvelithd::speech::DECODES.available(), 0u);
    clients.back().join();
    clients.pop_back();
    EXPECT_EQ(results[2].status, 503) << results[2].body;
    EXPECT_EQ(code_of(results[2]), "cancelled");
    for (auto& t : clients) t.join();
    ASSERT_TRUE(eventually([&] { return korvelithd::speech::DECODES.available() == 2; }));
    EXPECT_EQ(transcribed(d), 2u);
  }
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
