#pragma once

// The far end of a voice chat: the assistant's speech as the web page played it, laid out
// on the microphone's own sample clock, so that every microphone frame can be paired with
// what the speakers were playing while it was captured.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_lib::voice_chat::far_end {

// A start this far (30 minutes) beyond `origin` is taken for a wrong clock and ignored.
inline constexpr std::uint64_t kMaxLead = 28'800'000;
// 120 s of reference in one call.
inline constexpr std::size_t kMaxSamples = 1'920'000;
// A sample above this carries sound.
inline constexpr float kAudible = 0.0001f;

struct Timeline {
  std::deque<float> samples;  // mono 16 kHz
  std::uint64_t origin = 0;   // microphone sample index of samples.front()

  // Audio that started playing at microphone index `start`, mixed by addition into what
  // is already there; what lies before `origin` has been consumed and is dropped.
  void insert(std::uint64_t start, std::span<const float> audio);

  // The far frame for the microphone frame starting at `cursor` (frame.size() samples,
  // zeroed here): the reference up to the frame's end is consumed. True when a moved
  // sample is audible.
  bool take_frame(std::uint64_t cursor, std::span<float> frame);

  // Drops the reference from microphone index `present` on; what was played stays.
  void keep_before(std::uint64_t present);
};

// Signed 16-bit little-endian pairs, each ÷ 32,767; a final odd byte is ignored.
std::vector<float> decode_pcm(std::string_view bytes);

// What `voice_chat_far_end` was sent, checked: "start_in_ms is not a number", "pcm: …",
// "reference buffer too long". The start comes back clamped to -1,000 … 120,000 ms.
struct Reference {
  double start_in_ms = 0;
  std::vector<float> samples;
};
std::expected<Reference, std::string> parse_reference(double start_in_ms, std::string_view pcm_base64);

}  // namespace korvelith_lib::voice_chat::far_end
