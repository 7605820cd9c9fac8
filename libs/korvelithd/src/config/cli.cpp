// The daemon's command line. CLI11 finds the options, refuses unknown ones, repeats and
// missing values, and lays out the help; every value, whether from the command line or
// from a variable captured when the description was built, is converted here so both
// sources are checked by one rule and refused with one wording.

#include <CLI/CLI.hpp>
#include <korvelith_core/utf8.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "korvelithd/config.hpp"

namespace korvelithd::config {
namespace {

namespace decode = korvelith_core::decode;

constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kAbout =
    "Serve local GGUF models over an OpenAI-compatible API, supervising llama.cpp's llama-server.";
constexpr std::string_view kAfter = "The llama-server binary and its version are reported on startup.";
constexpr std::string_view kAutoHelp =
    "Leave llama.cpp's own `auto`. Distinct from \"unset\": both produce `None` here, which is the "
    "point \u2014 neither forces a respawn";

// Path, Text and the number kinds aren't consulted when a value is converted, because store goes
// by field name. Flag, List and Flash change how an option is registered, described or read.
enum class Kind { Path, Text, U16, U32, U64, Flash, List, Flag };

// One row drives an option's registration, help and environment lookup. Its position ties it to
// bindings_, Built::options and store, which all use the same index. A new row that takes a value
// also needs a branch in store, and a new flag needs a line in set_flag.
struct Spec {
  std::string_view field;
  Kind kind;
  std::string_view env;  // empty: no variable
  std::string_view help;
  std::string_view long_help;  // empty: the same as help
  // Reaches the help text only. An option left out keeps the value Cli starts with, so the two
  // have to be changed together.
  std::string_view shown_default = {};
};

// In the order of Cli's fields, which is also the order of the help.
constexpr Spec kSpecs[] = {
    {"models_dir", Kind::Path, "KORVELITH_MODELS_DIR", "Directory to scan for GGUF models",
     "Directory to scan for GGUF models.\n\nUnder systemd this is effectively mandatory: `ProtectHome=yes` "
     "makes the default `~/.config/korvelith/models` unreachable."},
    {"llama_server", Kind::Path, "KORVELITH_LLAMA_SERVER",
     "Override the `llama-server` binary. Otherwise: `KORVELITH_LLAMA_SERVER`, then next to this executable, "
     "then whatever this daemon's build staged",
     ""},
    {"whisper_server", Kind::Path, "KORVELITH_WHISPER_SERVER",
     "Override the `whisper-server` binary (speech-to-text). Otherwise: next to this executable, then "
     "whatever this daemon's build staged. Missing means no whisper \u2014 logged, not fatal",
     ""},
    {"tts_server", Kind::Path, "KORVELITH_TTS_SERVER",
     "Override the Kokoro `tts-server` binary (text-to-speech), found like `--whisper-server`", ""},
    {"mlx_audio_server", Kind::Path, "KORVELITH_MLX_AUDIO_SERVER",
     "The `mlx-audio-server` sidecar (the MLX TTS engines and Granite), on an Apple Silicon daemon only. "
     "Not built by this project's set-up: name one built elsewhere",
     ""},
    {"breeze_server", Kind::Path, "KORVELITH_BREEZE_SERVER",
     "Override the `breeze-server` launcher (Breeze TTS 2 on CUDA), found like `--whisper-server`; Linux "
     "only. This project's set-up does not build it: put it beside the daemon or name it here",
     ""},
    {"no_speech", Kind::Flag, "", "Turn off `/v1/audio/*` (speech), which is on by default", ""},
    {"host", Kind::Text, "KORVELITH_HOST",
     "Address to bind. Defaults to loopback; use `0.0.0.0` (or a specific interface address) to accept "
     "connections from the network",
     "Address to bind. Defaults to loopback; use `0.0.0.0` (or a specific interface address) to accept "
     "connections from the network.\n\nBinding beyond loopback requires `--api-key`/`--api-key-file`, or an "
     "explicit `--allow-unauthenticated`.",
     "127.0.0.1"},
    {"port", Kind::U16, "KORVELITH_PORT", "", "", "8192"},
    {"api_key", Kind::Text, "KORVELITH_API_KEY", "Bearer token required on every route except `/healthz`", ""},
    {"api_key_file", Kind::Path, "",
     "Read the bearer token from a file. Preferred under systemd: keeps the key out of `ps` output and the "
     "process environment",
     ""},
    {"config", Kind::Path, "",
     "TOML config. Defaults to `~/.config/korvelith/daemon.toml`, the same config root the desktop app uses",
     ""},
    {"ngl", Kind::U32, "",
     "Layers to offload (`-ngl`). Unset by default, which leaves the split to llama.cpp: every layer on the "
     "GPU when it fits, fewer (and a shorter context) when it doesn't. Setting it pins the split and turns "
     "that off",
     ""},
    {"n_ctx", Kind::U32, "", "", ""},
    {"flash_attn", Kind::Flash, "", "`on` / `off` force the flag; `auto` leaves llama.cpp's own default", ""},
    {"llama_arg", Kind::List, "",
     "Extra argument appended to every `llama-server` spawn. Repeatable. This is the escape hatch for "
     "`--tensor-split`, `--no-mmap`, `--mlock`, \u2026",
     "Extra argument appended to every `llama-server` spawn. Repeatable. This is the escape hatch for "
     "`--tensor-split`, `--no-mmap`, `--mlock`, \u2026\n\nValues may begin with a hyphen: otherwise "
     "`--llama-arg --mlock` would be read as two options and the second refused. Values are still "
     "one-per-occurrence, so a flag with its own value needs two: `--llama-arg --tensor-split --llama-arg "
     "3,1`."},
    {"default_model", Kind::Text, "", "Model to use when a request omits one, and for the catch-all passthrough",
     ""},
    {"idle_timeout", Kind::U64, "",
     "Unload a model after this many idle seconds. 0 disables. Unset falls back to `[defaults] idle_timeout` "
     "in the config file, then to [`DEFAULT_IDLE_TIMEOUT_SECS`]",
     ""},
    {"allow_absolute_model_paths", Kind::Flag, "",
     "Allow an absolute filesystem path as a model id. Still confined to the models directory; without "
     "this, any authenticated client could point llama.cpp at an arbitrary file",
     ""},
    {"hide_unready", Kind::Flag, "",
     "Omit not-yet-downloaded models from `/v1/models` instead of listing them with `ready: false`", ""},
    {"allow_unauthenticated", Kind::Flag, "", "Serve on a non-loopback address with no API key",
     "Serve on a non-loopback address with no API key.\n\nNeeded only when something else is doing "
     "authentication \u2014 a reverse proxy, or a private overlay network like WireGuard/Tailscale where the "
     "interface itself is the boundary."},
    {"state_dir", Kind::Path, "KORVELITH_STATE_DIR",
     "Where the daemon keeps its own state \u2014 today only the conversation sync store "
     "(`<state-dir>/sync`). Defaults to `~/.config/korvelith/assistant`, the desktop app's assistant dir, so "
     "a daemon and the app on one computer share one history; under systemd pass "
     "`/var/lib/korvelith/assistant`, since `ProtectHome` hides the default",
     ""},
    {"enable_pull", Kind::Flag, "KORVELITH_ENABLE_PULL",
     "Enable `POST /v1/models/pull` and friends, and `POST /v1/models/delete`",
     "Enable `POST /v1/models/pull` and friends, and `POST /v1/models/delete`.\n\nOff by default: these are "
     "the routes that write \u2014 or remove \u2014 multi-GB files in response to a network request. "
     "Traversal is already prevented, but disk exhaustion isn't something the daemon can defend "
     "against.\n\n`KORVELITH_ENABLE_PULL` is how a service manager can turn it on by default while an "
     "environment file read after it turns it off again, which a bare flag on the command line couldn't: "
     "`0`, `false`, `no`, `off` (or unset) mean off, anything else on."},
    {"no_sync", Kind::Flag, "", "Turn off conversation sync (`/v1/sync/*`), which is on by default", ""},
    {"sync_dir", Kind::Path, "KORVELITH_SYNC_DIR",
     "Where the conversation sync store lives. Defaults to `<state-dir>/sync` (so `--state-dir` alone covers "
     "it under systemd)",
     ""},
    {"name", Kind::Text, "KORVELITH_NAME",
     "A name for this daemon, shown by clients that connect to several. Defaults to the host name", ""},
};
constexpr std::size_t kCount = std::size(kSpecs);
// Stops the build when a row is added or dropped, because the name chains in store and set_flag
// are not checked against the table by the compiler.
static_assert(kCount == 26);

std::string long_name(const Spec& s) {
  std::string out = "--" + std::string(s.field);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string value_name(const Spec& s) {
  std::string out(s.field);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string help_of(const Spec& s, bool long_form) {
  std::string text(long_form && !s.long_help.empty() ? s.long_help : s.help);
  // The option is registered as plain text, so CLI11 does not know the accepted words and they are
  // added to the help here.
  if (s.kind == Kind::Flash) {
    if (long_form)
      text += "\n\nPossible values:\n- on\n- off\n- auto: " + std::string(kAutoHelp);
    else
      text += " [possible values: on, off, auto]";
  }
  return text;
}

// The CLI11 description; `raw` (when given) receives one Option per spec. Variables are
// shown in the help only; reading them is ours (see Command::build).
struct Built {
  // Owns the options that the pointers below refer to. The App is on the heap, so moving a Built
  // keeps them valid, but they die with it.
  std::unique_ptr<CLI::App> app;
  std::array<CLI::Option*, kCount> options{};
};

// No variable or converter is bound to the options, so CLI11 only collects their texts, which
// parse then reads through the returned pointers. shown_env needs kCount entries, left empty where
// no variable is to be named.
Built describe(bool long_form, const std::vector<std::string_view>& shown_env) {
  Built b;
  b.app = std::make_unique<CLI::App>(std::string(kAbout), "korvelithd");
  CLI::App& app = *b.app;
  app.footer(std::string(kAfter));
  // CLI11 raises a different exception for each of the two help flags, which lets parse answer -h
  // with the short form and --help with the long one.
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
  app.set_version_flag("-V,--version", Command::version_text(), "Print version");
  app.get_formatter()->column_width(34);
  for (std::size_t i = 0; i < kCount; ++i) {
    const Spec& s = kSpecs[i];
    CLI::Option* opt = s.kind == Kind::Flag ? app.add_flag(long_name(s)) : app.add_option(long_name(s));
    opt->description(help_of(s, long_form));
    if (s.kind != Kind::Flag) {
      opt->type_name("<" + value_name(s) + ">");
      // One value per occurrence: after --port 8080 the next word is not added to the same option.
      opt->expected(1);
      opt->allow_extra_args(false);
    }
    // Only a List row may be repeated, and it keeps its values in the order given. For the others
    // a second occurrence is an error, so no value silently wins over another.
    opt->multi_option_policy(s.kind == Kind::List ? CLI::MultiOptionPolicy::TakeAll
                                                  : CLI::MultiOptionPolicy::Throw);
    if (!s.shown_default.empty()) opt->default_str(std::string(s.shown_default));
    if (!shown_env[i].empty()) opt->envname(std::string(shown_env[i]));
    b.options[i] = opt;
  }
  return b;
}

// ---- Values ----------------------------------------------------------------------------

template <class U>
std::expected<U, std::string> number(std::string_view text) {
  U value{};
  // from_chars accepts no sign for an unsigned type, no leading space and no 0x prefix, and it
  // does not depend on the locale.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked separately so that the range message is kept for text made of digits throughout. For a
  // 16-bit port, 65536 is out of range 0 to 65535, while 99999x overflows too but is reported as
  // not a decimal number.
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && ec == std::errc::result_out_of_range)
    return std::unexpected("out of range 0 to " + std::to_string(std::numeric_limits<U>::max()));
  if (!digits || ec != std::errc{} || end != text.data() + text.size())
    return std::unexpected(std::string("not a decimal number"));
  return value;
}

// Reads the text of a flag's variable in any letter case: No becomes no and is off, while 1, yes
// and 00 are on.
bool switch_on(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view off : {"", "n", "no", "f", "false", "off", "0"})
    if (lower == off) return false;
  return true;
}

// Stores one converted value in its field; the reason when the text is refused.
std::expected<void, std::string> store(Cli& cli, std::size_t index, std::string_view text) {
  const Spec& s = kSpecs[index];
  auto path = [&](std::optional<std::filesystem::path>& out) -> std::expected<void, std::string> {
    if (text.empty()) return std::unexpected(std::string("a path must not be empty"));
    out = std::filesystem::path(std::string(text));
    return {};
  };
  auto opt_text = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
    out = std::string(text);
    return {};
  };
  // U is deduced from the field, so the field's own width sets the accepted range. The field stays
  // untouched when number refuses the text.
  auto num = [&]<class U>(std::optional<U>& out) -> std::expected<void, std::string> {
    auto v = number<U>(text);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  // The fields differ in type, so the name selects both target and conversion. Flag rows go to
  // set_flag and do not come here; a row with a value but no branch ends at the last return.
  std::string_view f = s.field;
  if (f == "models_dir") return path(cli.models_dir);
  if (f == "llama_server") return path(cli.llama_server);
  if (f == "whisper_server") return path(cli.whisper_server);
  if (f == "tts_server") return path(cli.tts_server);
  if (f == "mlx_audio_server") return path(cli.mlx_audio_server);
  if (f == "breeze_server") return path(cli.breeze_server);
  if (f == "host") {
    cli.host = std::string(text);
    return {};
  }
  if (f == "port") {
    auto v = number<std::uint16_t>(text);
    if (!v) return std::unexpected(v.error());
    cli.port = *v;
    return {};
  }
  if (f == "api_key") return opt_text(cli.api_key);
  if (f == "api_key_file") return path(cli.api_key_file);
  if (f == "config") return path(cli.config);
  if (f == "ngl") return num(cli.ngl);
  if (f == "n_ctx") return num(cli.n_ctx);
  if (f == "flash_attn") {
    auto v = parse_flash_attn(text);
    // Lists only the accepted names, because invalid already puts the refused text in front of the
    // reason.
    if (!v) return std::unexpected("expected " + decode::one_of(kFlashAttnNames));
    cli.flash_attn = *v;
    return {};
  }
  // Appends, since parse calls store once per occurrence: --llama-arg --tensor-split --llama-arg
  // 3,1 leaves two entries in that order.
  if (f == "llama_arg") {
    cli.llama_arg.emplace_back(text);
    return {};
  }
  if (f == "default_model") return opt_text(cli.default_model);
  if (f == "idle_timeout") return num(cli.idle_timeout);
  if (f == "state_dir") return path(cli.state_dir);
  if (f == "sync_dir") return path(cli.sync_dir);
  if (f == "name") return opt_text(cli.name);
  return std::unexpected(std::string("no such option"));
}

// Can only turn a flag on, so an absent flag keeps Cli's value. Unlike store, it ignores a name it
// does not list without a message.
void set_flag(Cli& cli, std::string_view field) {
  if (field == "no_speech") cli.no_speech = true;
  if (field == "allow_absolute_model_paths") cli.allow_absolute_model_paths = true;
  if (field == "hide_unready") cli.hide_unready = true;
  if (field == "allow_unauthenticated") cli.allow_unauthenticated = true;
  if (field == "enable_pull") cli.enable_pull = true;
  if (field == "no_sync") cli.no_sync = true;
}

std::string refused(std::string message) {
  return "error: " + message + "\n\nFor more information, try '--help'.\n";
}

// from is empty for a command-line value and names the variable otherwise. With 70000 in
// KORVELITH_PORT, the message speaks of '--port <PORT>' (from KORVELITH_PORT) and gives the reason
// out of range 0 to 65535.
std::string invalid(const Spec& s, std::string_view text, std::string_view from, const std::string& reason) {
  return refused("invalid value " + decode::quote(text) + " for '" + long_name(s) + " <" + value_name(s) + ">'" +
                 std::string(from) + ": " + reason);
}

}  // namespace

std::string Command::version_text() { return "korvelithd " + std::string(kVersion); }

// Reads the environment once; parse and help use this copy, so later changes to the environment
// have no effect. Rows without a variable get a binding too, which keeps the indexes in step with
// kSpecs.
Command Command::build() {
  Command c;
  c.bindings_.resize(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    c.bindings_[i].variable = kSpecs[i].env;
    if (kSpecs[i].env.empty()) continue;
    // getenv needs a terminated string, which a string_view does not promise. The result is copied
    // because later changes to the environment may invalidate it.
    if (const char* v = std::getenv(std::string(kSpecs[i].env).c_str())) c.bindings_[i].captured = std::string(v);
  }
  return c;
}

// Resets the bindings instead of clearing the vector, because help, parse and env_name index it up
// to kCount without a check.
Command Command::without_env() const {
  Command c = *this;
  for (auto& b : c.bindings_) b = Binding{};
  return c;
}

// Expects the dashes: --port gives KORVELITH_PORT. An unknown option and one without a variable
// both give nullopt.
std::optional<std::string> Command::env_name(std::string_view long_opt) const {
  for (std::size_t i = 0; i < kCount; ++i)
    if (long_name(kSpecs[i]) == long_opt && !bindings_[i].variable.empty()) return std::string(bindings_[i].variable);
  return std::nullopt;
}

std::string Command::help(bool long_form) const {
  std::vector<std::string_view> shown(kCount);
  // Taken from bindings_ and not from kSpecs, so that a Command made by without_env prints help
  // that names no variables.
  for (std::size_t i = 0; i < kCount; ++i) shown[i] = bindings_[i].variable;
  Built b = describe(long_form, shown);
  return b.app->help();
}

// Works in three steps: rewrite the arguments into a form CLI11 reads correctly, let CLI11 sort
// them into options, then convert the collected texts or captured variables into a Cli. The first
// fault ends it and no half-filled Cli is returned. The program name in args[0] is skipped.
std::expected<Cli, ParseStop> Command::parse(std::span<const std::string> args) const {
  // A value of --llama-arg may itself begin with a hyphen ("--mlock"); CLI11 would take
  // it for an option, so each occurrence is joined with its value first. Flags take no
  // value, which CLI11 would otherwise accept as "--flag=false".
  std::vector<std::string> argv;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!korvelith_core::utf8::valid(a)) return std::unexpected(ParseStop{refused("invalid UTF-8 was detected in one or more arguments"), 2});
    // The rest is passed on as it stands, with the -- itself, so a later --llama-arg is no longer
    // joined with its value.
    if (a == "--") {
      argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // --llama-arg --mlock becomes --llama-arg=--mlock, and ++i steps over the value. As the last
    // argument it is pushed unchanged below, which leaves CLI11 to report the missing value.
    if (a == "--llama-arg" && i + 1 < args.size()) {
      argv.push_back("--llama-arg=" + args[++i]);
      continue;
    }
    // The = is part of the match, so a plain flag passes. For --no-speech=false the message quotes
    // false, with the + 1 stepping over the =.
    for (const Spec& s : kSpecs)
      if (s.kind == Kind::Flag && a.starts_with(long_name(s) + "="))
        return std::unexpected(ParseStop{
            refused("unexpected value " + decode::quote(a.substr(long_name(s).size() + 1)) + " for '" +
                    long_name(s) + "' found; no more were expected"),
            2});
    argv.push_back(a);
  }
  // This overload of App::parse takes its arguments from the back of the vector, so they must be
  // handed over in reverse.
  std::reverse(argv.begin(), argv.end());

