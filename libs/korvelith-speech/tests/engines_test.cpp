/*
 * Pins down the names of the speech engines in the forms in which they are written and read: ids,
 * display names, debug names and JSON. One table ties the text-to-speech engines to their order in
 * kTtsEngines; another feeds JSON to from_json and compares either the engine or part of the
 * error. Reading is strict: case and spacing must match, and an object is accepted when its single
 * key is an engine and the value is null.
 */
#include "korvelith_speech/engines.hpp"

#include <gtest/gtest.h>

using korvelith_speech::engines::Json;
using korvelith_speech::engines::kTtsEngines;
using korvelith_speech::engines::SttEngine;
using korvelith_speech::engines::TtsEngine;

namespace {
// Part of the error for an unknown name. The ids stand in the order of kTtsEngines, so adding or
// moving an engine changes this text too.
constexpr const char* kSixIds =
    "expected one of `kokoro`, `chatterbox`, `voxtral`, `fish`, `breeze`, `step_audio`";
}

TEST(TtsEngineNames, IdsDisplayNamesAndOrder) {
  struct Row {
    TtsEngine engine;
    const char *id, *display, *debug;
  };
  const Row rows[] = {
      {TtsEngine::Kokoro, "kokoro", "Kokoro", "Kokoro"},
      {TtsEngine::Chatterbox, "chatterbox", "Chatterbox", "Chatterbox"},
      {TtsEngine::Voxtral, "voxtral", "Voxtral", "Voxtral"},
      {TtsEngine::Fish, "fish", "Fish S2 Pro", "Fish"},
      {TtsEngine::Breeze, "breeze", "Breeze TTS 2", "Breeze"},
      {TtsEngine::StepAudio, "step_audio", "Step-Audio-EditX", "StepAudio"},
  };
  // A length mismatch has to end the test here, because the loop indexes kTtsEngines by the
  // table's length.
  ASSERT_EQ(std::size(rows), kTtsEngines.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(kTtsEngines[i], rows[i].engine);
    EXPECT_EQ(rows[i].engine.index(), i);
    EXPECT_EQ(rows[i].engine.id(), rows[i].id);
    EXPECT_EQ(rows[i].engine.display_name(), rows[i].display);
    EXPECT_EQ(rows[i].engine.debug_name(), rows[i].debug);
    EXPECT_EQ(Json(rows[i].engine), Json(rows[i].id));
  }
}

TEST(TtsEngineNames, FromIdIsExact) {
  EXPECT_EQ(TtsEngine::from_id("step_audio"), TtsEngine::StepAudio);
  for (const char* bad : {"Step_Audio", "stepaudio", " kokoro", "", "kokoro "}) EXPECT_FALSE(TtsEngine::from_id(bad)) << bad;
}

TEST(TtsEngineNames, JsonReading) {
  struct Case {
    const char* json;
    // Where want is empty, error_part must be set: the failure branch hands it to find(), which
    // may not be given a null pointer.
    std::optional<TtsEngine> want;
    const char* error_part;
  };
  const Case cases[] = {
      {R"("breeze")", TtsEngine::Breeze, nullptr},
      {R"({"fish": null})", TtsEngine::Fish, nullptr},
      {R"("Breeze")", std::nullopt, kSixIds},
      {R"({"nope": null})", std::nullopt, kSixIds},
      {"4", std::nullopt, "invalid type: integer `4`"},
      {"null", std::nullopt, "invalid type: null"},
      {R"({"fish": 1})", std::nullopt, "invalid type"},
      {R"({"fish": null, "kokoro": null})", std::nullopt, "invalid type: map"},
  };
  for (const auto& c : cases) {
    auto got = TtsEngine::from_json(Json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.json << ": " << got.error();
    }
  }
}

TEST(SttEngineNames, JsonReadingAndWriting) {
  EXPECT_EQ(Json(SttEngine(SttEngine::Whisper)), Json("whisper"));
  EXPECT_EQ(Json(SttEngine(SttEngine::Granite)), Json("granite"));
  EXPECT_EQ(SttEngine::from_json(Json::parse(R"({"granite": null})")), SttEngine::Granite);
  EXPECT_EQ(SttEngine::from_json(Json("whisper")), SttEngine::Whisper);
  auto bad = SttEngine::from_json(Json("Whisper"));
  ASSERT_FALSE(bad);
  // With two names the error reads "`a` or `b`", not the "one of" list that the six text-to-speech
  // ids get.
  EXPECT_EQ(bad.error(), "unknown variant `Whisper`, expected `whisper` or `granite`");
  auto number = SttEngine::from_json(Json(1));
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().starts_with("invalid type: integer `1`")) << number.error();
}
