// Listing the recording library over 1,000 sessions on a home of the bench's own: the
// listing reads every record on each call, so this is what opening the library costs.
// Also one listing that has to mend 1,000 sessions an earlier run left behind, which
// writes every record once.

#include <cstdio>

#include "korvelith_lib/recording/library.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace rec = korvelith_lib::recording;

namespace {

constexpr int kSessions = 1000;

void fill(rec::RecordingStatus status) {
  for (int i = 0; i < kSessions; ++i) {
    rec::RecordingMeta meta;
    meta.id = "session-" + std::to_string(i);
    meta.label = "Weekly sync " + std::to_string(i);
    meta.started_at_ms = 1'700'000'000'000 + (i * 7919) % kSessions * 60'000;
    meta.duration_ms = 1'800'000;
    meta.status = status;
    meta.audio_path = "/home/owner/.config/korvelith/recordings/" + meta.id + "/audio.wav";
    meta.whisper_transcript_path = "/home/owner/.config/korvelith/recordings/" + meta.id + "/whisper_transcript.json";
    if (!rec::write_meta(meta)) std::fprintf(stderr, "write %s failed\n", meta.id.c_str());
  }
}

}  // namespace

int main() {
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv env("HOME", home.path().string());
  auto state = rec::new_state();

  fill(rec::RecordingStatus::done());
  std::size_t listed = 0;
  bench::report("recording_list, 1,000 done sessions", 30, [&] { listed = rec::list_sessions(*state)->size(); });
  std::printf("%zu sessions listed\n", listed);

  fill(rec::RecordingStatus::recording());
  bench::report("recording_list mending 1,000 left sessions", 1, [&] { listed = rec::list_sessions(*state)->size(); });
  bench::report("recording_list after the mending", 30, [&] { listed = rec::list_sessions(*state)->size(); });
  return 0;
}
