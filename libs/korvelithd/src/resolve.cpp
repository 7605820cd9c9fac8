/*
 * Turns the model name a client sends into one entry of the models folder, and in the other
 * direction gives each model the shortest id that still tells it apart. Both directions split
 * names at '/' and compare whole segments in lower case, counted from the end. Catalog supplies
 * the listing and caches it for ttl_ under a shared mutex; resolve_model and resolve_named fetch
 * it there and leave the choice to resolve_in. A failed choice comes back as a ResolveError, which
 * can build its own HTTP answer.
 */
#include "korvelithd/resolve.hpp"

#include <korvelith_core/catalog.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>
#include <system_error>

#include "korvelithd/routes.hpp"

namespace korvelithd::resolve {

// Keeps the spelling for display: "Org/Repo/Tiny.gguf" gives "Org", "Repo" and "Tiny". The pieces
// are views into text, which must outlive them; for that reason only the length of the stripped
// shard name is used. There is at least one piece, an empty one for empty input.
std::vector<std::string_view> display_segments(std::string_view text) {
  constexpr std::string_view ending = ".gguf";
  if (text.ends_with(ending)) text.remove_suffix(ending.size());
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) break;
    out.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  // The shard base is always a prefix of the segment it came from.
  out.push_back(text.substr(0, korvelith_core::catalog::strip_shard_suffix(text).size()));
  return out;
}

// The form used for comparing. It has the same number and order of segments as display_segments,
// which shorten relies on when it uses one index for both.
std::vector<std::string> id_segments(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : display_segments(text)) out.push_back(korvelith_core::utf8::ascii_lower(piece));
  return out;
}

// Matches whole segments from the end: "repo/tiny" against "Org/Repo/Tiny" has offset 3 - 2 = 1,
// both pairs agree and the result is 2. "po/tiny" does not match, and neither does a request with
// more segments than the name.
std::optional<std::size_t> segment_suffix_len(std::string_view requested, std::string_view name) {
  auto r = id_segments(requested);
  auto n = id_segments(name);
  if (r.size() > n.size()) return std::nullopt;
  std::size_t offset = n.size() - r.size();
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != n[offset + i]) return std::nullopt;
  return r.size();
}

Catalog::Catalog(std::filesystem::path models_dir, std::chrono::seconds ttl)
    : models_dir_(std::move(models_dir)), ttl_(ttl) {}

// Hands out a copy, so a caller's listing survives a later invalidate. An expired entry counts as
// a miss and stays until store or invalidate replaces or drops it; with a ttl of zero every call
// is a miss. The steady clock keeps changes of the system time from altering the age.
std::optional<std::vector<ModelInfo>> Catalog::cached() const {
  std::shared_lock lock(mutex_);
  if (cache_ && std::chrono::steady_clock::now() - cache_->first < ttl_) return cache_->second;
  return std::nullopt;
}

// The age counts from the end of the scan, so a slow scan does not use up the ttl. Two callers
// that miss together may both scan, and the later store replaces the earlier one.
std::vector<ModelInfo> Catalog::store(std::vector<ModelInfo> scanned) const {
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  cache_.emplace(now, scanned);
  return scanned;
}

// On a miss the scan runs on the calling thread; coroutines use list instead.
std::vector<ModelInfo> Catalog::list_blocking() const {
  if (auto hit = cached()) return std::move(*hit);
  // An unreadable or missing folder lists as empty, and that is cached like any listing.
  return store(korvelith_core::catalog::list_models(models_dir_));
}

korvelith_core::rt::Task<std::vector<ModelInfo>> Catalog::list() const {
  if (auto hit = cached()) co_return std::move(*hit);
  // The scan captures this, so the Catalog must stay alive until the awaiting caller has its
  // result.
  auto scanning = korvelith_core::rt::blocking([this] { return korvelith_core::catalog::list_models(models_dir_); });
  auto scanned = co_await std::move(scanning);
  co_return store(std::move(scanned));
}

void Catalog::invalidate() const {
  std::unique_lock lock(mutex_);
  cache_.reset();
}

