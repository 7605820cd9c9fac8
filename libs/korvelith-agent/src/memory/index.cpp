#include "korvelith_agent/memory/index.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/log.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace korvelith_agent::memory_index {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace json = korvelith_core::json;
using json::Json;

namespace {

constexpr const char* kManifestName = ".index.json";
constexpr const char* kManifestTemp = ".index.json.tmp";
constexpr const char* kVectorsName = ".index.vec";
constexpr const char* kJournalName = ".index.log";
constexpr uint64_t kMaxDim = 65536;
// How far the vectors loaded may stray from what the files hold and the manifest names:
// at most this many floats are made up in zeros for rows whose vectors are missing (a
// vector file lost or short after a failed write), and at most this many floats past the
// rows are kept of a longer vector file.
constexpr uint64_t kSlackFloats = uint64_t{1} << 24;
// New chunks of a source that a refresh looks up by a scan of its entries rather than a
// set of their keys.
constexpr size_t kFewChunks = 8;
// A journal's header line is some 80 bytes: one that does not end within this is none.
constexpr uint64_t kMaxJournalHeader = 4096;
// How long closing indexes waits for the journal syncs they start, all of them together
// (see `close_deadline`).
constexpr auto kCloseSyncWait = std::chrono::seconds(1);

// ---- SipHash-1-3 ------------------------------------------------------------------

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
           v3 = 0x7465646279746573ull;  // keys are zero, so the constants stand as they are
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t siphash13(std::string_view a, uint8_t last) {
  SipState s;
  const uint64_t total = a.size() + 1;
  auto byte = [&](uint64_t i) -> uint64_t { return i < a.size() ? static_cast<uint8_t>(a[i]) : last; };
  uint64_t i = 0;
  for (; i + 8 <= total; i += 8) {
    uint64_t m = 0;
    if (i + 8 <= a.size()) {
      std::memcpy(&m, a.data() + i, 8);  // little-endian host, as the algorithm reads words
    } else {
      for (int k = 0; k < 8; ++k) m |= byte(i + k) << (8 * k);
    }
    s.block(m);
  }
  uint64_t m = (total & 0xFF) << 56;
  for (uint64_t k = 0; i + k < total; ++k) m |= byte(i + k) << (8 * k);
  s.block(m);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The core's log escapes control characters, so file names and server texts cannot
// forge a line.
void media_log(std::string_view message) { korvelith_core::log::line("assistant", "media index: " + std::string(message)); }

// ---- manifest JSON ----------------------------------------------------------------

template <typename T>
std::optional<T> unsigned_field(const Json& object, const char* key, bool* missing = nullptr) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (missing) *missing = true;
    return std::nullopt;
  }
  if (!it->is_number_unsigned()) return std::nullopt;
  const uint64_t v = it->get<uint64_t>();
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// A boolean that may be absent (then false); nothing when present with another type.
std::optional<bool> optional_bool(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<ChunkEntry> parse_chunk(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ChunkEntry c;
  auto line = unsigned_field<uint32_t>(j, "line");
  auto hash = unsigned_field<uint64_t>(j, "hash");
  auto row = unsigned_field<uint32_t>(j, "row");
  auto text = j.find("text");
  auto failed = optional_bool(j, "failed");
  if (!line || !hash || !row || text == j.end() || !text->is_string() || !failed) return std::nullopt;
  c.line = *line;
  c.hash = *hash;
  c.text = text->get<std::string>();
  c.row = *row;
  c.failed = *failed;
  return c;
}

std::optional<SourceEntry> parse_source(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  SourceEntry s;
  auto mtime = unsigned_field<uint64_t>(j, "mtime_ms");
  auto len = unsigned_field<uint64_t>(j, "len");
  auto complete = optional_bool(j, "complete");
  auto chunks = j.find("chunks");
  if (!mtime || !len || !complete || chunks == j.end() || !chunks->is_array()) return std::nullopt;
  s.mtime_ms = *mtime;
  s.len = *len;
  s.complete = *complete;
  s.chunks.reserve(chunks->size());
  for (const auto& c : *chunks) {
    auto entry = parse_chunk(c);
    if (!entry) return std::nullopt;
    s.chunks.push_back(std::move(*entry));
  }
  return s;
}

// Row bookkeeping shared by loading and the checks of a commit.
bool rows_consistent(const Manifest& m) {
  if (m.dim > kMaxDim) return false;
  std::unordered_map<uint32_t, const std::string*> owner;
  for (const auto& [name, source] : m.sources) {
    for (const auto& c : source.chunks) {
      if (c.failed) continue;
      if (c.row >= m.rows) return false;
      auto [it, fresh] = owner.emplace(c.row, &name);
      if (!fresh && *it->second != name) return false;
    }
  }
  std::unordered_set<uint32_t> free_rows;
  for (uint32_t r : m.free) {
    if (r >= m.rows || owner.contains(r) || !free_rows.insert(r).second) return false;
  }
  return owner.size() + free_rows.size() == m.rows;
}

std::string errno_text(int err) { return std::strerror(err); }

json::OrderedJson chunk_json(const ChunkEntry& c) {
  json::OrderedJson ce = json::OrderedJson::object();
  ce["line"] = c.line;
  ce["hash"] = c.hash;
  ce["text"] = c.text;
  ce["row"] = c.row;
  if (c.failed) ce["failed"] = true;
  return ce;
}

std::optional<std::vector<uint32_t>> parse_rows(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<uint32_t> out;
  out.reserve(j.size());
  for (const auto& r : j) {
    if (!r.is_number_unsigned() || r.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    out.push_back(static_cast<uint32_t>(r.get<uint64_t>()));
  }
  return out;
}

// ---- journal ----------------------------------------------------------------------

// One journal line: the payload's hash in 16 hex digits, a space, the payload, a line feed.
std::string journal_line(std::string_view payload) {
  return fmt::format("{:016x} {}\n", hash_text(payload), payload);
}

// The payload of one intact line, or nothing.
std::optional<std::string_view> journal_payload(std::string_view line) {
  if (line.size() < 17 || line[16] != ' ') return std::nullopt;
  uint64_t hash = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = line[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    hash = hash << 4 | static_cast<uint64_t>(digit);
  }
  const std::string_view payload = line.substr(17);
  if (hash_text(payload) != hash) return std::nullopt;
  return payload;
}

std::string journal_header(uint64_t hash, uint64_t len) {
  json::OrderedJson h = json::OrderedJson::object();
  h["base"] = hash;
  h["len"] = len;
  return journal_line(json::dump(h));
}

// What changed of a source since the files last described it.
struct SourceChange {
  bool removed = false;
  size_t keep = 0;  // leading chunks as the files hold them; the rest are replaced
};

// Row vectors as hex of their little-endian bytes, so a line restores them exactly.
std::string vector_hex(const float* v, size_t dim) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(dim * 8);
  for (size_t i = 0; i < dim; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<uint8_t>(bits >> (8 * k));
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

std::optional<std::vector<float>> hex_vector(std::string_view hex, size_t dim) {
  if (hex.size() != dim * 8) return std::nullopt;
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::vector<float> out(dim);
  for (size_t i = 0; i < dim; ++i) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      const int hi = nibble(hex[8 * i + 2 * k]), lo = nibble(hex[8 * i + 2 * k + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bits |= static_cast<uint32_t>(hi << 4 | lo) << (8 * k);
    }
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// One commit's line: the row counts, the sources gone, each changed source from its
// first changed chunk on, and the vectors of the rows it wrote: the vector file is only
// written with the manifest, so a commit costs one write and one sync.
std::string journal_record(const Manifest& m, const std::map<std::string, SourceChange>& changes,
                           const RowWrites& rows) {
  using O = json::OrderedJson;
  O r = O::object();
  r["embedder"] = m.embedder;
  r["dim"] = m.dim;
  r["rows"] = m.rows;
  r["free"] = m.free;
  O removed = O::array();
  O srcs = O::object();
  for (const auto& [name, change] : changes) {
    auto it = m.sources.find(name);
    if (change.removed || it == m.sources.end()) {
      removed.push_back(name);
      continue;
    }
    const SourceEntry& s = it->second;
    const size_t keep = std::min(change.keep, s.chunks.size());
    O entry = O::object();
    entry["keep"] = keep;
    entry["mtime_ms"] = s.mtime_ms;
    entry["len"] = s.len;
    entry["complete"] = s.complete;
    O chunks = O::array();
    for (size_t i = keep; i < s.chunks.size(); ++i) chunks.push_back(chunk_json(s.chunks[i]));
    entry["chunks"] = std::move(chunks);
    srcs[name] = std::move(entry);
  }
  r["removed"] = std::move(removed);
  r["sources"] = std::move(srcs);
  O vectors = O::array();
  for (const auto& [row, v] : rows) vectors.push_back(O::array({row, vector_hex(v.data(), v.size())}));
  r["vectors"] = std::move(vectors);
  return journal_line(json::dump(r));
}

// Applies one record's payload to `m`, all or nothing; false when it does not fit.
bool apply_record(std::string_view payload, Manifest& m, std::map<uint32_t, std::vector<float>>& vectors) {
  auto parsed = json::parse_strict(payload);
  if (!parsed || !parsed->is_object()) return false;
  const Json& j = *parsed;
  auto embedder = j.find("embedder");
  auto dim = unsigned_field<uint64_t>(j, "dim");
  auto rows = unsigned_field<uint32_t>(j, "rows");
  auto free = j.find("free");
  auto removed = j.find("removed");
  auto sources = j.find("sources");
  if (embedder == j.end() || !embedder->is_string() || embedder->get<std::string>() != m.embedder || !dim ||
      *dim > kMaxDim || (m.dim != 0 && *dim != m.dim) || !rows || free == j.end() || removed == j.end() ||
      !removed->is_array() || sources == j.end() || !sources->is_object())
    return false;
  auto free_rows = parse_rows(*free);
  if (!free_rows) return false;
  std::vector<std::string> gone;
  for (const auto& name : *removed) {
    if (!name.is_string()) return false;
    gone.push_back(name.get<std::string>());
  }
  auto rows_given = j.find("vectors");
  if (rows_given == j.end() || !rows_given->is_array()) return false;
  std::vector<std::pair<uint32_t, std::vector<float>>> given;
  for (const auto& pair : *rows_given) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_string() ||
        pair[0].get<uint64_t>() >= *rows)
      return false;
    auto v = hex_vector(pair[1].get_ref<const std::string&>(), *dim);
    if (!v) return false;
    given.emplace_back(static_cast<uint32_t>(pair[0].get<uint64_t>()), std::move(*v));
  }
  std::vector<std::pair<std::string, SourceEntry>> changed;
  for (const auto& [name, value] : sources->items()) {
    auto keep = unsigned_field<uint64_t>(value, "keep");
    auto tail = parse_source(value);
    if (!value.is_object() || !keep || !tail) return false;
    auto it = m.sources.find(name);
    const size_t have = it == m.sources.end() ? 0 : it->second.chunks.size();
    if (*keep > have) return false;
    SourceEntry entry = std::move(*tail);
    if (*keep > 0) {
      std::vector<ChunkEntry> chunks(it->second.chunks.begin(), it->second.chunks.begin() + static_cast<std::ptrdiff_t>(*keep));
      chunks.insert(chunks.end(), std::make_move_iterator(entry.chunks.begin()), std::make_move_iterator(entry.chunks.end()));
      entry.chunks = std::move(chunks);
    }
    changed.emplace_back(name, std::move(entry));
  }
  m.dim = *dim;
  m.rows = *rows;
  m.free = std::move(*free_rows);
  for (const auto& name : gone) m.sources.erase(name);
  for (auto& [name, entry] : changed) m.sources[name] = std::move(entry);
  for (auto& [row, v] : given) vectors[row] = std::move(v);
  return true;
}

// What `read_files` found on disk.
struct Found {
  bool manifest = false;  // a readable manifest
  uint64_t hash = 0, len = 0;  // of its bytes
  bool journal = false;   // a journal file is there
  bool intact = false;    // it follows the manifest and every line of it was applied
  uint64_t journal_len = 0;  // the bytes of it applied, header included
  std::vector<uint32_t> released;  // rows the manifest names that the journal released
  std::vector<uint32_t> journaled;  // rows whose vectors only the journal holds
};

State read_files(const fs::path& dir, Found* found) {
  State st;
  std::ifstream in(dir / kManifestName, std::ios::binary);
  if (!in) return st;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return st;
  auto manifest = Manifest::parse(text);
  if (!manifest) return st;
  st.manifest = std::move(*manifest);
  Found info;
  info.manifest = true;
  info.hash = hash_text(text);
  info.len = text.size();

  std::map<uint32_t, std::vector<float>> journal_rows;
  std::ifstream jin(dir / kJournalName, std::ios::binary);
  if (jin) {
    info.journal = true;
    // The writer keeps the journal within a quarter of the manifest's size: nothing past
    // that is read, and the header is checked before the rest is.
    const uint64_t limit = info.len / 4;
    std::string journal;
    auto read_to = [&](uint64_t size) {
      const size_t had = journal.size();
      if (size <= had) return;
      journal.resize(size);
      jin.read(journal.data() + had, static_cast<std::streamsize>(size - had));
      journal.resize(had + static_cast<size_t>(jin.gcount()));
    };
    read_to(std::min<uint64_t>(limit, kMaxJournalHeader));
    std::string_view rest = journal;
    auto next_line = [&]() -> std::optional<std::string_view> {
      const size_t end = rest.find('\n');
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      return line;
    };
    bool follows = false, longer = false;
    if (auto header = next_line(); header && !jin.bad()) {
      if (auto payload = journal_payload(*header)) {
        auto h = json::parse_strict(*payload);
        follows = h && h->is_object() && unsigned_field<uint64_t>(*h, "base") == info.hash &&
                  unsigned_field<uint64_t>(*h, "len") == info.len;
      }
    }
    if (follows) {
      const size_t header_len = journal.size() - rest.size();
      read_to(limit);
      // Bytes past the limit are no writer's: the journal is damaged there.
      longer = jin && jin.peek() != std::ifstream::traits_type::eof();
      if (jin.bad()) journal.resize(header_len);
      rest = std::string_view(journal).substr(header_len);
    }
    if (follows) {
      std::vector<char> named(st.manifest.rows, 0);
      for (const auto& [name, source] : st.manifest.sources)
        for (const auto& c : source.chunks)
          if (!c.failed) named[c.row] = 1;
      bool clean = true;
      size_t applied = journal.size() - rest.size();
      while (!rest.empty()) {
        auto line = next_line();
        auto payload = line ? journal_payload(*line) : std::nullopt;
        // A line cut short or damaged ends the journal: what follows it was written later.
        if (!payload || !apply_record(*payload, st.manifest, journal_rows)) {
          clean = false;
          break;
        }
        applied = journal.size() - rest.size();
      }
      if (longer) clean = false;
      // Every row the journal leaves needs its vector in the vector file or in the journal:
      // rows it declares beyond those would only be zeros, however many it names.
      std::error_code ec;
      const uint64_t file_floats = fs::file_size(dir / kVectorsName, ec) / 4;
      const uint64_t floats = (ec ? 0 : file_floats) + journal_rows.size() * st.manifest.dim;
      if (st.manifest.consistent() && st.manifest.rows * st.manifest.dim <= floats) {
        info.intact = clean;
        info.journal_len = applied;
        for (uint32_t r : st.manifest.free)
          if (r < named.size() && named[r]) info.released.push_back(r);
      } else {
        st.manifest = std::move(*Manifest::parse(text));
        journal_rows.clear();
      }
    }
  }

  const uint64_t dim = st.manifest.dim;
  if (dim != 0) {
    // Whichever manifest was taken, rows whose vectors neither the vector file nor the
    // journal holds read as zeros only up to a bound: past it the manifest is as damaged
    // as any other inconsistent file.
    std::error_code ec;
    const uint64_t file_bytes = fs::file_size(dir / kVectorsName, ec);
    const uint64_t file_floats = ec ? 0 : file_bytes / 4;
    const uint64_t need = dim * st.manifest.rows;
    const uint64_t held = file_floats + journal_rows.size() * dim;
    if (need > held && need - held > kSlackFloats) return State{};
    std::ifstream vin(dir / kVectorsName, std::ios::binary);
    if (vin) {
      // Bytes past the rows are no row's: only a bounded part of them is kept.
      std::string bytes(static_cast<size_t>(std::min<uint64_t>(file_floats, need + kSlackFloats) * 4), '\0');
      vin.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<size_t>(vin.gcount()));
      if (!vin.bad()) {
        st.vectors.resize(bytes.size() / 4);
        for (size_t i = 0; i < st.vectors.size(); ++i) {
          uint32_t bits = static_cast<uint8_t>(bytes[4 * i]) | static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 * i + 1])) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 * i + 2])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 * i + 3])) << 24;
          std::memcpy(&st.vectors[i], &bits, 4);
        }
      }
    }
    if (st.vectors.size() < need) st.vectors.resize(need, 0.0f);
    for (const auto& [row, v] : journal_rows) {
      if (row >= st.manifest.rows || v.size() != dim) continue;
      std::copy(v.begin(), v.end(), st.vectors.begin() + static_cast<std::ptrdiff_t>(row * dim));
      info.journaled.push_back(row);
    }
  }
  if (found) *found = std::move(info);
  return st;
}

