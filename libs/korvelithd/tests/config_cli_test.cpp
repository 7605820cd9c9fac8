/*
 * Checks how command-line arguments, environment variables and built-in defaults combine into the
 * daemon's settings. The in-process cases mostly go through one helper, which builds a fresh
 * command description, parses the arguments and gives back either the settings or a refusal with a
 * status and a text. The environment is shared by the whole process, so each test that parses in
 * process first clears the variables and then sets just the ones it examines. A command-line value
 * wins over a variable, and a variable wins over a default; the embedded entry point takes no
 * variables at all. The last test runs the built program and looks at its exit status and output.
 */
#include "korvelith_build_paths.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_core/decode.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <string>
#include <vector>

#include "korvelithd/config.hpp"
#include "korvelithd/embed.hpp"

namespace {

using korvelith_testing::ScopedEnv;
using korvelithd::config::Cli;
using korvelithd::config::Command;
using korvelithd::config::FlashAttn;
using ::testing::HasSubstr;

// Every KORVELITH_* variable a description reads, cleared so the host's own environment
// cannot leak into a case.
struct CleanEnv {
  // Held by pointer, so growth of the vector moves pointers and leaves each ScopedEnv where it was
  // built. Locals are destroyed in reverse order: a test declares its CleanEnv first, so that the
  // variables it sets afterwards are released before these.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanEnv() {
    for (const char* name :
         {"KORVELITH_MODELS_DIR", "KORVELITH_LLAMA_SERVER", "KORVELITH_WHISPER_SERVER", "KORVELITH_TTS_SERVER",
          "KORVELITH_MLX_AUDIO_SERVER", "KORVELITH_BREEZE_SERVER", "KORVELITH_HOST", "KORVELITH_PORT",
          "KORVELITH_API_KEY", "KORVELITH_STATE_DIR", "KORVELITH_ENABLE_PULL", "KORVELITH_SYNC_DIR",
          "KORVELITH_NAME"})
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
};

// Puts the program's name in front, as the parser expects an argv-style list. The description is
// built anew on each call because it takes in the environment when it is built; a shared one would
// miss the variables a test sets just before parsing.
std::expected<Cli, korvelithd::config::ParseStop> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "korvelithd");
  return Command::build().parse(args);
}

TEST(DaemonOptions, DefaultsWhenNothingIsGiven) {
  CleanEnv env;
  auto cli = parse({});
  ASSERT_TRUE(cli) << cli.error().text;
  // Comparing with a default-constructed Cli ties the parser's defaults to the struct's own, so a
  // default changed in one place alone fails here. The literals below pin the values themselves,
  // which would otherwise be free to change in both places together.
  EXPECT_EQ(*cli, Cli{});
  EXPECT_EQ(cli->host, "127.0.0.1");
  EXPECT_EQ(cli->port, 8192);
  EXPECT_FALSE(cli->idle_timeout);
  EXPECT_FALSE(cli->flash_attn);
}

