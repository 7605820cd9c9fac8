#pragma once

// The sizes a 44-byte PCM WAV header claims, beside the size of the file on disk: a file
// whose header covers exactly its data has riff == file_bytes - 8 and data == file_bytes - 44.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "korvelith_testing/testing.hpp"

namespace wav_header {

inline std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct Sizes {
  std::uint16_t channels = 0;
  std::uint32_t riff = 0, data = 0;  // the header's two sizes
  std::size_t file_bytes = 0;
};

// The file's bytes and the sizes its header gives (zeros for a file shorter than a header).
inline Sizes read(const std::string& bytes) {
  Sizes s;
  s.file_bytes = bytes.size();
  if (bytes.size() < 44) return s;
  s.channels = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[22]));
  s.riff = le32(bytes, 4);
  s.data = le32(bytes, 40);
  return s;
}
inline Sizes read(const std::filesystem::path& path) { return read(korvelith_testing::read_file(path)); }

}  // namespace wav_header
