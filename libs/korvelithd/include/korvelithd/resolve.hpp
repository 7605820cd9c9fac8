#pragma once

// The names clients give local models: the models folder's listing, cached briefly; each
// model's model id (its relative name without ".gguf") and public id (the shortest run of
// trailing path segments no other model ends with); and the turning of a requested text
// into one model.
//
// How a requested model text is compared with a model's name: by trailing path
// segments, ignoring ASCII case, the ".gguf" ending and a shard suffix.

#include <korvelith_core/catalog.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvelithd/http.hpp"

namespace korvelithd::resolve {

// One trailing ".gguf" dropped, the rest split at every "/" (empty pieces kept), the last
// piece cut to its shard base ("m-00001-of-00002" → "m"). Never empty. Case as written.
std::vector<std::string_view> display_segments(std::string_view text);

// The display segments with ASCII letters lowered.
std::vector<std::string> id_segments(std::string_view text);

// The number of segments of `requested` when they equal the last segments of `name`;
// nothing when they do not (or `requested` has more segments).
std::optional<std::size_t> segment_suffix_len(std::string_view requested, std::string_view name);

using korvelith_core::catalog::ModelInfo;

// The scan of the models folder, kept for a few seconds: one chat request lists it twice
// (to resolve, then for the public id), and a scan reads every model file's header.
class Catalog {
 public:
  explicit Catalog(std::filesystem::path models_dir, std::chrono::seconds ttl = std::chrono::seconds(5));

  const std::filesystem::path& models_dir() const { return models_dir_; }
  // A copy of the listing, scanned again (on the blocking pool) once the cache is stale.
  korvelith_core::rt::Task<std::vector<ModelInfo>> list() const;
  // The same on the calling thread (never a runtime thread: it may scan the folder).
  std::vector<ModelInfo> list_blocking() const;
  // The next listing scans again. A scan already running may still store its result.
  void invalidate() const;

 private:
  std::optional<std::vector<ModelInfo>> cached() const;
  std::vector<ModelInfo> store(std::vector<ModelInfo> scanned) const;

  std::filesystem::path models_dir_;
  std::chrono::seconds ttl_;
  mutable std::shared_mutex mutex_;
  mutable std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<ModelInfo>>> cache_;
};

// `name` without one trailing ".gguf".
std::string model_id(const ModelInfo& model);
// For each model, in order, the id segments of its model id.
std::vector<std::vector<std::string>> split_ids(const std::vector<ModelInfo>& models);
// The public id of model id `id` among `all` (the id segments of every model, its own
// included): the fewest trailing display segments that only it ends with, else `id`.
std::string shorten(std::string_view id, const std::vector<std::vector<std::string>>& all);
std::string public_id(const ModelInfo& model, const std::vector<ModelInfo>& models);
std::vector<std::string> public_ids(const std::vector<ModelInfo>& models);
korvelith_core::rt::Task<std::string> public_id_in(const Catalog& catalog, ModelInfo model);

struct ResolveError {
  enum class Kind { NotFound, Ambiguous, NotReady, PathNotAllowed };
  Kind kind;
  std::string requested;                // exactly as the client sent it
  std::vector<std::string> candidates;  // Ambiguous: their model ids, in catalog order

  std::string message() const;
  http::Status status() const;
  std::string_view code() const;
  http::Response response() const;
};

// The model `requested` names in `models` (catalog order): an exact model id, then an
// exact name, then a unique trailing run of segments, then (with `allow_absolute`) an
// absolute path to a listed model inside `models_dir`.
std::expected<ModelInfo, ResolveError> resolve_in(const std::vector<ModelInfo>& models,
                                                  const std::filesystem::path& models_dir,
                                                  std::string_view requested, bool allow_absolute);
korvelith_core::rt::Task<std::expected<ModelInfo, ResolveError>> resolve_model(const Catalog& catalog,
                                                                               std::string requested,
                                                                               bool allow_absolute);

// A resolved model with the public id it answers under.
struct Named {
  ModelInfo model;
  std::string public_id;
};
korvelith_core::rt::Task<std::expected<Named, ResolveError>> resolve_named(const Catalog& catalog,
                                                                          std::string requested,
                                                                          bool allow_absolute);

}  // namespace korvelithd::resolve
