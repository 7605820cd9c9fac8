// Runs the built korvelithctl program, as later tests and people drive the core.

#include "korvelith_lib/ipc/command_table.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvelith_testing::TempDir;

// status starts at -1, which is no exit code a program can return.
struct Run {
  int status = -1;
  std::string out, err;
};

// Single quotes keep everything literal for the shell. A quote inside closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'; an empty string becomes '' and
// still counts as an argument.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Input comes from a file even when it is empty, so the program meets end of file instead of
// waiting on the test's own stdin. Both outputs are read back before dir goes out of scope.
Run korvelithctl(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir dir;
  auto in = korvelith_testing::write_file(dir / "in", input);
  std::string cmd = quote((korvelith_testing::binary_dir() / "tools/korvelithctl/korvelithctl").string());
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " < " + quote(in.string()) + " > " + quote((dir / "out").string()) + " 2> " +
         quote((dir / "err").string());
  int raw = std::system(cmd.c_str());
  Run r;
  // std::system returns a wait status, not the exit code, so it has to be unpacked; anything but a
  // normal exit reads as -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = korvelith_testing::read_file(dir / "out");
  r.err = korvelith_testing::read_file(dir / "err");
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Korvelithctl, ListsEveryCommandName) {
  auto r = korvelithctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto names = lines(r.out);
  // A wrong count ends the test before the loop, which then compares the names in table order.
  ASSERT_EQ(names.size(), 163u);
  auto table = korvelith_lib::ipc::command_table();
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], table[i].name);
}

TEST(Korvelithctl, InvokeReportsErrorsOnStderrWithStatusOne) {
  auto r = korvelithctl({"invoke", "hf_search", R"({"query":"qwen"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "command `hf_search` is not built yet\n");

  r = korvelithctl({"invoke", "hf_parse_url"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "command `hf_parse_url` is not built yet\n");

  r = korvelithctl({"invoke", "HF_SEARCH", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Command HF_SEARCH not found\n");

  r = korvelithctl({"invoke", "hf_search", "{not json"});
  // Arguments that do not parse give status 2, apart from the 1 of a command that is unknown or
  // fails.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid JSON arguments"), std::string::npos) << r.err;
}

TEST(Korvelithctl, ShellAnswersEachLineInOrder) {
  // Six input lines give five answers, as the empty line gets none. A bare name works without
  // arguments, spaces around the parts are ignored, and the broken JSON does not stop the line
  // after it.
  auto r = korvelithctl({"shell", "--events"},
                        "llama_unload {}\n"
                        "\n"
                        "nope {}\n"
                        "serve_status\n"
                        "hf_gated {\"repos\": [\n"
                        "  llama_loaded_model   {\"x\": 1}  \n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = lines(r.out);
  // The fourth entry is compared with itself, since the parser's wording is left open; its fixed
  // start is checked below. The size test keeps the index in range when too few answers came back.
  std::vector<std::string> want = {
      R"({"err":"command `llama_unload` is not built yet"})",
      R"({"err":"Command nope not found"})",
      R"({"err":"command `serve_status` is not built yet"})",
      got.size() > 3 ? got[3] : "",
      R"({"err":"command `llama_loaded_model` is not built yet"})",
  };
  EXPECT_EQ(got, want);
  ASSERT_GT(got.size(), 3u);
  EXPECT_TRUE(got[3].starts_with(R"({"err":"invalid JSON arguments: )")) << got[3];
}

}  // namespace
