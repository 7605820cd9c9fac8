/*
 * Mirrors calendar accounts on disk and answers queries from memory. Calendars maps account ids to
 * Account objects; opening one reads its three JSON files into a Store, and persist writes that
 * Store back. Queries find the account by email and read the Store through read_store. Separate
 * mutexes guard the account map, the email, the cancel token and the Store, so a slow save does
 * not block a lookup. Forgetting an account cancels it, drops it from the map and closes it
 * against further writes.
 */
#include "korvelith_agent/calendar/store.hpp"

#include "korvelith_agent/util.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/decode.hpp>

#include <fmt/format.h>

namespace korvelith_agent::calendar_store {

namespace af = korvelith_core::atomic_file;
namespace decode = korvelith_core::decode;
namespace rt = korvelith_core::rt;
namespace json = korvelith_core::json;
using json::OrderedJson;

namespace {

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A missing, non-UTF-8 or undecodable file gives nullopt, which the opening code turns into an
// empty value; an account with no files yet thus opens empty.
template <class T>
std::optional<T> read_file_as(const std::filesystem::path& path) {
  auto text = util::read_utf8_file(path);
  if (!text) return std::nullopt;
  auto value = decode::from_bytes<T>(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Rounds towards the past on both sides of 1970: half a millisecond before the epoch gives -1,
// where a plain cast would give 0.
std::int64_t unix_ms(clock::Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

}  // namespace

// Without cursors the loop would pass with nothing checked, so an account that has none is
// reported as incomplete.
bool Store::backfill_complete() const {
  if (cursors.empty()) return false;
  for (const auto& [id, cursor] : cursors)
    if (!cursor.backfill_complete) return false;
  return true;
}

OrderedJson to_json(const CalendarCursor& c) {
  OrderedJson j;
  j["sync_token"] = or_null(c.sync_token);
  j["last_synced_at"] = or_null(c.last_synced_at);
  j["backfill_complete"] = c.backfill_complete;
  j["backfill_anchor_at"] = or_null(c.backfill_anchor_at);
  j["tokenless"] = c.tokenless;
  j["last_error"] = or_null(c.last_error);
  return j;
}

OrderedJson to_json(const SyncProgress& p) {
  OrderedJson j;
  j["account_id"] = p.account_id;
  j["email"] = p.email;
  j["events"] = p.events;
  j["calendars"] = p.calendars;
  j["syncing"] = p.syncing;
  j["backfill_complete"] = p.backfill_complete;
  j["last_error"] = or_null(p.last_error);
  j["last_synced_at"] = or_null(p.last_synced_at);
  return j;
}

OrderedJson to_json(const SyncResult& r) {
  OrderedJson j;
  j["added"] = r.added;
  j["deleted"] = r.deleted;
  return j;
}

std::string calendars_file(std::span<const Calendar> calendars) {
  return json::dump(tools::google::calendar::to_json(calendars));
}

std::string events_file(const std::map<std::string, EventMap>& events) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [calendar, held] : events) {
    OrderedJson inner = OrderedJson::object();
    for (const auto& [id, event] : held) inner[id] = tools::google::calendar::to_json(event);
    out[calendar] = std::move(inner);
  }
  return json::dump(out);
}

// Here the "calendars" key holds the sync cursors by calendar id, not the calendar list, which has
// its own file.
std::string state_file(const Store& store) {
  OrderedJson cursors = OrderedJson::object();
  for (const auto& [id, cursor] : store.cursors) cursors[id] = to_json(cursor);
  OrderedJson out;
  out["calendars"] = std::move(cursors);
  out["last_synced_at"] = or_null(store.last_synced_at);
  out["last_error"] = or_null(store.last_error);
  return json::dump(out);
}

// Tests overlap with from up to but not including to. For 100 to 200, an event at 50-101 is in,
// 50-100 and 200-210 are out, and a zero-length event at 100 is in through the last comparison. An
// event without a span is kept.
bool in_window(const Event& event, std::int64_t from, std::int64_t to) {
  const auto span = event.span();
  if (!span) return true;
  const std::int64_t start = unix_ms(span->first), end = unix_ms(span->second);
  if (start >= to) return false;
  return end > from || start >= from;
}

// Formats as UTC with milliseconds only when they are not zero: 0 gives 1970-01-01T00:00:00+00:00
// and 1500 ends in 01.500+00:00. Flooring to the day keeps times before 1970 right: -1 is
// 23:59:59.999 on 1969-12-31.
std::string at_ms(std::int64_t ms, clock::Instant fallback) {
  using namespace std::chrono;
  // Years 0000 to 9999: what RFC 3339 can write.
  constexpr std::int64_t kFirst = -62'167'219'200'000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z
  // The fallback is clamped as well, so the year fits four digits whatever is passed in.
  if (ms < kFirst || ms > kLast) ms = std::clamp(unix_ms(fallback), kFirst, kLast);
  const sys_time<milliseconds> t{milliseconds(ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) out += fmt::format(".{:03}", time.subseconds().count());
  return out + "+00:00";
}

// ---- Account ----------------------------------------------------------------------------

Account::Account(std::filesystem::path dir, std::string email, Store store, mailbox::FileProbe probe)
    : dir_(std::move(dir)), probe_(std::move(probe)), email_(std::move(email)), store_(std::move(store)) {}

// Returns a copy, since the string may change once the lock is gone. The separate mutex lets
// announce call this from inside read_store.
std::string Account::email() const {
  std::shared_lock lock(email_mutex_);
  return email_;
}

// The caller must pass lower case: by_email lowers its query and then compares exactly.
void Account::set_email(std::string lowered) {
  std::unique_lock lock(email_mutex_);
  email_ = std::move(lowered);
}

void Account::set_cancel(std::optional<korvelith_core::CancelToken> token) {
  std::lock_guard lock(cancel_mutex_);
  cancel_slot_ = std::move(token);
}

void Account::cancel() const {
  std::lock_guard lock(cancel_mutex_);
  if (cancel_slot_) cancel_slot_->cancel();
}

// The exclusive lock waits for a persist under way, which holds the same mutex shared. Once this
// returns, later calls to persist stop at the live_ check.
void Account::close() {
  std::unique_lock live(live_mutex_);
  live_ = false;
}

std::expected<void, std::string> Account::persist(bool write_calendars) const {
  // A forgotten account's folder may be gone on purpose: a pass still running never
  // brings it back.
  std::shared_lock live(live_mutex_);
  if (!live_) return std::unexpected(std::string(kSyncCancelled));
  // Saves run one at a time, so files from two saves do not interleave.
  std::lock_guard saving(save_mutex_);
  if (probe_) probe_("persist");
  // Calendar data is private: the account folder is 0700, its files 0600.
  if (auto made = af::ensure_dir(dir_, af::Mode::Private); !made)
    return std::unexpected(fmt::format("create {}: {}", dir_.string(), made.error().message));
  // Held shared until the last file is written: readers carry on, changes wait, and the files
  // written by one call describe the same state.
  std::shared_lock lock(store_mutex_);
  auto put = [&](const char* name, const std::string& bytes) -> std::expected<void, std::string> {
    // A fresh temporary name for every write: an old sync of a forgotten account may
    // still write while the reopened account's new one does.
    auto written = af::write(dir_ / name, bytes, af::Mode::Private);
    if (!written) return std::unexpected(fmt::format("write {}: {}", (dir_ / name).string(), written.error().message));
    return {};
  };
  if (write_calendars)
    if (auto done = put("calendars.json", calendars_file(store_.calendar_list)); !done) return done;
  // Events go before the sync state. A stop between the two leaves an older sync token beside
  // newer events, so changes are fetched again; the reverse order could save a token for events
  // that were not written.
  if (auto done = put("events.json", events_file(store_.events_by_calendar)); !done) return done;
  return put("sync-state.json", state_file(store_));
}

// The error is set in memory first and stays there even if saving it fails.
void Account::record_error(std::string text) {
  update_store([&](Store& s) { s.last_error = std::move(text); });
  (void)persist(false);
}

// The awaiting sync holds the account, so the job may use it.
rt::Task<std::expected<void, std::string>> Account::save(bool write_calendars) const {
  auto job = rt::off_runtime_expected([this, write_calendars] { return persist(write_calendars); });
  co_return co_await std::move(job);
}

rt::Task<void> Account::save_error(std::string text) {
  auto job = rt::off_runtime_expected([this, text = std::move(text)]() mutable -> std::expected<void, std::string> {
    record_error(std::move(text));
    return {};
  });
  (void)co_await std::move(job);
}

// ---- Calendars: accounts and queries ------------------------------------------------------

std::shared_ptr<Calendars> Calendars::create(std::filesystem::path root, std::string base, const http::Client& client,
                                             std::shared_ptr<TokenSource> tokens) {
  return with_config(std::move(root), std::move(base), client, std::move(tokens), std::chrono::seconds(60));
}

std::shared_ptr<Calendars> Calendars::with_config(std::filesystem::path root, std::string base,
                                                  const http::Client& client, std::shared_ptr<TokenSource> tokens,
                                                  Duration rest) {
  // open calls shared_from_this, which throws unless a shared_ptr already owns the object, so
  // instances are handed out owned from the start.
  return std::shared_ptr<Calendars>(new Calendars(std::move(root), std::move(base), client, std::move(tokens), rest));
}

Calendars::Calendars(std::filesystem::path root, std::string base, const http::Client& client,
                     std::shared_ptr<TokenSource> tokens, Duration rest)
    : root_(std::move(root)), base_(std::move(base)), rest_(rest), client_(client), tokens_(std::move(tokens)) {}

std::expected<std::shared_ptr<Account>, std::string> Calendars::account(std::string_view account_id,
                                                                        std::string_view email) {
  // The id names the account's folder; anything but one plain name could reach outside
  // the mirror root.
  if (!mailbox::usable_account_id(account_id))
    return std::unexpected("unusable account id " + decode::quote(account_id));
  const std::string lowered = util::lowercase(email);
  auto read = [&] {
    const auto dir = root_ / std::string(account_id);
    if (probe_) probe_("open");
    Store store;
    store.calendar_list =
        read_file_as<std::vector<Calendar>>(dir / "calendars.json").value_or(std::vector<Calendar>{});
    store.events_by_calendar =
        read_file_as<std::map<std::string, EventMap>>(dir / "events.json").value_or(std::map<std::string, EventMap>{});
    auto state = read_file_as<SyncState>(dir / "sync-state.json").value_or(SyncState{});
    store.cursors = std::move(state.calendars);
    store.last_synced_at = state.last_synced_at;
    store.last_error = std::move(state.last_error);
    return std::make_shared<Account>(dir, lowered, std::move(store), probe_);
  };
  auto held = [&](const std::shared_ptr<Account>& open_account) {
    // An empty email means the caller gave none, and the address already held stays.
    if (!email.empty()) open_account->set_email(lowered);
  };
  auto opened = opening_.get(accounts_mutex_, accounts_, account_id, held, read);
  if (!opened) return std::unexpected(std::string(kSyncCancelled));
  return opened;
}

// The strings are taken by value so that they live in the coroutine frame, and shared_from_this
// keeps this object alive while the open is in progress.
rt::Task<std::expected<std::shared_ptr<Account>, std::string>> Calendars::open(std::string account_id,
                                                                              std::string email) {
  auto opening = open_on_pool(shared_from_this(), std::move(account_id), std::move(email));
  co_return co_await std::move(opening);
}

// Scans the accounts and returns the first match, or null. The shared pointer keeps the account
// usable by the caller even if it is forgotten meanwhile.
std::shared_ptr<Account> Calendars::by_email(std::string_view email) const {
  const std::string lowered = util::lowercase(email);
  std::lock_guard lock(accounts_mutex_);
  for (const auto& [id, account] : accounts_)
    if (account->email() == lowered) return account;
  return nullptr;
}

void Calendars::cancel(std::string_view account_id) {
  std::lock_guard lock(accounts_mutex_);
  if (auto it = accounts_.find(account_id); it != accounts_.end()) it->second->cancel();
}

void Calendars::forget(std::string_view account_id) {
  cancel(account_id);
  // Closed outside the accounts lock: closing waits for a write under way (an index fsync).
  if (auto account = opening_.forget(accounts_mutex_, accounts_, account_id)) account->close();
}

// Compares the object, not just the id: after an account is forgotten and reopened, a holder of
// the old one gets false.
bool Calendars::registered(std::string_view account_id, const std::shared_ptr<Account>& account) const {
  std::lock_guard lock(accounts_mutex_);
  auto it = accounts_.find(account_id);
  return it != accounts_.end() && it->second == account;
}

bool Calendars::cooling(std::string_view account_id) { return rests_.cooling(account_id); }

// nullopt means no open account has this address; an empty list means the account has no
// calendars.
std::optional<std::vector<Calendar>> Calendars::calendars(std::string_view email) const {
  auto account = by_email(email);
  if (!account) return std::nullopt;
  return account->read_store([](const Store& s) { return s.calendar_list; });
}

// Uses the same overlap rule as in_window, at full clock precision, but leaves out events without
// a span, which cannot be placed in the range.
std::optional<std::vector<Event>> Calendars::events_in(std::string_view email, clock::Instant from,
                                                       clock::Instant to) const {
  auto account = by_email(email);
  if (!account) return std::nullopt;
  return account->read_store([&](const Store& s) {
    std::vector<Event> kept;
    for (const auto& [calendar, events] : s.events_by_calendar)
      for (const auto& [id, event] : events) {
        const auto span = event.span();
        if (!span || !(span->first < to)) continue;
        if (span->second > from || (span->second == span->first && span->first >= from)) kept.push_back(event);
      }
    return kept;
  });
}

// True when each cursor has finished its backfill and its window contains the whole range. With an
// anchor of 1000 and windows of 300 before and 500 after, 700 to 1500 is covered and 699 to 1500
// is not. One cursor without an anchor makes the answer false.
bool Calendars::covers(std::string_view email, clock::Instant from, clock::Instant to) const {
  auto account = by_email(email);
  if (!account) return false;
  const std::int64_t lo = unix_ms(from), hi = unix_ms(to);
  return account->read_store([&](const Store& s) {
    if (!s.backfill_complete()) return false;
    for (const auto& [id, cursor] : s.cursors) {
      if (!cursor.backfill_anchor_at) return false;
      // In 128 bits: an anchor read from a file may lie anywhere.
      const __int128 anchor = *cursor.backfill_anchor_at;
      if (!(anchor - kWindowBeforeMs <= lo && hi <= anchor + kWindowAfterMs)) return false;
    }
    return true;
  });
}

Calendars::~Calendars() { progress_.close(); }

korvelith_core::Subscriber<SyncProgress> Calendars::subscribe() const { return progress_.subscribe(); }

// The figures are gathered in one read_store call so that they agree with each other, and sent
// after it has returned.
void Calendars::announce(std::string_view account_id, const Account& account) const {
  SyncProgress progress = account.read_store([&](const Store& s) {
    SyncProgress p;
    p.account_id = account_id;
    p.email = account.email();
    for (const auto& [id, events] : s.events_by_calendar) p.events += events.size();
    p.calendars = s.calendar_list.size();
    p.syncing = account.is_syncing();
    p.backfill_complete = s.backfill_complete();
    p.last_error = s.last_error;
    p.last_synced_at = s.last_synced_at;
    return p;
  });
  progress_.send(std::move(progress));
}

Monotonic Calendars::now() const { return rests_.now(); }

void Calendars::advance_clock(Duration by) { rests_.advance_clock(by); }

// wall_ runs with wall_mutex_ held, so a clock function must not call wall_now or set_wall_clock
// itself. advance_clock does not move this clock.
clock::Instant Calendars::wall_now() const {
  std::lock_guard lock(wall_mutex_);
  if (wall_) return wall_();
  return std::chrono::system_clock::now();
}

// An empty function brings the system clock back.
void Calendars::set_wall_clock(std::function<clock::Instant()> wall) {
  std::lock_guard lock(wall_mutex_);
  wall_ = std::move(wall);
}

}  // namespace korvelith_agent::calendar_store
