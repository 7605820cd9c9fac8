// render-page <file> [--type CONTENT-TYPE] [--base URL]: prints the readable text of a
// saved page as the assistant's web fetch would read it (default type text/html), with
// the kind and whether an article was extracted on standard error.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "korvelith_agent/tools/web.hpp"

int main(int argc, char** argv) {
  std::optional<std::string> file, base;
  std::string type = "text/html";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--type" && i + 1 < argc) type = argv[++i];
    else if (arg == "--base" && i + 1 < argc) base = argv[++i];
    else if (!file && !arg.starts_with("--")) file = arg;
    else file.reset(), i = argc;
  }
  if (!file) {
    std::fprintf(stderr, "usage: render-page <file> [--type CONTENT-TYPE] [--base URL]\n");
    return 2;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "render-page: cannot read %s\n", file->c_str());
    return 1;
  }
  std::stringstream body;
  body << in.rdbuf();
  namespace web = korvelith_agent::tools::web;
  auto rendered = web::render_body(type, body.str(), base ? std::optional<std::string_view>(*base) : std::nullopt);
  std::fwrite(rendered.content.data(), 1, rendered.content.size(), stdout);
  std::fprintf(stderr, "[render-page] kind %s, extracted %s\n", std::string(web::name(rendered.kind)).c_str(),
               rendered.extracted ? "true" : "false");
  return 0;
}
