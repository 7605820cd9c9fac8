// A meeting recording keeps the shared microphone: while a start is reserved, dictation,
// push-to-talk and voice chat refuse it, and once the reservation goes they get it again.

#include "korvelith_lib/recording/mic_hold.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/recording/state.hpp"
#include "korvelith_native/global_shortcuts.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace dictation = korvelith_lib::dictation;
namespace gs = korvelith_native::global_shortcuts;
namespace recording = korvelith_lib::recording;

// Gives dictation one hotkey for itself and one for push-to-talk, reserves a recording start, and
// then tries three ways to get the microphone. The two shortcuts report their refusal as events,
// while the voice chat claim returns it as an error. The reservation lasts as long as the object
// that reserve_start() returned, so leaving the inner block frees the microphone, and the same
// claim then succeeds.
TEST(MicHold, AReservedRecordingRefusesDictationPushToTalkAndVoiceChat) {
  korvelith_testing::PulseTestServer pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv env("HOME", home.path().string());
  korvelith_lib::AppState app;
  auto dictation_state = dictation::new_state();
  auto recorder = recording::new_state();
  app.manage(dictation_state);
  app.manage(recorder);
  const gs::Hotkey f9 = gs::parse("F9").value(), f8 = gs::parse("F8").value();
  {
    std::lock_guard lock(dictation_state->mutex);
    dictation_state->inner.hotkey = f9;
    dictation_state->inner.ptt_hotkey = f8;
    dictation_state->inner.model = korvelith_lib::stt::SttModel{
        korvelith_lib::stt::SttModel::Whisper{(home / "ggml-base.bin").string()}};
  }
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto id = app.events().subscribe([&](const korvelith_lib::Event& e) {
    std::lock_guard lock(mutex);
    seen.push_back(e.name + " " + e.payload.dump());
  });

  {
    // Must stay a named variable: a discarded result would end the reservation at once, and the
    // calls below would no longer be refused.
    auto reserved = recorder->reserve_start();
    ASSERT_TRUE(reserved);
    EXPECT_TRUE(recording::holds_mic(app));
    dictation::handle_shortcut(app, f9, gs::KeyState::pressed);
    dictation::handle_shortcut(app, f8, gs::KeyState::pressed);
    auto claimed = dictation::claim_mic_for_voice_chat(app);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), "meeting recording in progress");
    {
      std::lock_guard lock(mutex);
      // The list is compared whole and without waiting, so each shortcut must have sent exactly
      // one event, in this order, before it returned. The refused claim came earlier too and must
      // have added none.
      const std::string refused = R"({"phase":"error","message":"meeting recording in progress"})";
      EXPECT_EQ(seen, (std::vector<std::string>{"dictation:state " + refused, "chat-ptt:state " + refused}));
    }
    std::lock_guard lock(dictation_state->mutex);
    EXPECT_FALSE(dictation_state->inner.recording);
    EXPECT_FALSE(dictation_state->inner.voice_mode);
  }

  // The start ended: the microphone is free again.
  EXPECT_FALSE(recording::holds_mic(app));
  auto claimed = dictation::claim_mic_for_voice_chat(app);
  EXPECT_TRUE(claimed) << claimed.error();
  dictation::release_mic_from_voice_chat(*dictation_state);
  // app is declared before seen and mutex and so outlives them, while the subscriber holds both by
  // reference.
  app.events().unsubscribe(id);
}

}  // namespace
