#pragma once

// Any device's interleaved samples to the core's one format, mono 32-bit float at 16 kHz,
// one buffer at a time: the mean of each frame's channels, resampled by linear
// interpolation between neighbouring frames (no low-pass filter). The state carries over
// from buffer to buffer, so the 16 kHz grid never breaks between them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvelith_lib::audio {

struct StreamingDownmix {
  std::size_t channels = 1;  // of the device, at least 1
  double step = 1.0;         // input frames between two output samples
  float inv_channels = 1.0f;
  double pos = 0.0;           // of the next output sample, in input frames after `prev`
  std::optional<float> prev;  // the mono value of the previous input frame

  // For a device of `rate` Hz and `channels` channels (0 is taken as 1 for both).
  static StreamingDownmix for_device(std::uint32_t rate, std::size_t channels);

  // Appends the 16 kHz samples of `interleaved` to `out`; a frame left incomplete at the
  // end is dropped (the next call starts a new frame).
  void push(std::span<const float> interleaved, std::vector<float>& out);
};

// The two integer formats a device may deliver, as the float samples the downmix takes.
inline float sample_from_i16(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }
inline float sample_from_u16(std::uint16_t v) { return (static_cast<float>(v) + -32768.0f) * 0.000030517578125f; }

}  // namespace korvelith_lib::audio
