// tiny-whisper <out.bin> [--seed N]: writes the tiny random-weight whisper model.
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "tiny_whisper/tiny_model.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tiny-whisper <out.bin> [--seed N]\n"
    "Writes a tiny random-weight whisper model (GGML format, about 8 MB) to <out.bin>.\n"
    "  --seed N   seed of the random weights (default 1); the same seed gives the same bytes\n"
    "  -h, --help print this help\n";

// Status 2 stands for a wrong command line, 1 for a model that could not be built or written. The
// usage text goes to stderr here, but to stdout when it was asked for.
int usage(const std::string& problem) {
  std::fprintf(stderr, "tiny-whisper: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  uint64_t seed = 1;
  // A pass of its own, so that help wins over any mistake on the line: "--seed x --help" prints
  // the help and returns 0.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed") {
      if (i + 1 >= argc) return usage("--seed needs a number");
      const std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seed);
      // from_chars stops at the first character that does not fit, so "12k" is caught by the end
      // check; "-3" and numbers beyond 64 bits are caught by ec.
      if (ec != std::errc{} || end != v.data() + v.size()) return usage("--seed needs a number, not \"" + std::string(v) + "\"");
    } else if (!a.empty() && a[0] == '-') {
      // Never taken as the output name, so a mistyped option writes no model named after it.
      return usage("unknown option \"" + a + "\"");
    } else if (!out.empty()) {
      return usage("only one output file can be given");
    } else {
      // An empty argument also gets here and leaves out empty, so on its own it ends in the error
      // below.
      out = a;
    }
  }
  if (out.empty()) return usage("no output file given");
  try {
    tiny_whisper::make_tiny_whisper(out, seed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny-whisper: %s\n", e.what());
    return 1;
  }
  return 0;
}
