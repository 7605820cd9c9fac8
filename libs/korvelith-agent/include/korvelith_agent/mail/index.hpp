#pragma once

// The assistant's index of the owner's recent mail: one entry per message for the newest
// messages of every shared Google account, taken from the local mailbox mirrors, each
// with a model-written summary once the mail loop has made one. It lives in
// `mail-index.json` in the assistant state folder (two-space JSON, ids in byte order,
// instants in the machine's local offset) and its vectors in "memory/.mail".
//
// Locks: the state mutex is held for the whole of every operation on entries, the save
// included, and never across a wait; the downloads mutex is taken only under it. The
// limit, the switch, the stale flag, the unembedded count and the scan mark are single
// atomics that callers also set without the state mutex.

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/memory/bm25.hpp"
#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_agent/memory/index.hpp"
#include "korvelith_agent/tools/google/gmail.hpp"

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <chrono>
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

namespace korvelith_agent::mailbox {
class Mailboxes;
}

namespace korvelith_agent::mail {

// Bounds of the per-account limit.
inline constexpr std::size_t kMinLimit = 100;
inline constexpr std::size_t kMaxLimit = 20'000;
// Failed summary attempts after which an entry keeps only its snippet.
inline constexpr std::uint32_t kMaxAttempts = 3;
// The snippet's budget in characters.
inline constexpr std::size_t kSnippetBudget = 240;

// One message. Field order is the key order of the file.
struct MailEntry {
  std::string account;
  std::string id;
  std::string thread_id;
  std::string from;
  std::string to;
  std::string subject;
  std::string date;  // the raw Date header
  clock::LocalTime at;  // the Date header's instant, else the creation time
  std::vector<std::string> labels;  // Gmail label ids
  std::string snippet;  // entities decoded, cleaned to kSnippetBudget
  std::optional<std::string> summary;
  std::optional<clock::LocalTime> summarized_at;
  std::uint32_t attempts = 0;  // failed summary attempts
  clock::LocalTime first_seen;

  bool needs_summary() const { return !summary && attempts < kMaxAttempts; }
  static MailEntry from_message(std::string_view account, const tools::google::gmail::FullMessage& message,
                                const clock::LocalTime& now);

  friend bool operator==(const MailEntry&, const MailEntry&) = default;
};

// What `mail-index.json` holds.
struct MailState {
  std::map<std::string, MailEntry> messages;
  std::map<std::string, MailEntry> withheld;  // of accounts no longer shared; listed nowhere
  std::optional<clock::LocalTime> last_scan;

  friend bool operator==(const MailState&, const MailState&) = default;
};

korvelith_core::json::OrderedJson to_json(const MailEntry& entry);
korvelith_core::json::OrderedJson to_json(const MailState& state);
// The file's bytes.
std::string state_file(const MailState& state);
// The reader's fault text when the bytes are no MailState.
std::expected<MailState, std::string> read_state(std::string_view bytes);

// The mailboxes still on their first download.
struct MailDownload {
  std::uint64_t held = 0;
  std::optional<std::uint64_t> total;  // none when any of them has no known total
  std::uint64_t accounts = 0;

  friend bool operator==(const MailDownload&, const MailDownload&) = default;
};

struct MailIndexStatus {
  bool enabled = false;
  std::uint64_t limit = 0;
  std::uint64_t messages = 0;
  std::uint64_t summarized = 0;
  std::uint64_t pending = 0;
  std::uint64_t unembedded = 0;
  std::uint64_t target = 0;
  std::optional<MailDownload> downloading;
  // While the last save of the index failed, its cause: the file is behind what the index
  // holds until a save succeeds. Written only when present.
  std::optional<std::string> save_error;

  friend bool operator==(const MailIndexStatus&, const MailIndexStatus&) = default;
};

korvelith_core::json::OrderedJson to_json(const MailDownload& download);
korvelith_core::json::OrderedJson to_json(const MailIndexStatus& status);

// What a listing or a search lets through; every part present must hold.
struct MailFilter {
  std::optional<std::string> account;  // ASCII case ignored
  std::optional<std::vector<std::string>> accounts;  // ASCII case ignored; empty keeps nothing
  std::optional<std::uint32_t> days;  // sent less than this many days before now
  std::optional<clock::LocalTime> after;  // sent at or after
  std::optional<clock::LocalTime> before;  // sent before

