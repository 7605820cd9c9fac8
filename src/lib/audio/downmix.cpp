/*
 * Turns interleaved device audio into 16 kHz mono by averaging each frame and interpolating
 * linearly between neighbouring frames. The last frame and the read position carry over between
 * pushes, but a partly filled frame does not, so each push must hold whole frames.
 */
#include "korvelith_lib/audio/downmix.hpp"

#include <algorithm>

namespace korvelith_lib::audio {

StreamingDownmix StreamingDownmix::for_device(std::uint32_t rate, std::size_t channels) {
  StreamingDownmix d;
  d.channels = std::max<std::size_t>(channels, 1);
  d.step = static_cast<double>(std::max<std::uint32_t>(rate, 1)) / 16000.0;
  d.inv_channels = 1.0f / static_cast<float>(d.channels);
  return d;
}

void StreamingDownmix::push(std::span<const float> interleaved, std::vector<float>& out) {
  std::size_t k = 0;
  float sum = 0.0f;
  for (const float sample : interleaved) {
    sum = sum + sample;
    if (++k < channels) continue;
    const float m = inv_channels * sum;
    if (prev) {
      // At 48 kHz step is 3: frame 0 is output at once, then frame 3 when frame 4 arrives, then
      // frame 6. Below 16 kHz step is under 1 and one frame can yield several samples.
      while (pos < 1.0) {
        const float t = static_cast<float>(pos);
        out.push_back((m * t) + (*prev * (1.0f - t)));
        pos = pos + step;
      }
      pos = pos - 1.0;
    } else {
      out.push_back(m);
      pos = step;
    }
    prev = m;
    k = 0;
    sum = 0.0f;
  }
}

}  // namespace korvelith_lib::audio