// Writes `rows` into the vector file in place and syncs it: rows reach the disk before
// any manifest or journal line that points at them.
std::expected<void, std::string> write_rows(const fs::path& dir, uint64_t dim, const RowWrites& rows) {
  if (dim == 0) return {};
  const fs::path vec_path = dir / kVectorsName;
  const int fd = ::open(vec_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", kVectorsName, errno_text(errno)));
  std::string bytes;
  for (const auto& [row, vector] : rows) {
    bytes.resize(vector.size() * 4);
    for (size_t i = 0; i < vector.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &vector[i], 4);
      for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<char>(bits >> (8 * k) & 0xFF);
    }
    off_t offset = static_cast<off_t>(4 * dim * row);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return std::unexpected(errno_text(err));
      }
      done += static_cast<size_t>(n);
    }
  }
  if (!rows.empty() && ::fdatasync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  ::close(fd);
  return {};
}

// The manifest written whole over a journal: the journal goes first (and its removal
// reaches the disk), then the rows, then the manifest. The hash and length of the bytes
// written.
std::expected<std::pair<uint64_t, uint64_t>, std::string> write_whole(const fs::path& dir, const Manifest& manifest,
                                                                      const RowWrites& rows) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (::unlink((dir / kJournalName).c_str()) == 0) {
    if (auto synced = korvelith_core::atomic_file::sync_dir(dir); !synced) return std::unexpected(synced.error().message);
  } else if (errno != ENOENT) {
    return std::unexpected(fmt::format("remove {}: {}", kJournalName, errno_text(errno)));
  }
  if (auto written = write_rows(dir, manifest.dim, rows); !written) return std::unexpected(std::move(written.error()));
  const std::string text = manifest.to_json();
  korvelith_core::atomic_file::WriteOptions options;
  options.mode = korvelith_core::atomic_file::Mode::PrivateNew;
  options.temp_name = kManifestTemp;
  auto written = korvelith_core::atomic_file::write(dir / kManifestName, text, options);
  if (!written) return std::unexpected(written.error().message);
  // Only once no manifest on disk points into them may the vectors go.
  if (manifest.dim == 0) fs::remove(dir / kVectorsName, ec);
  return std::pair{hash_text(text), static_cast<uint64_t>(text.size())};
}

