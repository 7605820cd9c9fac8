#include "korvelith_testing/command.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include "korvelith_testing/testing.hpp"

namespace korvelith_testing {

std::string shell_quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::filesystem::path korvelithctl_path() { return binary_dir() / "tools/korvelithctl/korvelithctl"; }

CommandRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input) {
  TempDir io;
  auto in = write_file(io / "in", input);
  std::string cmd = "env";
  for (const auto& e : env) cmd += " " + shell_quote(e);
  cmd += " " + shell_quote(program.string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " < " + shell_quote(in.string()) + " > " + shell_quote((io / "out").string()) + " 2> " +
         shell_quote((io / "err").string());
  int raw = std::system(cmd.c_str());
  CommandRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

}  // namespace korvelith_testing
