/*
 * Decides from file names and folder listings which GGUF files are models and which files belong
 * with them. Names are parsed into shard base, index and total, and these drive the search for
 * sibling shards and partial downloads. Projectors are looked for from the model's folder upwards
 * to its repository folder, and the nearest folder that has some wins. Headers are not opened
 * here, so a file's name alone settles its kind.
 */
#include "korvelith_core/catalog.hpp"

#include <algorithm>
#include <charconv>

#include "korvelith_core/paths.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_core/folder_walk.hpp"
#include "path_parts.hpp"

namespace korvelith_core::catalog {

namespace fs = std::filesystem;

namespace {

// A name that is not valid UTF-8 is never a model, shard, projector or partial file.
using utf8::ascii_lower;
using utf8::file_name;

constexpr std::string_view kGguf = ".gguf";
constexpr std::string_view kGgufPart = ".gguf.part";

// The match is case-sensitive: "a.GGUF" does not pass.
bool extension_is_gguf(const fs::path& path) { return path.filename().extension() == ".gguf" && path.filename() != ".gguf"; }

// Accepts leading zeros, so "00002" is 2. Empty text, a non-digit or a value above 4294967295
// gives nullopt.
std::optional<std::uint32_t> digits_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<ShardStem> shard_of_name(const fs::path& path) {
  auto name = file_name(path);
  if (!name || !name->ends_with(kGguf)) return std::nullopt;
  return parse_shard_stem(std::string_view(*name).substr(0, name->size() - kGguf.size()));
}

// The index is left out because it is what differs within a set. Totals compare as numbers, and
// files with the same base but another total form a separate set.
bool same_set(const ShardStem& a, const ShardStem& b) { return a.base == b.base && a.total == b.total; }

// Entries of a folder in listing order; a folder that cannot be listed is empty.
std::vector<fs::path> list(const fs::path& folder) {
  return korvelith_core::detail::folder_entries(folder).value_or(std::vector<fs::path>{});
}

// A path of one component has no parent here and gives an empty path, which callers take as "no
// folder to search".
fs::path parent_of(const fs::path& p) {
  auto parts = detail::components(p);
  if (parts.size() <= 1) return {};
  fs::path out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) out /= parts[i];
  return out;
}

}  // namespace

bool is_mmproj_path(const fs::path& path) {
  auto name = file_name(path);
  return name && ascii_lower(*name).find("mmproj") != std::string::npos;
}

// Compares whole pieces between '-', '.' and '_', not substrings: "a-MTP.gguf" has the token
// "mtp", "a-mtpx.gguf" does not. Only the name is lowered, so `token` must be given in lower case.
bool has_name_token(const fs::path& path, std::string_view token) {
  auto name = file_name(path);
  if (!name) return false;
  std::string lower = ascii_lower(*name);
  size_t start = 0;
  // Runs one step past the end so that the last piece is compared too.
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && lower[i] != '-' && lower[i] != '.' && lower[i] != '_') continue;
    if (std::string_view(lower).substr(start, i - start) == token) return true;
    start = i + 1;
  }
  return false;
}

// Reads from the right, so the base may itself hold dashes or "-of-". In "llama-00002-of-00005",
// `of` is 11 and `dash` is 5, giving base "llama", index 2, total 5. The index is not checked
// against the total.
std::optional<ShardStem> parse_shard_stem(std::string_view stem) {
  size_t of = stem.rfind("-of-");
  if (of == std::string_view::npos) return std::nullopt;
  auto total = digits_u32(stem.substr(of + 4));
  size_t dash = stem.substr(0, of).rfind('-');
  if (!total || dash == std::string_view::npos) return std::nullopt;
  auto index = digits_u32(stem.substr(dash + 1, of - dash - 1));
  if (!index) return std::nullopt;
  return ShardStem{std::string(stem.substr(0, dash)), *index, *total};
}

// A file without a shard suffix is not secondary; an index of 0 is.
bool is_secondary_shard(const fs::path& path) {
  auto shard = shard_of_name(path);
  return shard && shard->index != 1;
}

std::string strip_shard_suffix(std::string_view stem) {
  auto shard = parse_shard_stem(stem);
  return shard ? shard->base : std::string(stem);
}

// The first shard stands for its whole set, so a split model counts once.
bool is_model_file(const fs::path& path) {
  if (!file_name(path) || !extension_is_gguf(path) || is_mmproj_path(path)) return false;
  for (auto token : {"mtp", "dflash", "imatrix"})
    if (has_name_token(path, token)) return false;
  return !is_secondary_shard(path);
}