// Appends `bytes` to the journal at `at` (any torn rest of a failed write cut off): they
// are in the file when it returns; their sync is `MemoryIndex::sync_journal_later`'s.
std::expected<void, std::string> append_journal(const fs::path& dir, uint64_t at, std::string_view bytes) {
  const fs::path path = dir / kJournalName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", kJournalName, errno_text(errno)));
  auto fail = [&](int err) {
    ::close(fd);
    return std::unexpected(fmt::format("write {}: {}", kJournalName, errno_text(err)));
  };
  if (::ftruncate(fd, static_cast<off_t>(at)) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(fmt::format("write {}: {}", kJournalName, errno_text(errno)));
  return {};
}

}  // namespace

// ---- keys, stamps, parts ----------------------------------------------------------

uint64_t hash_text(std::string_view text) { return siphash13(text, 0xFF); }

uint64_t Chunk::key() const {
  if (!media) return hash_text(text);
  std::string key = media->path.string();
  key.push_back('\0');
  key += std::to_string(media->stamp.mtime_ms);
  key.push_back('\0');
  key += std::to_string(media->stamp.len);
  return hash_text(key);
}

std::optional<Stamp> file_stamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return Stamp{static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000,
               static_cast<uint64_t>(st.st_size)};
}

std::expected<embed::EmbedPart, std::string> MediaFile::part() const {
  auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("read {}: {}", path.string(), why)); };
  // The walk skipped links, so a link found in the path now was swapped in since.
  auto file = korvelith_core::fsguard::open_regular_no_links(path);
  if (!file) return fail(file.error().message());
  auto read = korvelith_core::fsguard::read_bounded(std::move(*file), kMaxMediaBytes);
  if (!read) return fail(read.error().message());
  // The whole file travels in one request; a larger one is no photo or voice note.
  if (read->truncated) return fail(fmt::format("larger than {} MiB", kMaxMediaBytes >> 20));
  if (kind == MediaKind::Image) return embed::EmbedPart::image(mime, std::move(read->bytes));
  return embed::EmbedPart::audio(mime, std::move(read->bytes));
}

