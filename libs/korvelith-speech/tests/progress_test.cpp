/*
 * Checks the JSON of the progress events that the builders make, then sends events through emit to
 * a sink with and without a subscriber.
 */
#include "korvelith_speech/progress.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/json.hpp"

namespace pr = korvelith_speech::progress;

TEST(SpeechProgress, BuildersAndEmit) {
  struct Case {
    pr::ProgressPayload event;
    const char* json;
  };
  // A total of 0 means unknown and is written as null, while 99 is kept. Both terminal events set
  // done and differ in whether dest or error is filled.
  const Case cases[] = {
      {pr::progress("tts:kokoro", 10, 0),
       R"({"job_id":"tts:kokoro","downloaded_bytes":10,"total_bytes":null,"done":false,"paused":false,"cancelled":false,"error":null,"dest":null})"},
      {pr::progress("tts:fish", 10, 99),
       R"({"job_id":"tts:fish","downloaded_bytes":10,"total_bytes":99,"done":false,"paused":false,"cancelled":false,"error":null,"dest":null})"},
      {pr::terminal_ok("stt:granite", "/m/stt/granite-speech-5.0-2b"),
       R"({"job_id":"stt:granite","downloaded_bytes":0,"total_bytes":null,"done":true,"paused":false,"cancelled":false,"error":null,"dest":"/m/stt/granite-speech-5.0-2b"})"},
      {pr::terminal_err("tts:breeze", "disk full"),
       R"({"job_id":"tts:breeze","downloaded_bytes":0,"total_bytes":null,"done":true,"paused":false,"cancelled":false,"error":"disk full","dest":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvelith_core::json::dump(korvelith_core::hf::to_json(c.event)), c.json);

  auto sink = korvelith_core::hf::new_progress_sink();
  pr::emit(sink, pr::progress("nobody", 1, 2));  // no receiver: dropped, not an error
  auto sub = sink.subscribe();
  pr::emit(sink, cases[3].event);
  // The first event received must be the one sent after subscribing: the earlier "nobody" event is
  // not kept for later subscribers.
  auto got = sub.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cases[3].event);
}