  bool keeps(const MailEntry& entry, const clock::LocalTime& now) const;
  // A window in time narrows the vector side less than the candidates it is given.
  bool dated() const { return days || after || before; }
};

struct MailHit {
  MailEntry entry;
  float score = 0;  // the fused rank score
};

struct MailSearch {
  std::vector<MailHit> hits;  // best first
  std::size_t unembedded = 0;  // left without a vector by this search's refresh
  bool semantic = false;  // the vector side took part
  std::optional<std::string> note;  // why it did not
};

// Keyword candidates, vector candidates and the refresh budget of one search.
inline constexpr std::size_t kSearchLeg = 50;
inline constexpr std::size_t kDatedCandidates = 1000;
inline constexpr std::size_t kMailEmbedBudget = 64;

// The status of an index that is not there, with the configured limit.
korvelith_core::json::OrderedJson switched_off_status(uint64_t limit);

class MailIndexer {
 public:
  // Reads `mail-index.json` in `state_dir` (missing: empty). A file that does not read as
  // a MailState is renamed aside to "mail-index.json.unreadable-<UTC stamp>" and the
  // index starts empty, so the next scan rebuilds it from the mirrors. When the index is
  // off it is cleared at once, an unreadable file with it.
  static std::expected<std::shared_ptr<MailIndexer>, std::string> open(const std::filesystem::path& state_dir,
                                                                       const config::MailConfig& config);
  MailIndexer(const MailIndexer&) = delete;
  MailIndexer& operator=(const MailIndexer&) = delete;

  // Brings the entries of `accounts` in line with their mirrors; the number of entries
  // added that need a summary. `requests_seen` is the rescan_requests() count the caller
  // read before it gathered `accounts` (by default the count at the scan's start): a
  // request made since then leaves the scan mark cleared, so the next scan looks again.
  std::expected<std::size_t, std::string> scan(const mailbox::Mailboxes& mailboxes,
                                               std::span<const std::string> accounts, const clock::LocalTime& now,
                                               std::optional<std::uint64_t> requests_seen = std::nullopt);
  std::expected<void, std::string> set_limit(std::size_t limit);
  // Never waits for a scan or a save.
  MailIndexStatus status() const;
  // Empties the index, deletes its file, the copies set aside beside it and its vectors.
  std::expected<void, std::string> clear();

  // Up to `n` copies of entries needing a summary, newest first.
  std::vector<MailEntry> next_to_summarize(std::size_t n) const;
  // How many entries need a summary; never waits for a scan or a save.
  std::uint64_t pending() const;
  // Summaries and failed attempts come one message at a time, and each save writes the
  // whole file: a summary is saved when kSummarySaveEvery has passed (by `at`) since the
  // last save, a failed attempt with the next save; flush() saves what still waits.
  static constexpr std::chrono::seconds kSummarySaveEvery{5};
  std::expected<void, std::string> record_summary(std::string_view id, std::string summary,
                                                  const clock::LocalTime& at);
  std::expected<void, std::string> note_attempt(std::string_view id);
  // Saves the changes still waiting for their save; nothing when none waits. The mail loop
  // calls it at the end of every pass, its stop included.
  std::expected<void, std::string> flush();
  std::expected<void, std::string> remove(std::string_view id);
  std::optional<MailEntry> get(std::string_view id) const;
  // The entries now stored under their ids, in the order given (an existing or withheld
  // entry wins over the one given), with one save for them all, made when the index
  // changed or an earlier save failed. When that save fails, its error is the answer and
  // the entries are held in memory all the same. `inserted`, when given, is set to whether
  // any entry entered the index, whether or not the save succeeded.
  std::expected<std::vector<MailEntry>, std::string> upsert_all(std::vector<MailEntry> entries,
                                                                bool* inserted = nullptr);
  // `upsert_all` of one entry; a convenience for callers that store a single entry
  // (the tests and their fixtures; the tools store what they fetch in one batch).
  std::expected<MailEntry, std::string> upsert(MailEntry entry);
  // Entries removed (the account is forgotten).
  std::expected<std::size_t, std::string> purge_account(std::string_view email);
  // Entries withheld (the account is no longer shared); they come back if it is again.
  std::expected<std::size_t, std::string> forget_account(std::string_view email);

  // Copies of the entries the filter keeps, newest first (equal instants by id), at most
  // `limit`.
  std::vector<MailEntry> recent(const MailFilter& filter, std::size_t limit, const clock::LocalTime& now) const;
  // Ids of the best keyword matches the filter keeps, best first. Builds the keyword
  // index when the entries changed since the last one was built; blocking.
  std::vector<std::string> keyword_search(std::string_view query, const MailFilter& filter,
                                          const clock::LocalTime& now, std::size_t limit) const;
  // The keyword index of the current revision, built if need be.
  std::shared_ptr<const bm25::Bm25<std::string>> keyword_index() const;
  // One vector source per entry, withheld ones too, so sharing an account again finds its
  // vectors still there.
  std::vector<memory_index::Source> sources() const;
  // Embeds what changed (at most kMailEmbedBudget chunks); the chunks still waiting.
  korvelith_core::rt::Task<std::expected<memory_index::RefreshCounts, std::string>> refresh_index(
      std::shared_ptr<const embed::Embedder> embedder);
  // Keyword and vector matches fused; without an embedder, or when the vector side
  // fails, the keyword matches alone with a note saying why. Never fails.
  korvelith_core::rt::Task<MailSearch> search(std::string query, MailFilter filter, clock::LocalTime now,
                                              std::size_t limit, std::shared_ptr<const embed::Embedder> embedder);