// ---- manifest ---------------------------------------------------------------------

std::string Manifest::to_json() const {
  using O = json::OrderedJson;
  O root = O::object();
  root["embedder"] = embedder;
  root["dim"] = dim;
  root["rows"] = rows;
  root["free"] = free;
  O srcs = O::object();
  for (const auto& [name, s] : sources) {
    O entry = O::object();
    entry["mtime_ms"] = s.mtime_ms;
    entry["len"] = s.len;
    entry["complete"] = s.complete;
    O chunks = O::array();
    for (const auto& c : s.chunks) chunks.push_back(chunk_json(c));
    entry["chunks"] = std::move(chunks);
    srcs[name] = std::move(entry);
  }
  root["sources"] = std::move(srcs);
  return json::dump(root);
}

std::optional<Manifest> Manifest::parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  Manifest m;
  auto embedder = j.find("embedder");
  auto dim = unsigned_field<uint64_t>(j, "dim");
  auto rows = unsigned_field<uint32_t>(j, "rows");
  auto sources = j.find("sources");
  if (embedder == j.end() || !embedder->is_string() || !dim || !rows || sources == j.end() || !sources->is_object())
    return std::nullopt;
  m.embedder = embedder->get<std::string>();
  m.dim = *dim;
  m.rows = *rows;
  if (auto f = j.find("free"); f != j.end()) {
    if (!f->is_array()) return std::nullopt;
    for (const auto& r : *f) {
      if (!r.is_number_unsigned() || r.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      m.free.push_back(static_cast<uint32_t>(r.get<uint64_t>()));
    }
  }
  for (const auto& [name, value] : sources->items()) {
    auto s = parse_source(value);
    if (!s) return std::nullopt;
    m.sources.emplace(name, std::move(*s));
  }
  if (!m.consistent()) return std::nullopt;
  return m;
}

bool Manifest::consistent() const { return rows_consistent(*this); }

// ---- the index --------------------------------------------------------------------

// What the persists still owe the disk, and which released rows may not be reused yet.
struct MemoryIndex::Pending {
  uint64_t committed = 0;  // sequence number of the last commit
  uint64_t persisted = 0;  // of the last commit whose manifest is on disk
  std::set<uint32_t> unwritten;  // rows committed but not yet written
  // Rows released by a commit, reusable once that commit's manifest is on disk: until
  // then the manifest on disk may still point at them.
  std::vector<std::pair<uint64_t, uint32_t>> released;
  std::unordered_set<uint32_t> held;
  // States started afresh (a new embedder), and how many of them had an empty manifest
  // on disk: until then the manifest on disk may name any row of the old state, so a new
  // row must not be written before it is replaced.
  uint64_t resets = 0;
  uint64_t resets_on_disk = 0;
  // The sources changed since the files last described them, for the next journal line.
  std::map<std::string, SourceChange> changes;
  // Rows whose vectors the journal holds and the vector file not yet.
  std::set<uint32_t> journaled;
  // What the files hold: whether the next write must be whole (no manifest known, a
  // journal that does not follow it or ends in a damaged line, a write that failed),
  // else the hash and length of the manifest and how much journal follows it.
  bool whole = true;
  uint64_t base_hash = 0;
  uint64_t base_len = 0;
  uint64_t journal_len = 0;

  void reset() {
    unwritten.clear();
    released.clear();
    held.clear();
    changes.clear();
    journaled.clear();
    whole = true;
  }
};

// The journal's sync to the disk, off the committing caller's path: a commit's line is in
// the file when the commit returns and reaches the disk on the blocking pool soon after. A
// crash in between can only cost the journal's last lines: every line is checked on load
// and the lines before a lost one still make a consistent index, rebuilt from its sources
// where it lacks them. A sync asked for while another waits to start is left to that one.
struct MemoryIndex::JournalSync {
  std::mutex mutex;
  bool queued = false;
  bool folder = false;  // a journal was started afresh: its folder's entry needs the sync too
  bool deferred = false;  // queued syncs wait for `sync_journal_now`
  std::atomic<bool> failed{false};  // then the next commit writes the manifest whole

  // The queued sync's folder flag, taking it off the queue; nothing when none is queued,
  // or, for the pool's job, while syncs are deferred.
  std::optional<bool> take(bool by_pool = false) {
    std::lock_guard lock(mutex);
    if (!queued || (by_pool && deferred)) return std::nullopt;
    queued = false;
    return std::exchange(folder, false);
  }

  // Syncs the journal in `dir` and, with `folder`, its folder's entry; a failure is
  // noted in `failed`. Never throws: it runs as a pool job and from the destructor.
  void run(const fs::path& dir, bool folder) noexcept {
    try {
      std::string error;
      const int fd = ::open((dir / kJournalName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        if (::fdatasync(fd) != 0) error = errno_text(errno);
        ::close(fd);
        if (error.empty() && folder) {
          if (auto synced = korvelith_core::atomic_file::sync_dir(dir); !synced) error = synced.error().message;
        }
      } else if (errno != ENOENT) {  // gone: a whole write replaced it, and synced what it wrote
        error = errno_text(errno);
      }
      if (error.empty()) return;
      failed.store(true);
      korvelith_core::log::line("assistant", fmt::format("memory index: sync {}: {}", kJournalName, error));
    } catch (...) {
      // Out of memory for the path or the message: the sync is not known to have happened.
      failed.store(true);
    }
  }
};

MemoryIndex::MemoryIndex(fs::path dir)
    : dir_(std::move(dir)), pending_(std::make_unique<Pending>()), journal_sync_(std::make_shared<JournalSync>()) {}

void MemoryIndex::sync_journal_later(bool started) {
  auto sync = journal_sync_;
  {
    std::lock_guard lock(sync->mutex);
    sync->folder = sync->folder || started;
    if (sync->queued) return;
    sync->queued = true;
    if (sync->deferred) return;
  }
  post_journal_sync();
}

void MemoryIndex::post_journal_sync() {
  rt::asio::post(rt::blocking_pool(), [sync = journal_sync_, dir = dir_] {
    // Taken already by `sync_journal_now` or the destructor, or deferred since: nothing
    // to do here.
    if (auto folder = sync->take(true)) sync->run(dir, *folder);
  });
}

bool MemoryIndex::sync_journal_now() {
  auto folder = journal_sync_->take();
  if (!folder) return false;
  journal_sync_->run(dir_, *folder);
  return true;
}

void MemoryIndex::defer_journal_sync(bool deferred) {
  bool waiting = false;
  {
    std::lock_guard lock(journal_sync_->mutex);
    waiting = journal_sync_->deferred && !deferred && journal_sync_->queued;
    journal_sync_->deferred = deferred;
  }
  if (waiting) post_journal_sync();
}

namespace {

// The one deadline of every index closing with a sync to wait for. At the app's end the
// indexes close in turn on one thread: on a disk that does not answer, the first sets the
// deadline and the others wait only until it, so the moment is spent once, not once per
// index. While a sync that outlived its close's wait still runs, later closes wait no
// longer than that deadline; once none does, the next close gets a moment of its own.
struct CloseDeadline {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
  int late = 0;  // syncs that outlived their close's wait and still run

