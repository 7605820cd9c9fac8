#pragma once

// The local mirror of every linked Gmail account: one folder per account under a mirror
// root, holding one JSON file per message, an index of them without their bodies, the
// account's labels and its sync state; and the small operations every sync or download
// run of an account shares (its token, request pacing, the label refresh, rate-limit
// rests).
//
// The web UI reads the account files directly, so their forms are fixed: `index.json`
// (compact, every "body" ""), `labels.json` and `sync-state.json` (two-space indent),
// `messages/<id>.json` (compact), none with a final newline. Each write replaces the file
// whole under a fresh temporary name, so a sync and a download writing one file at once
// leave one complete version, the later one. Folders are 0700 and files 0600: mail is
// private.
//
// Locks nest only in this order: an id's opener lock before the accounts map; the
// accounts map before an account's address lock, token mutex or live flag; an account's
// save lock before its store lock and live flag; an account's store lock before its
// address lock. None of the short locks is held across a wait, and progress is sent
// after every lock is released.

#include "korvelith_agent/http.hpp"
#include "korvelith_agent/mail/open_once.hpp"
#include "korvelith_agent/tools/google/gmail.hpp"
#include "korvelith_agent/tools/google/rests.hpp"

#include <korvelith_core/async_mutex.hpp>
#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_agent::mailbox {

namespace gmail = tools::google::gmail;
using gmail::FullMessage;
using gmail::Label;
using Duration = std::chrono::steady_clock::duration;
using Monotonic = std::chrono::steady_clock::time_point;

// Gives the mail and calendar mirrors an access token for a linked account, named by the
// id under which the web UI stored the account's tokens. Shared between tasks; may be
// called concurrently.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The token, or the text the run reports as its failure.
  virtual korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(
      std::string account_id) = 0;
};

