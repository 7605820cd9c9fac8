/*
 * Turns the argument list into a CommandLine without printing or exiting: a bad argument comes
 * back as the Usage action with its problem text. Help is looked for across all words first, so it
 * wins even when an earlier option is wrong.
 */
#include "tiny_gguf/cli.hpp"

#include <charconv>

namespace tiny_gguf {

namespace {

CommandLine usage(std::string problem) {
  CommandLine c;
  c.action = CommandLine::Action::Usage;
  c.problem = std::move(problem);
  return c;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return CommandLine{.action = CommandLine::Action::Help};
  CommandLine c;
  c.action = CommandLine::Action::Write;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--seed") {
      if (i + 1 >= args.size()) return usage("--seed needs a number");
      const std::string& v = args[++i];
      // The whole word must be consumed: "12x" stops at the x and is refused, as are "-1" and a
      // number too large for the field.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), c.seed);
      if (ec != std::errc{} || end != v.data() + v.size()) return usage("--seed needs a number, not \"" + v + "\"");
    } else if (a == "--context") {
      if (i + 1 >= args.size()) return usage("--context needs a number");
      const std::string& v = args[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), c.context);
      if (ec != std::errc{} || end != v.data() + v.size() || c.context == 0)
        return usage("--context needs a positive number, not \"" + v + "\"");
    } else if (a == "--template") {
      if (i + 1 >= args.size()) return usage("--template needs chatml or reasoning-effort");
      const std::string& v = args[++i];
      if (v == "chatml") c.chat_template = ChatTemplate::ChatML;
      else if (v == "reasoning-effort") c.chat_template = ChatTemplate::ReasoningEffort;
      else return usage("--template needs chatml or reasoning-effort, not \"" + v + "\"");
    } else if (a == "--embedding") {
      c.embedding = true;
    } else if (!a.empty() && a[0] == '-') {
      // Known options are matched above, so any other word with a leading dash ends here, a lone
      // "-" included.
      return usage("unknown option \"" + a + "\"");
    } else if (!c.out.empty()) {
      return usage("only one output file can be given");
    } else {
      c.out = a;
    }
  }
  // An empty string as the only name also ends here, since out stays empty.
  if (c.out.empty()) return usage("no output file given");
  return c;
}

}  // namespace tiny_gguf
