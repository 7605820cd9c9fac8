// Past conversations as search sources: each listed transcript cut into one chunk per
// user or assistant turn and compaction summary, cached so that a transcript that only
// grew is read from its saved tail on.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/state/transcript.hpp"
#include "korvelith_agent/tools/workspace.hpp"

namespace korvelith_agent::memory {

namespace fs = std::filesystem;
using memory_index::Chunk;
using memory_index::Source;
using memory_index::Stamp;

namespace {

// The bytes of `path` from `offset` to its end; none on any failure.
std::optional<std::string> read_from(const fs::path& path, uint64_t offset) {
  // `O_NONBLOCK` keeps the open from waiting for a writer if the path is a FIFO, and `O_CLOEXEC`
  // keeps the descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    // Reads until end of file rather than to a known length, so the result may hold more than an
    // earlier stamp promised. Callers therefore take the length from the bytes they got.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      // A signal interrupted the call before it read anything; the same offset is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  return out;
}

// Appends what `entry` lacks when the file only grew since it was read; false when the
// saved tail does not match (the file was rewritten) or cannot be checked.
bool read_growth(const fs::path& path, const Stamp& now, SessionChunks& entry) {
  // The saved tail must end in a newline: otherwise the new bytes would continue a line that was
  // already parsed. A file of the same or a smaller length counts as rewritten, even if only its
  // time changed.
  if (now.len <= entry.stamp.len || entry.tail.empty() || entry.tail.back() != '\n') return false;
  // Starts at the saved tail, not after it, so the old bytes can be checked. With 1000 bytes read
  // before and a 64-byte tail, reading starts at 936; the first 64 bytes must match and the rest
  // is new. Nothing in `entry` changes until these checks pass.
  auto bytes = read_from(path, entry.stamp.len - entry.tail.size());
  if (!bytes || bytes->size() < entry.tail.size() || !bytes->starts_with(entry.tail)) return false;
  const std::string_view appended = std::string_view(*bytes).substr(entry.tail.size());
  for (auto& c : MemoryStore::transcript_chunks(util::utf8_lossy(appended))) entry.chunks.push_back(std::move(c));
  entry.tail = MemoryStore::tail_of(entry.tail, appended);
  // The length is what was really read, not `now.len`. If the stamp said 1200 and the read reached
  // 1300, saving 1200 would cut the same turns into chunks twice.
  entry.stamp = Stamp{now.mtime_ms, entry.stamp.len + appended.size()};
  return true;
}

}  // namespace

// Works on any run of whole lines: a chunk's number comes from its row, not from its position in
// the text, so `read_growth` can pass the appended part alone. Blank lines, rows that do not parse
// and rows without content are skipped.
std::vector<Chunk> MemoryStore::transcript_chunks(std::string_view text) {
  using transcript::RowKind;
  std::vector<Chunk> out;
  for (auto line : split_lines(text)) {
    if (tools::workspace::trim_space(line).empty()) continue;
    auto row = transcript::TranscriptRow::parse(line);
    if (!row) continue;
    const bool turn = row->kind == RowKind::Message && (row->role == oai::Role::User || row->role == oai::Role::Assistant);
    if (!turn && row->kind != RowKind::Compaction) continue;
    const std::string_view content = tools::workspace::trim_space(row->content);
    if (content.empty()) continue;
    // Clamped instead of wrapped: a sequence number of 5000000000 becomes 4294967295.
    const uint32_t line_no = static_cast<uint32_t>(std::min<uint64_t>(row->seq, std::numeric_limits<uint32_t>::max()));
    out.push_back(Chunk{std::string(embed::truncate(content, embed::kMaxChars)), std::nullopt, line_no});
  }
  return out;
}

// The caller holds `session_mutex_` and passes the full listing; a shorter list would throw away
// entries that are still good.
void MemoryStore::forget_unlisted_sessions(const std::vector<std::string>& names) const {
  std::erase_if(session_cache_,
                [&](const auto& e) { return std::find(names.begin(), names.end(), e.first) == names.end(); });
}

// Keeps the entry on an equal stamp, extends it on growth, and otherwise reads the whole file. The
// caller holds `session_mutex_`, and the returned pointer refers into the cache, so it must be
// used before the lock is released. Null means the file could not be stamped or read, and the
// cache then holds no entry for it.
const SessionChunks* MemoryStore::update_session(const std::string& name) const {
  const fs::path path = dir_ / name;
  const auto stamp = memory_index::file_stamp(path);
  if (!stamp) {
    session_cache_.erase(name);
    return nullptr;
  }
  std::optional<SessionChunks> entry;
  // Taken out of the map first, so a failed read below leaves no stale entry behind.
  if (auto node = session_cache_.extract(name)) entry = std::move(node.mapped());
  if (!entry || (entry->stamp != *stamp && !read_growth(path, *stamp, *entry))) {
    auto bytes = read_from(path, 0);
    if (!bytes) return nullptr;
    // A full read gets a new generation, while growth keeps the old one. An equal generation thus
    // tells `session_turns` that the chunks handed out earlier are still the first ones.
    entry = SessionChunks{Stamp{stamp->mtime_ms, bytes->size()}, transcript_chunks(util::utf8_lossy(*bytes)),
                          tail_of({}, *bytes), ++session_reads_};
  }
  return &session_cache_.insert_or_assign(name, std::move(*entry)).first->second;
}

std::vector<Source> MemoryStore::session_sources(const std::vector<std::string>* wanted) const {
  const std::vector<std::string> names = session_file_names();
  std::vector<Source> out;
  std::lock_guard lock(session_mutex_);
  // Given all listed names, not `wanted`, so a filtered call leaves the other transcripts cached.
  forget_unlisted_sessions(names);
  for (const auto& name : names) {
    if (wanted && std::find(wanted->begin(), wanted->end(), name) == wanted->end()) continue;
    const auto* entry = update_session(name);
    if (!entry) continue;
    // The chunks are copied, as the result outlives the lock that guards the cache.
    out.push_back(Source{name, entry->chunks, entry->stamp});
    if (after_read_) after_read_(name);
  }
  return out;
}

// `seen` gives, per transcript, the generation and the number of chunks the caller already holds;
// names missing from it are neither read nor returned.
std::map<std::string, SessionTurns> MemoryStore::session_turns(
    const std::map<std::string, std::pair<uint64_t, size_t>>& seen) const {
  const std::vector<std::string> names = session_file_names();
  std::map<std::string, SessionTurns> out;
  std::lock_guard lock(session_mutex_);
  forget_unlisted_sessions(names);
  for (const auto& name : names) {
    auto known = seen.find(name);
    if (known == seen.end()) continue;
    const auto* entry = update_session(name);
    if (!entry) continue;
    const auto [generation, count] = known->second;
    // With 40 chunks held at generation 7 and 43 cached, `from` is 40 and three chunks are
    // returned. If the cache is at generation 8, `from` is 0 and all 43 are returned, which tells
    // `keyword_corpus` not to append to its old blocks.
    const size_t from = generation == entry->generation && count <= entry->chunks.size() ? count : 0;
    out.emplace(name, SessionTurns{entry->generation, from,
                                   std::vector<Chunk>(entry->chunks.begin() + static_cast<std::ptrdiff_t>(from),
                                                      entry->chunks.end())});
  }
  return out;
}

}  // namespace korvelith_agent::memory