  // CLI11 would read any variable named in the description itself, and its text would then count
  // as given on the command line. The empty names prevent that.
  Built b = describe(false, std::vector<std::string_view>(kCount));
  // In CLI11 the help and version requests derive from ParseError, so they must be caught before
  // it. They stop with 0, a refused command line with 2.
  try {
    b.app->parse(argv);
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(ParseStop{help(true), 0});
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ParseStop{help(false), 0});
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(ParseStop{std::string(e.what()) + "\n", 0});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(ParseStop{refused(e.what()), 2});
  }

  Cli cli;
  for (std::size_t i = 0; i < kCount; ++i) {
    const Spec& s = kSpecs[i];
    const CLI::Option* opt = b.options[i];
    const auto& captured = bindings_[i].captured;
    if (s.kind == Kind::Flag) {
      // The command line goes first, so --enable-pull wins over KORVELITH_ENABLE_PULL=0. The
      // reverse is not possible, because a flag has no off form among the arguments.
      if (opt->count() > 0) {
        set_flag(cli, s.field);
      } else if (captured && switch_on(*captured)) {
        set_flag(cli, s.field);  // only KORVELITH_ENABLE_PULL binds a flag
      }
      continue;
    }
    // A variable is not even converted when its option was given, so a malformed KORVELITH_PORT
    // goes unnoticed next to a valid --port.
    if (opt->count() > 0) {
      for (const std::string& text : opt->results())
        if (auto ok = store(cli, i, text); !ok) return std::unexpected(ParseStop{invalid(s, text, "", ok.error()), 2});
    } else if (captured) {
      std::string from = " (from " + std::string(bindings_[i].variable) + ")";
      if (!korvelith_core::utf8::valid(*captured))
        return std::unexpected(ParseStop{refused("invalid UTF-8 in " + std::string(bindings_[i].variable)), 2});
      if (auto ok = store(cli, i, *captured); !ok)
        return std::unexpected(ParseStop{invalid(s, *captured, from, ok.error()), 2});
    }
  }
  return cli;
}

