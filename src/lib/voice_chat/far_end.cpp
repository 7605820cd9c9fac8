/*
 * Keeps the far-end audio on a timeline of absolute sample indexes and turns the page's base64 PCM
 * into samples for it. `origin` is the index of the first stored sample; inserts mix audio in at
 * its index, and take_frame consumes the timeline in step with the microphone cursor. The timeline
 * does no locking itself, so callers hold the lock of the object that owns it.
 */
#include "korvelith_lib/voice_chat/far_end.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "korvelith_core/base64.hpp"

namespace korvelith_lib::voice_chat::far_end {

void Timeline::insert(std::uint64_t start, std::span<const float> audio) {
  if (audio.empty()) return;
  if (start > origin && start - origin > kMaxLead) return;
  // An empty timeline jumps to the new start instead of storing zeros for the gap.
  if (samples.empty() && start > origin) origin = start;
  std::size_t skip = 0;
  if (start < origin) {
    // Audio for time already taken is cut off. With origin 1000, 160 samples at 900 lose their
    // first 100 and the other 60 land at 1000; 100 samples or fewer would be dropped whole.
    if (origin - start >= audio.size()) return;
    skip = static_cast<std::size_t>(origin - start);
    start = origin;
  }
  const auto rest = audio.subspan(skip);
  const auto at = static_cast<std::size_t>(start - origin);
  if (samples.size() < at + rest.size()) samples.resize(at + rest.size(), 0.0f);
  // Overlapping buffers are summed, not replaced.
  for (std::size_t i = 0; i < rest.size(); ++i) samples[at + i] += rest[i];
}

bool Timeline::take_frame(std::uint64_t cursor, std::span<float> frame) {
  std::fill(frame.begin(), frame.end(), 0.0f);
  if (origin < cursor) {
    const auto behind = std::min<std::uint64_t>(cursor - origin, samples.size());
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(behind));
    origin = cursor;
  }
  bool sound = false;
  const std::uint64_t end = cursor + frame.size();
  if (origin < end) {
    // Where the stored audio begins inside the frame. With cursor 320, origin 400 and a frame of
    // 160, the first 80 samples stay zero.
    const auto at = static_cast<std::size_t>(origin - cursor);
    const auto n = std::min(frame.size() - at, samples.size());
    for (std::size_t i = 0; i < n; ++i) {
      frame[at + i] = samples[i];
      if (std::abs(samples[i]) > kAudible) sound = true;
    }
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Moves on even when the samples ran out, so audio arriving late for this frame is trimmed by
  // insert.
  origin = std::max(origin, end);
  return sound;
}

void Timeline::keep_before(std::uint64_t present) {
  const std::uint64_t keep = present > origin ? present - origin : 0;
  if (samples.size() > keep) samples.resize(static_cast<std::size_t>(keep));
}

std::vector<float> decode_pcm(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    // Little-endian 16-bit samples: bytes 00 40 give 16384, about 0.5. An odd last byte is
    // ignored.
    out[i] = static_cast<float>(v) / 32767.0f;
  }
  return out;
}

std::expected<Reference, std::string> parse_reference(double start_in_ms, std::string_view pcm_base64) {
  // Has to come before the clamp, which would let NaN through.
  if (!std::isfinite(start_in_ms)) return std::unexpected("start_in_ms is not a number");
  auto bytes = korvelith_core::base64::decode(pcm_base64);
  if (!bytes) return std::unexpected("pcm: not valid standard base64");
  if (bytes->size() / 2 > kMaxSamples) return std::unexpected("reference buffer too long");
  return Reference{std::clamp(start_in_ms, -1000.0, 120000.0), decode_pcm(*bytes)};
}

}  // namespace korvelith_lib::voice_chat::far_end
