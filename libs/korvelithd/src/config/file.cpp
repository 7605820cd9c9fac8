// `daemon.toml`, the per-model entry of a model, the launch-parameter resolution and the
// loopback-host test.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <korvelith_core/fsguard.hpp>

#include <cstring>

#include "korvelithd/config.hpp"
#include "korvelithd/resolve.hpp"
#include "text_file.hpp"
#include "toml_read.hpp"

namespace korvelithd::config {
namespace {

using detail::Fault;
using detail::read;

// Shared by [defaults] and the tables of single models. It stops at the first refused value;
// fields already read stay set, but parse then drops the whole FileConfig. shown is the path of
// the table, not of the key.
Fault read_params(const toml::table& t, const std::string& shown, ModelParams& out) {
  if (auto ok = read(t, "n_ctx", shown, out.n_ctx); !ok) return ok;
  if (auto ok = read(t, "flash_attn", shown, out.flash_attn); !ok) return ok;
  if (auto ok = read(t, "ngl", shown, out.ngl); !ok) return ok;
  return read(t, "extra_args", shown, out.extra_args);
}

// Unknown tables and keys are skipped at every level.
Fault read_file(const toml::table& root, FileConfig& out) {
  // A section has three outcomes: an error ends the reading, no table leaves the values that out
  // started with, and a table is read. The first test below is for the error, the one with * for
  // the table.
  auto section = [&](std::string_view key) { return detail::table_at(root, key, ""); };
  auto defaults = section("defaults");
  if (!defaults) return std::unexpected(defaults.error());
  if (*defaults) {
    if (auto ok = read_params(**defaults, "defaults", out.defaults); !ok) return ok;
    // Only [defaults] takes an idle timeout. In a model's table the key is skipped like an unknown
    // one.
    if (auto ok = read(**defaults, "idle_timeout", "defaults", out.defaults.idle_timeout); !ok) return ok;
  }
  auto models = section("models");
  if (!models) return std::unexpected(models.error());
  if (*models) {
    // The order is kept because per_model settles ties by position in this vector.
    for (const std::string& key : detail::keys_in_file_order(**models)) {
      auto entry = detail::table_at(**models, key, "models");
      if (!entry) return std::unexpected(entry.error());
      ModelEntry e{key, {}};
      if (auto ok = read_params(**entry, detail::key_path("models", key), e.params); !ok) return ok;
      out.models.push_back(std::move(e));
    }
  }
  auto assistant = section("assistant");
  if (!assistant) return std::unexpected(assistant.error());
  if (*assistant) {
    if (auto ok = read(**assistant, "enabled", "assistant", out.assistant.enabled); !ok) return ok;
    auto apns = detail::table_at(**assistant, "apns", "assistant");
    if (!apns) return std::unexpected(apns.error());
    if (*apns) {
      auto& a = out.assistant.apns;
      const std::string shown = "assistant.apns";
      for (auto [key, field] : {std::pair{"key_file", &a.key_file}, std::pair{"key_id", &a.key_id},
                                std::pair{"team_id", &a.team_id}, std::pair{"topic", &a.topic},
                                std::pair{"api_base", &a.api_base}})
        if (auto ok = read(**apns, key, shown, *field); !ok) return ok;
    }
  }
  auto sync = section("sync");
  if (!sync) return std::unexpected(sync.error());
  if (*sync) {
    if (auto ok = read(**sync, "enabled", "sync", out.sync.enabled); !ok) return ok;
    if (auto ok = read(**sync, "max_asset_bytes", "sync", out.sync.max_asset_bytes); !ok) return ok;
    if (auto ok = read(**sync, "max_push_bytes", "sync", out.sync.max_push_bytes); !ok) return ok;
  }
  auto embeddings = section("embeddings");
  if (!embeddings) return std::unexpected(embeddings.error());
  if (*embeddings) {
    if (auto ok = read(**embeddings, "pooling", "embeddings", out.embeddings.pooling); !ok) return ok;
    if (auto ok = read(**embeddings, "ubatch", "embeddings", out.embeddings.ubatch); !ok) return ok;
  }
  return {};
}

// Gives the earliest layer that is set, whatever it holds, so a 0 or an empty list also hides the
// layers after it. Unset, 4096, 8192 gives 4096.
template <class T>
std::optional<T> first_of(std::initializer_list<std::optional<T>> layers) {
  for (const auto& layer : layers)
    if (layer) return layer;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> FileConfig::default_path() {
  auto root = korvelith_core::fsguard::config_root();
  if (!root) return std::nullopt;
  return *root / "daemon.toml";
}

std::expected<FileConfig, std::string> FileConfig::load(const std::filesystem::path& path) {
  auto text = detail::read_text(path);
  if (!text) return std::unexpected("read config " + path.string() + ": " + text.error());
  return parse(*text, path);
}

// path serves the messages only; nothing is read from it here. toml::parse throws on bad syntax
// while read_file returns its faults, and both leave as an error string.
std::expected<FileConfig, std::string> FileConfig::parse(std::string_view text, const std::filesystem::path& path) {
  FileConfig out;
  try {
    toml::table root = toml::parse(text, path.string());
    if (auto ok = read_file(root, out); !ok) return std::unexpected("parse config " + path.string() + ": " + ok.error());
  } catch (const toml::parse_error& e) {
    return std::unexpected("parse config " + path.string() + ": " + detail::parse_fault_text(e));
  }
  return out;
}

// An exact key wins wherever it stands; only without one does the best suffix score decide. The
// result points into models, so it is valid only while that vector is unchanged, and it is null
// when no entry fits.
const ModelParams* FileConfig::per_model(std::string_view id) const {
  for (const ModelEntry& e : models)
    if (e.key == id) return &e.params;
  const ModelParams* best = nullptr;
  // Starting at 0 means that a score of 0 is no match. Scores of 1, 2 and 2 choose the second
  // entry.
  std::size_t best_score = 0;
  for (const ModelEntry& e : models) {
    auto score = resolve::segment_suffix_len(e.key, id);
    // Strictly greater: between equal scores the key written first wins.
    if (score && *score > best_score) {
      best = &e.params;
      best_score = *score;
    }
  }
  return best;
}

// Each parameter is resolved by itself, so one launch can mix sources: a request that sets only
// n_ctx still takes flash_attn from a lower layer.
korvelith_core::llama::LaunchParams resolve_params(const Cli& options, const FileConfig& file,
                                                   const ModelParams* stored, std::string_view id,
                                                   const RequestOverrides& request) {
  // Stands in for a missing layer, so the lists below need no null checks. It must outlive s and
  // entry, which may refer to it.
  const ModelParams none;
  const ModelParams& s = stored ? *stored : none;
  const ModelParams* found = file.per_model(id);
  const ModelParams& entry = found ? *found : none;
  const Defaults& d = file.defaults;

  korvelith_core::llama::LaunchParams p;
  p.n_ctx = first_of({request.n_ctx, s.n_ctx, entry.n_ctx, options.n_ctx, d.n_ctx});
  // The layer is chosen before launch_flag converts it, so an auto in the model's entry hides an
  // on in [defaults] and gives nullopt. Converted first, auto would look unset and the on would
  // win.
  p.flash_attn = launch_flag(first_of({request.flash_attn, s.flash_attn, entry.flash_attn, options.flash_attn, d.flash_attn}));
  // No layer that sets a list leaves the arguments open, so a running server started
  // with any arguments can still be reused; a set list, even an empty one, is exact.
  p.extra_args = first_of({s.extra_args, entry.extra_args, d.extra_args});
  return p;
}

// Accepts localhost in any letter case, the whole 127.x.x.x range and ::1, the addresses also in
// brackets. No name is looked up, so any other host name gives false, as does blank text.
bool is_loopback_host(std::string_view host) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto b = host.find_first_not_of(space);
  if (b == std::string_view::npos) return false;
  host = host.substr(b, host.find_last_not_of(space) - b + 1);
  if (host.size() == 9) {
    // Setting bit 0x20 turns an ASCII capital into its small letter: L (0x4C) becomes l (0x6C).
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i)
      same = same && (host[i] | 0x20) == "localhost"[i];
    if (same) return true;
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

}  // namespace korvelithd::config
