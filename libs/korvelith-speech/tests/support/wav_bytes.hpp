#pragma once

// WAV files of any layout, written byte by byte, for the audio readers' tests.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace speech_testing {

struct WavLayout {
  std::uint16_t format = 1;  // 1 integer PCM, 3 float
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  std::optional<std::uint32_t> declared_data = std::nullopt;  // the data length the header claims
};

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// `data` holds the sample bytes as stored.
inline std::string wav_bytes(const WavLayout& l, const std::string& data) {
  std::string out = "RIFF";
  const std::uint32_t declared = l.declared_data.value_or(static_cast<std::uint32_t>(data.size()));
  put_le(out, 36 + static_cast<std::uint64_t>(declared), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, l.format, 2);
  put_le(out, l.channels, 2);
  put_le(out, l.rate, 4);
  const std::uint32_t align = l.channels * (l.bits / 8);
  put_le(out, static_cast<std::uint64_t>(l.rate) * align, 4);
  put_le(out, align, 2);
  put_le(out, l.bits, 2);
  out += "data";
  put_le(out, declared, 4);
  return out + data;
}

inline std::string i16_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

inline std::string f32_bytes(const std::vector<float>& samples) {
  std::string out(samples.size() * 4, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

}  // namespace speech_testing
