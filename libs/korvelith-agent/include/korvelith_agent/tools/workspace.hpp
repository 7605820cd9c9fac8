#pragma once

// The one gate through which the assistant's tools and the app's file commands touch the
// owner's files: every path is made canonical and confined to a granted folder (a root)
// outside its denied sub-paths, links never lead out, every read is bounded, walks skip
// build and tool folders and stop at a file limit. Plain blocking functions without
// shared state: run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "korvelith_agent/memory/index.hpp"
#include "korvelith_agent/util.hpp"
#include "korvelith_core/json.hpp"

namespace korvelith_agent::tools::workspace {

namespace fs = std::filesystem;

// A granted folder as the file operations see it. `path` and `denied` are compared as
// stored, so whoever builds a root stores both in canonical form.
struct Root {
  fs::path path;                // the granted folder, absolute and canonical
  std::vector<fs::path> denied;  // canonical sub-paths off limits with everything under them
  bool deny_all = false;        // admits no path at all

  // Replaces the denied list.
  Root deny(std::vector<fs::path> paths) && {
    denied = std::move(paths);
    return std::move(*this);
  }
  Root deny(std::vector<fs::path> paths) const& {
    Root copy = *this;
    copy.denied = std::move(paths);
    return copy;
  }
};

// The last component of the path as text; the whole path when it has none.
std::string display_name(const Root& root);

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_empty = false;  // folders only
};

struct FileEntry {
  std::string name;
  std::string path;
  std::string rel_path;  // relative to the root, components joined by "/"
};

struct FileListing {
  std::vector<FileEntry> files;
  bool truncated = false;
};

struct ContentMatch {
  std::uint32_t line = 0;  // from 1
  std::string text;        // the line, or its first 240 bytes and "…"
};

struct FileMatches {
  std::string path;
  std::string rel_path;
  std::vector<ContentMatch> matches;
};

struct SearchResult {
  std::vector<FileMatches> files;
  std::uint64_t total_matches = 0;
  bool truncated = false;
};

class Error {
 public:
  enum class Kind { Io, OutsideRoot, NotUtf8, Extract, InvalidPath };

  static Error io(std::error_code ec);
  static Error outside_root() { return Error(Kind::OutsideRoot, {}); }
  static Error not_utf8() { return Error(Kind::NotUtf8, {}); }
  static Error extract(std::string message) { return Error(Kind::Extract, std::move(message)); }
  static Error invalid_path(std::string message) { return Error(Kind::InvalidPath, std::move(message)); }

  Kind kind() const { return kind_; }
  // "io: {os text}", "path is not under workspace root", "not utf-8", the extractor's
  // message unchanged, or why the path itself is refused.
  const std::string& message() const { return text_; }

 private:
  Error(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

using NameFilter = std::function<bool(std::string_view name)>;

inline constexpr std::uint64_t kMaxReadBytes = 1'048'576;
inline constexpr std::uint64_t kDefaultReadBytes = 262'144;
inline constexpr std::size_t kMaxWalkFiles = 5'000;
inline constexpr std::size_t kMaxMatches = 1'000;
inline constexpr std::size_t kMaxMatchTextBytes = 240;

// The canonical path (it must exist), when it lies inside the root by whole components
// and outside every denied path. The path must be absolute (a relative one would be
// taken from the process's working folder) and hold no NUL (the system would stop at it,
// after the whole was checked).
Result<fs::path> ensure_within(const Root& root, std::string_view path);

// A regular file's text, at most the cap (default 256 KiB, never more than 1 MiB); a
// character cut at the cap is dropped.
Result<std::string> read_text_file_in(const Root& root, std::string_view path,
                                      std::optional<std::uint64_t> max_bytes = std::nullopt);
// As read_text_file_in, but a PDF or office document gives its extracted text.
Result<std::string> read_text_or_document(const Root& root, std::string_view path,
                                          std::optional<std::uint64_t> max_bytes = std::nullopt);
Result<std::uint64_t> file_size_in(const Root& root, std::string_view path);
// One folder (the root itself without a path): folders first, then by lower-case name.
Result<std::vector<DirEntry>> list_dir_in(const Root& root, std::optional<std::string_view> path = std::nullopt);

// The regular files of a tree whose names pass the filter, at most `max_files` (and never
// more than 5,000), sorted by lower-case `rel_path`. Links are never followed or listed.
Result<FileListing> walk(const Root& root, std::optional<std::string_view> subpath, std::size_t max_files,
                         const NameFilter& filter);
// Files that have no binary extension.
Result<FileListing> walk_files(const Root& root, std::optional<std::string_view> subpath, std::size_t max_files);
// Files that have a media kind.
Result<FileListing> walk_media(const Root& root, std::optional<std::string_view> subpath, std::size_t max_files);

// Lines holding the query (white space trimmed, letter case ignored) in the text files
// of a tree.
Result<SearchResult> grep_files(const Root& root, std::optional<std::string_view> subpath, std::string_view query,
                                std::size_t max_matches, std::uint64_t max_bytes_per_file);

bool is_binary_ext(std::string_view name);
std::optional<std::pair<memory_index::MediaKind, std::string>> media_kind(std::string_view name);

// `path` is `folder` or lies under it, compared component by component without touching
// the disk (empty and "." components do not count; links are not followed).
bool path_under(const fs::path& path, const fs::path& folder);
bool same_path(const fs::path& a, const fs::path& b);


using util::lowercase;

void to_json(korvelith_core::json::OrderedJson& j, const DirEntry& e);
void to_json(korvelith_core::json::OrderedJson& j, const FileEntry& e);
void to_json(korvelith_core::json::OrderedJson& j, const FileListing& l);
void to_json(korvelith_core::json::OrderedJson& j, const ContentMatch& m);
void to_json(korvelith_core::json::OrderedJson& j, const FileMatches& m);
void to_json(korvelith_core::json::OrderedJson& j, const SearchResult& r);

}  // namespace korvelith_agent::tools::workspace
