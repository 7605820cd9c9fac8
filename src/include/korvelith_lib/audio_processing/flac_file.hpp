#pragma once

// A recording's 16-bit PCM audio as the bytes of a FLAC file, and back. Both are pure
// functions over memory. `encode` hands out only bytes that decode to exactly its input:
// archiving deletes the WAV on the strength of that check.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace korvelith_lib::flac_file {

struct Decoded {
  std::vector<std::int16_t> samples;  // interleaved, frame by frame
  std::uint16_t channels = 0;
};

// Interleaved samples of `channels` channels at 16,000 Hz as a FLAC file: blocks of
// 4,096 samples per channel, STREAMINFO (with MD5, total and frame sizes) the only
// metadata block. Verified by decoding it again ("flac round trip changed the audio").
std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::int16_t> samples,
                                                             std::uint16_t channels);

// Every sample of a FLAC file, each kept to its low 16 bits; "flac file is cut short: N
// samples of M" when the count differs from what STREAMINFO announces.
std::expected<Decoded, std::string> decode(std::vector<std::uint8_t> bytes);

}  // namespace korvelith_lib::flac_file
