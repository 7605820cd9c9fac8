/*
 * Checks how transcript segments are joined into text and how they are read from and written to
 * JSON. Joining and writing start from segments built here; reading goes through parse_segments or
 * tokens_from_json, which return either the values or an error naming the field at fault. Unknown
 * keys are ignored, but wrong types and missing fields are refused.
 */
#include "korvelith_speech/transcript.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/json.hpp"

namespace tr = korvelith_speech::transcript;
using tr::TranscriptSegment;
using tr::TranscriptToken;

namespace {
TranscriptSegment seg(std::string text) { return TranscriptSegment{0, 0, std::move(text), std::nullopt}; }
}  // namespace

TEST(TranscriptJoinedText, TrimsUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  // Texts are joined with nothing between them, so "Hello" and "world" become "Helloworld".
  // Trimming comes after joining: in the last case the line break and space between the two texts
  // stay.
  const Case cases[] = {
      {{" Hello", " world."}, "Hello world."},
      {{"Hello", "world"}, "Helloworld"},
      {{}, ""},
      {{"  ", "\t\n"}, ""},
      // No-break, ideographic and line-separator spaces are white space ...
      {{"\u00A0\u3000 a  b\u2028"}, "a  b"},
      // ... a zero-width space and other format characters are not.
      {{"\u200Bword\u200B"}, "\u200Bword\u200B"},
      {{" x\r\n", " y \u0085"}, "x\r\n y"},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptSegment> segs;
    for (const auto& t : c.texts) segs.push_back(seg(t));
    EXPECT_EQ(tr::joined_text(segs), c.want);
  }
}

TEST(TranscriptJson, WritesKeysInOrderAndLeavesAbsentTokensOut) {
  TranscriptSegment with{-5, 1200, " Hi", std::vector<TranscriptToken>{{" Hi", 0, 300}}};
  EXPECT_EQ(korvelith_core::json::dump(with.to_json()),
            R"({"start_ms":-5,"end_ms":1200,"text":" Hi","tokens":[{"text":" Hi","start_ms":0,"end_ms":300}]})");
  // Tokens that are null and tokens that are absent read alike, and neither is written back. The
  // second input also has its keys in another order and one unknown key.
  for (const char* in : {R"([{"start_ms":1,"end_ms":2,"text":"a","tokens":null}])",
                         R"([{"text":"a","end_ms":2,"start_ms":1,"source":{"any":[1,2]}}])"}) {
    auto got = tr::parse_segments(in);
    ASSERT_TRUE(got) << in << ": " << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_FALSE((*got)[0].tokens);
    EXPECT_EQ(korvelith_core::json::dump(tr::to_json(*got)), R"([{"start_ms":1,"end_ms":2,"text":"a"}])");
  }
}

TEST(TranscriptJson, ReadingRefusesWhatIsNotASegment) {
  struct Case {
    const char* json;
    const char* error_part;  // nullptr: reads
  };
  // Times must be written as integers: 1500.0 and 1e3 are refused although their values are whole.
  // The largest signed 64-bit number reads and one more does not. Negative times and an end before
  // the start are accepted, while a repeated key is an error.
  const Case cases[] = {
      {R"([{"start_ms":-1500,"end_ms":0,"text":""}])", nullptr},
      {R"([{"start_ms":9223372036854775807,"end_ms":0,"text":""}])", nullptr},
      {R"([{"start_ms":1500.0,"end_ms":0,"text":""}])", "start_ms"},
      {R"([{"start_ms":1e3,"end_ms":0,"text":""}])", "start_ms"},
      {R"([{"start_ms":9223372036854775808,"end_ms":0,"text":""}])", "start_ms"},
      {R"([{"start_ms":"1","end_ms":0,"text":""}])", "start_ms"},
      {R"([{"start_ms":null,"end_ms":0,"text":""}])", "start_ms"},
      {R"([{"start_ms":0,"end_ms":0}])", "missing field `text`"},
      {R"([{"start_ms":0,"start_ms":1,"end_ms":0,"text":""}])", "start_ms"},
      {R"([{"start_ms":0,"end_ms":0,"text":"","tokens":[{"text":"a","start_ms":0}]}])", "missing field `end_ms`"},
      {R"([{"start_ms":0,"end_ms":0,"text":"","tokens":[{"text":"a","start_ms":0,"end_ms":0.5}]}])", "end_ms"},
      {R"([{"start_ms":0,"end_ms":0,"text":"ok"},{"start_ms":0,"end_ms":0}])", "segment 1"},
  };
  for (const auto& c : cases) {
    auto got = tr::parse_segments(c.json);
    if (!c.error_part) {
      EXPECT_TRUE(got) << c.json << ": " << got.error();
      // Cases that read successfully have no error_part, so they must not reach the find() below.
      continue;
    }
    ASSERT_FALSE(got) << c.json;
    // Segments are numbered from 0 in errors, so "segment 1" is the second one in the list.
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.json << ": " << got.error();
  }
}

TEST(TranscriptJson, TokensReadOnTheirOwn) {
  // A bare token array is read by the same rules: key order does not matter and the extra "p" is
  // ignored.
  auto tokens = tr::tokens_from_json(korvelith_core::json::Json::parse(
      R"([{"end_ms":9,"start_ms":3,"text":" w","p":0.5}])"));
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(*tokens, (std::vector<TranscriptToken>{{" w", 3, 9}}));
}
