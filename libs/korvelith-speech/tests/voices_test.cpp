/*
 * Checks the voice catalogue and the code that reads, searches and writes it. for_engine hands out
 * one engine's finished catalogue, whose counts, ids and keys are pinned here, and resolve turns
 * free text into an id from it. The last test starts a stage earlier: it feeds hand-written JSON
 * to parse_document and passes one engine's entry to flatten, which merges grouped and ungrouped
 * voices into one list. Expected values mirror the catalogue data, so the two have to change
 * together.
 */
#include "korvelith_speech/voices.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <gtest/gtest.h>

#include "korvelith_core/json.hpp"

using korvelith_speech::engines::kTtsEngines;
using korvelith_speech::engines::TtsEngine;
namespace voices = korvelith_speech::voices;
using voices::Json;

namespace {

// The cast matters because std::tolower is undefined for negative values other than EOF, and a
// plain char can be negative for bytes above 0x7f.
std::string folded(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string written(const voices::Voice& v) { return korvelith_core::json::dump(Json(v)); }

}  // namespace

TEST(VoiceCatalogue, ShippedDocumentKeepsItsRules) {
  struct Row {
    TtsEngine engine;
    std::size_t voices, edits;
    std::uint32_t default_id;
    const char* default_key;
  };
  const Row rows[] = {{TtsEngine::Kokoro, 53, 0, 3, "af_heart"},   {TtsEngine::Chatterbox, 7, 0, 0, "default"},
                      {TtsEngine::Voxtral, 5, 0, 1, "casual_male"}, {TtsEngine::Fish, 16, 0, 0, "aria"},
                      {TtsEngine::Breeze, 16, 0, 0, "aria"},        {TtsEngine::StepAudio, 16, 9, 0, "aria"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine.id()));
    const auto& e = voices::for_engine(row.engine);
    // A mismatch ends the test here, so an empty list never reaches *ids.rbegin() below, which
    // needs an element.
    ASSERT_EQ(e.voices.size(), row.voices);
    EXPECT_EQ(e.edits.size(), row.edits);
    EXPECT_EQ(e.default_id, row.default_id);
    std::set<std::uint32_t> ids;
    std::set<std::string> keys;
    // Stays empty when no voice carries default_id, so the comparison below also proves that the
    // default exists.
    std::string default_key;
    for (const auto& v : e.voices) {
      ids.insert(v.id);
      keys.insert(folded(v.key));
      if (v.id == e.default_id) default_key = v.key;
    }
    // Distinct ids with a highest id of count - 1 leave no gaps: Kokoro's 53 voices must use
    // exactly 0 to 52, in whatever list order.
    EXPECT_EQ(ids.size(), row.voices);
    EXPECT_EQ(*ids.rbegin(), row.voices - 1);
    // Keys must differ by more than case, because resolve ignores case and could not tell such a
    // pair apart.
    EXPECT_EQ(keys.size(), row.voices);
    EXPECT_EQ(default_key, row.default_key);
  }
  // Kokoro's ids are the keys' positions in byte order; its groups hold their prefix letter.
  const auto& kokoro = voices::for_engine(TtsEngine::Kokoro).voices;
  // Sorting a copy gives each key its byte-order position, which must equal its id: af_heart has
  // id 3, so exactly three keys sort before it.
  std::vector<std::string> sorted;
  for (const auto& v : kokoro) sorted.push_back(v.key);
  std::ranges::sort(sorted);
  for (const auto& v : kokoro) {
    EXPECT_EQ(sorted[v.id], v.key);
    EXPECT_EQ(v.gender, v.key[1] == 'f' ? "female" : "male");
    EXPECT_FALSE(v.file);
  }
  EXPECT_EQ(kokoro.front().key, "af_heart");
  EXPECT_EQ(kokoro.front().group, "English (US)");
  EXPECT_EQ(kokoro.back().key, "zm_yunyang");
  EXPECT_EQ(kokoro.back().id, 52u);
  EXPECT_EQ(kokoro.back().group, "Chinese (Mandarin)");

  const auto& chatterbox = voices::for_engine(TtsEngine::Chatterbox).voices;
  EXPECT_FALSE(chatterbox[0].file);
  EXPECT_TRUE(std::ranges::none_of(chatterbox, [](const auto& v) { return v.group.has_value(); }));
  EXPECT_EQ(voices::for_engine(TtsEngine::Voxtral).voices[1].name, "Casual (male)");
  const auto& step = voices::for_engine(TtsEngine::StepAudio);
  EXPECT_EQ(step.voices[6].file, "alder_20s.wav");
  EXPECT_EQ(step.voices[8].file, "cedar.wav");
  EXPECT_EQ(voices::for_engine(TtsEngine::Fish).voices, voices::for_engine(TtsEngine::Breeze).voices);
  EXPECT_EQ(step.edits.front(), (voices::Edit{"emotion:happy", "Happy"}));
  EXPECT_EQ(step.edits.back(), (voices::Edit{"style:exaggerated", "Exaggerated"}));
}