// The longest rest an account is ever given after Gmail rate-limited it.
inline constexpr std::chrono::seconds kLongestRest{86'400};

// Fixed when the mailboxes are built.
struct MailboxConfig {
  std::size_t fetch_concurrency = 1;  // message fetches in flight in one held-message fetch; 0 counts as 1
  Duration pacing = std::chrono::milliseconds(100);  // least spacing of two paced requests of an account
  Duration min_rest = std::chrono::seconds(60);       // also the download's first slow-down wait; at most kLongestRest
  Duration max_slowdown = std::chrono::seconds(300);  // cap of the download's slow-down wait
  Duration retry_delay = std::chrono::seconds(300);   // the download's first wait after a failure; capped at six times it
  Duration reconcile_interval = std::chrono::seconds(86'400);
};

// Field order is the key order of `sync-state.json`.
struct SyncState {
  std::optional<std::string> history_id;        // where the next incremental sync reads from
  std::optional<std::int64_t> last_synced_at;   // Unix seconds of the last successful sync or download
  bool backfill_complete = false;
  std::optional<std::string> last_error;        // shown to the owner; none after a success
  std::optional<std::uint64_t> backfill_total;  // messages the download's listing found
  std::optional<std::int64_t> last_reconciled_at;

  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The progress of one account, as `gmail:sync-progress` carries it.
struct SyncProgress {
  std::string account_id;
  std::string email;  // lower case
  std::uint64_t held = 0;
  std::optional<std::uint64_t> total;
  bool downloading = false;
  bool backfill_complete = false;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_synced_at;
  std::uint64_t index_revision = 0;

  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

// What `gmail_sync` answers.
struct SyncResult {
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  bool downloading = false;  // the call started or found a download instead of syncing

  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// A snapshot of one account for readers.
struct MailboxView {
  std::optional<std::uint64_t> total;
  std::vector<FullMessage> messages;  // index entries, bodies empty, in id order
  bool backfill_complete = false;
};

// What an account holds in memory: the index (bodies empty; they live only in the message
// files), the labels in Gmail's order, and the state.
struct Store {
  std::map<std::string, FullMessage> index;
  std::vector<Label> labels;
  SyncState state;
};

korvelith_core::json::OrderedJson to_json(const SyncState& state);
korvelith_core::json::OrderedJson to_json(const SyncProgress& progress);
korvelith_core::json::OrderedJson to_json(const SyncResult& result);

// The account files' bytes, exactly as written.
std::string index_file(const std::map<std::string, FullMessage>& index);
std::string labels_file(std::span<const Label> labels);
std::string state_file(const SyncState& state);
std::string message_file(const FullMessage& message);

// 1 to 64 ASCII letters, digits, "-" or "_": the only ids that name a message file.
bool usable_message_id(std::string_view id);
// One plain folder name: not empty, not "." or "..", no "/", "\" or NUL.
bool usable_account_id(std::string_view id);

// The text of a cancelled run, or of an account forgotten during the run.
inline constexpr std::string_view kSyncCancelled = "sync cancelled";

// Told of every file step of a mirror's account, on the thread that takes it: "open", a
// message file's "message", a message file read back ("read"), or the name of the account
// file written. For tests.
using FileProbe = std::function<void(std::string_view step)>;

class Mailboxes;

// One open account.
class Account {
 public:
  Account(std::filesystem::path folder, std::string email, Store store, FileProbe probe = {});
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The address, lower case (empty until one is known).
  std::string email() const;

  bool holds(std::string_view id) const;
  // Writes the message file (body included) and indexes the message without its body.
  std::expected<void, std::string> put(FullMessage message);
  // Whether a held message's label ids changed (the same ids in another order do).
  bool set_labels(std::string_view id, std::vector<std::string> label_ids);
  // Whether the index held the id; a usable id's file goes either way, unless the account
  // is closed (its folder may belong to the account added again).
  bool drop_message(std::string_view id);

  std::expected<void, std::string> persist_index();
  std::expected<void, std::string> persist_state();
  std::expected<void, std::string> persist_labels();
  // Replaces the account file `name` whole; "sync cancelled" once the account is forgotten.
  std::expected<void, std::string> write(std::string_view name, std::string_view bytes);

  // put and the persists on the blocking pool, as the runs take them: each writes and
  // syncs a whole file, the index tens of MB in a large mailbox.
  korvelith_core::rt::Task<std::expected<void, std::string>> store(FullMessage message);
  korvelith_core::rt::Task<std::expected<void, std::string>> save_index();
  korvelith_core::rt::Task<std::expected<void, std::string>> save_state();
  korvelith_core::rt::Task<std::expected<void, std::string>> save_labels();

  // A token cancelled when the account's runs are (a child of the current one).
  korvelith_core::CancelToken run_token() const;
  // Returns when the account's next paced request may start: consecutive calls, from any
  // run, return at least `interval` apart, in the order they were made.
  korvelith_core::rt::Task<void> pace(Duration interval);

  // The runs change the store directly (state fields, labels, label ids), then persist.
  template <class F>
  auto read_store(F&& f) const {
    std::shared_lock lock(store_mutex_);
    return std::forward<F>(f)(std::as_const(store_));
  }
  template <class F>
  auto update_store(F&& f) {
    std::unique_lock lock(store_mutex_);
    return std::forward<F>(f)(store_);
  }

  std::uint64_t index_revision() const { return index_revision_.load(); }
  // True while a download task of the account exists.
  std::atomic<bool>& downloading() { return downloading_; }
  bool is_downloading() const { return downloading_.load(); }
  // One sync run of the account at a time, first come first served.
  korvelith_core::AsyncMutex& sync_lock() { return sync_lock_; }

 private:
  friend class Mailboxes;
  void set_email(std::string_view lowered);
  void cancel_runs();
  // No file of the account is written afterwards; waits for writes in progress.
  void close();

  const std::filesystem::path folder_;
  const FileProbe probe_;
  // Held from the snapshot of a file's contents to its rename, so that of two saves of one
  // file the later snapshot is the one left on disk.
  std::mutex save_mutex_;
  mutable std::shared_mutex address_mutex_;
  std::string email_;
  mutable std::shared_mutex store_mutex_;
  Store store_;
  korvelith_core::AsyncMutex sync_lock_{korvelith_core::AsyncMutex::Order::FirstComeFirstServed};
  mutable std::mutex token_mutex_;
  korvelith_core::CancelToken token_;
  std::atomic<std::uint64_t> index_revision_ = 0;
  korvelith_core::AsyncMutex pacing_lock_{korvelith_core::AsyncMutex::Order::FirstComeFirstServed};
  Monotonic next_allowed_;  // under pacing_lock_
  std::shared_mutex live_mutex_;
  bool live_ = true;
  std::atomic<bool> downloading_ = false;
};

// The mirror of every linked account. The app builds one and shares it.
class Mailboxes : public std::enable_shared_from_this<Mailboxes> {
 public:
  // With the default settings.
  static std::shared_ptr<Mailboxes> create(std::filesystem::path root, std::string gmail_base,
                                           const http::Client& client, std::shared_ptr<TokenSource> tokens);
  // A minimum rest beyond kLongestRest is taken as kLongestRest.
  static std::shared_ptr<Mailboxes> with_config(std::filesystem::path root, std::string gmail_base,
                                                const http::Client& client, std::shared_ptr<TokenSource> tokens,
                                                MailboxConfig config);
  Mailboxes(const Mailboxes&) = delete;
  Mailboxes& operator=(const Mailboxes&) = delete;
  // Closes the progress broadcast: its subscribers end once they have taken what is left.
  ~Mailboxes();

  // Receives what is sent after it subscribed; one that falls 256 behind loses the oldest.
  korvelith_core::Subscriber<SyncProgress> subscribe() const;
  // Sends the account's progress; with nobody subscribed it is lost.
  void announce(std::string_view account_id, const Account& account) const;

  // The open account, opened from its folder when needed (nothing is created on disk). A
  // missing or unreadable index starts the account over with the default state; damaged
  // labels are none; a damaged state is the default. A non-empty `email` becomes the
  // account's address. "unusable account id {}" for an id that is no plain folder name.
  // Blocking when the account is not open yet: on the runtime, `open` instead.
  std::expected<std::shared_ptr<Account>, std::string> account(std::string_view account_id, std::string_view email);
  // `account` on the blocking pool.
  korvelith_core::rt::Task<std::expected<std::shared_ptr<Account>, std::string>> open(std::string account_id,
                                                                                      std::string email);
  // Given to every account opened afterwards; set it before the first.
  void set_file_probe(FileProbe probe) { probe_ = std::move(probe); }
  // The open account with this address in any case; none when none is open.
  std::shared_ptr<Account> by_email(std::string_view email) const;
  std::optional<MailboxView> view(std::string_view email) const;
  // The held message with its body and the index's label ids.
  std::optional<FullMessage> message(std::string_view email, std::string_view id) const;
  // Changes whenever an index is persisted and whenever an account is opened or forgotten.
  std::uint64_t generation() const;

  // Brings the account's mirror up to date from the mailbox history, or starts the first
  // download instead (when the mirror is not complete or `force` is set) and returns at
  // once. With `skip_if_recent_secs`, a sync less than that long after the last one does
  // nothing. Only a sync that ran announces the account's progress.
  korvelith_core::rt::Task<std::expected<SyncResult, std::string>> sync(
      std::string account_id, std::string email, bool force, std::optional<std::int64_t> skip_if_recent_secs);
  // Starts the account's download as a detached task unless one is running.
  void start_download(std::string_view account_id, std::shared_ptr<Account> account);
  // Whether `account` is still the open account of that id (not forgotten meanwhile).
  bool is_open(std::string_view account_id, const Account& account) const;

  // Cancels every run of the account; runs made afterwards are not cancelled.
  void cancel(std::string_view account_id);
  // Cancels and closes the account; its folder stays, a later `account` reopens it.
  void forget(std::string_view account_id);

  // The account is resting now (an expired rest is removed).
  bool cooling(std::string_view account_id);
  // None without a rest; otherwise the time left, none once it has passed.
  std::optional<std::optional<Duration>> cooldown_left(std::string_view account_id) const;
  // Starts or lengthens a rest until `until` (never shortens one); whether the account
  // was already resting.
  bool rest_until(std::string_view account_id, Monotonic until);
  // Drops the account's rest (the download does after waiting it out).
  void end_rest(std::string_view account_id);

  // The monotonic clock that rests are measured on; tests move it forward.
  Monotonic now() const;
  void advance_clock(Duration by);
  // Unix seconds as the sync state records them; tests may fix them (none: the system's).
  std::int64_t unix_now() const;
  void fix_unix_clock(std::optional<std::int64_t> at);

  const std::filesystem::path& root() const { return root_; }
  const std::string& gmail_base() const { return gmail_base_; }
  const MailboxConfig& config() const { return config_; }
  const http::Client& client() const { return client_; }
  TokenSource& tokens() const { return *tokens_; }

 private:
  Mailboxes(std::filesystem::path root, std::string gmail_base, const http::Client& client,
            std::shared_ptr<TokenSource> tokens, MailboxConfig config);

  const std::filesystem::path root_;
  const std::string gmail_base_;
  const MailboxConfig config_;
  const http::Client& client_;
  const std::shared_ptr<TokenSource> tokens_;
  mutable korvelith_core::Broadcast<SyncProgress> progress_{256};  // a handle; sending changes no state of ours
  mutable std::mutex accounts_mutex_;
  std::map<std::string, std::shared_ptr<Account>, std::less<>> accounts_;
  OpenOnce opening_;
  FileProbe probe_;
  Rests rests_;
  std::atomic<std::int64_t> fixed_unix_ = 0;
  std::atomic<bool> unix_fixed_ = false;
};

// The two waits of one download task: the slow-down wait after a rate limit (from the
// minimum rest, doubling up to the longest slow-down) and the failure wait after any other
// failure (from the retry delay, doubling up to six times it).
class DownloadWaits {
 public:
  explicit DownloadWaits(const MailboxConfig& config);
  Duration slow_down() const { return slow_down_; }
  Duration failure() const { return failure_; }
  // After a full wait of that kind.
  void slowed_down();
  void failed();

 private:
  Duration slow_down_, failure_, max_slow_down_, max_failure_;
};
// What the owner sees while the download rests.
std::string slow_down_text(Duration wait);
std::string retry_text(std::string_view error, Duration wait);

// Pages of the full listing, and the query that keeps trash, spam and chats out of it.
inline constexpr std::uint32_t kListPageSize = 500;
inline constexpr std::string_view kListQuery = "-in:trash -in:spam -in:chats";
// Messages a download attempt fetches between two progress reports.
inline constexpr std::size_t kDownloadChunk = 100;
// While messages arrive the download saves the index at most this often.
inline constexpr std::chrono::seconds kIndexSaveEvery{30};

// One sync or download run of one account.
class Run {
 public:
  Run(std::shared_ptr<Mailboxes> mailboxes, std::string account_id, std::shared_ptr<Account> account);

  const std::string& account_id() const { return account_id_; }
  Mailboxes& mailboxes() const { return *mailboxes_; }
  const std::shared_ptr<Mailboxes>& shared_mailboxes() const { return mailboxes_; }
  Account& account() const { return *account_; }
  const korvelith_core::CancelToken& cancel_token() const { return cancel_; }
  bool cancelled() const { return cancel_.is_cancelled(); }

  // "sync cancelled" once the run is cancelled, without asking the token source.
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> token() const;
  // Replaces the labels with Gmail's list (not paced) and drops label ids no longer
  // listed from held messages; an empty list touches no message. Never fails: a rate
  // limit still starts a rest.
  korvelith_core::rt::Task<void> refresh_labels() const;
  // A rate-limit text starts or lengthens the account's rest and becomes the owner's
  // text; any other comes back unchanged.
  std::string refused(std::string error) const;
  enum class Rested { Slept, Cancelled };
  korvelith_core::rt::Task<Rested> rest(Duration duration) const;
  std::string email() const { return account_->email(); }

  // Fetches and stores the messages (dropping those kept outside the mirror), with at most
  // the fetch concurrency in flight; the number stored and the error that stopped it.
  // Never saves the index.
  korvelith_core::rt::Task<std::pair<std::uint64_t, std::optional<std::string>>> fetch_held(
      std::vector<std::string> ids) const;
  // fetch_held, then the index saved when anything was stored.
  korvelith_core::rt::Task<std::expected<std::uint64_t, std::string>> fetch(std::vector<std::string> ids) const;
  // Re-reads the label ids of changed messages; fetches those not held. Gives the fetched count.
  korvelith_core::rt::Task<std::expected<std::uint64_t, std::string>> relabel(std::vector<std::string> ids) const;
  // Applies the mailbox history from the stored history id on: (added, deleted).
  korvelith_core::rt::Task<std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>> incremental() const;
  // Fetches listed messages not held and checks held ones not listed: (fetched, removed).
  korvelith_core::rt::Task<std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>> reconcile() const;
  // Records a failed sync; the text to report.
  korvelith_core::rt::Task<std::string> failed(std::string error) const;
  // Records a successful sync.
  korvelith_core::rt::Task<std::expected<void, std::string>> finished() const;

  // The download task: attempts until one succeeds or the run is cancelled.
  korvelith_core::rt::Task<void> download() const;
  // One download attempt: the number of messages stored.
  korvelith_core::rt::Task<std::expected<std::uint64_t, std::string>> backfill() const;
  // Every message id outside trash, spam and chats, each once, in listing order.
  korvelith_core::rt::Task<std::expected<std::vector<std::string>, std::string>> list_all() const;
  korvelith_core::rt::Task<std::expected<gmail::MessagePage, std::string>> list_page(
      std::optional<std::string> page_token) const;

 private:
  std::shared_ptr<Mailboxes> mailboxes_;
  std::string account_id_;
  std::shared_ptr<Account> account_;
  korvelith_core::CancelToken cancel_;
};

// A message the mirror keeps out: one of its label ids is exactly "SPAM", "CHAT" or "TRASH".
bool outside(std::span<const std::string> label_ids);

}  // namespace korvelith_agent::mailbox

template <>
struct korvelith_core::decode::Record<korvelith_agent::mailbox::SyncState> {
  using T = korvelith_agent::mailbox::SyncState;
  static constexpr std::string_view expecting = "struct SyncState";
  static constexpr auto fields =
      std::tuple{field("history_id", &T::history_id),         field("last_synced_at", &T::last_synced_at),
                 field("backfill_complete", &T::backfill_complete), field("last_error", &T::last_error),
                 field("backfill_total", &T::backfill_total), field("last_reconciled_at", &T::last_reconciled_at)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::mailbox::SyncProgress> {
  using T = korvelith_agent::mailbox::SyncProgress;
  static constexpr std::string_view expecting = "struct SyncProgress";
  static constexpr auto fields =
      std::tuple{required("account_id", &T::account_id), required("email", &T::email),
                 required("held", &T::held),             field("total", &T::total),
                 required("downloading", &T::downloading), required("backfill_complete", &T::backfill_complete),
                 field("last_error", &T::last_error),    field("last_synced_at", &T::last_synced_at),
                 required("index_revision", &T::index_revision)};
};
