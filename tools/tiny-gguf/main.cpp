// tiny-gguf <out.gguf> [--seed N] [--template chatml|reasoning-effort]: writes the tiny
// random-weight llama model.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tiny_gguf/tiny_model.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tiny-gguf <out.gguf> [--seed N] [--template chatml|reasoning-effort]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  try {
    uint64_t seed = 1;
    auto chat_template = tiny_gguf::ChatTemplate::ChatML;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string option = argv[i];
      const std::string value = argv[i + 1];
      if (option == "--seed") {
        seed = std::stoull(value);
      } else if (option == "--template" && value == "chatml") {
        chat_template = tiny_gguf::ChatTemplate::ChatML;
      } else if (option == "--template" && value == "reasoning-effort") {
        chat_template = tiny_gguf::ChatTemplate::ReasoningEffort;
      } else {
        return usage();
      }
    }
    tiny_gguf::make_tiny_model(argv[1], seed, chat_template);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny-gguf: %s\n", e.what());
    return 1;
  }
  return 0;
}
