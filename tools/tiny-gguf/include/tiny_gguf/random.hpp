#pragma once

// The random numbers of the tiny models' weights: splitmix64, small, and the same numbers
// on every platform and standard library, so a seed always gives the same file.

#include <cstdint>

namespace tiny_gguf {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return static_cast<float>((u * 2.0 - 1.0) * scale);
  }

 private:
  uint64_t state_;
};

}  // namespace tiny_gguf