// ---- Flash attention -------------------------------------------------------------------

std::string_view name(FlashAttn value) { return kFlashAttnNames[static_cast<std::size_t>(value)]; }

// Matches exactly, letter case included. The index found is cast to FlashAttn, so kFlashAttnNames
// must follow the order of the enum's values; name relies on the same order in the other
// direction.
std::expected<FlashAttn, std::string> parse_flash_attn(std::string_view text) {
  for (std::size_t i = 0; i < kFlashAttnNames.size(); ++i)
    if (kFlashAttnNames[i] == text) return static_cast<FlashAttn>(i);
  return std::unexpected(decode::unknown_variant_text(text, kFlashAttnNames));
}

// Auto and unset both become nullopt, so a launch carries a value only when the flag is forced on
// or off.
std::optional<bool> launch_flag(std::optional<FlashAttn> value) {
  if (value == FlashAttn::On) return true;
  if (value == FlashAttn::Off) return false;
  return std::nullopt;
}

// Both JSON types get the same name, which parse_flash_attn accepts again.
void to_json(korvelith_core::json::Json& out, FlashAttn value) { out = std::string(name(value)); }
void to_json(korvelith_core::json::OrderedJson& out, FlashAttn value) { out = std::string(name(value)); }

}  // namespace korvelithd::config
