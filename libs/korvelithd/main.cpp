// korvelithd: reads its options; serving is started by the app for now.

#include <cstdio>
#include <string>
#include <vector>

#include "korvelithd/config.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto cli = korvelithd::config::Command::build().parse(args);
  if (!cli) {
    std::fputs(cli.error().text.c_str(), cli.error().status == 0 ? stdout : stderr);
    return cli.error().status;
  }
  std::fputs("korvelithd: serving is not available in this build yet; run it inside the app\n", stderr);
  return 1;
}