// The full id: the name without its ending, with case and any shard suffix kept, unlike the
// segments used for comparing. The 5 is the length of ".gguf".
std::string model_id(const ModelInfo& model) {
  std::string_view name = model.name;
  if (name.ends_with(".gguf")) name.remove_suffix(5);
  return std::string(name);
}

// Done once per listing, so that public_ids does not split every name again for each model it
// shortens.
std::vector<std::vector<std::string>> split_ids(const std::vector<ModelInfo>& models) {
  std::vector<std::vector<std::string>> out;
  out.reserve(models.size());
  for (const auto& m : models) out.push_back(id_segments(model_id(m)));
  return out;
}

// Tries the last segment, then the last two and so on, until exactly one entry of all ends that
// way. With "a/x/tiny" and "b/y/tiny", k = 1 finds two and k = 2 finds one, giving "x/tiny" for
// the first. The id itself must be among all, since a count of 1 is taken to mean the id alone.
std::string shorten(std::string_view id, const std::vector<std::vector<std::string>>& all) {
  auto display = display_segments(id);
  auto ids = id_segments(id);
  const std::size_t n = ids.size();
  for (std::size_t k = 1; k <= n; ++k) {
    std::size_t count = 0;
    for (const auto& other : all) {
      // An entry with fewer than k segments cannot match, and stepping back k from its end would
      // leave the vector.
      if (other.size() < k) continue;
      if (std::equal(ids.end() - static_cast<std::ptrdiff_t>(k), ids.end(), other.end() - static_cast<std::ptrdiff_t>(k)))
        ++count;
    }
    if (count != 1) continue;
    std::string out;
    for (std::size_t i = n - k; i < n; ++i) {
      if (i != n - k) out += '/';
      out += display[i];
    }
    return out;
  }
  // Reached when two models have the same segments after lower-casing and shard stripping, so no
  // length is unique; the full id is returned with nothing stripped.
  return std::string(id);
}

std::string public_id(const ModelInfo& model, const std::vector<ModelInfo>& models) {
  return shorten(model_id(model), split_ids(models));
}

std::vector<std::string> public_ids(const std::vector<ModelInfo>& models) {
  auto all = split_ids(models);
  std::vector<std::string> out;
  out.reserve(models.size());
  for (const auto& m : models) out.push_back(shorten(model_id(m), all));
  return out;
}

// Takes the model by value because the coroutine is suspended while the listing loads; the catalog
// is only referenced and must outlive the task.
korvelith_core::rt::Task<std::string> public_id_in(const Catalog& catalog, ModelInfo model) {
  auto listing = catalog.list();
  auto models = co_await std::move(listing);
  co_return public_id(model, models);
}

std::string ResolveError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("no model matches '{}'; see GET /v1/models for the available ids", requested);
    case Kind::Ambiguous: {
      std::string joined;
      for (const auto& c : candidates) joined += (joined.empty() ? "" : ", ") + c;
      return fmt::format("'{}' matches {} models; use the full id: {}", requested, candidates.size(), joined);
    }
    case Kind::NotReady:
      return fmt::format("'{}' is still downloading; wait for it to finish before loading it", requested);
    case Kind::PathNotAllowed:
      return fmt::format(
          "'{}' is not an allowed model path (absolute paths need --allow-absolute-model-paths and must live under "
          "the models directory)",
          requested);
  }
  return {};
}

// Both failures to settle on one model give 404; a model that is not ready or a path that is not
// allowed gives 400.
http::Status ResolveError::status() const {
  return kind == Kind::NotFound || kind == Kind::Ambiguous ? http::Status::not_found : http::Status::bad_request;
}

std::string_view ResolveError::code() const {
  switch (kind) {
    case Kind::NotFound: return "model_not_found";
    case Kind::Ambiguous: return "model_ambiguous";
    case Kind::NotReady: return "model_not_ready";
    case Kind::PathNotAllowed: return "model_path_not_allowed";
  }
  return {};
}

http::Response ResolveError::response() const { return routes::api_error(status(), message(), code()); }

