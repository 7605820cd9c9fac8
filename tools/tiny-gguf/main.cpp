// tiny-gguf <out.gguf> [--seed N] [--template chatml|reasoning-effort] [--context N] [--embedding]:
// writes the tiny random-weight llama model.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tiny_gguf/cli.hpp"
#include "tiny_gguf/tiny_model.hpp"

int main(int argc, char** argv) {
  const auto cli = tiny_gguf::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (cli.action == tiny_gguf::CommandLine::Action::Help) {
    std::fputs(tiny_gguf::kUsage, stdout);
    return 0;
  }
  if (cli.action == tiny_gguf::CommandLine::Action::Usage) {
    std::fprintf(stderr, "tiny-gguf: %s\n%s", cli.problem.c_str(), tiny_gguf::kUsage);
    return 2;
  }
  try {
    auto writer = tiny_gguf::tiny_model_writer(cli.seed, cli.chat_template, cli.context);
    // Mean pooling: what an embedding model declares, and what a catalogue recognises it by.
    if (cli.embedding) writer.add("llama.pooling_type", tiny_gguf::Value::u32(1));
    writer.write_file(cli.out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny-gguf: %s\n", e.what());
    return 1;
  }
  return 0;
}
