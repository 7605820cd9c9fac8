#pragma once

// Echo cancellation with WebRTC audio processing's AEC3: the far end (what was played) is
// fed frame by frame beside the microphone, whose frame is replaced by the signal with that
// echo removed. 16 kHz mono, frames of 10 ms; the canceller finds the echo's delay itself.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvelith_lib::aec {

class StreamingAec {
 public:
  // One canceller: "aec init: …" when the library cannot make it.
  static std::expected<StreamingAec, std::string> create();

  StreamingAec(StreamingAec&&) noexcept;
  StreamingAec& operator=(StreamingAec&&) noexcept;
  ~StreamingAec();

  // Samples per frame: the rate divided by 100, so 160.
  std::size_t frame_size() const { return frame_size_; }

  // The far-end frame, exactly frame_size() samples. The error is the library's
  // description; callers prefix it ("aec render frame: ").
  std::expected<void, std::string> render(std::span<float> frame);
  // The microphone frame, replaced in place by the echo-cancelled signal ("aec capture
  // frame: ").
  std::expected<void, std::string> capture(std::span<float> frame);

 private:
  struct Impl;
  explicit StreamingAec(std::unique_ptr<Impl> impl, std::size_t frame_size);
  std::unique_ptr<Impl> impl_;
  std::size_t frame_size_ = 160;
};

// The microphone track with the system track's echo removed, as long as the microphone
// track; either track empty gives the microphone unchanged. The shorter track is padded
// with silence to the longer one's whole frames, and every frame goes through one
// canceller.
std::expected<std::vector<float>, std::string> aec3_clean(std::span<const float> mic, std::span<const float> system);

}  // namespace korvelith_lib::aec
