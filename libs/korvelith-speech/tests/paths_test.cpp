/*
 * Checks what is reported about speech model folders: whether the required entries are there, how
 * many bytes the sized files hold and how many voices can be used. The first test fills folders
 * step by step and hands them to status_for; the second points HOME at a temporary folder and
 * checks the paths and states derived from it. A status is a snapshot, so a changed folder needs a
 * new call.
 */
#include "korvelith_speech/paths.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/json.hpp"
#include "korvelith_testing/testing.hpp"

namespace sp = korvelith_speech::paths;
namespace fs = std::filesystem;
using korvelith_speech::engines::TtsEngine;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

TEST(SpeechModelStatus, RequiredEntriesSizesAndVoices) {
  TempDir tmp;
  // Kokoro without tokens.txt: not downloaded, yet the sized files count.
  const fs::path kokoro = tmp / "kokoro";
  write_file(kokoro / "model.onnx", std::string(1000, 'm'));
  write_file(kokoro / "voices.bin", std::string(24, 'v'));
  fs::create_directories(kokoro / "espeak-ng-data");
  auto k = sp::status_for(kokoro, TtsEngine::Kokoro);
  EXPECT_FALSE(k.downloaded);
  EXPECT_EQ(k.size_bytes, 1024u);
  // The voice count stays 0 until the model counts as downloaded, although voices.bin is already
  // there.
  EXPECT_EQ(k.voice_count, 0u);
  write_file(kokoro / "tokens.txt", "t");
  k = sp::status_for(kokoro, TtsEngine::Kokoro);
  EXPECT_TRUE(k.downloaded);
  EXPECT_EQ(k.voice_count, 53u);
  EXPECT_EQ(k.size_bytes, 1024u);  // tokens.txt is not a sized file

  // Breeze: the audio tokenizer is a folder whose model file is sized.
  const fs::path breeze = tmp / "breeze";
  for (auto f : {"config.json", "tokenizer.json", "tokenizer_config.json"}) write_file(breeze / f, "{}");
  write_file(breeze / "model.safetensors", std::string(300, 'x'));
  write_file(breeze / "audio_tokenizer/model.safetensors", std::string(7, 'y'));
  auto b = sp::status_for(breeze, TtsEngine::Breeze);
  EXPECT_TRUE(b.downloaded);
  // 300 + 7 from the two model files; the six bytes of the three JSON files are left out.
  EXPECT_EQ(b.size_bytes, 307u);
  EXPECT_EQ(b.voice_count, 16u);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(korvelith_core::json::dump(b.to_json()),
            R"({"engine":"breeze","downloaded":true,"dir":")" + breeze.string() +
                R"(","size_bytes":307,"voice_count":16,"name":"breeze-tts-2-8bit","system_voices":false})");

  auto none = sp::status_for(tmp / "missing", TtsEngine::StepAudio);
  // A missing folder is an ordinary answer and not an error, and the model's name is still filled
  // in.
  EXPECT_FALSE(none.downloaded);
  EXPECT_EQ(none.size_bytes, 0u);
  EXPECT_EQ(none.name, "step-audio-editx-8bit");
}

TEST(SpeechModelFolders, UnderTheModelsFolder) {
  TempDir tmp;
  korvelith_testing::ScopedEnv home("HOME", (tmp / "home").string());
  const fs::path models = fs::path(sp::models_root().value());
  EXPECT_EQ(sp::model_dir(TtsEngine::Voxtral).value(), models / "tts/voxtral-4b-tts-bf16");
  EXPECT_EQ(sp::chatterbox_voices_dir().value(), models / "tts/chatterbox-voices");
  EXPECT_FALSE(fs::exists(models));  // nothing is created
  auto status = sp::tts_status(TtsEngine::Chatterbox);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dir, (models / "tts/chatterbox-fp16").string());
  EXPECT_FALSE(status->downloaded);
  // Kokoro speaks with the system's espeak-ng voices: ready with no folder at all.
  auto kokoro = sp::tts_status(TtsEngine::Kokoro);
  ASSERT_TRUE(kokoro);
  // Unlike status_for on the incomplete folder above, tts_status can report Kokoro as ready on the
  // system's voices alone; the size of 0 shows that no model files are involved.
  EXPECT_TRUE(kokoro->downloaded && kokoro->system_voices);
  EXPECT_EQ(kokoro->voice_count, 53u);
  EXPECT_EQ(kokoro->size_bytes, 0u);
  EXPECT_EQ(korvelith_core::json::dump(
                sp::SttModelStatus{korvelith_speech::engines::SttEngine::Granite, false, "d", 0}.to_json()),
            R"({"engine":"granite","downloaded":false,"dir":"d","size_bytes":0})");
}
