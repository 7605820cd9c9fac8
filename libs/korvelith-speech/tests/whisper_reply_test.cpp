/*
 * Covers two parts of the whisper code: turning a server's JSON reply into timed segments, and
 * finding model files on disk. Replies that should read go through segments_of, which chains
 * WhisperServerJson::parse and into_segments; the failure cases call parse directly.
 * is_whisper_model judges one path by its name, while list_models walks a temporary folder with
 * nested files and links.
 */
#include <gtest/gtest.h>

#include "korvelith_core/json.hpp"
#include "korvelith_speech/whisper.hpp"
#include "korvelith_testing/testing.hpp"

namespace wh = korvelith_speech::whisper;
namespace fs = std::filesystem;
using korvelith_speech::transcript::TranscriptSegment;
using korvelith_speech::transcript::TranscriptToken;

namespace {
std::vector<TranscriptSegment> segments_of(const std::string& body) {
  auto reply = wh::WhisperServerJson::parse(body);
  // ASSERT macros need a void function, so a failed parse is recorded here and the caller goes on
  // with an empty list.
  EXPECT_TRUE(reply) << body << ": " << (reply ? "" : reply.error());
  return reply ? std::move(*reply).into_segments() : std::vector<TranscriptSegment>{};
}
}  // namespace

TEST(WhisperReply, NoSpeechDropAndKeptSegments) {
  struct Case {
    double no_speech, logprob;
    bool kept;
  };
  // A drop needs both a no_speech above 0.6 and a logprob below -1.0. The second and third rows
  // each sit exactly on one bound and are kept, although their other value qualifies.
  const Case cases[] = {{0.61, -1.2, false}, {0.6, -1.2, true}, {0.9, -1.0, true}, {0.0, 0.0, true}};
  for (const auto& c : cases) {
    const std::string body = R"({"segments":[{"start":0,"end":1,"text":" x","no_speech_prob":)" +
                             std::to_string(c.no_speech) + R"(,"avg_logprob":)" + std::to_string(c.logprob) + "}]}";
    // Capture must start before the reply is processed and end in the same pass, because
    // GoogleTest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    auto got = segments_of(body);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << body;
    if (!c.kept)
      EXPECT_NE(err.find("[whisper] dropped no-speech segment (no_speech=0.61, logprob=-1.20): \"x\""),
                std::string::npos)
          << err;
  }
}

TEST(WhisperReply, TimesTextAndTokens) {
  // Seconds become whole milliseconds, truncated toward zero: 1.2345 gives 1234, -0.0019 gives -1,
  // and 1e300 saturates at the int64_t maximum. Words without a start are left out, and a segment
  // with no timed word gets no tokens at all rather than an empty list.
  auto got = segments_of(R"({"task":"transcribe","segments":[
      {"id":0,"start":1.2345,"end":2,"text":" Hello\n","words":[
         {"word":" Hel","start":1.2345,"end":1.5,"probability":0.5},
         {"word":"lo","start":null,"end":1.9},
         {"word":"!","end":1.9}]},
      {"start":-0.0019,"end":1e300,"text":" all","words":[{"word":" all"}]},
      {"start":3,"end":4,"text":"x"}]})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (TranscriptSegment{1234, 2000, " Hello\n", std::vector<TranscriptToken>{{" Hel", 1234, 1500}}}));
  EXPECT_EQ(got[1], (TranscriptSegment{-1, std::numeric_limits<std::int64_t>::max(), " all", std::nullopt}));
  EXPECT_FALSE(got[2].tokens);
  EXPECT_TRUE(segments_of(R"({"text":"no segments here"})").empty());
}

TEST(WhisperReply, ReadFailures) {
  // A null or missing word start is accepted above, but one of the wrong type fails the whole
  // reply.
  for (const char* body : {R"({"segments":[{"start":0,"text":"x"}]})", R"({"segments":[{"start":0,"end":1}]})",
                           R"({"segments":[{"start":"0","end":1,"text":"x"}]})",
                           R"({"segments":[],"segments":[]})", R"({"segments":[{"start":0,"end":1,"text":"x","words":[{"start":"a"}]}]})",
                           "not json", "[]"}) {
    EXPECT_FALSE(wh::WhisperServerJson::parse(body)) << body;
  }
}

TEST(WhisperModels, RecognisedNames) {
  struct Case {
    const char* path;
    bool model;
  };
  // The last part of the path must end in .bin and carry ggml- or whisper, in lower case. The byte
  // FF cannot occur in UTF-8, and that name is refused although the rest of it fits.
  const Case cases[] = {
      {"ggml-base.en.bin", true},      {"my-whisper-model.bin", true}, {"/m/sub/ggml-small.bin", true},
      {"ggml-base.en.bin.part", false}, {"Whisper.bin", false},        {"ggml-tiny.BIN", false},
      {"model.gguf", false},           {"ggml-x", false},              {"/m/ggml-dir/", false},
      {"notes-whisper.txt", false},    {"\xff-whisper.bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wh::is_whisper_model(c.path), c.model) << c.path;
}

TEST(WhisperModels, ListingDepthOrderAndMissingFolder) {
  korvelith_testing::TempDir tmp;
  const fs::path root = tmp / "models";
  korvelith_testing::write_file(root / "b/ggml-x.bin", "xx");
  korvelith_testing::write_file(root / "a/ggml-y.bin", "yyy");
  korvelith_testing::write_file(root / "a/readme.txt", "no");
  // A model six folders down is still listed, one seven down is not.
  korvelith_testing::write_file(root / "1/2/3/4/5/6/ggml-deep6.bin", "6");
  korvelith_testing::write_file(root / "1/2/3/4/5/6/7/ggml-deep7.bin", "7");
  fs::create_symlink(root / "a/ggml-y.bin", root / "whisper-link.bin");
  // Links that lead out of the folder are no models.
  korvelith_testing::write_file(tmp / "outside/ggml-far.bin", "far");
  fs::create_symlink(tmp / "outside/ggml-far.bin", root / "ggml-far.bin");
  fs::create_directory_symlink(tmp / "outside", root / "away");
  auto got = wh::list_models(root);
  std::vector<std::string> names;
  for (const auto& m : got) names.push_back(m.name);
  // Names are relative to root and sorted, whatever the order of creation: b was written before a.
  EXPECT_EQ(names, (std::vector<std::string>{"1/2/3/4/5/6/ggml-deep6.bin", "a/ggml-y.bin", "b/ggml-x.bin",
                                             "whisper-link.bin"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].path, (root / "a/ggml-y.bin").string());
  EXPECT_EQ(got[1].size_bytes, 3u);
  EXPECT_NE(got[3].size_bytes, 3u);  // the link's own length, not its target's
  // The path is pasted into the expected JSON unescaped, so the temporary folder's path must hold
  // no character that JSON escapes.
  EXPECT_EQ(korvelith_core::json::dump(got[2].to_json()),
            R"({"path":")" + (root / "b/ggml-x.bin").string() + R"(","name":"b/ggml-x.bin","size_bytes":2,"loaded":false})");
  EXPECT_TRUE(wh::list_models(tmp / "missing").empty());
}
