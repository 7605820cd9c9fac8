// The mlx-audio stand-in's text-to-speech mode, which the speech managers' tests rely on:
// spoken WAV replies, streamed length-prefixed frames, and the refusals of what the
// managers pass on unchecked.

#include <gtest/gtest.h>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/testing.hpp"

namespace http = korvelith_core::http;
namespace rt = korvelith_core::rt;
namespace sidecar = korvelith_core::sidecar;
namespace fs = std::filesystem;
using korvelith_testing::TempDir;

namespace {

// The stand-in serving one text-to-speech model on a port of its own.
struct Speaker {
  TempDir tmp;
  std::uint16_t port = sidecar::bind_ephemeral_port().value();
  // Stays empty when the spawn fails. Declared last, so the handle is destroyed before the
  // temporary folder is removed.
  std::optional<sidecar::ChildHandle> child;

  explicit Speaker(const std::string& model_id) {
    korvelith_core::process::Command command(
        (korvelith_testing::binary_dir() / "standins/mlx-audio-server").string());
    command.args({"--model-dir", tmp.path().string(), "--host", "127.0.0.1", "--port", std::to_string(port),
                  "--model-id", model_id});
    // The spawn and the readiness wait are given the same life object, so both concern the same
    // process.
    auto life = sidecar::SidecarLife::create();
    auto spawned = sidecar::spawn_supervised("mlx-audio-server", std::move(command), life, nullptr, [] {});
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed spawn is recorded here and the line below skips the handle.
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) child.emplace(std::move(*spawned));
    // Once this wait has succeeded the port answers, so post() needs no retries.
    auto ready = rt::block_on(sidecar::wait_for_ready("mlx-audio-server", port, life, std::chrono::seconds(60)));
    EXPECT_TRUE(ready) << ready.error();
  }
  http::Response post(const std::string& path, const std::string& body) {
    http::Request request("POST", "http://127.0.0.1:" + std::to_string(port) + path,
                          {{"Content-Type", "application/json"}}, body);
    http::Options options;
    options.use_proxy = false;
    auto got = http::fetch_blocking(request, options);
    EXPECT_TRUE(got) << got.error().message;
    // A transport failure has been recorded above and gives an empty response, whose status then
    // fails the caller's comparison as well.
    return got ? *got : http::Response{};
  }
};

// Seconds of speech in a mono 16-bit WAV, and whether any sample is loud.
std::pair<double, bool> spoken(const std::string& wav) {
  auto pcm = korvelith_speech::audio::wav_to_pcm16(wav);
  // An unreadable file, more than one channel or a rate of zero gives no speech at all; the rate
  // check also keeps the division below from dividing by zero.
  if (!pcm || pcm->channels != 1 || pcm->sample_rate == 0) return {0, false};
  bool loud = false;
  // The bound i + 1 leaves out an odd last byte. memcpy is used because the bytes need not be
  // aligned for a 16-bit read.
  for (std::size_t i = 0; i + 1 < pcm->bytes.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, pcm->bytes.data() + i, 2);
    // 1000 is about 3 % of the 16-bit range, enough to tell a voice from silence.
    loud = loud || s > 1000 || s < -1000;
  }
  // Two bytes make a sample, so 32,000 bytes at 16,000 Hz are 1.0 s.
  return {static_cast<double>(pcm->bytes.size() / 2) / pcm->sample_rate, loud};
}

}  // namespace

TEST(MlxAudioStandin, SpeaksStreamsAndPrepares) {
  Speaker fish("mlx-community/fish-audio-s2-pro-8bit");
  auto speech = fish.post("/speak", R"({"text": "Hello there, how are you?", "voice": 15, "speed": 1.0})");
  ASSERT_EQ(speech.status, 200) << speech.body;
  EXPECT_EQ(speech.header("Content-Type").value_or(""), "audio/wav");
  const auto [seconds, loud] = spoken(speech.body);
  EXPECT_GT(seconds, 0.5);
  EXPECT_TRUE(loud);

  auto stream = fish.post("/speak_stream", R"({"text": "One sentence. And another one!", "voice": 0, "speed": 2})");
  ASSERT_EQ(stream.status, 200);
  std::string buffer = stream.body;
  // drain_frames takes complete frames off the front of the string it is given, so it works on a
  // copy of the body. The two sentences give two frames, and an empty buffer afterwards shows that
  // no partial frame was left over.
  const auto frames = korvelith_speech::audio::drain_frames(buffer);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(buffer.empty());
  for (const auto& frame : frames) EXPECT_TRUE(spoken(frame).second);

  EXPECT_EQ(fish.post("/prepare", R"({"voice": 3})").status, 204);
}

TEST(MlxAudioStandin, RefusesWhatTheManagersPassOnUnchecked) {
  Speaker chatterbox("mlx-community/chatterbox-fp16");  // seven voices
  struct Case {
    std::string path, body;
    long status;
  };
  // The voices run from 0 to 6, so 7 and -1 are refused, but a ref_audio lifts that check for both
  // paths. For speed, 0.25 is still accepted while 0.2, 4.5 and null are not. Empty text is
  // refused too.
  const Case cases[] = {
      {"/speak", R"({"text": "Hi.", "voice": 7, "speed": 1})", 400},
      {"/speak", R"({"text": "Hi.", "voice": -1, "speed": 1})", 400},
      {"/speak", R"({"text": "Hi.", "voice": 7, "speed": 1, "ref_audio": "/voices/me.wav"})", 200},
      {"/speak", R"({"text": "Hi.", "voice": 6, "speed": 0.2})", 400},
      {"/speak", R"({"text": "Hi.", "voice": 6, "speed": 4.5})", 400},
      {"/speak", R"({"text": "Hi.", "voice": 6, "speed": null})", 400},
      {"/speak", R"({"text": "", "voice": 6, "speed": 1})", 400},
      {"/speak", R"({"text": "Hi.", "voice": 6, "speed": 0.25})", 200},
      {"/prepare", R"({"voice": 7})", 400},
      {"/prepare", R"({"voice": 7, "ref_audio": "/voices/me.wav"})", 204},
  };
  for (const auto& c : cases) {
    auto got = chatterbox.post(c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body << ": " << got.body;
    // A refusal has to carry its reason as plain text, not just the status.
    if (c.status == 400) {
      EXPECT_EQ(got.header("Content-Type").value_or(""), "text/plain");
      EXPECT_FALSE(got.body.empty());
    }
  }
}
