#include "korvelith_agent/tools/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_agent::tools::workspace {

namespace fsguard = korvelith_core::fsguard;

namespace {

constexpr std::string_view kDsStore = ".DS_Store";

constexpr std::array<std::string_view, 7> kSkippedFolders = {".git",   "dist",        "build",       ".next",
                                                             "target", ".svelte-kit", "node_modules"};

constexpr std::array<std::string_view, 67> kBinaryExtensions = {
    "png",  "jpg",  "jpeg", "gif",  "webp", "bmp",     "tif",   "tiff",  "heic", "heif", "ico",  "avif",
    "mp3",  "wav",  "m4a",  "ogg",  "flac", "aac",     "opus",  "aiff",  "mp4",  "mov",  "avi",  "mkv",
    "webm", "m4v",  "wmv",  "zip",  "tar",  "gz",      "tgz",   "bz2",   "7z",   "rar",  "xz",   "pdf",
    "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx",    "key",   "numbers", "pages", "exe", "dll", "so",
    "dylib", "bin", "app",  "dmg",  "pkg",  "deb",     "rpm",   "ttf",   "otf",  "woff", "woff2", "pyc",
    "class", "jar", "wasm", "sqlite", "db", "o",       "a"};

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// `folder`'s components are a prefix of `path`'s (the folder itself counts).
bool starts_with(const std::vector<fs::path>& path, const fs::path& folder) {
  auto f = components(folder);
  return f.size() <= path.size() && std::equal(f.begin(), f.end(), path.begin());
}

std::uint64_t effective_cap(std::optional<std::uint64_t> requested) {
  return requested ? std::min(*requested, kMaxReadBytes) : kDefaultReadBytes;
}

// The tail (1 to 3 bytes) is the start of a well-formed character that the cut ended.
bool incomplete_character(std::string_view tail) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(tail[i]); };
  unsigned char lead = b(0);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (size_t i = 1; i < tail.size(); ++i) {
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
  }
  return true;
}

// The bytes as text: well-formed UTF-8, or well-formed but for a character cut by the
// read's cap, which is dropped.
Result<std::string> as_text(fsguard::Bounded read) {
  if (korvelith_core::utf8::valid(read.bytes)) return std::move(read.bytes);
  if (read.truncated) {
    std::string_view bytes = read.bytes;
    for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
      std::string_view tail = bytes.substr(bytes.size() - k);
      if (incomplete_character(tail) && korvelith_core::utf8::valid(bytes.substr(0, bytes.size() - k))) {
        read.bytes.resize(bytes.size() - k);
        return std::move(read.bytes);
      }
    }
  }
  return std::unexpected(Error::not_utf8());
}

Result<fsguard::Bounded> read_confined(const fs::path& canonical, std::uint64_t cap) {
  auto file = fsguard::open_regular(canonical);
  if (!file) return std::unexpected(Error::io(file.error()));
  auto read = fsguard::read_bounded(std::move(*file), cap);
  if (!read) return std::unexpected(Error::io(read.error()));
  return std::move(*read);
}

std::string lossy_name(const fs::path& p) { return korvelith_core::utf8::lossy(p.filename().string()); }
std::string lossy_path(const fs::path& p) { return korvelith_core::utf8::lossy(p.string()); }

// The folder holds nothing but ".DS_Store" (false when it cannot be listed).
bool folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != kDsStore) return false;
  }
  return true;
}

// Stable sort by the lower-case form of a key, byte by byte.
template <typename T, typename Key>
void sort_by_lower(std::vector<T>& items, Key key, bool folders_first = false) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(lowercase(key(item)), std::move(item));
  std::ranges::stable_sort(keyed, [&](const auto& a, const auto& b) {
    if constexpr (requires { a.second.is_dir; }) {
      if (folders_first && a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    }
    return a.first < b.first;
  });
  items.clear();
  for (auto& [k, item] : keyed) items.push_back(std::move(item));
}

}  // namespace

bool path_under(const fs::path& path, const fs::path& folder) { return starts_with(components(path), folder); }

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

namespace {

// The line whole, or cut at the last character boundary at or before 240 bytes with "…".
std::string excerpt(std::string_view line) {
  if (line.size() <= kMaxMatchTextBytes) return std::string(line);
  size_t cut = kMaxMatchTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "\u2026";
}

}  // namespace

Error::Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  switch (kind_) {
    case Kind::OutsideRoot: text_ = "path is not under workspace root"; break;
    case Kind::NotUtf8: text_ = "not utf-8"; break;
    default: break;
  }
}

Error Error::io(std::error_code ec) { return Error(Kind::Io, "io: " + fsguard::io_text(ec)); }

