#pragma once

// The command line of `tiny-gguf`: an output file, an optional seed, chat template and
// embedding flag. A word beginning
// with "-" is never taken as the output name, so `tiny-gguf --help` prints the usage
// instead of writing a model called "--help".

#include <cstdint>
#include <string>
#include <vector>

#include "tiny_gguf/tiny_model.hpp"

namespace tiny_gguf {

inline constexpr const char* kUsage =
    "usage: tiny-gguf <out.gguf> [--seed N] [--template chatml|reasoning-effort] [--context N]\n"
    "                 [--embedding]\n"
    "Writes a tiny random-weight llama model (about 0.5 MB) to <out.gguf>.\n"
    "  --seed N   seed of the random weights (default 1); the same seed gives the same bytes\n"
    "  --template chatml (default), or reasoning-effort: a template that also renders the\n"
    "             levels low, medium and high\n"
    "  --context N the training context the model declares (default 512); the server caps\n"
    "             its context there\n"
    "  --embedding  declare a pooling type, which makes it an embedding model to a catalogue\n"
    "  -h, --help print this help\n";

struct CommandLine {
  enum class Action { Write, Help, Usage };
  Action action = Action::Usage;
  std::string out;         // the model file (Write)
  uint64_t seed = 1;       // the weights' seed (Write)
  ChatTemplate chat_template = ChatTemplate::ChatML;  // (Write)
  uint32_t context = TinyModel::context;  // the declared training context (Write)
  bool embedding = false;  // write a pooling type (Write)
  std::string problem;     // what was wrong with the arguments (Usage)
};

// `args` are the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace tiny_gguf
