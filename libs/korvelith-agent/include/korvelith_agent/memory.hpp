#pragma once

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvelith_agent/memory/bm25.hpp"
#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_agent/memory/index.hpp"
#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::memory {

// The temporary sibling through which `atomic_write` writes `target`: its extension
// replaced by "md.tmp" (a name without one gets ".md.tmp" appended).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Replaces `target` as a whole: readers see the old content or the new, never a mix.
// A new file is owner-only; a replaced one keeps its mode. The folder must exist.
std::expected<void, util::IoError> atomic_write(
    const std::filesystem::path& target, std::string_view content,
    korvelith_core::atomic_file::Mode mode = korvelith_core::atomic_file::Mode::PrivateNew);

// The persona used while `persona.md` is missing, unreadable or blank.
extern const std::string_view kDefaultPersona;
// What `seed` writes into `MEMORY.md` and `USER.md`.
extern const std::string_view kSeedMemory;
extern const std::string_view kSeedUser;

// Hits each leg of the hybrid search asks for, the new embeddings one search may make,
// and the rank-fusion constant.
inline constexpr size_t kLegHits = 50;
inline constexpr size_t kEmbedBudget = 64;
inline constexpr uint32_t kFusionK = 60;
// The saved end of a transcript that proves, at the next read, that it only grew.
inline constexpr size_t kTailBytes = 256;

// Media search: files considered per root, the size a file (or a sample) may have, and
// the new files one search may embed.
inline constexpr size_t kMediaFilesPerRoot = 2000;
using memory_index::kMaxMediaBytes;
inline constexpr size_t kMediaBudget = 16;

// The text's pieces between runs of Unicode white space, joined by single spaces.
std::string one_line(std::string_view text);

// The relative path under the state folder that a memory file name stands for:
// "MEMORY.md", "USER.md", "persona.md", or a daily note "memory/{date}.md" (with or
// without ".md", one- or two-digit month and day, the date must exist), made canonical.
// Else the refusal text, the name in quotes.
std::expected<std::string, std::string> memory_file_path(std::string_view name);

// The text split at "\n" (a "\r" before it dropped); a final line feed starts no line.
std::vector<std::string_view> split_lines(std::string_view text);

enum class HitSource : uint8_t { Memory, Session };
std::string_view to_string(HitSource source);

struct MemoryHit {
  std::string file;  // "MEMORY.md", "memory/2025-01-31.md", "sessions/main.jsonl", ...
  uint32_t line = 0;  // 1-based line of a memory file; a transcript row's seq
  std::string text;
  float score = 0;
  HitSource source = HitSource::Memory;

  // Keys in field order; the score widened to double in its shortest form.
  korvelith_core::json::OrderedJson to_json() const;
  friend bool operator==(const MemoryHit&, const MemoryHit&) = default;
};

