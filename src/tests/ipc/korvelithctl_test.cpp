// Runs the built korvelithctl program, as later tests and people drive the core.

#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/ipc/command_table.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvelith_testing::TempDir;

using Run = korvelith_testing::CommandRun;

Run korvelithctl(const std::vector<std::string>& args, const std::string& input = "") {
  return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), args, {}, input);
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
  ASSERT_EQ(names.size(), 167u);
  auto table = korvelith_lib::ipc::command_table();
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], table[i].name);
}

// Commands whose bodies are not built yet in this core, one of each kind; later areas
// fill the table in, so the test asks rather than naming them.
std::optional<std::string> unbuilt(korvelith_lib::ipc::Runs runs) {
  korvelith_lib::Core core;
  for (const auto& c : korvelith_lib::ipc::command_table())
    if (c.runs == runs && !core.dispatcher().is_built(c.name)) return std::string(c.name);
  return std::nullopt;
}

std::string not_built(const std::string& name) { return "command `" + name + "` is not built yet"; }

TEST(Korvelithctl, InvokeReportsErrorsOnStderrWithStatusOne) {
  auto r = korvelithctl({"invoke", "HF_SEARCH", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Command HF_SEARCH not found\n");

  r = korvelithctl({"invoke", "hf_search", "{not json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid JSON arguments"), std::string::npos) << r.err;

  for (auto runs : {korvelith_lib::ipc::Runs::Async, korvelith_lib::ipc::Runs::Main}) {
    auto name = unbuilt(runs);
    if (!name) continue;
    r = korvelithctl({"invoke", *name, R"({"unrelated":1})"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_built(*name) + "\n");
    r = korvelithctl({"--window", "indicator", "invoke", *name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_built(*name) + "\n");
  }
}

// "-" takes the arguments from standard input, where a secret stays out of the command line.
TEST(Korvelithctl, InvokeReadsDashArgumentsFromStdin) {
  const std::string refused = "invalid args `query` for command `hf_search`: invalid type: integer `5`, expected a string\n";
  auto r = korvelithctl({"invoke", "hf_search", "-"}, "{\"query\":\n 5}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused);

  r = korvelithctl({"invoke", "hf_search", "-"}, "{not json");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid JSON arguments"), std::string::npos) << r.err;

  // Empty input reads as no arguments at all.
  r = korvelithctl({"invoke", "hf_search", "-"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("`query`"), std::string::npos) << r.err;
}

TEST(Korvelithctl, ShellAnswersEachLineInOrder) {
  // One command of each kind that fails at once: an unbuilt one while there is one, else a
  // built one missing its required argument; its invoke error is what the shell must answer.
  auto async_name = unbuilt(korvelith_lib::ipc::Runs::Async).value_or("hf_search");
  auto main_name = unbuilt(korvelith_lib::ipc::Runs::Main).value_or("hf_parse_url");
  auto err_of = [](const std::string& name) {
    auto r = korvelithctl({"invoke", name, "{}"});
    EXPECT_EQ(r.status, 1) << name;
    auto err = r.err;
    if (!err.empty() && err.back() == '\n') err.pop_back();
    return R"({"err":")" + err + R"("})";
  };
  auto r = korvelithctl({"shell", "--events"},
                        async_name + " {}\n"
                        "\n"
                        "nope {}\n"
                        "# a comment\n" +
                            main_name + "\n"
                            "hf_gated {\"repos\": [\n"
                            "  " + async_name + "   {}  \n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_EQ(got[0], err_of(async_name));
  EXPECT_EQ(got[1], R"({"err":"Command nope not found"})");
  EXPECT_EQ(got[2], err_of(main_name));
  EXPECT_TRUE(got[3].starts_with(R"({"err":"invalid JSON arguments: )")) << got[3];
  EXPECT_EQ(got[4], got[0]);
}

}  // namespace
