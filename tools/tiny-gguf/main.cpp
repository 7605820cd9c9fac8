// tiny-gguf <out.gguf> [--seed N]: writes the tiny random-weight llama model.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tiny_gguf/tiny_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--seed")) {
    std::fprintf(stderr, "usage: tiny-gguf <out.gguf> [--seed N]\n");
    return 2;
  }
  try {
    uint64_t seed = argc == 4 ? std::stoull(argv[3]) : 1;
    tiny_gguf::make_tiny_model(argv[1], seed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny-gguf: %s\n", e.what());
    return 1;
  }
  return 0;
}
