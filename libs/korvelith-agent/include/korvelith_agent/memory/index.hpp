#pragma once

// An incremental vector index over named text or media sources, kept in one folder: a
// JSON manifest (`.index.json`) says which chunk of which source owns which row of a flat
// file of raw little-endian floats (`.index.vec`). Each refresh embeds only chunks that
// have no vector yet, within a budget, reuses the rows of unchanged chunks, recycles
// the rows of chunks that went, and writes only its new rows. The memory text index,
// the media index and the mail vector index are all of this one type.
//
// A commit that changes little of a large manifest is appended to a journal
// (`.index.log`) instead of rewriting the manifest: its first line names the manifest it
// follows by that file's hash and length, and every line after it holds what one commit
// changed (the row counts, and each changed source from its first changed chunk on)
// behind its own hash, so a line cut short by a crash, and all after it, are dropped on
// load. A line is in the file when its commit returns and is synced to the disk soon
// after, off the committing caller's path: a crash in between loses at most the last
// lines. The manifest is written whole again once the journal would outgrow a quarter of
// it. Rows released since the manifest was last written whole are not reused before it
// is written again: the manifest alone always describes the vectors the files hold.

#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_agent/memory/embed.hpp"

namespace korvelith_agent::memory_index {

enum class MediaKind : std::uint8_t { Image, Audio };

// The size a media file (or a sample) may have: the whole file travels in one request.
inline constexpr uint64_t kMaxMediaBytes = 26'214'400;

// What changes when a file changes: modification time in ms since the epoch, length.
struct Stamp {
  uint64_t mtime_ms = 0;
  uint64_t len = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp of `path` (links followed); nothing when it cannot be read or the time lies
// before the epoch.
std::optional<Stamp> file_stamp(const std::filesystem::path& path);

// SipHash-1-3 with zero keys over the text's bytes and one 0xFF byte.
uint64_t hash_text(std::string_view text);

struct MediaFile {
  std::filesystem::path path;
  std::string mime;
  Stamp stamp;
  MediaKind kind = MediaKind::Image;

  // The whole file as an image or audio part; "read {path}: {error}" when it cannot be read.
  // The path is opened as the walk found it: a link anywhere in it is refused, and so is
  // anything but a regular file.
  std::expected<embed::EmbedPart, std::string> part() const;
};

struct Chunk {
  std::string text;
  std::optional<MediaFile> media;  // absent for a text chunk
  uint32_t line = 0;

  // A text chunk's key is its text's hash; a media chunk's is that of its path and
  // stamp, so it changes whenever the file does.
  uint64_t key() const;
};

struct Source {
  std::string name;
  std::vector<Chunk> chunks;
  Stamp stamp;
};

struct ChunkEntry {
  uint32_t line = 0;
  uint64_t hash = 0;
  std::string text;
  uint32_t row = 0;     // 0 and meaningless when failed
  bool failed = false;  // given up: never retried while the entry exists
};

struct SourceEntry {
  uint64_t mtime_ms = 0;
  uint64_t len = 0;
  bool complete = false;  // every chunk had a vector or a failure mark at the last rebuild
  std::vector<ChunkEntry> chunks;
};

struct Manifest {
  std::string embedder;  // the id of the embedder whose vectors are stored
  uint64_t dim = 0;      // 0 while no vector has been stored
  uint32_t rows = 0;     // row slots ever handed out
  std::vector<uint32_t> free;  // released rows; the last is reused first
  std::map<std::string, SourceEntry> sources;

  // Compact JSON with the keys in the file's order.
  std::string to_json() const;
  // Nothing when the text is not a readable manifest (a repeated or missing required key,
  // a wrong type) or describes rows that cannot be (see `consistent`).
  static std::optional<Manifest> parse(std::string_view text);
  // Every used or free row lies below `rows`, no row is both used and free, free holds no
  // row twice, no row serves two sources, every row is accounted for, and `dim` is at
  // most 65,536: a damaged manifest must not make the loader allocate what it claims.
  bool consistent() const;
};

struct State {
  Manifest manifest;
  std::vector<float> vectors;  // row r at [r * dim, (r + 1) * dim); at least dim * rows long
};

struct VectorHit {
  std::string source;
  std::string text;
  uint32_t line = 0;
  float score = 0;
};

struct RefreshCounts {
  size_t embedded = 0;  // vectors obtained in this call
  size_t pending = 0;   // chunks still waiting because the budget ran out
  friend bool operator==(const RefreshCounts&, const RefreshCounts&) = default;
};

using RowWrites = std::vector<std::pair<uint32_t, embed::Vector>>;

class MemoryIndex {
 public:
  // Reads nothing until first use.
  explicit MemoryIndex(std::filesystem::path dir);
  // Starts a journal sync still queued on a thread of its own and waits for it a moment
  // only (a slow disk does not hold the closing thread: the sync goes on without it),
  // unless on one of the runtime's threads (there it is left to the blocking pool, and a
  // runtime shut down first drops it). A sync left undone is done by the next index
  // opened on the journal.
  ~MemoryIndex();
  // Journal syncs started by closes that gave up waiting for them and still running.
  static int late_close_syncs_for_testing();
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Makes the index hold exactly `sources`, embedding at most `budget` new chunks. The
  // commit reaches the files before the refresh returns (a journal line's sync to the disk
  // follows on the blocking pool); a failed write is the refresh's error, and what it owed
  // is written again with the next refresh.
  korvelith_core::rt::Task<std::expected<RefreshCounts, std::string>> refresh(
      std::vector<Source> sources, std::shared_ptr<const embed::Embedder> embedder, size_t budget);

