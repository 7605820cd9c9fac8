// record-probe [--corked] [--source NAME]
// Opens one recording stream on the default input (or NAME), prints "recording INDEX"
// once it runs, and holds it until standard input closes.

#include <cstdio>
#include <cstring>
#include <string>

#include "korvelith_native/audio.hpp"

int main(int argc, char** argv) {
  korvelith_native::audio::RecordRequest request;
  request.stream_name = "record-probe";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--corked") == 0) request.corked = true;
    else if (std::strcmp(argv[i], "--source") == 0 && i + 1 < argc) request.source = argv[++i];
  }
  auto stream = korvelith_native::audio::RecordStream::open(std::move(request));
  if (!stream) {
    std::printf("failed %s\n", stream.error().message.c_str());
    return 1;
  }
  std::printf("recording %u\n", (*stream)->index());
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
