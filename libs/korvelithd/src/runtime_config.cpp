/*
 * Keeps launch settings per model in memory and mirrors them to overrides.toml under the models
 * folder. load fills the map through parse, and get hands out copies; set changes a copy of the
 * map, writes it through render and swaps it in only after the write succeeded, so a failed save
 * leaves memory as it was. render and parse are a pair: a setting absent from the text is an unset
 * one. One mutex covers whole changes, another the map itself.
 */
#include "korvelithd/runtime_config.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/log.hpp>

#include <cstdio>
#include <system_error>

#include "text_file.hpp"
#include "toml_read.hpp"

namespace korvelithd::runtime_config {
namespace {

namespace atomic_file = korvelith_core::atomic_file;

constexpr std::string_view kTempName = "overrides.toml.tmp";

// A dot in an unquoted TOML key would open a nested table, so a key that is not bare is written as
// a quoted string: a"b becomes "a\"b".
std::string toml_key(std::string_view key) {
  if (detail::is_bare_key(key)) return std::string(key);
  std::string out = "\"";
  for (unsigned char c : key) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string write_error_text(const atomic_file::WriteError& e) {
  return e.error ? korvelith_core::fsguard::io_text({e.error, std::system_category()}) : e.message;
}

}  // namespace

const std::string_view kHeader =
    "# Written by korvelithd through its API. Hand edits are\n"
    "# preserved until the same model is changed via the API.\n"
    "# For settings you maintain yourself, use daemon.toml \u2014\n"
    "# this file takes precedence over its [models] entries.\n";

config::ModelParams StoredParams::as_model_params() const {
  return config::ModelParams{.n_ctx = n_ctx, .flash_attn = flash_attn, .ngl = ngl, .extra_args = std::nullopt};
}

template <class J>
static void stored_to_json(J& out, const StoredParams& p) {
  out = J::object();
  out["n_ctx"] = p.n_ctx ? J(*p.n_ctx) : J(nullptr);
  out["flash_attn"] = p.flash_attn ? J(std::string(config::name(*p.flash_attn))) : J(nullptr);
  out["ngl"] = p.ngl ? J(*p.ngl) : J(nullptr);
}
void to_json(korvelith_core::json::Json& out, const StoredParams& p) { stored_to_json(out, p); }
void to_json(korvelith_core::json::OrderedJson& out, const StoredParams& p) { stored_to_json(out, p); }

std::string render(const Models& models) {
  std::string out(kHeader);
  // The bare [models] table parses back to an empty map.
  if (models.empty()) return out + "[models]\n";
  bool first = true;
  for (const auto& [key, p] : models) {
    if (!first) out += "\n";
    first = false;
    out += "[models." + toml_key(key) + "]\n";
    if (p.n_ctx) out += "n_ctx = " + std::to_string(*p.n_ctx) + "\n";
    if (p.flash_attn) out += "flash_attn = \"" + std::string(config::name(*p.flash_attn)) + "\"\n";
    if (p.ngl) out += "ngl = " + std::to_string(*p.ngl) + "\n";
  }
  return out;
}

// One bad entry rejects the whole text. A text without a models table is no error and yields an
// empty map; an entry with none of the three settings is dropped.
std::expected<Models, std::string> parse(std::string_view text) {
  Models out;
  try {
    toml::table root = toml::parse(text);
    auto models = detail::table_at(root, "models", "");
    if (!models) return std::unexpected(models.error());
    if (!*models) return out;
    for (auto&& [k, v] : **models) {
      std::string key(k.str());
      auto entry = detail::table_at(**models, key, "models");
      if (!entry) return std::unexpected(entry.error());
      StoredParams p;
      const std::string shown = detail::key_path("models", key);
      if (auto ok = detail::read(**entry, "n_ctx", shown, p.n_ctx); !ok) return std::unexpected(ok.error());
      if (auto ok = detail::read(**entry, "flash_attn", shown, p.flash_attn); !ok) return std::unexpected(ok.error());
      if (auto ok = detail::read(**entry, "ngl", shown, p.ngl); !ok) return std::unexpected(ok.error());
      if (!p.empty()) out.emplace(std::move(key), p);
    }
  } catch (const toml::parse_error& e) {
    return std::unexpected(detail::parse_fault_text(e));
  }
  return out;
}

// Held through a pointer because mutexes cannot be moved, while RuntimeConfig can.
struct RuntimeConfig::State {
  std::filesystem::path path;
  mutable std::mutex map_mutex;  // held only to copy or swap the map
  Models models;
  // Held across a whole change, save included, so saves never overlap and the file
  // always ends with the newest map.
  std::mutex save_mutex;
};

RuntimeConfig::RuntimeConfig(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moved-from object is left with a null state_, so path, get and set must not be called on it.
RuntimeConfig::RuntimeConfig(RuntimeConfig&&) noexcept = default;
RuntimeConfig& RuntimeConfig::operator=(RuntimeConfig&&) noexcept = default;
RuntimeConfig::~RuntimeConfig() = default;

// A file that cannot be read or parsed leaves the map empty and does not fail the load. path is
// set either way, so a later set can still write there.
RuntimeConfig RuntimeConfig::load(const std::filesystem::path& models_dir) {
  auto state = std::make_unique<State>();
  state->path = models_dir / ".korvelithd" / "overrides.toml";
  if (auto text = detail::read_text(state->path)) {
    if (auto models = parse(*text)) {
      state->models = std::move(*models);
    } else {
      korvelith_core::log::info("korvelithd", "ignoring unreadable {}: {}", state->path.string(), models.error());
    }
  }
  return RuntimeConfig(std::move(state));
}

const std::filesystem::path& RuntimeConfig::path() const { return state_->path; }

std::optional<StoredParams> RuntimeConfig::get(std::string_view key) const {
  std::lock_guard lock(state_->map_mutex);
  auto it = state_->models.find(key);
  if (it == state_->models.end()) return std::nullopt;
  return it->second;
}

// Lock order is save_mutex, then map_mutex. map_mutex is free during the write, so get does not
// wait for the disk.
std::expected<bool, std::string> RuntimeConfig::set(std::string_view key, const StoredParams& values) {
  std::lock_guard saving(state_->save_mutex);
  Models next;
  {
    std::lock_guard lock(state_->map_mutex);
    next = state_->models;
  }
  StoredParams old;
  if (auto it = next.find(key); it != next.end()) old = it->second;
  // A missing entry compares as an empty StoredParams, so clearing settings that were not stored
  // returns false and writes no file.
  if (old == values) return false;
  // The find below cannot miss: values is empty and differs from old, so old came from an existing
  // entry.
  if (values.empty())
    next.erase(next.find(key));
  else
    next.insert_or_assign(std::string(key), values);

  const std::filesystem::path& path = state_->path;
  std::string contents = render(next);
  const std::filesystem::path folder = path.parent_path();
  if (auto ok = atomic_file::ensure_dir(folder); !ok)
    return std::unexpected("create " + folder.string() + ": " + write_error_text(ok.error()));
  atomic_file::WriteOptions options{.mode = atomic_file::Mode::Shared, .temp_name = std::string(kTempName)};
  if (auto ok = atomic_file::write(path, contents, options); !ok) {
    if (ok.error().message.starts_with("cannot replace"))
      return std::unexpected("rename into " + path.string() + ": " + write_error_text(ok.error()));
    return std::unexpected("write " + (folder / kTempName).string() + ": " + write_error_text(ok.error()));
  }
  // lock is destroyed before next, so the old map, now in next, is freed after map_mutex is
  // released.
  std::lock_guard lock(state_->map_mutex);
  state_->models.swap(next);
  return true;
}

}  // namespace korvelithd::runtime_config