  // A source named with its stamp alone, for `refresh_changed`.
  using Held = std::vector<std::pair<std::string, Stamp>>;

  // `refresh` with the sources the index holds complete already given by name and stamp
  // alone (`held`, none of them in `changed`): they stay as they are, so a caller reads
  // only the sources that changed (see `stale`). When one of `held` is not held complete at
  // its stamp any more by the time the refresh plans (another refresh came between),
  // nothing is done and the result is empty: the caller then gives every source whole.
  korvelith_core::rt::Task<std::expected<std::optional<RefreshCounts>, std::string>> refresh_changed(
      std::vector<Source> changed, Held held, std::shared_ptr<const embed::Embedder> embedder, size_t budget);

  // The names among `stamps` whose sources a refresh by `embedder_id` would need: each one
  // the index does not hold complete at its stamp; all of them while it holds another
  // embedder's vectors. With `holds_all`, also whether a refresh with sources of exactly
  // these names and stamps would find nothing to do (none stale, no other source held,
  // every commit on disk, no journal sync failed), under the same lock: a caller can then
  // skip reading the sources themselves.
  std::vector<std::string> stale(const Held& stamps, std::string_view embedder_id, bool* holds_all = nullptr);

  // The stored chunks by dot product with `vector`, best first; nothing when its length
  // is not the index's.
  std::vector<VectorHit> query(std::span<const float> vector, size_t limit);

  // Runs the journal sync a commit queued, here and now; false when none was queued. A
  // sync that fails makes the next commit, or the next refresh with nothing to commit,
  // write the manifest whole, and `stale`'s `holds_all` false until then.
  bool sync_journal_now();
  // For tests: while deferred, a queued journal sync waits for `sync_journal_now` (or
  // the destructor) instead of running on the blocking pool; one still queued when the
  // deferral ends goes to the pool then.
  void defer_journal_sync(bool deferred);

  // Chunk entries that are not failed.
  size_t stats();

  // Deletes both files and forgets the loaded state.
  void clear();

  // Runs `f` on the loaded state under the index mutex. The first use loads both files and
  // a refresh holds the mutex while it plans and commits, so this belongs on the blocking
  // pool: every entry on one of the runtime's threads is counted.
  template <typename F>
  auto with_state(F&& f) {
    count_entry();
    std::lock_guard lock(mutex_);
    if (!state_) state_ = load_tracked();
    return f(*state_);
  }

  // `media.part()`, which reads the whole file (up to kMaxMediaBytes): on the blocking pool
  // too, and counted like `with_state`.
  std::expected<embed::EmbedPart, std::string> read_media(const MediaFile& media) {
    count_entry();
    return media.part();
  }

  // How often `with_state` or `read_media` was entered on a runtime thread; none in a
  // sound program.
  uint64_t runtime_thread_entries() const { return runtime_thread_entries_.load(std::memory_order_relaxed); }

  // Writes the given rows into `.index.vec` in place, then replaces the manifest; a
  // journal is removed first.
  std::expected<void, std::string> persist(const Manifest& manifest, const RowWrites& rows) const;

 private:
  void count_entry() {
    if (korvelith_core::rt::on_runtime_thread()) runtime_thread_entries_.fetch_add(1, std::memory_order_relaxed);
  }
  struct Pending;
  struct JournalSync;
  // `holds_all` past the stamps: `m` has `count` sources of `embedder_id`, every commit is on
  // disk and no journal sync failed (mutex_ held).
  bool holds_every(const Manifest& m, size_t count, std::string_view embedder_id) const;
  // Syncs the journal to the disk on the blocking pool; `started`: it was started afresh.
  void sync_journal_later(bool started);
  void post_journal_sync();  // the queued sync, to the blocking pool
  // The files as a state, noting in pending_ what they hold (mutex_ held): the manifest
  // with the journal's intact lines applied, and the vectors. What cannot be read reads as
  // an empty index; a journal that does not follow the manifest, or whose lines do not
  // make a consistent index, is left out.
  State load_tracked();
  // `refresh` keeping `held` as it is; sets `held_gone` (and does nothing) when one of
  // them is no longer held complete at its stamp.
  korvelith_core::rt::Task<std::expected<RefreshCounts, std::string>> refresh_keeping(
      std::vector<Source> sources, Held held, std::shared_ptr<const embed::Embedder> embedder, size_t budget,
      bool& held_gone);
  // Writes the newest committed manifest with every row not yet on disk, in commit
  // order; nothing to do when a later persist already wrote commit `seq`.
  std::expected<void, std::string> persist_through(uint64_t seq);

  std::filesystem::path dir_;
  std::mutex mutex_;  // over state_ and pending_; never held across a request or a write
  std::optional<State> state_;
  std::unique_ptr<Pending> pending_;
  std::mutex persist_mutex_;  // serialises persists; taken before mutex_, never inside it
  std::shared_ptr<JournalSync> journal_sync_;  // shared with a sync still running after the index went
  std::atomic<uint64_t> runtime_thread_entries_{0};
};

// What the mail search's hit selection asks of the mail index.
class MailEntries {
 public:
  virtual ~MailEntries() = default;
  virtual bool has_entry(std::string_view id) const = 0;
  // Whether the search's filter keeps the entry of `id` at the search's time.
  virtual bool keeps(std::string_view id) const = 0;
};

// Message ids of the hits of a mail vector query, at most `n`, in hit order: hits that
// score above 0, whose id (the source name after its last "/") has an entry the filter
// keeps. Repeated ids stay.
std::vector<std::string> select_mail_hits(const std::vector<VectorHit>& hits, const MailEntries& entries, size_t n);

}  // namespace korvelith_agent::memory_index