  std::chrono::steady_clock::time_point start() {
    std::lock_guard lock(mutex);
    if (!at) at = std::chrono::steady_clock::now() + kCloseSyncWait;
    return *at;
  }
  void gave_up() {
    std::lock_guard lock(mutex);
    ++late;
  }
  void ended(bool was_late) {
    std::lock_guard lock(mutex);
    if (was_late) --late;
    if (late == 0) at.reset();
  }
  int running_late() {
    std::lock_guard lock(mutex);
    return late;
  }
};

// Never destroyed: a close may run while the process is ending.
CloseDeadline& close_deadline() {
  static auto& deadline = *new CloseDeadline;
  return deadline;
}

}  // namespace

MemoryIndex::~MemoryIndex() {
  // A sync still queued (the pool stopped before it ran, say) is started here, unless this
  // is one of the runtime's own threads: there it is left to the pool. The caller may be
  // the window's main thread at the app's end, so the sync runs on a thread of its own and
  // is waited for a moment only, one moment shared by all indexes closing (see
  // `close_deadline`); one that takes longer goes on without it. A sync the
  // process's end cuts short costs what a crash before it would: the journal's last lines
  // are in the file, and an index opened on the journal syncs it again.
  if (rt::on_runtime_thread()) return;
  auto folder = journal_sync_->take();
  if (!folder) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool late = false;  // the close gave up waiting for it
  };
  CloseDeadline* deadline = &close_deadline();
  const auto until = deadline->start();
  try {
    auto done = std::make_shared<Done>();
    std::thread syncing([sync = journal_sync_, dir = dir_, folder = *folder, done, deadline] {
      sync->run(dir, folder);
      bool was_late = false;
      {
        std::lock_guard lock(done->mutex);
        done->done = true;
        was_late = done->late;
        done->cv.notify_all();
      }
      deadline->ended(was_late);
    });
    std::unique_lock lock(done->mutex);
    if (done->cv.wait_until(lock, until, [&] { return done->done; })) {
      lock.unlock();
      syncing.join();
      return;
    }
    done->late = true;
    deadline->gave_up();
    lock.unlock();
    syncing.detach();
    korvelith_core::log::line(
        "assistant", fmt::format("memory index: sync {} in {} still running on closing; it goes on in the background",
                                 kJournalName, dir_.string()));
  } catch (...) {
    // No thread or no memory to be had: the sync stays undone, as after a crash before it.
    deadline->ended(false);
  }
}

int MemoryIndex::late_close_syncs_for_testing() { return close_deadline().running_late(); }

State MemoryIndex::load_tracked() {
  Found found;
  State st = read_files(dir_, &found);
  Pending& p = *pending_;
  p.changes.clear();
  p.whole = !found.manifest || (found.journal && !found.intact);
  p.base_hash = found.hash;
  p.base_len = found.len;
  p.journal_len = found.intact ? found.journal_len : 0;
  p.journaled.clear();
  p.journaled.insert(found.journaled.begin(), found.journaled.end());
  // A journal found intact may hold lines whose sync failed in the index that wrote them
  // (an index closed since), its first sync among them: sync it and its folder's entry
  // again, so a failure now is this index's to mend.
  if (found.journal && found.intact) sync_journal_later(true);
  // The manifest on disk still names these rows: they wait for it to be written whole.
  for (uint32_t row : found.released) {
    p.released.emplace_back(0, row);
    p.held.insert(row);
  }
  return st;
}