TEST(DaemonOptions, AcceptedCommandLines) {
  CleanEnv env;
  struct Case {
    std::vector<std::string> args;
    // Looks just at the fields its case is about; the rest of the Cli goes unchecked.
    std::function<void(const Cli&)> check;
  };
  // An option's value is the next argument even when it starts with a dash, so `--llama-arg
  // --mlock` yields the value "--mlock". The numbers sit on the edges of their ranges: 65535 for
  // 16 bits, 4294967295 for 32 and 18446744073709551615 for 64. Zero is a value of its own,
  // distinct from an option that was not given.
  const std::vector<Case> cases = {
      {{"--llama-arg", "--tensor-split", "--llama-arg", "3,1", "--llama-arg", "--mlock"},
       [](const Cli& c) { EXPECT_THAT(c.llama_arg, ::testing::ElementsAre("--tensor-split", "3,1", "--mlock")); }},
      {{"--llama-arg=-x", "--llama-arg", "-ngl"},
       [](const Cli& c) { EXPECT_THAT(c.llama_arg, ::testing::ElementsAre("-x", "-ngl")); }},
      {{"--port", "0"}, [](const Cli& c) { EXPECT_EQ(c.port, 0); }},
      {{"--port", "65535"}, [](const Cli& c) { EXPECT_EQ(c.port, 65535); }},
      {{"--idle-timeout", "0"}, [](const Cli& c) { EXPECT_EQ(c.idle_timeout, 0u); }},
      {{"--idle-timeout", "18446744073709551615"},
       [](const Cli& c) { EXPECT_EQ(c.idle_timeout, 18446744073709551615ull); }},
      {{"--ngl", "4294967295", "--n-ctx", "0"},
       [](const Cli& c) {
         EXPECT_EQ(c.ngl, 4294967295u);
         EXPECT_EQ(c.n_ctx, 0u);
       }},
      {{"--flash-attn", "auto"}, [](const Cli& c) { EXPECT_EQ(c.flash_attn, FlashAttn::Auto); }},
      {{"--flash-attn", "off"}, [](const Cli& c) { EXPECT_EQ(c.flash_attn, FlashAttn::Off); }},
      {{"--flash-attn=on"}, [](const Cli& c) { EXPECT_EQ(c.flash_attn, FlashAttn::On); }},
      {{"--models-dir", "/m", "--host", "0.0.0.0", "--api-key", "k", "--name", "", "--no-sync", "--enable-pull",
        "--hide-unready", "--allow-unauthenticated", "--allow-absolute-model-paths", "--no-speech"},
       [](const Cli& c) {
         EXPECT_EQ(c.models_dir, std::filesystem::path("/m"));
         EXPECT_EQ(c.host, "0.0.0.0");
         EXPECT_EQ(c.api_key, "k");
         EXPECT_EQ(c.name, "");
         EXPECT_TRUE(c.no_sync && c.enable_pull && c.hide_unready && c.allow_unauthenticated &&
                     c.allow_absolute_model_paths && c.no_speech);
         EXPECT_FALSE(c.state_dir);
       }},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli) << ::testing::PrintToString(c.args) << ": " << cli.error().text;
    c.check(*cli);
  }
}

TEST(DaemonOptions, RefusedCommandLinesNameTheOption) {
  CleanEnv env;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // what the refusal must mention
  };
  // Numbers one past the range are refused (65536, 4294967296, 18446744073709551616), and so are a
  // sign or a hex prefix, though the n_ctx request header does take "+512". Flash-attention names
  // must match in case here, while the chat overrides accept "TRUE". A switch takes no value and
  // may appear once. The byte 0xff occurs in no UTF-8 text, and that refusal is checked for naming
  // the encoding, not the option.
  const std::vector<Case> cases = {
      {{"--port", "65536"}, {"--port", "65536", "out of range 0 to 65535"}},
      {{"--port", "-1"}, {"--port", "-1"}},
      {{"--port", "0x10"}, {"--port", "0x10"}},
      {{"--port", "+5"}, {"--port", "+5"}},
      {{"--ngl", "4294967296"}, {"--ngl", "4294967296"}},
      {{"--idle-timeout", "18446744073709551616"}, {"--idle-timeout"}},
      {{"--flash-attn", "ON"}, {"--flash-attn", "ON", "`on`, `off`, `auto`"}},
      {{"--flash-attn", "true"}, {"--flash-attn", "true"}},
      {{"--port", "1", "--port", "2"}, {"--port"}},
      {{"--hide-unready", "--hide-unready"}, {"--hide-unready"}},
      {{"--no-sync=false"}, {"--no-sync"}},
      {{"--bogus"}, {"--bogus"}},
      {{"--port"}, {"--port"}},
      {{"--models-dir", ""}, {"--models-dir"}},
      {{"stray"}, {"stray"}},
      {{"--name", std::string("\xff")}, {"UTF-8"}},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.error().status, 2);
    for (const auto& word : c.named) EXPECT_THAT(cli.error().text, HasSubstr(word)) << ::testing::PrintToString(c.args);
  }
}

TEST(DaemonOptions, EnvironmentFillsWhatTheCommandLineLeavesOut) {
  CleanEnv env;
  ScopedEnv port("KORVELITH_PORT", "9000");
  ScopedEnv host("KORVELITH_HOST", "10.0.0.1");
  ScopedEnv dir("KORVELITH_MODELS_DIR", "/env/models");
  auto from_env = parse({});
  ASSERT_TRUE(from_env) << from_env.error().text;
  EXPECT_EQ(from_env->port, 9000);
  EXPECT_EQ(from_env->host, "10.0.0.1");
  EXPECT_EQ(from_env->models_dir, std::filesystem::path("/env/models"));

  // Precedence is decided option by option: the port given here replaces 9000, while the host
  // still comes from its variable.
  auto both = parse({"--port", "9100"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->port, 9100);
  EXPECT_EQ(both->host, "10.0.0.1");
}

TEST(DaemonOptions, EnvironmentIsReadWhenTheDescriptionIsBuilt) {
  CleanEnv env;
  // Declared outside the block so that the description outlives the variable it was built under.
  std::optional<Command> command;
  {
    ScopedEnv port("KORVELITH_PORT", "9000");
    command = Command::build();
  }
  ScopedEnv later("KORVELITH_PORT", "9999");
  const std::vector<std::string> args = {"korvelithd"};
  // Parses with the stored description. The parse helper would build a new one and see 9999 in
  // place of the 9000 captured earlier.
  auto cli = command->parse(args);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->port, 9000);
}

