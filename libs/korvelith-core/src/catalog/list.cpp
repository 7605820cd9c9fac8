// The model catalog: walking a folder for GGUF files, completing each model's row from
// its header and its projector's header, and the readiness test of partial downloads.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/gguf.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/utf8.hpp"

#include "korvelith_core/folder_walk.hpp"
#include "path_parts.hpp"

namespace korvelith_core::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGguf = ".gguf";
constexpr std::string_view kGgufPart = ".gguf.part";
// A name such as ".gguf" has no extension at all, only a stem.
bool extension_is_gguf(const fs::path& path) {
  auto name = path.filename();
  return name.extension() == kGguf && name != kGguf;
}

std::optional<ShardStem> shard_of(const fs::path& path) {
  auto name = utf8::file_name(path);
  if (!name || !name->ends_with(kGguf)) return std::nullopt;
  return parse_shard_stem(std::string_view(*name).substr(0, name->size() - kGguf.size()));
}

bool same_set(const ShardStem& a, const ShardStem& b) { return a.base == b.base && a.total == b.total; }

std::string lossy(const fs::path& path) { return utf8::lossy(path.string()); }

bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> unix_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  const auto sec = static_cast<std::uint64_t>(t.tv_sec);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t frac = static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
  if (sec > (kMax - frac) / 1000) return std::nullopt;
  return sec * 1000 + frac;
}

// Preliminary row: what the entry's own metadata (links not followed) says.
ModelInfo preliminary_row(const fs::path& file, const std::string& name) {
  ModelInfo row;
  row.path = lossy(file);
  row.name = utf8::lossy(name);
  struct stat st{};
  if (::lstat(file.c_str(), &st) == 0) {
    row.size_bytes = static_cast<std::uint64_t>(st.st_size);
    row.modified_ms = unix_ms(st.st_mtim);
  }
  return row;
}

bool contains(const std::optional<std::string>& text, std::string_view needle) {
  return text && text->find(needle) != std::string::npos;
}

void complete_row(ModelInfo& row, const fs::path& model, const std::optional<fs::path>& root) {
  for (const auto& sibling : find_sibling_shards(model)) {
    struct stat st{};
    if (::stat(sibling.c_str(), &st) == 0) row.size_bytes += static_cast<std::uint64_t>(st.st_size);
  }

  auto projectors = find_mmprojs(model, root);
  row.supports_vision = false;
  row.supports_audio = false;
  row.is_transcription = false;
  if (!projectors.empty()) {
    const fs::path& projector = projectors.front();
    row.mmproj_path = lossy(projector);
    auto meta = gguf::read_meta(projector);
    // A projector whose header cannot be read, or says nothing, is taken for a vision one:
    // that is what nearly every projector is.
    row.supports_vision = !(meta && meta->has_vision_encoder == false);
    row.supports_audio = meta && meta->has_audio_encoder == true;
    row.is_transcription = meta && meta->projector_type == "granite_speech";
  }

  const auto meta = gguf::read_meta(model);
  if (meta) {
    row.n_ctx = meta->context_length;
    row.template_supports_thinking = contains(meta->chat_template, "enable_thinking");
    row.template_supports_reasoning_effort = contains(meta->chat_template, "reasoning_effort");
    row.template_supports_reasoning_strength = contains(meta->chat_template, "reasoning_strength");
    row.template_supports_tools = contains(meta->chat_template, "tools");
    row.arch = meta->architecture;
    row.size_label = meta->size_label;
    row.organization = meta->organization;
    row.is_embedding = gguf::is_embedding_model(*meta);
  }

  row.ready = model_ready_in(model, root);
  if (!meta && row.ready) row.open_error = gguf::header_problem(model);
}

// The entries of a folder in listing order, or why the folder could not be listed.
std::expected<std::vector<fs::path>, std::error_code> list_entries(const fs::path& folder) {
  return korvelith_core::detail::folder_entries(folder);
}

fs::path parent_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent == path ? fs::path() : parent;
}

}  // namespace

void to_json(json::OrderedJson& out, const ModelInfo& m) {
  auto opt = [](const auto& v) { return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr); };
  out = json::OrderedJson::object();
  out["path"] = m.path;
  out["name"] = m.name;
  out["size_bytes"] = m.size_bytes;
  out["n_ctx"] = opt(m.n_ctx);
  out["template_supports_thinking"] = opt(m.template_supports_thinking);
  out["template_supports_reasoning_effort"] = opt(m.template_supports_reasoning_effort);
  out["template_supports_reasoning_strength"] = opt(m.template_supports_reasoning_strength);
  out["mmproj_path"] = opt(m.mmproj_path);
  out["supports_vision"] = opt(m.supports_vision);
  out["supports_audio"] = opt(m.supports_audio);
  out["template_supports_tools"] = opt(m.template_supports_tools);
  out["arch"] = opt(m.arch);
  out["size_label"] = opt(m.size_label);
  out["organization"] = opt(m.organization);
  out["is_embedding"] = opt(m.is_embedding);
  out["is_transcription"] = m.is_transcription;
  out["modified_ms"] = opt(m.modified_ms);
  out["ready"] = m.ready;
  out["open_error"] = opt(m.open_error);
}

