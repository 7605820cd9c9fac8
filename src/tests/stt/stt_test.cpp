// The speech-to-text front end: the model choice and its labels, the remote choice as the
// page sends it, the daemon's reply, and transcriptions through each engine: the whisper
// and mlx-audio stand-ins, and a loopback server answering like another machine's daemon.

#include "korvelith_lib/stt/stt.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "korvelith_core/json.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/http_server.hpp"
#include "support/speech_app.hpp"

namespace stt = korvelith_lib::stt;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_speech::transcript::TranscriptSegment;
using korvelith_speech::transcript::TranscriptToken;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;
using Segments = std::vector<TranscriptSegment>;

namespace {

// A success becomes a fixed text, so comparing it with an expected error fails readably; calling
// error() on a result that holds a value would be undefined.
std::string error_of(const std::expected<Segments, std::string>& r) { return r ? "(succeeded)" : r.error(); }

// Kept apart from the details, which differ by case. In the request tests it also shows that a
// reply got as far as the parser instead of being reported as an HTTP failure.
const std::string kPrefix = "parse the daemon's transcription: ";

// A Whisper label is the last part of the path, even before a trailing slash, so
// "/home/me/models/whisper/" gives "whisper". A name with the byte 0xff, which is not valid UTF-8,
// gives the whole path instead. A remote label joins the model and the base URL with " on ".
TEST(SttModel, LabelsAndEquality) {
  const stt::RemoteStt remote{"conn-1", "http://studio.local:8080/v1", "whisper/ggml-base.bin", true, true};
  struct Case {
    stt::SttModel model;
    std::string label;
  } cases[] = {
      {{stt::SttModel::Whisper{"/home/me/models/ggml-base.en.bin"}}, "ggml-base.en.bin"},
      {{stt::SttModel::Whisper{"/home/me/models/whisper/"}}, "whisper"},
      {{stt::SttModel::Whisper{"/models/bad-\xff.bin"}}, "/models/bad-\xff.bin"},
      {{stt::SttModel::Granite{}}, "granite-speech-5.0-2b"},
      {{remote}, "whisper/ggml-base.bin on http://studio.local:8080/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.model.label(), c.label);

  EXPECT_EQ((stt::SttModel{stt::SttModel::Granite{}}), (stt::SttModel{stt::SttModel::Granite{}}));
  EXPECT_EQ((stt::SttModel{stt::SttModel::Whisper{"/a.bin"}}), (stt::SttModel{stt::SttModel::Whisper{"/a.bin"}}));
  EXPECT_NE((stt::SttModel{stt::SttModel::Whisper{"/a.bin"}}), (stt::SttModel{stt::SttModel::Whisper{"/b.bin"}}));
  EXPECT_EQ(stt::SttModel{remote}, stt::SttModel{remote});
  // One differing field is enough to make two remote choices unequal, here timestamps going from
  // true to false.
  auto other = remote;
  other.timestamps = false;
  EXPECT_NE(stt::SttModel{remote}, stt::SttModel{other});
  // The engine counts as well as its data: a Whisper choice with an empty path is still not
  // Granite.
  EXPECT_NE((stt::SttModel{stt::SttModel::Granite{}}), (stt::SttModel{stt::SttModel::Whisper{""}}));
}

// Array elements are taken by position: providerId, baseUrl, model, requiresKey, timestamps. The
// last two may be left out, so ["p","b","m",true] requires a key and has timestamps false. In the
// object form an unknown member such as "extra" is skipped.
TEST(RemoteStt, ReadsAnObjectOrAnArrayOfThreeToFive) {
  using korvelith_lib::ipc::Decode;
  using korvelith_lib::ipc::Json;
  struct Case {
    const char* json;
    std::optional<stt::RemoteStt> want;
    // Read only when want is empty. An empty part is found in any text, so the row with six
    // elements checks that reading fails but not how the error is worded.
    const char* error_part = "";
  } cases[] = {
      {R"({"providerId":"p","baseUrl":"http://h/v1","model":"m","extra":[1]})", stt::RemoteStt{"p", "http://h/v1", "m"}},
      {R"({"providerId":"p","baseUrl":"b","model":"m","requiresKey":true,"timestamps":true})",
       stt::RemoteStt{"p", "b", "m", true, true}},
      {R"(["p","b","m"])", stt::RemoteStt{"p", "b", "m"}},
      {R"(["p","b","m",true])", stt::RemoteStt{"p", "b", "m", true, false}},
      {R"(["p","b","m",false,true])", stt::RemoteStt{"p", "b", "m", false, true}},
      {R"({"providerId":"p","baseUrl":"b"})", std::nullopt, "missing field `model`"},
      {R"({"providerId":"p","providerId":"q","baseUrl":"b","model":"m"})", std::nullopt, "duplicate field `providerId`"},
      {R"(["p","b"])", std::nullopt, "struct RemoteStt"},
      {R"(["p","b","m",true,true,1])", std::nullopt, ""},
      {R"("p b m")", std::nullopt, "expected struct RemoteStt"},
  };
  for (const auto& c : cases) {
    // The page's arguments arrive through the strict argument reader, which refuses a key
    // given twice before any record sees it; the record reader refuses it as well.
    auto parsed = korvelith_core::json::parse(c.json);
    // Rows that are to be refused must parse here too, the one with providerId given twice
    // included, so the refusals checked below come from the record reader and not from broken
    // JSON.
    ASSERT_TRUE(parsed) << c.json;
    // The same text is read in two ways, straight from its bytes and from the parsed tree, and an
    // accepted row must give the same record from both.
    auto from_value = korvelith_core::decode::from_bytes<stt::RemoteStt>(c.json);
    auto got = Decode<stt::RemoteStt>::from(Json(*parsed));
    if (c.want) {
      ASSERT_TRUE(from_value) << c.json << ": " << from_value.error().text();
      EXPECT_EQ(*from_value, *c.want) << c.json;
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      ASSERT_FALSE(from_value) << c.json;
      EXPECT_NE(from_value.error().text().find(c.error_part), std::string::npos) << from_value.error().text();
    }
  }
}

TEST(ParseRemote, ReadsOnlyTheDaemonsOwnSegments) {
  // The spaces at the start of the texts are kept, and a token keeps its text and times while its
  // "p" is dropped.
  const Segments two{{1500, 900, " second", std::nullopt}, {0, 1200, " first", std::vector<TranscriptToken>{{"first", 0, 600}}}};
  struct Case {
    std::string body;
    std::optional<Segments> want;
    std::string error_part = "";
  } cases[] = {
      // The OpenAI-style members are skipped; segments come back as sent, out of order,
      // an end before its start, tokens null or absent, a speaker label skipped.
      {R"({"text":"first second","segments":[{"start":0.0,"end":1.2}],"language":"en","duration":2.0,
          "korvelith":{"engine":"whisper","segments":[
            {"start_ms":1500,"end_ms":900,"text":" second","tokens":null,"speaker":"A"},
            {"start_ms":0,"end_ms":1200,"text":" first","tokens":[{"text":"first","start_ms":0,"end_ms":600,"p":0.9}]}]}}
          )",
       two},
      {R"({"korvelith":{"segments":[]}})", Segments{}},
      {R"({"text":"hi","segments":[{"start":0.0,"end":1.0,"text":"hi"}]})", std::nullopt, "missing field `korvelith`"},
      {R"({"korvelith":{}})", std::nullopt, "missing field `segments`"},
      {R"({"korvelith":{"segments":[{"start_ms":1.5,"end_ms":2,"text":"x"}]}})", std::nullopt, "floating point `1.5`"},
      {R"({"korvelith":{"segments":[{"start_ms":0,"start_ms":1,"end_ms":2,"text":"x"}]}})", std::nullopt,
       "duplicate field `start_ms`"},
      {R"({"korvelith":{"segments":[]},"korvelith":{"segments":[]}})", std::nullopt, "duplicate field `korvelith`"},
      {R"({"korvelith":{"segments":[{"start_ms":0,"end_ms":2}]}})", std::nullopt, "missing field `text`"},
      {R"({"korvelith":{"segments":[]}} {})", std::nullopt, "trailing characters"},
      {"<html>busy</html>", std::nullopt, "line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = stt::parse_remote(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.body;
      // The prefix says which step failed and the part from the table says why; both are checked,
      // so a row cannot pass by failing for another reason.
      EXPECT_TRUE(got.error().starts_with(kPrefix)) << got.error();
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
  // A trailing new line is only white space.
  EXPECT_TRUE(stt::parse_remote("{\"korvelith\":{\"segments\":[]}}\n\t "));
}

// What a loopback daemon was sent, and what it answers next.
struct Daemon {
  // The headers are optional so that one that was not sent differs from an empty one; the tests
  // rely on this to show that a key was withheld.
  struct Seen {
    std::string method, path;
    std::optional<std::string> authorization;
    std::string body;
    std::optional<std::string> content_type;
  };
  // Held by the handler, answer and take alike, so a request cannot get the status of one answer
  // with the body of another, and seen is not emptied while a request is being added.
  std::mutex mutex;
  std::vector<Seen> seen;
  int status = 200;
  std::string reply = R"({"text":"hi","korvelith":{"segments":[{"start_ms":0,"end_ms":800,"text":" hi"}]}})";
  korvelith_testing::HttpHeaders headers;
  // Declared last on purpose: the handler uses the members above through this, so they must exist
  // before the server starts and outlive it when the struct is destroyed.
  HttpTestServer server{[this](const HttpRequest& req, HttpExchange& ex) {
    std::lock_guard lock(mutex);
    // Recorded before the reply goes out, so once a caller has its reply, take finds the request.
    seen.push_back({req.method, req.path(), req.header("Authorization"), req.body, req.header("Content-Type")});
    ex.respond(status, reply, headers);
  }};

  // Holds for every later request until the next call. Leaving out the headers clears the earlier
  // ones, so a Location set for one case does not reach the next.
  void answer(int s, std::string body, korvelith_testing::HttpHeaders h = {}) {
    std::lock_guard lock(mutex);
    status = s;
    reply = std::move(body);
    headers = std::move(h);
  }
  std::vector<Seen> take() {
    std::lock_guard lock(mutex);
    // Empties the list as it hands it over, so each check sees only the requests since the
    // previous take.
    return std::exchange(seen, {});
  }
};

// The names of a multipart body's parts, in order.
std::vector<std::string> part_names(const std::string& body) {
  std::vector<std::string> out;
  // The match runs from the header's start to the quote that closes name, so a file part gives
  // "file" and not the file name that follows it.
  static const std::regex name(R"(Content-Disposition: form-data; name="([^"]*)\")");
  for (std::sregex_iterator it(body.begin(), body.end(), name), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// GoogleTest builds a new fixture for each test, so flags and engines changed by one test do not
// carry over to the next through these members.
class Stt : public ::testing::Test {
 protected:
  // Must stay above wav, whose initializer writes into s.tmp; members are initialized in the order
  // they are declared.
  speech_app::SpeechApp s;
  // 16000 samples at 16000 per second make one second, and the segments expected from both local
  // engines end at 1000 ms.
  fs::path wav = korvelith_testing::write_file(
      s.tmp / "take.wav", korvelith_speech::audio::encode_wav_i16(std::vector<std::int16_t>(16000, 200), 16000).value());

  std::expected<Segments, std::string> remote(stt::RemoteStt r, std::optional<std::string> language = std::nullopt,
                                              std::optional<fs::path> file = std::nullopt) {
    // Blocks until the transcription has ended, so a test can look at the daemon's requests right
    // after the call. Without a file the fixture's recording is used.
    return rt::block_on(stt::transcribe_wav(s.app, stt::SttModel{std::move(r)}, file.value_or(wav), std::move(language)));
  }
  void store_key(const std::string& id, const std::string& key) {
    // The id is the connection's providerId: a key stored under "studio" is the one found for a
    // RemoteStt whose first field is "studio".
    auto stored = korvelith_lib::secrets::operate_blocking(korvelith_lib::secrets::Namespace::ProviderKeys, id,
                                                           korvelith_lib::secrets::Set{korvelith_core::SecretString(key)});
    ASSERT_TRUE(stored) << stored.error().message;
  }
};

TEST_F(Stt, EachEngineGivesItsSegments) {
  // Whisper: the dictation state's flash-attention flag picks the server's flag.
  const fs::path model = korvelith_testing::write_file(s.models / "ggerganov/whisper.cpp/ggml-base.bin", "weights");
  const stt::SttModel whisper{stt::SttModel::Whisper{model.string()}};
  auto got = rt::block_on(stt::transcribe_wav(s.app, whisper, wav, "en"));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].end_ms, 1000);
  // Reads the recorded lines again on each call, so the same question can have a new answer after
  // a later step.
  auto has = [&](const std::string& line) {
    const auto lines = s.args_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("-fa"));
  EXPECT_FALSE(has("-nfa"));
  EXPECT_TRUE(has("field language=en"));
  // No "-nfa" line existed before this point, so finding one after warm shows that the changed
  // flag took effect without another transcription.
  s.set_flash_attn(false);
  ASSERT_TRUE(rt::block_on(stt::warm(s.app, whisper)));
  EXPECT_TRUE(has("-nfa"));
  // The engine reports the resolved path, so the expected one is resolved too; a temporary
  // directory reached through a symbolic link would not match otherwise.
  EXPECT_EQ(s.whisper->loaded_model(), fs::canonical(model).string());
  // The recording belongs to the caller: transcribing must leave it in place, and the steps below
  // use it again.
  EXPECT_TRUE(fs::exists(wav));

  // Granite: the language given is not passed on.
  const stt::SttModel granite{stt::SttModel::Granite{}};
  s.install_granite();
  // Drops what the Whisper steps recorded, so the lines read next come from Granite alone.
  fs::remove(s.args);
  got = rt::block_on(stt::transcribe_wav(s.app, granite, wav, "de"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Segments{{0, 1000, " hello", std::nullopt}}));
  std::vector<std::string> requests;
  for (const auto& line : s.args_lines())
    if (line.starts_with("request ")) requests.push_back(line);
  ASSERT_EQ(requests.size(), 1u);
  // The two letters may not occur anywhere in the line, so a word such as "model" in the request
  // would fail this check as well.
  EXPECT_EQ(requests[0].find("de"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("language"), std::string::npos) << requests[0];
  EXPECT_TRUE(rt::block_on(stt::warm(s.app, granite)));

  // Remote: the daemon's own segments; warming it sends nothing.
  Daemon daemon;
  const stt::RemoteStt r{"studio", daemon.server.url("/v1"), "whisper/ggml-base.bin"};
  ASSERT_TRUE(rt::block_on(stt::warm(s.app, stt::SttModel{r})));
  EXPECT_EQ(daemon.server.connection_count(), 0u);
  testing::internal::CaptureStderr();
  got = remote(r);
  // Fetched before the assertion below, which could leave the test early; GoogleTest allows one
  // capture of stderr at a time, and this call ends it.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error();
  // The parentheses around the expected value are needed: the preprocessor would take the commas
  // inside the braces for separators between macro arguments.
  EXPECT_EQ(*got, (Segments{{0, 800, " hi", std::nullopt}}));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[stt\] remote whisper/ggml-base\.bin done: 1 segments in \d+ms)"))) << log;
  EXPECT_TRUE(fs::exists(wav));

  // A choice's engine failing gives its own text.
  fs::remove_all(s.granite_dir);
  // The engine is still up from the warm call above. With it stopped and its directory gone, the
  // next transcription has to start over and finds nothing to load.
  s.granite->stop();
  EXPECT_EQ(error_of(rt::block_on(stt::transcribe_wav(s.app, granite, wav, std::nullopt))),
            korvelith_speech::granite::kNotDownloaded);
}

TEST_F(Stt, RemoteRequestsAndReplies) {
  Daemon daemon;
  const std::string base = daemon.server.url();
  const std::string url = base + "/audio/transcriptions";

  // A key is required and none is stored: nothing is sent.
  stt::RemoteStt keyed{"studio", base, "m", true};
  EXPECT_EQ(error_of(remote(keyed)), "the connection studio has no API key in the vault");
  EXPECT_EQ(daemon.server.connection_count(), 0u);

  // Stored and required: sent as a bearer token; stored but not required: not sent. Two
  // trailing slashes make no difference to the URL.
  store_key("studio", "sk-studio-1");
  auto sent = remote(keyed);
  ASSERT_TRUE(sent) << sent.error();
  auto seen = daemon.take();
  // One transcription makes exactly one request: a retry or a probe beforehand would show up as a
  // second entry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer sk-studio-1");
  EXPECT_EQ(seen[0].path, "/audio/transcriptions");
  ASSERT_TRUE(remote({"studio", base + "//", "m", false}));
  seen = daemon.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/audio/transcriptions");
  EXPECT_FALSE(seen[0].authorization);

  // The form: exactly three parts without a language, the language last with one.
  EXPECT_EQ(part_names(seen[0].body), (std::vector<std::string>{"file", "model", "response_format"}));
  EXPECT_TRUE(seen[0].content_type && seen[0].content_type->starts_with("multipart/form-data; boundary="));
  // Two literals joined into one: the raw one holds the quotes unescaped, while the line breaks
  // need an ordinary literal, as \r\n in a raw string would be four plain characters. The part is
  // called audio.wav although the file on disk is take.wav.
  EXPECT_NE(seen[0].body.find(R"(name="file"; filename="audio.wav")" "\r\nContent-Type: audio/wav\r\n"),
            std::string::npos);
  // The whole file must appear in the body unbroken, byte for byte.
  EXPECT_NE(seen[0].body.find(korvelith_testing::read_file(wav)), std::string::npos);
  EXPECT_NE(seen[0].body.find("name=\"response_format\"\r\n\r\nverbose_json\r\n"), std::string::npos);
  ASSERT_TRUE(remote({"studio", base, "m"}, "fr"));
  seen = daemon.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(part_names(seen[0].body), (std::vector<std::string>{"file", "model", "response_format", "language"}));
  EXPECT_NE(seen[0].body.find("name=\"language\"\r\n\r\nfr\r\n"), std::string::npos);

  // Replies outside 2xx and replies in the wrong form.
  struct Case {
    int status;
    std::string body;
    // The model's name, then the message of a JSON error if it is a string, otherwise the body as
    // it came: a message of 42 gives back the whole JSON, and " engine crashed\n" keeps its space
    // and line break. Empty marks the 200 reply, which fails in the parser because it has no
    // korvelith member.
    std::string error;
  } cases[] = {
      {401, R"({"error":{"message":"invalid api key","type":"authentication_error"}})", "m: invalid api key"},
      {500, " engine crashed\n", "m:  engine crashed\n"},
      {400, R"({"error":{"message":42}})", R"(m: {"error":{"message":42}})"},
      {302, "moved", "m: moved"},
      {200, R"({"text":"hi","segments":[],"language":"en","duration":1.0})", ""},
  };
  for (const auto& c : cases) {
    korvelith_testing::HttpHeaders headers;
    // The target is on the same server, so a client that followed the redirect would leave a
    // request for /elsewhere among those the loop at the end goes through.
    if (c.status == 302) headers.emplace_back("Location", daemon.server.url("/elsewhere"));
    daemon.answer(c.status, c.body, headers);
    // The key is required and still stored, so each of these requests carries it; without that the
    // check on the redirect would say nothing about the key.
    const std::string error = error_of(remote({"studio", base, "m", true}));
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with(kPrefix)) << error;
      EXPECT_NE(error.find("`korvelith`"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // The redirect was not followed, so the key went nowhere else.
  for (const auto& s : daemon.take()) EXPECT_EQ(s.path, "/audio/transcriptions");

  // A WAV that cannot be read, and a daemon that is gone.
  EXPECT_EQ(error_of(remote({"studio", base, "m"}, std::nullopt, s.tmp / "none.wav")),
            "read " + (s.tmp / "none.wav").string() + ": No such file or directory");
  // Comes last, since nothing can be answered afterwards. Only the start of the message is
  // compared, as the rest is the reason the connection failed, which can differ between systems.
  daemon.server.stop();
  const std::string gone = error_of(remote({"studio", base, "m"}));
  EXPECT_TRUE(gone.starts_with("post " + url + ": ")) << gone;
}

}  // namespace