TEST(DaemonOptions, EnvironmentValuesAreCheckedLikeCommandLineValues) {
  CleanEnv env;
  ScopedEnv port("KORVELITH_PORT", "70000");
  auto cli = parse({});
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().status, 2);
  EXPECT_THAT(cli.error().text, HasSubstr("KORVELITH_PORT"));
  EXPECT_THAT(cli.error().text, HasSubstr("70000"));
  // A command-line value means the variable is not looked at at all.
  EXPECT_TRUE(parse({"--port", "1"}));
}

TEST(DaemonOptions, EnablePullVariableIsASwitch) {
  CleanEnv env;
  // An unset variable, an empty one and the usual words for "no" in either case leave the switch
  // off; other text turns it on, so "enable" counts as much as "1".
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false},   {"OFF", false}, {"n", false},    {"No", false},
      {"F", false},          {"false", false}, {"0", false}, {"1", true},    {"Yes", true},
      {"enable", true},      {"on", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv pull("KORVELITH_ENABLE_PULL", value);
    auto cli = parse({});
    ASSERT_TRUE(cli) << cli.error().text;
    EXPECT_EQ(cli->enable_pull, on) << value.value_or("(unset)");
  }
  // The flag wins over a variable that says "off".
  ScopedEnv off("KORVELITH_ENABLE_PULL", "off");
  auto flag = parse({"--enable-pull"});
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->enable_pull);
}

TEST(DaemonOptions, EmbeddedParseIgnoresEveryVariable) {
  CleanEnv env;
  ScopedEnv host("KORVELITH_HOST", "0.0.0.0");
  // Not a number on purpose: a parse that read this variable would be refused, so success alone
  // already shows it was ignored.
  ScopedEnv port("KORVELITH_PORT", "not a port");
  ScopedEnv models("KORVELITH_MODELS_DIR", "/elsewhere");
  ScopedEnv key("KORVELITH_API_KEY", "secret");
  ScopedEnv pull("KORVELITH_ENABLE_PULL", "1");
  ScopedEnv name("KORVELITH_NAME", "env-name");
  ScopedEnv sync("KORVELITH_SYNC_DIR", "/sync");
  auto cli = korvelithd::embed::embedded_cli("/app/models");
  ASSERT_TRUE(cli) << cli.error();
  Cli expected;
  expected.models_dir = "/app/models";
  // Comparing the whole Cli catches a leak from the other variables too, since just models_dir may
  // differ from the defaults.
  EXPECT_EQ(*cli, expected);

  auto command = korvelithd::embed::embedded_command();
  EXPECT_FALSE(command.env_name("--host"));
  EXPECT_THAT(command.help(true), ::testing::Not(HasSubstr("Env:")));
  // The counterpart to the checks above: the ordinary description does tie --host to its variable,
  // so the embedded one lacks the name because it was left out there.
  EXPECT_EQ(Command::build().env_name("--host"), "KORVELITH_HOST");
}

TEST(DaemonOptions, EmbeddedParseOfANonUtf8FolderReplacesTheBytes) {
  CleanEnv env;
  auto cli = korvelithd::embed::embedded_cli(std::filesystem::path(std::string("/m/\xff")));
  ASSERT_TRUE(cli) << cli.error();
  // The parser refuses arguments that are not UTF-8, so the folder's stray byte becomes U+FFFD (EF
  // BF BD) before parsing. The resulting path is then no longer byte for byte the one passed in.
  EXPECT_EQ(cli->models_dir, std::filesystem::path("/m/\xEF\xBF\xBD"));
}