std::string display_name(const Root& root) {
  auto name = root.path.filename();
  if (name.empty()) {
    // A trailing separator leaves an empty last component; the component before it counts.
    auto parts = components(root.path);
    if (parts.empty() || root.path == root.path.root_path()) return lossy_path(root.path);
    return korvelith_core::utf8::lossy(parts.back().string());
  }
  return korvelith_core::utf8::lossy(name.string());
}

Result<fs::path> ensure_within(const Root& root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(Error::invalid_path(std::string(korvelith_core::fsguard::kContainsNul)));
  if (!fs::path(path).is_absolute()) return std::unexpected(Error::invalid_path("path must be absolute"));
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(Error::io(ec));
  auto parts = components(canonical);
  if (!starts_with(parts, root.path)) return std::unexpected(Error::outside_root());
  if (root.deny_all) return std::unexpected(Error::outside_root());
  for (const auto& denied : root.denied)
    if (starts_with(parts, denied)) return std::unexpected(Error::outside_root());
  return canonical;
}

Result<std::string> read_text_file_in(const Root& root, std::string_view path, std::optional<std::uint64_t> max_bytes) {
  auto canonical = ensure_within(root, path);
  if (!canonical) return std::unexpected(canonical.error());
  auto read = read_confined(*canonical, effective_cap(max_bytes));
  if (!read) return std::unexpected(read.error());
  return as_text(std::move(*read));
}

Result<std::string> read_text_or_document(const Root& root, std::string_view path,
                                          std::optional<std::uint64_t> max_bytes) {
  if (!extract::is_document_ext(fs::path(path))) return read_text_file_in(root, path, max_bytes);
  auto canonical = ensure_within(root, path);
  if (!canonical) return std::unexpected(canonical.error());
  auto doc = extract::extract_document_blocking(*canonical, effective_cap(max_bytes));
  if (!doc) return std::unexpected(Error::extract(doc.error().message()));
  return std::move(doc->text);
}

Result<std::uint64_t> file_size_in(const Root& root, std::string_view path) {
  auto canonical = ensure_within(root, path);
  if (!canonical) return std::unexpected(canonical.error());
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0)
    return std::unexpected(Error::io(std::error_code(errno, std::system_category())));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::vector<DirEntry>> list_dir_in(const Root& root, std::optional<std::string_view> path) {
  fs::path folder = root.path;
  if (path) {
    auto canonical = ensure_within(root, *path);
    if (!canonical) return std::unexpected(canonical.error());
    folder = std::move(*canonical);
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(Error::io(ec));
  std::vector<DirEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::io(ec));
    fs::path full = folder / it->path().filename();
    if (!ensure_within(root, full.string())) continue;
    std::string name = lossy_name(full);
    if (name == kDsStore) continue;
    auto status = fs::symlink_status(full, ec);
    if (ec) return std::unexpected(Error::io(ec));
    DirEntry e;
    e.name = std::move(name);
    e.path = lossy_path(full);
    e.is_dir = status.type() == fs::file_type::directory;
    e.is_empty = e.is_dir && folder_is_empty(full);
    entries.push_back(std::move(e));
  }
  if (ec) return std::unexpected(Error::io(ec));
  sort_by_lower(entries, [](const DirEntry& e) -> const std::string& { return e.name; }, true);
  return entries;
}

Result<FileListing> walk(const Root& root, std::optional<std::string_view> subpath, std::size_t max_files,
                         const NameFilter& filter) {
  const std::size_t limit = std::min(max_files, kMaxWalkFiles);
  fs::path start = root.path;
  if (subpath) {
    auto canonical = ensure_within(root, *subpath);
    if (!canonical) return std::unexpected(canonical.error());
    start = std::move(*canonical);
  }
  const auto root_parts = components(root.path);
  FileListing out;
  std::vector<fs::path> stack{start};
  bool stopped = false;
  while (!stack.empty() && !stopped) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (out.files.size() >= limit) {
        stopped = true;
        break;
      }
      if (ec) break;
      fs::path full = folder / it->path().filename();
      std::string name = lossy_name(full);
      if (name == kDsStore) continue;
      std::error_code type_ec;
      auto type = it->symlink_status(type_ec).type();
      if (type_ec || type == fs::file_type::symlink) continue;
      if (!ensure_within(root, full.string())) continue;
      if (type == fs::file_type::directory) {
        if (std::ranges::find(kSkippedFolders, name) == kSkippedFolders.end()) stack.push_back(full);
        continue;
      }
      if (type != fs::file_type::regular || !filter(name)) continue;
      auto parts = components(full);
      if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
        continue;
      std::string rel;
      for (size_t i = root_parts.size(); i < parts.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += korvelith_core::utf8::lossy(parts[i].string());
      }
      out.files.push_back(FileEntry{std::move(name), lossy_path(full), std::move(rel)});
    }
  }
  out.truncated = stopped;
  sort_by_lower(out.files, [](const FileEntry& e) -> const std::string& { return e.rel_path; });
  return out;
}