// Finds finished shards only, since a name ending in ".part" fails the ".gguf" test. The model
// itself is not in the result.
std::vector<fs::path> find_sibling_shards(const fs::path& model) {
  auto own = shard_of_name(model);
  fs::path folder = parent_of(model);
  if (!own || folder.empty()) return {};
  std::vector<fs::path> out;
  for (const auto& entry : list(folder)) {
    if (detail::same_path(entry, model)) continue;
    auto shard = shard_of_name(entry);
    if (shard && same_set(*shard, *own)) out.push_back(entry);
  }
  return out;
}

std::vector<fs::path> find_pending_parts(const fs::path& model) {
  std::vector<fs::path> out;
  const fs::path own_part = paths::part_path(model);
  std::error_code ec;
  // Probed directly, so the model's own partial file is found even when its name has no shard
  // suffix or the folder cannot be listed.
  if (fs::exists(fs::status(own_part, ec))) out.push_back(own_part);
  auto own = shard_of_name(model);
  fs::path folder = parent_of(model);
  if (!own || folder.empty()) return out;
  for (const auto& entry : list(folder)) {
    auto name = file_name(entry);
    if (!name || !name->ends_with(kGgufPart)) continue;
    auto shard = parse_shard_stem(std::string_view(*name).substr(0, name->size() - kGgufPart.size()));
    if (!shard || !same_set(*shard, *own)) continue;
    // The listing shows the model's own partial file again; without this test it would be returned
    // twice.
    if (!out.empty() && detail::same_path(entry, own_part)) continue;
    out.push_back(entry);
  }
  return out;
}

int mmproj_rank(std::string_view name) {
  std::string lower = ascii_lower(name);
  // Must come before the "f16" test, because "bf16" contains "f16". Lower ranks sort first: f16,
  // bf16, f32, then the rest.
  if (lower.find("bf16") != std::string::npos) return 1;
  if (lower.find("f16") != std::string::npos) return 0;
  if (lower.find("f32") != std::string::npos) return 2;
  return 3;
}

std::vector<fs::path> projectors_in(const fs::path& folder, const fs::path& model) {
  struct Found {
    fs::path path;
    int rank;
    std::string name;
  };
  std::vector<Found> found;
  for (const auto& entry : list(folder)) {
    if (detail::same_path(entry, model) || !extension_is_gguf(entry) || !is_mmproj_path(entry)) continue;
    std::string name = file_name(entry).value_or("");
    found.push_back({entry, mmproj_rank(name), name});
  }
  // The name breaks ties in rank, so the first projector does not depend on listing order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.name < b.name;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

// Needs two folders and a file below the root: "root/a/b/m.gguf" gives "root/a/b", while
// "root/a/m.gguf" gives nullopt.
std::optional<fs::path> repo_dir(const fs::path& model, const fs::path& root) {
  auto rel = detail::strip_prefix(model, root);
  if (!rel || rel->size() < 3) return std::nullopt;
  return root / (*rel)[0] / (*rel)[1];
}

// Nearest folder first. For "root/a/b/q4/m.gguf" the result is "root/a/b/q4", then "root/a/b".
// Without a root or a repository folder, only the model's own folder is searched.
std::vector<fs::path> projector_dirs(const fs::path& model, const std::optional<fs::path>& root) {
  fs::path folder = parent_of(model);
  if (folder.empty()) return {};
  std::vector<fs::path> out{folder};
  if (!root) return out;
  auto repo = repo_dir(model, *root);
  if (!repo) return out;
  fs::path current = folder;
  while (!detail::same_path(current, *repo)) {
    current = parent_of(current);
    // Ends the climb when no parent is left, so the loop stops even if the repository folder is
    // never met.
    if (current.empty()) break;
    out.push_back(current);
  }
  return out;
}

// Projectors from different folders are never mixed: the first folder with a match supplies the
// whole result.
std::vector<fs::path> find_mmprojs(const fs::path& model, const std::optional<fs::path>& root) {
  for (const auto& folder : projector_dirs(model, root)) {
    auto found = projectors_in(folder, model);
    if (!found.empty()) return found;
  }
  return {};
}

std::vector<fs::path> model_mmprojs(const fs::path& model) {
  auto root = paths::models_root();
  return find_mmprojs(model, root ? std::optional<fs::path>(*root) : std::nullopt);
}

}  // namespace korvelith_core::catalog