TEST(DaemonOptions, FlashAttnNamesAreTheSameEverywhere) {
  namespace decode = korvelith_core::decode;
  // The same three names must hold in four directions: text to value, value to text, value to JSON
  // and JSON to value. The first element spells out std::pair to fix the list's type for the
  // others.
  for (auto [text, value] : {std::pair{"on", FlashAttn::On}, {"off", FlashAttn::Off}, {"auto", FlashAttn::Auto}}) {
    EXPECT_EQ(korvelithd::config::parse_flash_attn(text), value);
    EXPECT_EQ(korvelithd::config::name(value), text);
    korvelith_core::json::Json j = value;
    EXPECT_EQ(j, text);
    EXPECT_EQ(decode::from_bytes<FlashAttn>("\"" + std::string(text) + "\""), value);
  }
  auto bad = korvelithd::config::parse_flash_attn("Auto");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown variant `Auto`, expected one of `on`, `off`, `auto`");
  auto json_bad = decode::from_bytes<FlashAttn>("\"yes\"");
  ASSERT_FALSE(json_bad);
  EXPECT_THAT(json_bad.error().message, HasSubstr("unknown variant `yes`, expected one of `on`, `off`, `auto`"));

  using korvelithd::config::launch_flag;
  EXPECT_EQ(launch_flag(FlashAttn::On), true);
  EXPECT_EQ(launch_flag(FlashAttn::Off), false);
  // Auto and no choice at all both give no flag, so a caller cannot tell them apart from this
  // result.
  EXPECT_EQ(launch_flag(FlashAttn::Auto), std::nullopt);
  EXPECT_EQ(launch_flag(std::nullopt), std::nullopt);
}

// The built program, run as a person would.
TEST(DaemonExecutable, HelpVersionAndRefusals) {
  using korvelith_testing::run_program;
  const std::filesystem::path exe = KORVELITHD_PATH;
  // Written as for env(1): `-u NAME` removes a variable and `NAME=value` sets one. The key is set
  // so that the help can be checked for showing the variable's name without its value.
  const std::vector<std::string> clean = {"-u", "KORVELITH_PORT", "-u", "KORVELITH_HOST", "KORVELITH_API_KEY=hidden-value"};

  auto full = run_program(exe, {"--help"}, clean);
  EXPECT_EQ(full.status, 0) << full.err;
  for (const char* text : {
           "Serve local GGUF models over an OpenAI-compatible API, supervising llama.cpp's llama-server.",
           "Binding beyond loopback requires `--api-key`/`--api-key-file`, or an explicit `--allow-unauthenticated`.",
           "Under systemd this is effectively mandatory",
           "Values are still one-per-occurrence, so a flag with its own value needs two: `--llama-arg "
           "--tensor-split --llama-arg 3,1`.",
           "Needed only when something else is doing authentication",
           "Off by default: these are the routes that write",
           "auto: Leave llama.cpp's own `auto`.",
           "--models-dir <MODELS_DIR>",
           "KORVELITH_API_KEY",
           "8192",
       })
    EXPECT_THAT(full.out, HasSubstr(text));
  EXPECT_THAT(full.out, ::testing::Not(HasSubstr("hidden-value")));
  EXPECT_THAT(full.out, ::testing::Not(HasSubstr("Mac")));
  EXPECT_TRUE(full.out.ends_with("The llama-server binary and its version are reported on startup.\n")) << full.out;

  auto brief = run_program(exe, {"-h"}, clean);
  EXPECT_EQ(brief.status, 0);
  EXPECT_THAT(brief.out, HasSubstr("Directory to scan for GGUF models"));
  // `-h` prints the short descriptions and leaves out the longer explanations that `--help` gives;
  // both end with the same closing line.
  EXPECT_THAT(brief.out, ::testing::Not(HasSubstr("Under systemd this is effectively mandatory")));
  EXPECT_TRUE(brief.out.ends_with("The llama-server binary and its version are reported on startup.\n"));

  auto version = run_program(exe, {"--version"}, clean);
  EXPECT_EQ(version.status, 0);
  // An exact match, newline included, so a change of version number has to be made here as well.
  EXPECT_EQ(version.out, "korvelithd 0.1.0\n");

  auto refused = run_program(exe, {"--flash-attn", "yes"}, clean);
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("--flash-attn"));
  EXPECT_THAT(refused.err, HasSubstr("yes"));

  auto bad_env = run_program(exe, {}, {"KORVELITH_PORT=99999"});
  EXPECT_EQ(bad_env.status, 2);
  EXPECT_THAT(bad_env.err, HasSubstr("KORVELITH_PORT"));
}

}  // namespace
