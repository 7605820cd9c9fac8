#pragma once

// Which files in a models folder stand for a model, which belong to it (shards,
// projectors, pending downloads), decided by file names alone so that the listing,
// deletion, the server command line and loading all agree on what a model is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/json.hpp"

namespace korvelith_core::catalog {

// base-index-of-total, from a name such as Model-Q4_K_M-00002-of-00003.
struct ShardStem {
  std::string base;
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  bool operator==(const ShardStem&) const = default;
};

// Extension exactly "gguf", not a projector, carrying none of the tokens "mtp",
// "dflash", "imatrix" (speculative heads and importance matrices cannot load alone),
// and not a secondary shard.
bool is_model_file(const std::filesystem::path& path);

// The lowercased name contains "mmproj".
bool is_mmproj_path(const std::filesystem::path& path);

// One of the pieces of the lowercased name split at '-', '.' and '_' equals `token`.
bool has_name_token(const std::filesystem::path& path, std::string_view token);

std::optional<ShardStem> parse_shard_stem(std::string_view stem);

// A shard name whose index is not 1.
bool is_secondary_shard(const std::filesystem::path& path);

// The base of a shard stem, else the stem unchanged.
std::string strip_shard_suffix(std::string_view stem);

// The other members of the model's shard set, in listing order.
std::vector<std::filesystem::path> find_sibling_shards(const std::filesystem::path& model);

// The model's own "<name>.part" first when it exists, then the partial files of the other
// shards of its set.
std::vector<std::filesystem::path> find_pending_parts(const std::filesystem::path& model);

// 0 for f16, 1 for bf16, 2 for f32, 3 otherwise (lower is preferred).
int mmproj_rank(std::string_view name);

// Every projector in `folder` (other than the model), best first.
std::vector<std::filesystem::path> projectors_in(const std::filesystem::path& folder,
                                                 const std::filesystem::path& model);

// root/owner/name when the model lies at least three levels below `root`.
std::optional<std::filesystem::path> repo_dir(const std::filesystem::path& model,
                                              const std::filesystem::path& root);

// The folders searched for the model's projectors, nearest first: its own folder and,
// under a root, its ancestors up to the repository folder.
std::vector<std::filesystem::path> projector_dirs(const std::filesystem::path& model,
                                                  const std::optional<std::filesystem::path>& root);

// The projectors of the first folder of `projector_dirs` that has any, best first.
std::vector<std::filesystem::path> find_mmprojs(const std::filesystem::path& model,
                                                const std::optional<std::filesystem::path>& root);

// `find_mmprojs` under the models folder (no root when it cannot be determined).
std::vector<std::filesystem::path> model_mmprojs(const std::filesystem::path& model);

}  // namespace korvelith_core::catalog

// ---------------------------------------------------------------------------------------
// The catalog: the models under a folder, with what their headers say and whether each is
// completely downloaded.

namespace korvelith_core::catalog {

// One model as the pickers, the settings and the daemon see it. Absent values mean "not
// known" and are written as null, never left out.
struct ModelInfo {
  std::string path;  // full path as listed (the first shard of a set), invalid UTF-8 replaced
  std::string name;  // the path relative to the scanned folder, '/' between components
  std::uint64_t size_bytes = 0;  // the file plus its sibling shards
  std::optional<std::uint32_t> n_ctx;  // trained context length
  std::optional<bool> template_supports_thinking;
  std::optional<bool> template_supports_reasoning_effort;
  std::optional<bool> template_supports_reasoning_strength;
  std::optional<std::string> mmproj_path;  // the projector the model would be started with
  std::optional<bool> supports_vision;
  std::optional<bool> supports_audio;
  std::optional<bool> template_supports_tools;
  std::optional<std::string> arch;
  std::optional<std::string> size_label;
  std::optional<std::string> organization;
  std::optional<bool> is_embedding;
  bool is_transcription = false;  // the projector is a "granite_speech" one
  std::optional<std::uint64_t> modified_ms;  // Unix milliseconds
  bool ready = false;  // nothing of it is still downloading or missing
  // Why a complete file cannot be opened as a model (its header does not read), in a few
  // words for its owner; none when it reads, or while it is still downloading.
  std::optional<std::string> open_error;

  bool operator==(const ModelInfo&) const = default;
};

// The keys in the order above.
void to_json(json::OrderedJson& out, const ModelInfo& info);

// What the chat-template command shows of one model.
struct ModelMeta {
  std::string chat_template;    // empty when the header has none
  std::uint32_t n_ctx_train = 0;  // 0 when the header has no context length

  bool operator==(const ModelMeta&) const = default;
};

void to_json(json::OrderedJson& out, const ModelMeta& meta);

// The models under `folder` (six levels of sub-folders deep), sorted by name bytes.
// Never fails: an unreadable folder gives an empty list.
std::vector<ModelInfo> list_models(const std::filesystem::path& folder);

// The walk of `list_models`: one preliminary row per ".gguf" file under `folder`, named
// relative to `scanned`. Stops at depth 7; a folder that cannot be listed is skipped with
// one line on standard error.
void walk_gguf(const std::filesystem::path& scanned, const std::filesystem::path& folder,
               std::vector<ModelInfo>& out, int depth);

// False while the model, one of its shards or the projector it would use is still a
// partial download, or a shard of its set is missing.
bool model_ready_in(const std::filesystem::path& model, const std::optional<std::filesystem::path>& models_root);

// `model_ready_in` under the models folder (none when it cannot be determined).
bool model_ready(const std::filesystem::path& model);

// The template and trained context length, or "could not read GGUF metadata from {path}".
std::expected<ModelMeta, std::string> read_model_meta(std::string_view path);

}  // namespace korvelith_core::catalog

// ---------------------------------------------------------------------------------------
// What deleting a model removes: everything that exists only for it, nothing that another
// model still needs. Decided from the files on disk without changing anything.

#include <variant>

namespace korvelith_core::catalog {

// Remove this folder with everything in it. Never the clean-up root nor anything outside it.
struct FolderPlan {
  std::filesystem::path folder;
  bool operator==(const FolderPlan&) const = default;
};

// Remove exactly these files; the model file is always the first.
struct FilesPlan {
  std::vector<std::filesystem::path> files;
  bool operator==(const FilesPlan&) const = default;
};

using DeletionPlan = std::variant<FolderPlan, FilesPlan>;

// `root` bounds the clean-up (the models folder or a folder inside it). A model folder
// that holds anything but the model's own files (another model, or a file that is no
// model at all, such as a speech model) gets a file list: only the model's own content
// ever goes. Never fails.
DeletionPlan deletion_plan(const std::filesystem::path& model,
                           const std::optional<std::filesystem::path>& root);

// True when the tree under `folder` holds a model file or a partial download other than
// under `excluded`, or when that cannot be ruled out (depth 7 reached, a folder that
// cannot be listed).
bool tree_holds_other_models(const std::filesystem::path& folder, const std::filesystem::path& excluded,
                             int depth);

// `base` equals `path` or is an ancestor of it, by whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The two paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvelith_core::catalog
