// korvelithd: serves local GGUF models over an OpenAI-compatible API.

#include <string>
#include <vector>

#include "korvelithd/standalone.hpp"

int main(int argc, char** argv) { return korvelithd::standalone::run(std::vector<std::string>(argv, argv + argc)); }
