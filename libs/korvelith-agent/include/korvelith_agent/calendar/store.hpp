#pragma once

// The local mirror of the Google calendars of every linked account: one folder per
// account under a mirror root with `calendars.json`, `events.json` and `sync-state.json`,
// and the sync pass that fills it (a windowed backfill, then the Calendar API's sync
// tokens).
//
// The web UI reads the account files directly, so their forms are fixed: compact JSON
// without a final newline, maps in ascending byte order of their ids. Calendar data is
// private: folders are 0700 and files 0600, and each write goes through a fresh temporary
// name, so a forgotten and reopened account's new sync never renames the old one's
// half-written file into place.
//
// Times: an account's `last_synced_at` counts Unix seconds; every time of a cursor counts
// Unix milliseconds. Rests after a rate-limited sync run on the monotonic clock.
//
// Locks nest only in this order: the accounts table before an account's address lock or
// cancel slot; an account's store lock before its address lock. None is held across a
// request.

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/http.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/tools/google/calendar.hpp"
#include "korvelith_agent/tools/google/rests.hpp"

#include <korvelith_core/async_mutex.hpp>
#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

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
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_agent::calendar_store {

using tools::google::calendar::Calendar;
using tools::google::calendar::Event;
using mailbox::TokenSource;
using Duration = std::chrono::steady_clock::duration;
using Monotonic = std::chrono::steady_clock::time_point;

// The mirrored window of a calendar: from 30 days before its anchor to 90 days after.
inline constexpr std::int64_t kWindowBeforeMs = 2'592'000'000;
inline constexpr std::int64_t kWindowAfterMs = 7'776'000'000;
// Backfill pages, and how many of them before the bounded window takes over.
inline constexpr std::uint32_t kBackfillPage = 2500;
inline constexpr int kBackfillPages = 8;
inline constexpr std::string_view kSyncCancelled = "sync cancelled";

// The sync state of one calendar; field order is its JSON key order.
struct CalendarCursor {
  std::optional<std::string> sync_token;
  std::optional<std::int64_t> last_synced_at;  // Unix ms
  bool backfill_complete = false;
  std::optional<std::int64_t> backfill_anchor_at;  // Unix ms
  bool tokenless = false;  // backfilled by the bounded window; fetched again every pass
  std::optional<std::string> last_error;

  friend bool operator==(const CalendarCursor&, const CalendarCursor&) = default;
};

// What `sync-state.json` holds.
struct SyncState {
  std::map<std::string, CalendarCursor> calendars;
  std::optional<std::int64_t> last_synced_at;  // Unix seconds
  std::optional<std::string> last_error;
};

// The progress of one account, as `calendar:sync-progress` carries it.
struct SyncProgress {
  std::string account_id;
  std::string email;  // lower case
  std::uint64_t events = 0;
  std::uint64_t calendars = 0;
  bool syncing = false;
  bool backfill_complete = false;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_synced_at;  // Unix seconds

  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

// What one sync did: events stored or replaced, and stored events removed.
struct SyncResult {
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;

  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

using EventMap = std::map<std::string, Event>;

// The mirrored data of one account.
struct Store {
  std::optional<std::int64_t> last_synced_at;  // Unix seconds
  std::optional<std::string> last_error;
  std::map<std::string, CalendarCursor> cursors;
  std::vector<Calendar> calendar_list;  // in the account's calendar list order
  std::map<std::string, EventMap> events_by_calendar;

  // Some calendar has a cursor and every cursor's backfill finished.
  bool backfill_complete() const;
};

korvelith_core::json::OrderedJson to_json(const CalendarCursor& cursor);
korvelith_core::json::OrderedJson to_json(const SyncProgress& progress);
korvelith_core::json::OrderedJson to_json(const SyncResult& result);

// The account files' bytes, exactly as written.
std::string calendars_file(std::span<const Calendar> calendars);
std::string events_file(const std::map<std::string, EventMap>& events);
std::string state_file(const Store& store);

// The event's span meets the window [from, to) of Unix ms (a zero-length one counts at
// `from`); an event without a span always does.
bool in_window(const Event& event, std::int64_t from, std::int64_t to);
// RFC 3339 in UTC with "+00:00", three fraction digits only when the milliseconds are not
// zero; outside the years 0000 to 9999 the text of `fallback`.
std::string at_ms(std::int64_t ms, clock::Instant fallback);

class Calendars;

// One open account, shared by the accounts table and any running sync.
class Account {
 public:
  Account(std::filesystem::path dir, std::string email, Store store, mailbox::FileProbe probe = {});
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The address, lower case (may be empty).
  std::string email() const;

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

  // Writes the account files (`calendars.json` only when asked) from one state of the
  // store: "create {dir}: {error}" or "write {path}: {error}" on the first failure, "sync
  // cancelled" once the account is forgotten.
  std::expected<void, std::string> persist(bool write_calendars) const;
  // Stores the text as the last error and writes the files; a write failure is dropped.
  void record_error(std::string text);
  // persist and record_error on the blocking pool, as the syncs take them.
  korvelith_core::rt::Task<std::expected<void, std::string>> save(bool write_calendars) const;
  korvelith_core::rt::Task<void> save_error(std::string text);

  korvelith_core::AsyncMutex& sync_lock() { return sync_lock_; }
  std::atomic<bool>& syncing() { return syncing_; }
  bool is_syncing() const { return syncing_.load(); }

 private:
  friend class Calendars;
  void set_email(std::string lowered);
  void set_cancel(std::optional<korvelith_core::CancelToken> token);
  void cancel() const;
  // No file of the account is written afterwards; waits for writes in progress.
  void close();

  const std::filesystem::path dir_;
  const mailbox::FileProbe probe_;
  // Held from the snapshot of the files' contents to their rename, so that of two saves
  // the later snapshot is the one left on disk.
  mutable std::mutex save_mutex_;
  mutable std::shared_mutex live_mutex_;
  bool live_ = true;
  mutable std::shared_mutex email_mutex_;
  std::string email_;
  mutable std::shared_mutex store_mutex_;
  Store store_;
  korvelith_core::AsyncMutex sync_lock_{korvelith_core::AsyncMutex::Order::FirstComeFirstServed};
  mutable std::mutex cancel_mutex_;
  std::optional<korvelith_core::CancelToken> cancel_slot_;
  std::atomic<bool> syncing_ = false;
};

// A calendar's new cursor and what storing it changed.
struct CalendarOutcome {
  CalendarCursor cursor;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
};

// The calendar mirror of every linked account. The app builds one and shares it.
class Calendars : public std::enable_shared_from_this<Calendars> {
 public:
  // Rests last 60 s.
  static std::shared_ptr<Calendars> create(std::filesystem::path root, std::string base, const http::Client& client,
                                           std::shared_ptr<TokenSource> tokens);
  static std::shared_ptr<Calendars> with_config(std::filesystem::path root, std::string base,
                                                const http::Client& client, std::shared_ptr<TokenSource> tokens,
                                                Duration rest);
  Calendars(const Calendars&) = delete;
  Calendars& operator=(const Calendars&) = delete;
  // Closes the progress broadcast: its subscribers end once they have taken what is left.
  ~Calendars();

  // The open account, opened from its folder when needed (nothing is created on disk). A
  // non-empty `email` becomes its address. "unusable account id {}" for an id that is no
  // plain folder name. Blocking when the account is not open yet: on the runtime, `open`.
  std::expected<std::shared_ptr<Account>, std::string> account(std::string_view account_id, std::string_view email);
  // `account` on the blocking pool.
  korvelith_core::rt::Task<std::expected<std::shared_ptr<Account>, std::string>> open(std::string account_id,
                                                                                      std::string email);
  // Given to every account opened afterwards; set it before the first.
  void set_file_probe(mailbox::FileProbe probe) { probe_ = std::move(probe); }
  // The open account with this address in any case; none when none is open.
  std::shared_ptr<Account> by_email(std::string_view email) const;
  // Cancels the account's running sync, if any.
  void cancel(std::string_view account_id);
  // Cancels, drops and closes the account; its files stay, a later `account` reopens it.
  void forget(std::string_view account_id);
  // The account rests now (an expired rest is removed when first asked).
  bool cooling(std::string_view account_id);

  std::optional<std::vector<Calendar>> calendars(std::string_view email) const;
  // Copies of the events whose span meets [from, to), by calendar id then event id.
  std::optional<std::vector<Event>> events_in(std::string_view email, clock::Instant from, clock::Instant to) const;
  // The mirror holds the whole window: every cursor's backfill is complete and its
  // window (anchor −30 days to +90 days, both included) holds it.
  bool covers(std::string_view email, clock::Instant from, clock::Instant to) const;

  // Receives what is sent after it subscribed; one that falls 256 behind loses the oldest.
  korvelith_core::Subscriber<SyncProgress> subscribe() const;
  void announce(std::string_view account_id, const Account& account) const;

  // One sync of the account: serialized per account, skipped when not due or resting,
  // cancellable; its outcome recorded in the store.
  korvelith_core::rt::Task<std::expected<SyncResult, std::string>> sync(std::string account_id, std::string email,
                                                                       bool force,
                                                                       std::optional<std::int64_t> skip_if_recent);

  // Puts the map under the calendar id; the cursor of a completed backfill at `anchor`.
  CalendarOutcome replace(Account& account, const std::string& calendar_id, EventMap events, std::int64_t anchor,
                          std::optional<std::string> sync_token, bool tokenless) const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& base() const { return base_; }
  Duration rest() const { return rest_; }

  // The clocks the store reads; tests move them.
  Monotonic now() const;
  void advance_clock(Duration by);
  clock::Instant wall_now() const;
  void set_wall_clock(std::function<clock::Instant()> wall);

 private:
  struct Pass;
  Calendars(std::filesystem::path root, std::string base, const http::Client& client,
            std::shared_ptr<TokenSource> tokens, Duration rest);
  korvelith_core::rt::Task<std::expected<SyncResult, std::string>> run(std::shared_ptr<Account> account,
                                                                      korvelith_core::CancelToken token,
                                                                      clock::Instant now, bool force);
  bool registered(std::string_view account_id, const std::shared_ptr<Account>& account) const;

  const std::filesystem::path root_;
  const std::string base_;
  const Duration rest_;
  const http::Client& client_;
  const std::shared_ptr<TokenSource> tokens_;
  mutable korvelith_core::Broadcast<SyncProgress> progress_{256};
  mutable std::mutex accounts_mutex_;
  std::map<std::string, std::shared_ptr<Account>, std::less<>> accounts_;
  OpenOnce opening_;
  mailbox::FileProbe probe_;
  Rests rests_;
  mutable std::mutex wall_mutex_;
  std::function<clock::Instant()> wall_;
};

}  // namespace korvelith_agent::calendar_store

template <>
struct korvelith_core::decode::Record<korvelith_agent::calendar_store::CalendarCursor> {
  using T = korvelith_agent::calendar_store::CalendarCursor;
  static constexpr std::string_view expecting = "struct CalendarCursor";
  static constexpr auto fields =
      std::tuple{field("sync_token", &T::sync_token),         field("last_synced_at", &T::last_synced_at),
                 field("backfill_complete", &T::backfill_complete), field("backfill_anchor_at", &T::backfill_anchor_at),
                 field("tokenless", &T::tokenless),           field("last_error", &T::last_error)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::calendar_store::SyncState> {
  using T = korvelith_agent::calendar_store::SyncState;
  static constexpr std::string_view expecting = "struct SyncState";
  static constexpr auto fields = std::tuple{field("calendars", &T::calendars), field("last_synced_at", &T::last_synced_at),
                                            field("last_error", &T::last_error)};
};
