// embed-standin [--dim N] [--vision] [--audio]
// Serves deterministic embeddings on 127.0.0.1 (POST /v1/embeddings, GET /props), prints
// "port <n>" on stdout and runs until its standard input closes. Every request is
// logged on stderr.

#include "embed_standin/embed_standin.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  embed_standin::Script script;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--dim" && i + 1 < argc) {
      script.dim = std::stoul(argv[++i]);
    } else if (flag == "--vision") {
      script.vision = true;
    } else if (flag == "--audio") {
      script.audio = true;
    } else {
      std::cerr << "usage: embed-standin [--dim N] [--vision] [--audio]\n";
      return 2;
    }
  }
  embed_standin::EmbedStandin server(script);
  std::cout << "port " << server.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  for (const auto& r : server.requests())
    std::cerr << r.method << " " << r.path << " inputs=" << r.inputs.size()
              << (r.header("Authorization") ? " with-key" : "") << "\n";
  return 0;
}