namespace {

// Resolves links and ".." and needs the path to exist; a failure gives nullopt instead of an
// exception.
std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

// Compares component by component, so "/models2/a" does not lie under "/models" as it would with a
// text prefix. Both paths must already be canonical, and the folder counts as lying under itself.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

// Goes from strict to loose: exact id, exact name with its ending, matching last segments, then an
// absolute path. The exact passes come first so that "x/tiny" finds the model of that id even when
// "a/x/tiny" also ends that way.
std::expected<ModelInfo, ResolveError> resolve_in(const std::vector<ModelInfo>& models,
                                                  const std::filesystem::path& models_dir,
                                                  std::string_view requested, bool allow_absolute) {
  auto fail = [&](ResolveError::Kind kind, std::vector<std::string> candidates = {}) {
    return std::unexpected(ResolveError{kind, std::string(requested), std::move(candidates)});
  };
  const ModelInfo* match = nullptr;
  for (const auto& m : models)
    if (model_id(m) == requested) { match = &m; break; }
  if (!match)
    for (const auto& m : models)
      if (m.name == requested) { match = &m; break; }
  if (!match) {
    std::vector<const ModelInfo*> found;
    for (const auto& m : models)
      if (segment_suffix_len(requested, model_id(m))) found.push_back(&m);
    if (found.size() == 1) match = found.front();
    if (found.size() > 1) {
      std::vector<std::string> ids;
      // Full ids are listed, so a client can send one back and have the exact pass at the top find
      // it.
      for (const auto* m : found) ids.push_back(model_id(*m));
      return fail(ResolveError::Kind::Ambiguous, std::move(ids));
    }
  }
  if (!match && allow_absolute && std::filesystem::path(requested).is_absolute()) {
    auto wanted = canonical_of(std::filesystem::path(requested));
    if (!wanted) return fail(ResolveError::Kind::NotFound);
    auto folder = canonical_of(models_dir);
    // Both sides are canonical here, so a link inside the folder that points outside it is
    // refused.
    if (!folder || !lies_under(*wanted, *folder)) return fail(ResolveError::Kind::PathNotAllowed);
    for (const auto& m : models) {
      // The listed paths are made canonical too, so a model reached through a link still compares
      // equal. A file under the folder that is not in the listing ends as NotFound.
      auto p = canonical_of(m.path);
      if (p && *p == *wanted) { match = &m; break; }
    }
  }
  if (!match) return fail(ResolveError::Kind::NotFound);
  // Checked after all the ways of matching, so an unfinished model is reported as such however it
  // was named.
  if (!match->ready) return fail(ResolveError::Kind::NotReady);
  return *match;
}

korvelith_core::rt::Task<std::expected<ModelInfo, ResolveError>> resolve_model(const Catalog& catalog,
                                                                               std::string requested,
                                                                               bool allow_absolute) {
  auto listing = catalog.list();
  auto models = co_await std::move(listing);
  // Making paths canonical touches the file system.
  if (allow_absolute && std::filesystem::path(requested).is_absolute()) {
    // Capturing by reference works because models and requested live in this coroutine's frame,
    // which waits for the result.
    auto resolving = korvelith_core::rt::blocking([&] { return resolve_in(models, catalog.models_dir(), requested, true); });
    co_return co_await std::move(resolving);
  }
  co_return resolve_in(models, catalog.models_dir(), requested, allow_absolute);
}

korvelith_core::rt::Task<std::expected<Named, ResolveError>> resolve_named(const Catalog& catalog,
                                                                          std::string requested,
                                                                          bool allow_absolute) {
  auto resolving = resolve_model(catalog, std::move(requested), allow_absolute);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Passes a copy of the model, which leaves resolved intact for the move below. The listing is
  // asked for a second time, and comes from the cache while that is still fresh.
  auto naming = public_id_in(catalog, *resolved);
  std::string id = co_await std::move(naming);
  co_return Named{std::move(*resolved), std::move(id)};
}

}  // namespace korvelithd::resolve