TEST(VoiceCatalogue, ResolveTakesNumbersKeysThenLabels) {
  struct Row {
    TtsEngine engine;
    const char* text;
    std::optional<std::uint32_t> id;
  };
  // Case and surrounding space, a non-breaking one included, are ignored. Text that reads as a
  // number is tried as an id and goes no further, so "53" fails when ids end at 52. One plus sign
  // is accepted, two are not. 4294967296 is 2^32 and would wrap to the valid id 0 if cut to 32
  // bits. Edits are not voices, so neither the label nor the id of one resolves.
  const Row rows[] = {
      {TtsEngine::Kokoro, "3", 3},           {TtsEngine::Kokoro, " 3 ", 3},
      {TtsEngine::Kokoro, "+3", 3},          {TtsEngine::Kokoro, "af_heart", 3},
      {TtsEngine::Kokoro, "AF_HEART", 3},    {TtsEngine::Kokoro, "heart", 3},
      {TtsEngine::Kokoro, "\u00a0heart\t", 3},
      {TtsEngine::Kokoro, "53", std::nullopt},  // a number is never a key or a label
      {TtsEngine::Kokoro, "-1", std::nullopt},  {TtsEngine::Kokoro, "3.0", std::nullopt},
      {TtsEngine::Kokoro, "++3", std::nullopt}, {TtsEngine::Kokoro, "99999999999", std::nullopt},
      {TtsEngine::Kokoro, "4294967296", std::nullopt}, {TtsEngine::Kokoro, "", std::nullopt},
      {TtsEngine::Kokoro, "  ", std::nullopt},
      // Shared labels give the first in catalogue order.
      {TtsEngine::Kokoro, "alpha", 31},      {TtsEngine::Kokoro, "dora", 28},
      {TtsEngine::Kokoro, "alex", 29},       {TtsEngine::Kokoro, "santa", 19},
      {TtsEngine::Voxtral, "casual (male)", 1}, {TtsEngine::Chatterbox, "default", 0},
      {TtsEngine::StepAudio, "happy", std::nullopt}, {TtsEngine::StepAudio, "emotion:happy", std::nullopt},
      {TtsEngine::Fish, "WILLOW", 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine.id()) + " '" + row.text + "'");
    EXPECT_EQ(voices::resolve(row.engine, row.text), row.id);
  }
}

TEST(VoiceCatalogue, WrittenMembersAreAlphabeticalWithoutAbsentOnes) {
  const auto& kokoro = voices::for_engine(TtsEngine::Kokoro).voices;
  // The j delimiter is needed because "English (US)" contains a bracket followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(written(kokoro[0]), R"j({"gender":"female","group":"English (US)","id":3,"key":"af_heart","name":"Heart"})j");
  const auto& chatterbox = voices::for_engine(TtsEngine::Chatterbox).voices;
  EXPECT_EQ(written(chatterbox[0]), R"({"id":0,"key":"default","name":"Default"})");
  EXPECT_EQ(written(chatterbox[1]), R"({"file":"aria.wav","id":1,"key":"aria","name":"Aria"})");
  EXPECT_EQ(korvelith_core::json::dump(Json(voices::for_engine(TtsEngine::StepAudio).edits[7])),
            R"({"id":"style:whisper","name":"Whisper"})");
}

TEST(VoiceCatalogue, ReaderRefusesBrokenDocumentsAndSkipsUnknownMembers) {
  // The other five engines get a minimal valid entry, since a document without them is refused. A
  // failure below can then come only from the kokoro part.
  const std::string others = R"("chatterbox":{"default":0},"voxtral":{"default":0},"fish":{"default":0},)"
                             R"("breeze":{"default":0},"step_audio":{"default":0})";
  auto doc = [&](const std::string& kokoro) { return "{\"kokoro\":" + kokoro + "," + others + "}"; };

  // The members "reader", "extra" and "x" are skipped, and a null file counts as absent.
  auto ok = voices::parse_document(
      doc(R"({"voices":[{"id":1,"key":"b","name":"B","text":"t","reader":"r","extra":[1]}],"default":1,)"
          R"("groups":[{"label":"G","voices":[{"id":0,"key":"a","name":"A","group":"old","file":null}]}],"x":null})"));
  ASSERT_TRUE(ok) << ok.error();
  auto flat = voices::flatten(std::move((*ok)[0]));
  ASSERT_EQ(flat.voices.size(), 2u);
  EXPECT_EQ(flat.voices[0].key, "b");  // ungrouped voices come first
  EXPECT_FALSE(flat.voices[0].group);
  EXPECT_EQ(flat.voices[1].group, "G");  // the group's label replaces the voice's own
  EXPECT_FALSE(flat.voices[1].file);
  EXPECT_EQ(flat.default_id, 1u);

  // Each entry breaks one rule, so a failure points at that rule. 4294967296 is one more than the
  // largest uint32_t. A null gender is refused although a null file passes above, and an empty
  // object does not stand in for an empty array.
  const char* broken[] = {
      R"({"default":0,"default":1})",                                  // a member twice
      R"({})",                                                          // no default
      R"({"default":-1})",                                              // not unsigned
      R"({"default":4294967296})",                                      // beyond 32 bits
      R"({"default":1.0})",                                             // not an integer
      R"({"default":0,"voices":[{"id":0,"key":"a"}]})",                 // no name
      R"({"default":0,"voices":[{"id":0,"key":"a","name":3}]})",        // wrong type
      R"({"default":0,"voices":[{"id":0,"key":"a","name":"A","gender":null}]})",
      R"({"default":0,"groups":[{"voices":[]}]})",                      // a group without label
      R"({"default":0,"edits":[{"id":"x"}]})",
      R"({"default":0,"voices":{}})",
  };
  for (const char* kokoro : broken) EXPECT_FALSE(voices::parse_document(doc(kokoro))) << kokoro;
  EXPECT_FALSE(voices::parse_document("{\"kokoro\":{\"default\":0}}"));  // an engine missing
  EXPECT_FALSE(voices::parse_document("[]"));
}