Result<FileListing> walk_files(const Root& root, std::optional<std::string_view> subpath, std::size_t max_files) {
  return walk(root, subpath, max_files, [](std::string_view name) { return !is_binary_ext(name); });
}

Result<FileListing> walk_media(const Root& root, std::optional<std::string_view> subpath, std::size_t max_files) {
  return walk(root, subpath, max_files, [](std::string_view name) { return media_kind(name).has_value(); });
}

Result<SearchResult> grep_files(const Root& root, std::optional<std::string_view> subpath, std::string_view query,
                                std::size_t max_matches, std::uint64_t max_bytes_per_file) {
  SearchResult result;
  std::string_view trimmed = korvelith_core::utf8::trim_space(query);
  if (trimmed.empty()) return result;
  auto listing = walk_files(root, subpath, kMaxWalkFiles);
  if (!listing) return std::unexpected(listing.error());
  const std::size_t match_limit = std::clamp<std::size_t>(max_matches, 1, kMaxMatches);
  const std::uint64_t cap = std::min(max_bytes_per_file, kMaxReadBytes);
  const std::string needle = lowercase(trimmed);
  result.truncated = listing->truncated;

  for (const auto& file : listing->files) {
    auto canonical = ensure_within(root, file.path);
    if (!canonical) continue;
    auto read = read_confined(*canonical, cap);
    if (!read) continue;
    auto text = as_text(std::move(*read));
    if (!text) continue;

    FileMatches found{file.path, file.rel_path, {}};
    std::string_view rest = *text;
    std::uint32_t line_no = 0;
    bool limit_hit = false;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      if (lowercase(line).find(needle) == std::string::npos) continue;
      found.matches.push_back(ContentMatch{line_no, excerpt(line)});
      if (++result.total_matches >= match_limit) {
        limit_hit = true;
        break;
      }
    }
    if (!found.matches.empty()) result.files.push_back(std::move(found));
    if (limit_hit) {
      result.truncated = true;
      break;
    }
  }
  return result;
}

bool is_binary_ext(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string ext = korvelith_core::utf8::ascii_lower(name.substr(dot + 1));
  return std::ranges::find(kBinaryExtensions, ext) != kBinaryExtensions.end();
}

std::optional<std::pair<memory_index::MediaKind, std::string>> media_kind(std::string_view name) {
  using memory_index::MediaKind;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string ext = korvelith_core::utf8::ascii_lower(name.substr(dot + 1));
  struct Kind {
    std::string_view ext;
    MediaKind kind;
    std::string_view type;
  };
  static constexpr std::array<Kind, 8> kKinds = {{
      {"png", MediaKind::Image, "image/png"},
      {"jpg", MediaKind::Image, "image/jpeg"},
      {"jpeg", MediaKind::Image, "image/jpeg"},
      {"gif", MediaKind::Image, "image/gif"},
      {"bmp", MediaKind::Image, "image/bmp"},
      {"wav", MediaKind::Audio, "audio/wav"},
      {"mp3", MediaKind::Audio, "audio/mpeg"},
      {"flac", MediaKind::Audio, "audio/flac"},
  }};
  for (const auto& k : kKinds)
    if (k.ext == ext) return std::pair{k.kind, std::string(k.type)};
  return std::nullopt;
}

void to_json(korvelith_core::json::OrderedJson& j, const DirEntry& e) {
  j = {{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}, {"is_empty", e.is_empty}};
}
void to_json(korvelith_core::json::OrderedJson& j, const FileEntry& e) {
  j = {{"name", e.name}, {"path", e.path}, {"rel_path", e.rel_path}};
}
void to_json(korvelith_core::json::OrderedJson& j, const FileListing& l) {
  j = korvelith_core::json::OrderedJson::object();
  j["files"] = l.files;
  j["truncated"] = l.truncated;
}
void to_json(korvelith_core::json::OrderedJson& j, const ContentMatch& m) {
  j = {{"line", m.line}, {"text", m.text}};
}
void to_json(korvelith_core::json::OrderedJson& j, const FileMatches& m) {
  j = korvelith_core::json::OrderedJson::object();
  j["path"] = m.path;
  j["rel_path"] = m.rel_path;
  j["matches"] = m.matches;
}
void to_json(korvelith_core::json::OrderedJson& j, const SearchResult& r) {
  j = korvelith_core::json::OrderedJson::object();
  j["files"] = r.files;
  j["total_matches"] = r.total_matches;
  j["truncated"] = r.truncated;
}

}  // namespace korvelith_agent::tools::workspace