void to_json(json::OrderedJson& out, const ModelMeta& meta) {
  out = json::OrderedJson::object();
  out["chat_template"] = meta.chat_template;
  out["n_ctx_train"] = meta.n_ctx_train;
}

namespace {

// A preliminary row with the path it was found under: the row keeps the path as text, with
// invalid UTF-8 replaced, which may no longer name the file.
struct Found {
  fs::path file;
  ModelInfo row;
};

// `prefix` is the folder's name relative to the scanned folder, built while descending so
// that a scanned path written with "." or a trailing slash names rows the same way. A
// listing shows what can be read: an unreadable folder is skipped with one line.
void walk(const std::string& prefix, const fs::path& folder, std::vector<Found>& out, int depth) {
  const detail::WalkPolicy policy{
      .unreadable = detail::Unreadable::Skip,
      .on_skipped = [](const fs::path& skipped, std::error_code ec) {
        log::line("llama", "skipping unreadable dir " + lossy(skipped) + ": " + fsguard::io_text(ec));
      }};
  detail::walk_folder(
      folder, policy,
      [&](const detail::WalkEntry& e) {
        if (!e.folder && extension_is_gguf(e.path)) out.push_back({e.path, preliminary_row(e.path, std::string(e.relative))});
        return detail::Visit::Next;
      },
      depth, prefix);
}

}  // namespace

void walk_gguf(const fs::path& scanned, const fs::path& folder, std::vector<ModelInfo>& out, int depth) {
  std::string prefix;
  for (const auto& part : folder.lexically_relative(scanned)) {
    if (part.empty() || part == ".") continue;
    prefix += (prefix.empty() ? "" : "/") + part.string();
  }
  std::vector<Found> found;
  walk(prefix, folder, found, depth);
  for (auto& f : found) out.push_back(std::move(f.row));
}

std::vector<ModelInfo> list_models(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return {};
  std::vector<Found> found;
  walk("", folder, found, 0);
  // A link that leads out of the folder would make a model of any file the links name:
  // rows are only what lies inside, judged by where each path leads. Loading and deleting
  // resolve through this listing, so they follow the same rule.
  std::error_code folder_ec;
  const fs::path inside = fs::canonical(folder, folder_ec);
  if (folder_ec) return {};
  std::erase_if(found, [&](const Found& f) {
    std::error_code ec;
    auto target = fs::canonical(f.file, ec);
    return ec || !detail::starts_with(target, inside);
  });
  auto models_root = paths::models_root();
  const std::optional<fs::path> root = models_root ? std::optional<fs::path>(*models_root) : std::nullopt;

  std::vector<ModelInfo> rows;
  rows.reserve(found.size());
  for (auto& f : found) {
    // Projectors, speculative-decoding heads, importance matrices and the later shards of
    // a set cannot be loaded on their own.
    if (is_mmproj_path(f.file) || has_name_token(f.file, "mtp") || has_name_token(f.file, "dflash") ||
        has_name_token(f.file, "imatrix") || is_secondary_shard(f.file))
      continue;
    complete_row(f.row, f.file, root);
    rows.push_back(std::move(f.row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.name < b.name; });
  return rows;
}

bool model_ready_in(const fs::path& model, const std::optional<fs::path>& models_root) {
  if (exists_following_links(paths::part_path(model))) return false;

  if (auto own = shard_of(model)) {
    auto entries = list_entries(parent_folder(model));
    if (!entries) return false;
    std::set<std::uint32_t> indices;
    for (const auto& entry : *entries) {
      auto shard = shard_of(entry);
      if (shard && same_set(*shard, *own)) indices.insert(shard->index);
    }
    if (indices.size() != own->total) return false;
  }

  for (const auto& folder : projector_dirs(model, models_root)) {
    auto entries = list_entries(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      auto name = utf8::file_name(entry);
      if (name && name->ends_with(kGgufPart) && utf8::ascii_lower(*name).find("mmproj") != std::string::npos)
        return false;
    }
    if (!projectors_in(folder, model).empty()) break;
  }
  return true;
}

bool model_ready(const fs::path& model) {
  auto root = paths::models_root();
  return model_ready_in(model, root ? std::optional<fs::path>(*root) : std::nullopt);
}

std::expected<ModelMeta, std::string> read_model_meta(std::string_view path) {
  auto meta = gguf::read_meta(fs::path(std::string(path)));
  if (!meta) return std::unexpected("could not read GGUF metadata from " + std::string(path));
  return ModelMeta{meta->chat_template.value_or(std::string()), meta->context_length.value_or(0)};
}

}  // namespace korvelith_core::catalog
