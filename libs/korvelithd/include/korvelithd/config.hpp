#pragma once

// The daemon's options (its command line and KORVELITH_* variables) and its
// configuration file `daemon.toml`, with the launch-parameter resolution that combines
// them for a model server.

#include <korvelith_agent/channels/apns.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/llama.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelithd/sync/config.hpp"

namespace korvelithd::config {

// ---- Flash attention -------------------------------------------------------------------

// Unset (an empty optional) is a state of its own: like Auto it forces nothing, but it
// lets a lower configuration layer decide, where Auto does not.
enum class FlashAttn { On, Off, Auto };

inline constexpr std::array<std::string_view, 3> kFlashAttnNames = {"on", "off", "auto"};

std::string_view name(FlashAttn value);
// The lower-case names only; anything else is refused naming the value and the three
// names.
std::expected<FlashAttn, std::string> parse_flash_attn(std::string_view text);
// What a model server start does with the setting: true forces it on, false off, and
// nothing (Auto or unset) leaves the server's own default.
std::optional<bool> launch_flag(std::optional<FlashAttn> value);

void to_json(korvelith_core::json::Json& out, FlashAttn value);
void to_json(korvelith_core::json::OrderedJson& out, FlashAttn value);

// ---- Options ---------------------------------------------------------------------------

struct Cli {
  std::optional<std::filesystem::path> models_dir;
  std::optional<std::filesystem::path> llama_server;
  std::optional<std::filesystem::path> whisper_server;
  std::optional<std::filesystem::path> tts_server;
  std::optional<std::filesystem::path> mlx_audio_server;
  std::optional<std::filesystem::path> breeze_server;
  bool no_speech = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8192;
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> api_key_file;
  std::optional<std::filesystem::path> config;
  std::optional<std::uint32_t> ngl;
  std::optional<std::uint32_t> n_ctx;
  std::optional<FlashAttn> flash_attn;
  std::vector<std::string> llama_arg;  // in command-line order
  std::optional<std::string> default_model;
  std::optional<std::uint64_t> idle_timeout;  // seconds; 0 disables, unlike absent
  bool allow_absolute_model_paths = false;
  bool hide_unready = false;
  bool allow_unauthenticated = false;
  std::optional<std::filesystem::path> state_dir;
  bool enable_pull = false;
  bool no_sync = false;
  std::optional<std::filesystem::path> sync_dir;
  std::optional<std::string> name;
  bool operator==(const Cli&) const = default;
};

// Why parsing stopped without a `Cli`: a help or version request (status 0, text for
// standard output) or a refused command line (status 2, text for standard error).
struct ParseStop {
  std::string text;
  int status = 2;
};

// The description of the daemon's command line: the option table, and the values of the
// options' environment variables as they were when the description was built.
class Command {
 public:
  // Reads the bound KORVELITH_* variables now; later changes to the environment are not
  // seen by this description.
  static Command build();

  // The same description with every environment binding removed: no variable is read
  // or shown.
  Command without_env() const;

  // `args` holds the program name first, as argv does.
  std::expected<Cli, ParseStop> parse(std::span<const std::string> args) const;

  // The short help (-h) or the long help (--help).
  std::string help(bool long_form) const;
  static std::string version_text();  // "korvelithd 0.1.0"

  // The variable bound to an option ("--port" → "KORVELITH_PORT"), if any.
  std::optional<std::string> env_name(std::string_view long_name) const;

 private:
  struct Binding {
    std::string_view variable;             // empty: none
    std::optional<std::string> captured;  // its value when the description was built
  };
  std::vector<Binding> bindings_;  // one per option, in option order
};

// ---- Configuration file ----------------------------------------------------------------

// Launch settings of a model server, in `[defaults]` and in each `[models]` entry. A
// present key is a value, even `flash_attn = "auto"`, `ngl = 0` or `extra_args = []`.
struct ModelParams {
  std::optional<std::uint32_t> n_ctx;
  std::optional<FlashAttn> flash_attn;
  std::optional<std::uint32_t> ngl;
  std::optional<std::vector<std::string>> extra_args;
  bool operator==(const ModelParams&) const = default;
};

struct Defaults : ModelParams {
  std::optional<std::uint64_t> idle_timeout;  // seconds
  bool operator==(const Defaults&) const = default;
};

// One `[models."<key>"]` table; the key is a model id or a trailing run of its segments.
struct ModelEntry {
  std::string key;
  ModelParams params;
  bool operator==(const ModelEntry&) const = default;
};

struct AssistantFile {
  std::optional<bool> enabled;
  korvelith_agent::channels::apns::ApnsConfig apns;
  bool operator==(const AssistantFile&) const = default;
};

struct EmbeddingsFile {
  std::optional<std::string> pooling;
  std::optional<std::uint32_t> ubatch;
  bool operator==(const EmbeddingsFile&) const = default;
};

struct FileConfig {
  Defaults defaults;
  std::vector<ModelEntry> models;  // in file order
  AssistantFile assistant;
  sync::SyncConfig sync;
  EmbeddingsFile embeddings;
  bool operator==(const FileConfig&) const = default;

  // `daemon.toml` in the per-user configuration folder; nothing when there is no home.
  static std::optional<std::filesystem::path> default_path();
  // "read config {path}: {error}" or "parse config {path}: {error}"; nothing partial.
  static std::expected<FileConfig, std::string> load(const std::filesystem::path& path);
  // `text` as the content of a file at `path` (named in errors).
  static std::expected<FileConfig, std::string> parse(std::string_view text,
                                                      const std::filesystem::path& path);

  // The exact key, else the key whose trailing segments match the id with the most
  // segments; between equal scores the first in file order.
  const ModelParams* per_model(std::string_view id) const;
};

// The per-request part of a launch, read from the request by the model routes.
struct RequestOverrides {
  std::optional<std::uint32_t> n_ctx;
  std::optional<FlashAttn> flash_attn;
  bool operator==(const RequestOverrides&) const = default;
};

// Fills extra_args, n_ctx and flash_attn; each takes the first layer that sets it:
// request, stored override, the model's `[models]` entry, the command line, `[defaults]`
// (extra_args: the `[models]` entry, else `[defaults]`, never merged). `stored` is the
// model's stored override, whose extra_args are always unset.
korvelith_core::llama::LaunchParams resolve_params(const Cli& options, const FileConfig& file,
                                                   const ModelParams* stored, std::string_view id,
                                                   const RequestOverrides& request);

// Whether a host name from a request header (port already removed) names this machine:
// "localhost" in any letter case, an IPv4 address in 127/8 or exactly ::1, bracketed or
// not.
bool is_loopback_host(std::string_view host);

}  // namespace korvelithd::config

template <>
struct korvelith_core::decode::Enumeration<korvelithd::config::FlashAttn> {
  static constexpr std::array<std::string_view, 3> tokens = korvelithd::config::kFlashAttnNames;
};
