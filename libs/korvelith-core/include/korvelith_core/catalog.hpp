#pragma once

// Which files in a models folder stand for a model, which belong to it (shards,
// projectors, pending downloads), decided by file names alone so that the listing,
// deletion, the server command line and loading all agree on what a model is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
