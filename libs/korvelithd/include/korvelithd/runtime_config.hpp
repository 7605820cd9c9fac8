#pragma once

// Launch settings that clients change through the daemon's API, one entry per model,
// kept in `<models folder>/.korvelithd/overrides.toml`.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvelithd/config.hpp"

namespace korvelithd::runtime_config {

struct StoredParams {
  std::optional<std::uint32_t> n_ctx;
  std::optional<config::FlashAttn> flash_attn;
  std::optional<std::uint32_t> ngl;
  bool operator==(const StoredParams&) const = default;

  bool empty() const { return !n_ctx && !flash_attn && !ngl; }
  // As a `[models]` entry of the launch-parameter resolution (no extra arguments).
  config::ModelParams as_model_params() const;
};

// All three keys, null when unset.
void to_json(korvelith_core::json::Json& out, const StoredParams& p);
void to_json(korvelith_core::json::OrderedJson& out, const StoredParams& p);

using Models = std::map<std::string, StoredParams, std::less<>>;

// The comment lines that open every written file.
extern const std::string_view kHeader;

// The file's text for `models`: the header, then the TOML tables.
std::string render(const Models& models);
// Reads a file's text (any valid TOML; other keys ignored); the reader's message when
// it is not valid or of the wrong shape.
std::expected<Models, std::string> parse(std::string_view text);

class RuntimeConfig {
 public:
  // Never fails: a missing or unreadable file gives no entries (a file that is not valid
  // is reported on standard error).
  static RuntimeConfig load(const std::filesystem::path& models_dir);

  RuntimeConfig(RuntimeConfig&&) noexcept;
  RuntimeConfig& operator=(RuntimeConfig&&) noexcept;
  ~RuntimeConfig();

  // Keys compare exactly (case-sensitive).
  std::optional<StoredParams> get(std::string_view key) const;

  // Replaces the model's whole entry (an empty value removes it). When that changes
  // anything the file is rewritten first, and only a successful save changes what `get`
  // answers; a failed save answers its error and changes nothing.
  std::expected<bool, std::string> set(std::string_view key, const StoredParams& values);

  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit RuntimeConfig(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvelithd::runtime_config

template <>
struct korvelith_core::decode::Record<korvelithd::runtime_config::StoredParams> {
  using S = korvelithd::runtime_config::StoredParams;
  static constexpr std::string_view expecting = "struct StoredParams";
  static constexpr auto fields = std::tuple{korvelith_core::decode::field("n_ctx", &S::n_ctx),
                                            korvelith_core::decode::field("flash_attn", &S::flash_attn),
                                            korvelith_core::decode::field("ngl", &S::ngl)};
};