  const std::filesystem::path& path() const { return path_; }
  memory_index::MemoryIndex& vectors() const { return *vectors_; }
  const std::optional<std::chrono::seconds>& every() const { return every_; }
  std::size_t limit() const { return limit_.load(); }
  bool enabled() const { return enabled_.load(); }
  // The switch set and an interval present.
  bool active() const { return enabled_.load() && every_.has_value(); }
  // Stores the switch and forgets the scan mark; the previous switch.
  bool exchange_enabled(bool on);
  // The mirrors' generation at the start of the last saved scan.
  std::optional<std::uint64_t> scanned() const;
  // The next scan reads the mirrors even when their generation did not change; a scan
  // under way when the request comes is not that scan.
  void clear_scan_mark() {
    rescans_.fetch_add(1);
    scanned_.store(0);
  }
  // Rises with every clear_scan_mark().
  std::uint64_t rescan_requests() const { return rescans_.load(); }
  bool stale() const { return stale_.load(); }
  void set_stale(bool stale) { stale_.store(stale); }
  std::size_t unembedded() const { return unembedded_.load(); }
  void set_unembedded(std::size_t n) { unembedded_.store(n); }
  // Rises with every save attempt and every clear.
  std::uint64_t revision() const { return revision_.load(); }
  // Rises whenever the status' save_error changes: a save fails with another cause, or
  // succeeds after one failed. Read before and after a change, it tells whether the
  // settings need the status again.
  std::uint64_t save_changes() const { return save_changes_.load(); }

 private:
  MailIndexer(std::filesystem::path path, std::filesystem::path vectors, std::optional<std::chrono::seconds> every,
              std::size_t limit, bool enabled, MailState state);
  // The last step of every change, under the state mutex.
  std::expected<void, std::string> persist();
  // The last step of a summary's change: saved now when due (`at` kSummarySaveEvery past
  // the last save, none known, or the last save failed), else left for a later save.
  std::expected<void, std::string> persist_soon(std::optional<clock::Instant> at);
  // A change's count and revision, under the state mutex.
  void changed_locked();
  // Writes state_ as the file, under the state mutex.
  std::expected<void, std::string> write_locked();
  // Counts the entries into `counts_`, under the state mutex.
  void count_locked();
  // What the last save left: its failure's cause, or none when the file holds the state.
  void note_save(std::optional<std::string> error);
  // The last save failed: the file is behind state_. Under the state mutex.
  bool unsaved_locked() const;
  // Under the state mutex.
  std::shared_ptr<const bm25::Bm25<std::string>> keyword_index_locked() const;
  // The fused ids as hits, under the state mutex.
  std::vector<MailHit> fused_hits(const std::vector<std::vector<std::string>>& lists, std::size_t limit) const;

  const std::filesystem::path path_;
  const std::unique_ptr<memory_index::MemoryIndex> vectors_;
  const std::optional<std::chrono::seconds> every_;
  mutable std::mutex state_mu_;
  MailState state_;
  bool waiting_save_ = false;  // a change not saved yet; under state_mu_
  std::optional<clock::Instant> last_save_at_;  // by the callers' clock; under state_mu_
  // The entries' counts as of the last change, for the status and the queue's length.
  struct Counts {
    std::uint64_t messages = 0;
    std::uint64_t summarized = 0;
    std::uint64_t pending = 0;
  };
  mutable std::mutex counts_mu_;  // taken last, held only to copy
  Counts counts_;
  // The last save's cause of failure: under counts_mu_, written only under state_mu_ too,
  // so it always tells whether the file is behind state_.
  std::optional<std::string> save_error_;
  std::atomic<std::uint64_t> save_changes_ = 0;  // raised under counts_mu_ with save_error_
  // Per lower-cased address of a mailbox still downloading: messages held, total expected.
  mutable std::mutex downloads_mu_;  // taken last, held only to copy or replace
  std::map<std::string, std::pair<std::size_t, std::optional<std::uint64_t>>> downloads_;
  // The keyword index and the revision it was built at; only under state_mu_.
  mutable std::mutex keyword_mu_;
  mutable std::shared_ptr<const bm25::Bm25<std::string>> keyword_cache_;
  mutable std::uint64_t keyword_revision_ = 0;
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> unembedded_ = 0;
  std::atomic<std::uint64_t> scanned_ = 0;  // the generation plus one; 0 for none
  std::atomic<std::uint64_t> rescans_ = 0;
  std::atomic<std::uint64_t> revision_ = 0;
  std::atomic<std::uint64_t> clears_ = 0;  // rises with every clear(), under state_mu_
  std::atomic<bool> enabled_;
  std::atomic<bool> stale_ = false;
};

}  // namespace korvelith_agent::mail