std::expected<void, std::string> MemoryIndex::persist(const Manifest& manifest, const RowWrites& rows) const {
  auto written = write_whole(dir_, manifest, rows);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, std::string> MemoryIndex::persist_through(uint64_t seq) {
  std::lock_guard order(persist_mutex_);
  std::optional<Manifest> snapshot;
  std::string line;  // the journal bytes to append, when the commit goes there
  RowWrites rows;
  uint64_t snapshot_seq = 0;
  uint64_t resets = 0;
  uint64_t dim = 0;
  uint64_t journal_at = 0;
  bool wipe = false;
  {
    std::lock_guard lock(mutex_);
    Pending& p = *pending_;
    // Cleared since, or written by a later persist; unless a journal sync failed since,
    // which the whole write below mends.
    if (!state_ || (p.persisted >= seq && !journal_sync_->failed.load())) return {};
    // A journal whose lines may not have reached the disk is written over whole.
    if (journal_sync_->failed.exchange(false)) p.whole = true;
    snapshot_seq = p.committed;
    resets = p.resets;
    wipe = resets != p.resets_on_disk;
    dim = state_->manifest.dim;
    auto take = [&](const std::set<uint32_t>& from, RowWrites& into) {
      for (uint32_t row : from) {
        if ((static_cast<uint64_t>(row) + 1) * dim > state_->vectors.size()) continue;
        const float* start = state_->vectors.data() + row * dim;
        into.emplace_back(row, embed::Vector(start, start + dim));
      }
    };
    take(p.unwritten, rows);
    if (!wipe && !p.whole) {
      // Appended while the journal stays within a quarter of the manifest, so a load
      // reads at most a quarter more and the whole writes it saves outweigh it.
      line = journal_record(state_->manifest, p.changes, rows);
      if (p.journal_len == 0) line = journal_header(p.base_hash, p.base_len) + line;
      if (p.journal_len + line.size() > p.base_len / 4) line.clear();
    }
    journal_at = p.journal_len;
    if (line.empty()) {
      snapshot = state_->manifest;
      // The vector file gets what only the journal held.
      std::set<uint32_t> journal_only;
      std::set_difference(p.journaled.begin(), p.journaled.end(), p.unwritten.begin(), p.unwritten.end(),
                          std::inserter(journal_only, journal_only.end()));
      take(journal_only, rows);
      p.journaled.clear();
    }
    p.unwritten.clear();
    p.changes.clear();
  }
  std::expected<void, std::string> result;
  std::optional<std::pair<uint64_t, uint64_t>> base;
  if (snapshot) {
    // After a reset the rows start again from 0, over rows the old manifest still names:
    // an empty manifest of the new embedder goes first, so no end of the process leaves
    // the old manifest over foreign vectors.
    if (wipe) {
      Manifest empty;
      empty.embedder = snapshot->embedder;
      result = persist(empty, {});
    }
    if (result) {
      auto written = write_whole(dir_, *snapshot, rows);
      if (written) base = *written;
      else result = std::unexpected(std::move(written.error()));
    }
  } else {
    result = append_journal(dir_, journal_at, line);
  }
  std::lock_guard lock(mutex_);
  Pending& p = *pending_;
  if (!result) {
    for (const auto& [row, v] : rows) p.unwritten.insert(row);
    // What the files hold is no longer known to the byte: the next write is whole.
    p.whole = true;
    return result;
  }
  p.persisted = snapshot_seq;
  if (!base) {
    sync_journal_later(journal_at == 0);
    p.journal_len = journal_at + line.size();
    for (const auto& [row, v] : rows) p.journaled.insert(row);
    return result;
  }
  p.whole = false;
  p.base_hash = base->first;
  p.base_len = base->second;
  p.journal_len = 0;
  p.resets_on_disk = std::max(p.resets_on_disk, resets);
  // Rows released up to this commit are named by no file now.
  auto& released = p.released;
  auto kept = std::stable_partition(released.begin(), released.end(),
                                    [&](const auto& r) { return r.first > snapshot_seq; });
  for (auto it = kept; it != released.end(); ++it) p.held.erase(it->second);
  released.erase(kept, released.end());
  return result;
}

rt::Task<std::expected<RefreshCounts, std::string>> MemoryIndex::refresh(std::vector<Source> sources,
                                                                        std::shared_ptr<const embed::Embedder> embedder,
                                                                        size_t budget) {
  bool held_gone = false;
  auto run = refresh_keeping(std::move(sources), {}, std::move(embedder), budget, held_gone);
  co_return co_await std::move(run);
}

rt::Task<std::expected<std::optional<RefreshCounts>, std::string>> MemoryIndex::refresh_changed(
    std::vector<Source> changed, Held held, std::shared_ptr<const embed::Embedder> embedder, size_t budget) {
  bool held_gone = false;
  auto run = refresh_keeping(std::move(changed), std::move(held), std::move(embedder), budget, held_gone);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (held_gone) co_return std::nullopt;
  co_return *done;
}

namespace {

// Whether `m` holds source `name` complete at `stamp`, with vectors of `embedder_id`.
bool held_at(const Manifest& m, const std::string& name, const Stamp& stamp, std::string_view embedder_id) {
  if (m.embedder != embedder_id) return false;
  auto it = m.sources.find(name);
  return it != m.sources.end() && it->second.complete && it->second.mtime_ms == stamp.mtime_ms &&
         it->second.len == stamp.len;
}

}  // namespace

std::vector<std::string> MemoryIndex::stale(const Held& stamps, std::string_view embedder_id, bool* holds_all) {
  return with_state([&](State& st) {
    const Manifest& m = st.manifest;
    std::vector<std::string> out;
    for (const auto& [name, stamp] : stamps)
      if (!held_at(m, name, stamp, embedder_id)) out.push_back(name);
    if (holds_all) *holds_all = out.empty() && holds_every(m, stamps.size(), embedder_id);
    return out;
  });
}

rt::Task<std::expected<RefreshCounts, std::string>> MemoryIndex::refresh_keeping(
    std::vector<Source> sources, Held held, std::shared_ptr<const embed::Embedder> embedder, size_t budget,
    bool& held_gone) {
  const std::string id = embedder->id();
  struct Work {
    size_t source;
    std::vector<uint64_t> keys;  // of every chunk of the source
    std::vector<size_t> todo;    // chunks without an entry
  };
  std::vector<Work> work;
  bool reset = false;
  bool set_changed = false;

  auto reset_state = [this, &id](State& st) {
    // A state that never handed out a row has no manifest on disk naming one.
    if (st.manifest.rows != 0) ++pending_->resets;
    st.manifest = Manifest{};
    st.manifest.embedder = id;
    st.vectors.clear();
    pending_->reset();
  };

  // The locked steps may load the index from disk, and the persist writes it: both run on
  // the blocking pool, never on the runtime's own threads.
  // Plan.
  auto make_plan = [&](State& st) {
    // What the caller took as held must still be so; a reset would drop it too.
    held_gone = std::any_of(held.begin(), held.end(),
                            [&](const auto& named) { return !held_at(st.manifest, named.first, named.second, id); });
    if (held_gone) return;
    if (st.manifest.embedder != id) {
      reset_state(st);
      reset = true;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      const Source& src = sources[i];
      if (held_at(st.manifest, src.name, src.stamp, id)) continue;
      auto it = st.manifest.sources.find(src.name);
      Work w{i, {}, {}};
      w.keys.reserve(src.chunks.size());
      for (const auto& c : src.chunks) w.keys.push_back(c.key());
      static const std::vector<ChunkEntry> kNone;
      const std::vector<ChunkEntry>& old = it != st.manifest.sources.end() ? it->second.chunks : kNone;
      // Chunks with an entry at their own place are known; the few after them (a source
      // that grew) are looked up one by one, more of them through a set of every key.
      size_t lead = 0;
      while (lead < w.keys.size() && lead < old.size() && old[lead].hash == w.keys[lead]) ++lead;
      const auto has_key = [&](uint64_t k) {
        return std::any_of(old.begin(), old.end(), [k](const ChunkEntry& e) { return e.hash == k; });
      };
      if (w.keys.size() - lead <= kFewChunks) {
        for (size_t j = lead; j < w.keys.size(); ++j)
          if (!has_key(w.keys[j])) w.todo.push_back(j);
      } else {
        std::unordered_set<uint64_t> known;
        known.reserve(old.size());
        for (const auto& e : old) known.insert(e.hash);
        for (size_t j = lead; j < w.keys.size(); ++j)
          if (!known.contains(w.keys[j])) w.todo.push_back(j);
      }
      work.push_back(std::move(w));
    }
    set_changed = sources.size() + held.size() != st.manifest.sources.size() ||
                  std::any_of(sources.begin(), sources.end(),
                              [&](const Source& s) { return !st.manifest.sources.contains(s.name); });
  };
  auto plan = rt::blocking([&] { with_state(make_plan); });
  co_await std::move(plan);
  if (held_gone) co_return RefreshCounts{};
  if (!reset && work.empty() && !set_changed) {
    // Nothing new to commit, but rows a failed write left owed are written again: a
    // passing fault (a full disk freed) clears with the next refresh, not the next change.
    auto owed_step = rt::blocking([&]() -> std::expected<void, std::string> {
      uint64_t committed = 0;
      {
        std::lock_guard lock(mutex_);
        // A failed journal sync is owed too: the manifest is then written whole.
        if (pending_->persisted >= pending_->committed && !journal_sync_->failed.load()) return {};
        committed = pending_->committed;
      }
      return persist_through(committed);
    });
    auto owed = co_await std::move(owed_step);
    if (!owed) co_return std::unexpected(std::move(owed.error()));
    co_return RefreshCounts{};
  }

  // Embed, holding no lock.
  std::unordered_map<uint64_t, embed::Vector> vectors;
  std::unordered_set<uint64_t> failed;
  RefreshCounts counts;
  size_t left = budget;
  for (const auto& w : work) {
    const Source& src = sources[w.source];
    std::vector<std::pair<uint64_t, const Chunk*>> texts, media;
    std::unordered_set<uint64_t> batched;
    for (size_t j : w.todo) {
      const uint64_t k = w.keys[j];
      if (vectors.contains(k) || failed.contains(k) || batched.contains(k)) continue;
      if (left == 0) {
        ++counts.pending;
        continue;
      }
      --left;
      batched.insert(k);
      (src.chunks[j].media ? media : texts).emplace_back(k, &src.chunks[j]);
    }
    if (!texts.empty()) {
      std::vector<std::string> inputs;
      inputs.reserve(texts.size());
      for (const auto& [k, c] : texts) inputs.push_back(c->text);
      auto call = embedder->embed(std::move(inputs));
      auto got = co_await std::move(call);
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (got->size() != texts.size()) co_return std::unexpected(std::string("embedder returned the wrong number of vectors"));
      counts.embedded += got->size();
      for (size_t i = 0; i < texts.size(); ++i) vectors.emplace(texts[i].first, std::move((*got)[i]));
    }
    for (const auto& [k, c] : media) {
      // Filled in place: the pool's result type must have a default value, which a part has not.
      std::expected<embed::EmbedPart, std::string> part = std::unexpected(std::string());
      auto reading = rt::blocking([&] { part = read_media(*c->media); });
      co_await std::move(reading);
      if (!part) {
        media_log(part.error());
        failed.insert(k);
        continue;
      }
      std::vector<embed::Item> items{{std::move(*part)}};
      auto call = embedder->embed_parts(std::move(items));
      auto got = co_await std::move(call);
      if (!got) {
        if (got.error().starts_with("embeddings: HTTP 4")) {
          media_log(fmt::format("{}: {}", c->media->path.string(), got.error()));
          failed.insert(k);
          continue;
        }
        co_return std::unexpected(std::move(got.error()));
      }
      if (got->size() != 1) co_return std::unexpected(std::string("embedder returned the wrong number of vectors"));
      vectors.emplace(k, std::move(got->front()));
      ++counts.embedded;
    }
  }

  // Commit.
  auto apply = [&](State& st) {
    Pending& pending = *pending_;
    const uint64_t commit = ++pending.committed;
    Manifest& m = st.manifest;
    // Another refresh with another embedder may have committed in between.
    if (m.embedder != id) reset_state(st);
    if (m.dim == 0) {
      // The first new vector in work order fixes the length.
      for (const auto& w : work) {
        for (size_t j : w.todo)
          if (auto it = vectors.find(w.keys[j]); it != vectors.end() && m.dim == 0) m.dim = it->second.size();
      }
    }
    auto release = [&](uint32_t row) {
      m.free.push_back(row);
      pending.released.emplace_back(commit, row);
      pending.held.insert(row);
    };
    auto allocate = [&]() -> uint32_t {
      for (size_t i = m.free.size(); i-- > 0;) {
        if (pending.held.contains(m.free[i])) continue;
        const uint32_t row = m.free[i];
        m.free.erase(m.free.begin() + static_cast<std::ptrdiff_t>(i));
        return row;
      }
      return m.rows++;
    };

    std::unordered_set<std::string_view> given;
    for (const auto& s : sources) given.insert(s.name);
    for (const auto& h : held) given.insert(h.first);
    for (auto it = m.sources.begin(); it != m.sources.end();) {
      if (given.contains(it->first)) {
        ++it;
        continue;
      }
      std::set<uint32_t> rows;
      for (const auto& c : it->second.chunks)
        if (!c.failed) rows.insert(c.row);
      for (uint32_t r : rows) release(r);
      pending.changes[it->first] = SourceChange{true, 0};
      it = m.sources.erase(it);
    }

    for (const auto& w : work) {
      const Source& src = sources[w.source];
      SourceEntry old;
      if (auto node = m.sources.extract(src.name)) old = std::move(node.mapped());
      // The leading entries that stand as they were, at their place with their line, are
      // kept as they are (a source that only grew costs its new chunks), and a journal
      // line leaves them out.
      size_t same = 0;
      const size_t common = std::min(src.chunks.size(), old.chunks.size());
      while (same < common && old.chunks[same].hash == w.keys[same] && old.chunks[same].line == src.chunks[same].line)
        ++same;
      std::vector<ChunkEntry> rest(std::make_move_iterator(old.chunks.begin() + static_cast<std::ptrdiff_t>(same)),
                                   std::make_move_iterator(old.chunks.end()));
      old.chunks.resize(same);
      SourceEntry fresh;
      fresh.mtime_ms = src.stamp.mtime_ms;
      fresh.len = src.stamp.len;
      fresh.complete = true;
      fresh.chunks = std::move(old.chunks);
      fresh.chunks.reserve(src.chunks.size());
      // The first new entry of each key: among the kept ones by a scan when few chunks
      // follow them (else through a set of their keys made at the first look), then among
      // those added after them.
      const bool few = src.chunks.size() - same <= kFewChunks;
      std::optional<std::unordered_map<uint64_t, size_t>> kept_by_hash;
      std::unordered_map<uint64_t, size_t> new_by_hash;
      const auto first_new = [&](uint64_t k) -> std::optional<size_t> {
        if (few) {
          for (size_t i = 0; i < same; ++i)
            if (fresh.chunks[i].hash == k) return i;
        } else {
          if (!kept_by_hash) {
            kept_by_hash.emplace();
            kept_by_hash->reserve(same);
            for (size_t i = 0; i < same; ++i) kept_by_hash->emplace(fresh.chunks[i].hash, i);
          }
          if (auto it = kept_by_hash->find(k); it != kept_by_hash->end()) return it->second;
        }
        if (auto it = new_by_hash.find(k); it != new_by_hash.end()) return it->second;
        return std::nullopt;
      };
      std::unordered_map<uint64_t, size_t> old_by_hash;
      old_by_hash.reserve(rest.size());
      for (size_t i = 0; i < rest.size(); ++i) old_by_hash[rest[i].hash] = i;
      for (size_t j = same; j < src.chunks.size(); ++j) {
        const Chunk& chunk = src.chunks[j];
        const uint64_t k = w.keys[j];
        if (auto it = old_by_hash.find(k); it != old_by_hash.end()) {
          ChunkEntry e = std::move(rest[it->second]);
          old_by_hash.erase(it);
          e.line = chunk.line;
          new_by_hash.emplace(k, fresh.chunks.size());
          fresh.chunks.push_back(std::move(e));
        } else if (auto first_of = first_new(k)) {
          const ChunkEntry& first = fresh.chunks[*first_of];
          fresh.chunks.push_back(ChunkEntry{chunk.line, k, chunk.text, first.row, first.failed});
        } else if (failed.contains(k)) {
          new_by_hash.emplace(k, fresh.chunks.size());
          fresh.chunks.push_back(ChunkEntry{chunk.line, k, chunk.text, 0, true});
        } else if (auto v = vectors.find(k); v != vectors.end() && m.dim != 0 && v->second.size() == m.dim) {
          const uint32_t row = allocate();
          const size_t need = (static_cast<size_t>(row) + 1) * m.dim;
          if (st.vectors.size() < need) st.vectors.resize(need, 0.0f);
          std::copy(v->second.begin(), v->second.end(), st.vectors.begin() + static_cast<std::ptrdiff_t>(row * m.dim));
          pending.unwritten.insert(row);
          new_by_hash.emplace(k, fresh.chunks.size());
          fresh.chunks.push_back(ChunkEntry{chunk.line, k, chunk.text, row, false});
        } else {
          fresh.complete = false;
        }
      }
      // A row goes back only once, and only when no entry of the rebuilt source still
      // uses it: old entries that shared a row were indexed by hash, one of them only.
      // The kept leading entries keep their rows, so only the rows of the others can go.
      std::vector<uint32_t> gone;
      for (const auto& e : rest)
        if (!e.failed) gone.push_back(e.row);
      if (!gone.empty()) {
        std::vector<uint32_t> still_used;
        still_used.reserve(fresh.chunks.size());
        for (const auto& e : fresh.chunks)
          if (!e.failed) still_used.push_back(e.row);
        std::sort(still_used.begin(), still_used.end());
        std::sort(gone.begin(), gone.end());
        gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
        std::erase_if(gone, [&](uint32_t r) { return std::binary_search(still_used.begin(), still_used.end(), r); });
      }
      for (uint32_t r : gone) release(r);
      // Kept entries are those kept through every commit the files lack; a source that
      // went in one of them comes back whole.
      auto [change, first] = pending.changes.try_emplace(src.name, SourceChange{false, same});
      if (!first) change->second = SourceChange{false, change->second.removed ? 0 : std::min(change->second.keep, same)};
      m.sources[src.name] = std::move(fresh);
    }
    return commit;
  };
  // Committed, then written, in one job on the pool.
  auto commit_step = rt::blocking([&] { return persist_through(with_state(apply)); });
  auto persisted = co_await std::move(commit_step);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  co_return counts;
}

namespace {

// Four floats in one vector register.
using Lanes = float __attribute__((vector_size(16)));

Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One row's score: sixteen running sums in four vector registers, so a scan is limited by
// memory, not by the latency of one chain of additions. Every row is summed in the same
// order, so equal rows score exactly equal.
float dot(const float* q, const float* r, size_t dim) {
  Lanes a0{}, a1{}, a2{}, a3{};
  size_t k = 0;
  for (; k + 16 <= dim; k += 16) {
    a0 += load_lanes(q + k) * load_lanes(r + k);
    a1 += load_lanes(q + k + 4) * load_lanes(r + k + 4);
    a2 += load_lanes(q + k + 8) * load_lanes(r + k + 8);
    a3 += load_lanes(q + k + 12) * load_lanes(r + k + 12);
  }
  const Lanes all = (a0 + a1) + (a2 + a3);
  float sum = (all[0] + all[1]) + (all[2] + all[3]);
  for (; k < dim; ++k) sum += q[k] * r[k];
  return sum;
}

}  // namespace

std::vector<VectorHit> MemoryIndex::query(std::span<const float> vector, size_t limit) {
  return with_state([&](State& st) {
    std::vector<VectorHit> hits;
    const Manifest& m = st.manifest;
    if (m.dim == 0 || vector.size() != m.dim || limit == 0) return hits;
    const size_t dim = m.dim;
    // Every stored row in one pass through the array, in memory order (rows shared by
    // entries, or not in use, cost one score each), then each entry takes its row's.
    const size_t rows = st.vectors.size() / dim;
    std::vector<float> row_scores(rows);
    const float* q = vector.data();
    const float* base = st.vectors.data();
    for (size_t r = 0; r < rows; ++r) row_scores[r] = dot(q, base + r * dim, dim);
    struct Scored {
      float score;
      size_t at;  // scan position: ties keep it, as a stable sort would
      const std::string* source;
      const ChunkEntry* entry;
    };
    const auto better = [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.at < b.at;
    };
    const bool nan = std::any_of(row_scores.begin(), row_scores.end(), [](float x) { return std::isnan(x); });
    std::vector<Scored> kept;
    size_t at = 0;
    if (!nan) {
      // The best `limit` in a heap whose top is the worst kept: most entries cost one
      // comparison, and a later entry never displaces an equal earlier one.
      kept.reserve(std::min<size_t>(limit, 4096) + 1);
      for (const auto& [name, source] : m.sources) {
        for (const auto& e : source.chunks) {
          if (e.failed || e.row >= rows) continue;
          const Scored s{row_scores[e.row], at++, &name, &e};
          if (kept.size() < limit) {
            kept.push_back(s);
            std::push_heap(kept.begin(), kept.end(), better);
          } else if (s.score > kept.front().score) {
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.back() = s;
            std::push_heap(kept.begin(), kept.end(), better);
          }
        }
      }
      std::sort_heap(kept.begin(), kept.end(), better);
    } else {
      // A NaN orders nothing: keep the scan order a stable sort leaves.
      for (const auto& [name, source] : m.sources)
        for (const auto& e : source.chunks)
          if (!e.failed && e.row < rows) kept.push_back({row_scores[e.row], at++, &name, &e});
      std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
      if (kept.size() > limit) kept.resize(limit);
    }
    hits.reserve(kept.size());
    for (const auto& s : kept) hits.push_back({*s.source, s.entry->text, s.entry->line, s.score});
    return hits;
  });
}

bool MemoryIndex::holds_every(const Manifest& m, size_t count, std::string_view embedder_id) const {
  return m.embedder == embedder_id && m.sources.size() == count && pending_->persisted >= pending_->committed &&
         !journal_sync_->failed.load();
}

size_t MemoryIndex::stats() {
  return with_state([](State& st) {
    size_t n = 0;
    for (const auto& [name, s] : st.manifest.sources)
      for (const auto& c : s.chunks) n += c.failed ? 0 : 1;
    return n;
  });
}

void MemoryIndex::clear() {
  std::lock_guard order(persist_mutex_);
  std::error_code ec;
  fs::remove(dir_ / kJournalName, ec);
  fs::remove(dir_ / kManifestName, ec);
  fs::remove(dir_ / kVectorsName, ec);
  std::lock_guard lock(mutex_);
  state_.reset();
  pending_->reset();
  pending_->resets_on_disk = pending_->resets;
}

std::vector<std::string> select_mail_hits(const std::vector<VectorHit>& hits, const MailEntries& entries, size_t n) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) {
    if (ids.size() >= n) break;
    if (!(hit.score > 0.0f)) continue;
    const auto slash = hit.source.rfind('/');
    std::string_view id = slash == std::string::npos ? std::string_view(hit.source)
                                                     : std::string_view(hit.source).substr(slash + 1);
    if (!entries.has_entry(id) || !entries.keeps(id)) continue;
    ids.emplace_back(id);
  }
  return ids;
}

}  // namespace korvelith_agent::memory_index
