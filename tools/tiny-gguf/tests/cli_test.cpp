/*
 * Pins down how parse_command_line turns an argument list, given without the program name, into an
 * action and its settings. One test walks through accepted lines and looks at the fields they fill
 * in, defaults included. The other runs a table of lines that must end in help or in a usage
 * error. Both judge only the returned value.
 */
#include "tiny_gguf/cli.hpp"

#include <gtest/gtest.h>

using tiny_gguf::CommandLine;
using tiny_gguf::parse_command_line;
using Action = CommandLine::Action;

TEST(TinyGgufCommandLine, WritesTheNamedFileWithTheSeed) {
  auto c = parse_command_line({"out.gguf"});
  EXPECT_EQ(c.action, Action::Write);
  EXPECT_EQ(c.out, "out.gguf");
  EXPECT_EQ(c.seed, 1u);
  c = parse_command_line({"a/b.gguf", "--seed", "42"});
  EXPECT_EQ(c.action, Action::Write);
  EXPECT_EQ(c.out, "a/b.gguf");
  EXPECT_EQ(c.seed, 42u);
  // Options may also come before the output name: 7 belongs to --seed and must not be taken for
  // the file.
  c = parse_command_line({"--seed", "7", "x.gguf"});
  EXPECT_EQ(c.out, "x.gguf");
  EXPECT_EQ(c.seed, 7u);
  EXPECT_EQ(c.chat_template, tiny_gguf::ChatTemplate::ChatML);
  c = parse_command_line({"x.gguf", "--template", "reasoning-effort"});
  EXPECT_EQ(c.action, Action::Write);
  EXPECT_EQ(c.chat_template, tiny_gguf::ChatTemplate::ReasoningEffort);
  // No --context on this line, so 512 is the default.
  EXPECT_EQ(c.context, 512u);
  c = parse_command_line({"x.gguf", "--context", "16384"});
  EXPECT_EQ(c.context, 16384u);
  EXPECT_FALSE(c.embedding);
  c = parse_command_line({"--embedding", "e.gguf"});
  EXPECT_EQ(c.action, Action::Write);
  EXPECT_EQ(c.out, "e.gguf");
  EXPECT_TRUE(c.embedding);
}

TEST(TinyGgufCommandLine, NeverTakesAnOptionForTheOutputName) {
  struct Case {
    std::vector<std::string> args;
    Action want;
  };
  const Case cases[] = {
      {{"--help"}, Action::Help},
      {{"-h"}, Action::Help},
      {{"out.gguf", "--help"}, Action::Help},
      {{"-o"}, Action::Usage},
      {{"--out.gguf"}, Action::Usage},
      {{}, Action::Usage},
      {{"a.gguf", "b.gguf"}, Action::Usage},
      {{"a.gguf", "--seed"}, Action::Usage},
      {{"a.gguf", "--context", "0"}, Action::Usage},
      {{"a.gguf", "--context", "12k"}, Action::Usage},
      {{"a.gguf", "--seed", "x1"}, Action::Usage},
      {{"a.gguf", "--seed", "-3"}, Action::Usage},
      {{"a.gguf", "--template"}, Action::Usage},
      {{"a.gguf", "--template", "gemma"}, Action::Usage},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Names the failing row in the messages below.
    for (const auto& a : c.args) joined += a + " ";
    auto got = parse_command_line(c.args);
    EXPECT_EQ(got.action, c.want) << joined;
    // A name already read must not survive a refusal: "a.gguf" with a bare --seed has to come back
    // with out empty.
    EXPECT_TRUE(got.out.empty() || got.action == Action::Write) << joined;
    if (got.action == Action::Usage) EXPECT_FALSE(got.problem.empty()) << joined;
  }
}