// What the keyword corpus was built from, one per listed file; (0, 0) when unreadable.
struct FileStamp {
  std::string name;
  uint64_t mtime_ms = 0;
  uint64_t len = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Consecutive lines or turns of one file with their own BM25 index (a document's key is
// its position in `hits`). Blocks are shared between corpora: a file that changed builds
// new blocks only from its first changed line on.
struct KeywordBlock {
  std::vector<MemoryHit> hits;  // scores 0
  bm25::Bm25<uint32_t> bm25;
};

// Every current memory line and transcript turn: files in order, each file's blocks in
// line order. Searched as one index (bm25::search_parts).
struct KeywordCorpus {
  struct File {
    FileStamp stamp;
    std::vector<std::shared_ptr<const KeywordBlock>> blocks;
    // A transcript's read (SessionChunks::generation) whose first turns the blocks hold;
    // 0 for a memory file.
    uint64_t generation = 0;
  };
  std::vector<File> files;

  size_t size() const;
  std::vector<const KeywordBlock*> blocks() const;
};

// A transcript as far as it was read: the stamp's length counts the bytes read, `tail`
// holds the last of them.
struct SessionChunks {
  memory_index::Stamp stamp;
  std::vector<memory_index::Chunk> chunks;
  std::string tail;
  // Changes whenever the transcript is read from its start again: while it stays, the
  // chunks only grew at their end.
  uint64_t generation = 0;
};

// A transcript's turns from chunk `from` on, all of them from the current read.
struct SessionTurns {
  uint64_t generation = 0;
  size_t from = 0;
  std::vector<memory_index::Chunk> chunks;
};

struct HybridSearch {
  std::vector<MemoryHit> hits;  // best first
  bool semantic = false;        // the vector ranking took part
  uint64_t pending = 0;         // chunks the refresh left without a vector
  std::optional<std::string> note;  // why the vector ranking is missing
};

std::string_view to_string(memory_index::MediaKind kind);  // "image", "audio"

struct MediaHit {
  std::string path;  // absolute, as the workspace walk gives it
  float score = 0;
  memory_index::MediaKind kind = memory_index::MediaKind::Image;
};

struct MediaSearch {
  std::vector<MediaHit> hits;  // best first
  uint64_t pending = 0;        // files the refresh left unembedded
  bool truncated = false;      // a root's walk stopped at its limit
};

struct MediaSources {
  std::vector<memory_index::Source> sources;
  bool truncated = false;
};

// What a media search looks for: files like a description, or like a sample file
// (canonical path).
struct MediaDescription {
  std::string text;
};
using MediaTarget = std::variant<MediaDescription, std::filesystem::path>;

// One source per image or audio file of 1 B to 25 MiB of the accepted kinds, at most
// `kMediaFilesPerRoot` files walked per root; roots in order, files in walk order.
// Blocking; unreadable roots and files are left out.
MediaSources media_sources(const std::vector<tools::workspace::Root>& roots,
                           const std::vector<memory_index::MediaKind>& kinds);

// Reciprocal-rank fusion: a hit at 0-based rank r of a list adds 1/(r + 61) to the hit of
// its file and line; equal totals keep their first appearance's order.
std::vector<MemoryHit> fuse(const std::vector<std::vector<MemoryHit>>& lists, size_t limit);

// The same over keys; a key repeated within one list adds once per occurrence.
template <class K>
std::vector<std::pair<K, float>> rrf_fuse(const std::vector<std::vector<K>>& lists, size_t limit);

// The assistant's Markdown memory in its state folder: `persona.md`, `MEMORY.md`,
// `USER.md` and the daily notes `memory/%Y-%m-%d.md`; the session transcripts it
// searches; the memory text index and the media index; and the caches of the keyword
// search. One per agent, shared by const reference: every cache and index guards
// itself. Reads never fail (what cannot be read reads as nothing) and take no lock;
// every write of the memory files goes through one mutex, so a rewrite can never lose
// a line appended meanwhile.
class MemoryStore {
 public:
  // Touches no file.
  explicit MemoryStore(std::filesystem::path dir);
  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Set once, before the store is shared: off, past conversations are neither indexed
  // nor searched.
  void set_index_sessions(bool on) { index_sessions_.store(on, std::memory_order_relaxed); }
  bool index_sessions() const { return index_sessions_.load(std::memory_order_relaxed); }
  // Chunks the last refresh made by a search left without a vector.
  uint64_t pending() const { return pending_.load(std::memory_order_relaxed); }
  memory_index::MemoryIndex& text_index() const { return text_index_; }
  memory_index::MemoryIndex& media_index() const { return media_index_; }

  std::string read_persona() const;
  std::string read_user() const;
  std::string read_core() const;
  std::optional<std::string> read_daily(std::chrono::year_month_day date) const;
  std::filesystem::path daily_path(std::chrono::year_month_day date) const;
  // The file at `name` under the state folder; empty when it cannot be read.
  std::string read_or_empty(std::string_view name) const;

  // Writes the starting files that do not exist yet.
  std::expected<void, util::IoError> seed() const;

  // One line "- {fact}" at the end of `MEMORY.md` / `USER.md`.
  std::expected<void, util::IoError> append_core(std::string_view fact) const;
  std::expected<void, util::IoError> append_user(std::string_view fact) const;
  // One line "- {stamp} {text}" at the end of the day's note; a new note gets its date
  // heading in the same write.
  std::expected<void, util::IoError> append_daily(std::chrono::year_month_day date, std::string_view stamp,
                                                  std::string_view text) const;

  // "MEMORY.md", "USER.md", then the Markdown files of `memory`, newest note first.
  std::vector<std::string> memory_file_names() const;
  // "sessions/main.jsonl" and "sessions/app-*.jsonl", in byte order.
  std::vector<std::string> session_file_names() const;
  // Each memory file with its text; an empty top file is left out, a daily note never.
  std::vector<std::pair<std::string, std::string>> memory_files() const;

  // The file, or lines `from` to `to` of it (1-based, inclusive) joined by "\n".
  std::expected<std::string, std::string> get(std::string_view name, std::optional<uint32_t> from,
                                              std::optional<uint32_t> to) const;
  std::expected<void, std::string> put(std::string_view name, std::string_view text) const;
  // Removes the fact lines of `MEMORY.md` and `USER.md` that hold `text` (letter case
  // ignored); headings and empty lines stay. The number removed.
  std::expected<uint64_t, util::IoError> retract(std::string_view text) const;

  // The last `kTailBytes` of `previous` followed by `fresh`.
  static std::string tail_of(std::string_view previous, std::string_view fresh);

  // One source per readable listed transcript, read only as far as it grew since the
  // last call; with `wanted`, only the transcripts it names are read and given.
  std::vector<memory_index::Source> session_sources(const std::vector<std::string>* wanted = nullptr) const;
  // The user and assistant turns and compaction summaries of transcript lines.
  static std::vector<memory_index::Chunk> transcript_chunks(std::string_view text);
  // For each named transcript that is listed and readable, what `session_sources` would
  // give of it, from the first turn it lacks: `seen` says how many turns of which read
  // the caller holds already; a transcript read again from its start comes whole.
  std::map<std::string, SessionTurns> session_turns(
      const std::map<std::string, std::pair<uint64_t, size_t>>& seen) const;

  // Keyword and vector rankings fused; trouble of the vector leg becomes the note.
  korvelith_core::rt::Task<HybridSearch> search_hybrid(std::string query, size_t limit,
                                                      std::shared_ptr<const embed::Embedder> embedder) const;
  // The keyword leg: BM25 over every memory line and transcript turn.
  std::vector<MemoryHit> search(std::string_view query, size_t limit) const;
  // Rebuilt only when a listed file's name, time or length changed.
  std::shared_ptr<const KeywordCorpus> keyword_corpus() const;
  // The text index's sources: the fact lines of the memory files, then the transcripts;
  // with `wanted`, only the files it names are read and given.
  std::vector<memory_index::Source> sources(const std::vector<std::string>* wanted = nullptr) const;
  // Brings the text index to the sources, as the vector leg of a search does: only the
  // files the index does not hold complete at their current stamps are read.
  korvelith_core::rt::Task<std::expected<memory_index::RefreshCounts, std::string>> refresh_text_index(
      std::shared_ptr<const embed::Embedder> embedder) const;
  // For tests: called with a memory file's name right after `sources` read it, and with
  // each transcript's name as `sources` returns it (read in full, read only by its growth,
  // or kept from before; under the store's transcript lock), so a test can change the file
  // at that moment or see what was asked for. Set before the store is shared.
  void set_after_read(std::function<void(const std::string&)> hook) { after_read_ = std::move(hook); }

  // Brings the media index to the media files of `roots` (every kind the embedder reads;
  // other roots' files are dropped), then ranks them against the target; hits of the
  // `wanted` kinds only, the sample itself left out, at most `limit`.
  korvelith_core::rt::Task<std::expected<MediaSearch, std::string>> search_media(
      MediaTarget target, std::vector<tools::workspace::Root> roots, std::vector<memory_index::MediaKind> wanted,
      std::shared_ptr<const embed::Embedder> embedder, size_t limit) const;

 private:
  std::expected<void, util::IoError> append_fact(std::string_view file, std::string_view fact) const;
  struct ReadFile {
    std::string name;
    std::string text;
    std::optional<memory_index::Stamp> stamp;  // taken before the read, when asked for
  };
  std::vector<ReadFile> read_memory_files(bool stamped, const std::vector<std::string>* wanted = nullptr) const;
  // The cache entry of a listed transcript brought up to the file (session_mutex_ held);
  // nullptr when it cannot be read.
  const SessionChunks* update_session(const std::string& name) const;
  void forget_unlisted_sessions(const std::vector<std::string>& names) const;

  std::filesystem::path dir_;
  mutable memory_index::MemoryIndex text_index_;
  mutable memory_index::MemoryIndex media_index_;
  mutable std::atomic<uint64_t> pending_{0};
  // Taken before session_mutex_ whenever both are held.
  mutable std::mutex keyword_mutex_;
  mutable std::optional<std::pair<std::vector<FileStamp>, std::shared_ptr<const KeywordCorpus>>> keyword_cache_;
  mutable std::mutex session_mutex_;
  mutable std::map<std::string, SessionChunks> session_cache_;
  mutable uint64_t session_reads_ = 0;  // the last generation handed out
  std::atomic<bool> index_sessions_{true};
  // Serialises the writes of the memory files: appends, put and retract.
  mutable std::mutex write_mutex_;
  std::function<void(const std::string&)> after_read_;
};

template <class K>
std::vector<std::pair<K, float>> rrf_fuse(const std::vector<std::vector<K>>& lists, size_t limit) {
  std::vector<std::pair<K, float>> out;
  for (const auto& list : lists) {
    for (size_t r = 0; r < list.size(); ++r) {
      const float add = 1.0f / static_cast<float>(r + kFusionK + 1);
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == list[r]; });
      if (it != out.end())
        it->second += add;
      else
        out.emplace_back(list[r], add);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace korvelith_agent::memory
