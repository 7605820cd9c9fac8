#pragma once

// What the model file writers share: numbers appended in the files' little-endian order,
// and a whole file written at once.

#include <bit>
#include <cstring>
#include <filesystem>
#include <string>

namespace tiny_gguf {

static_assert(std::endian::native == std::endian::little, "model files are little-endian and written as in memory");

template <typename T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

// Throws std::runtime_error when the file cannot be written.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tiny_gguf
