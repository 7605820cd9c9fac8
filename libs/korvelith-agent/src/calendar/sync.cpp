/*
 * Brings one account's stored calendars and events up to date with Google Calendar. A sync opens
 * the account, takes its lock, decides whether a pass is due, then lists the calendars and walks
 * them one after another, choosing for each between a full download and a request for changes
 * only. The result goes into the account's store with a cursor, which decides the route taken next
 * time. A cursor is stored after the events it describes, so an interrupted pass repeats work
 * instead of skipping it.
 */
#include "korvelith_agent/calendar/store.hpp"

#include "korvelith_agent/tools/google/gmail.hpp"
#include "korvelith_agent/util.hpp"

#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <algorithm>

namespace korvelith_agent::calendar_store {

namespace rt = korvelith_core::rt;
namespace cal = tools::google::calendar;
using korvelith_core::CancelToken;
using korvelith_core::SecretString;

namespace {

using Outcome = std::expected<CalendarOutcome, std::string>;

std::int64_t unix_ms(clock::Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::int64_t unix_secs(clock::Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Anchors come from files and may lie anywhere: the window's ends saturate.
std::int64_t shifted(std::int64_t ms, std::int64_t by) {
  std::int64_t out;
  // Overflow can only go the way `by` points, so its sign picks the end: INT64_MIN + 5 shifted by
  // -10 gives INT64_MIN.
  if (__builtin_add_overflow(ms, by, &out)) return by < 0 ? INT64_MIN : INT64_MAX;
  return out;
}

}  // namespace

// The values of one pass over one account.
struct Calendars::Pass {
  // These references point into the frame of run, which awaits each calendar before it moves on; a
  // Pass must not outlive that call. The calendar ids passed by reference rest on the same rule.
  Calendars& calendars;
  Account& account;
  const CancelToken& cancel;
  const SecretString& token;
  clock::Instant now;
  std::int64_t now_ms;
  bool force;

  std::string fail_cancelled() const { return std::string(kSyncCancelled); }

  rt::Task<std::expected<cal::EventsPage, cal::CalError>> page(const std::string& calendar_id,
                                                               const cal::EventsQuery& query) {
    return cal::list_events_page(calendars.client_, calendars.base_, token, calendar_id, query);
  }

  // The first matching rule decides.
  rt::Task<Outcome> sync_calendar(const std::string& calendar_id, CalendarCursor cursor) {
    // No anchor means no finished backfill is on record. An anchor that has aged past
    // kWindowBeforeMs gets a new window around now, and force does the same. The subtraction is
    // done in 128 bits because an anchor read from a file may lie near INT64_MIN.
    if (!cursor.backfill_anchor_at || static_cast<__int128>(now_ms) - *cursor.backfill_anchor_at > kWindowBeforeMs ||
        force)
      co_return co_await backfill(calendar_id);
    if (!cursor.backfill_complete) co_return co_await backfill(calendar_id);
    // Such a calendar has no token to ask for changes with, so its window is fetched whole again,
    // around the old anchor, until the first rule moves it.
    if (cursor.tokenless) co_return co_await backfill_window(calendar_id, *cursor.backfill_anchor_at);
    if (!cursor.sync_token) co_return co_await backfill(calendar_id);
    co_return co_await incremental(calendar_id, std::move(cursor));
  }

  rt::Task<Outcome> backfill(const std::string& calendar_id) {
    const std::int64_t from = shifted(now_ms, -kWindowBeforeMs), to = shifted(now_ms, kWindowAfterMs);
    cal::EventsQuery query;
    query.time_min = at_ms(from, now);
    query.max_results = kBackfillPage;
    query.show_deleted = true;
    EventMap events;
    int pages = 0;
    std::optional<std::string> next_sync;
    for (;;) {
      if (cancel.is_cancelled()) co_return std::unexpected(fail_cancelled());
      // Endless repetitions would page on for ever: past the limit the window has both ends.
      if (pages == kBackfillPages) co_return co_await backfill_window(calendar_id, now_ms);
      // Counted before the request, so kBackfillPages pages are read before the fallback, which
      // starts over and drops the events gathered here.
      ++pages;
      auto got = co_await page(calendar_id, query);
      if (!got) co_return std::unexpected(std::move(got.error()).text());
      for (auto& e : got->events) {
        if (e.status == "cancelled" || !in_window(e, from, to)) continue;
        std::string id = e.id;
        events.insert_or_assign(std::move(id), std::move(e));
      }
      if (!got->next_page_token) {
        // May be empty; the cursor then has no token and the next pass backfills again.
        next_sync = std::move(got->next_sync_token);
        break;
      }
      query.page_token = std::move(got->next_page_token);
    }
    co_return calendars.replace(account, calendar_id, std::move(events), now_ms, std::move(next_sync), false);
  }

  rt::Task<Outcome> backfill_window(const std::string& calendar_id, std::int64_t anchor) {
    const clock::Instant fallback = now;
    cal::EventsQuery query;
    // This loop needs no page limit because the request carries both ends: endless repetitions
    // stop at time_max.
    query.time_min = at_ms(shifted(anchor, -kWindowBeforeMs), fallback);
    query.time_max = at_ms(shifted(anchor, kWindowAfterMs), fallback);
    query.max_results = kBackfillPage;
    query.show_deleted = true;
    EventMap events;
    for (;;) {
      if (cancel.is_cancelled()) co_return std::unexpected(fail_cancelled());
      auto got = co_await page(calendar_id, query);
      if (!got) co_return std::unexpected(std::move(got.error()).text());
      for (auto& e : got->events) {
        if (e.status == "cancelled") continue;
        std::string id = e.id;
        events.insert_or_assign(std::move(id), std::move(e));
      }
      if (!got->next_page_token) break;
      query.page_token = std::move(got->next_page_token);
    }
    auto done = calendars.replace(account, calendar_id, std::move(events), anchor, std::nullopt, true);
    // replace put the anchor here. When an old window is fetched again the anchor can be days
    // behind, so the time of this pass is set over it.
    done.cursor.last_synced_at = now_ms;
    co_return done;
  }

  rt::Task<Outcome> incremental(const std::string& calendar_id, CalendarCursor cursor) {
    const std::int64_t anchor = *cursor.backfill_anchor_at;
    const std::int64_t from = shifted(anchor, -kWindowBeforeMs), to = shifted(anchor, kWindowAfterMs);
    cal::EventsQuery query;
    // Google does not accept time bounds together with a sync token, so the window is applied to
    // the answers instead. The token is copied, since the cursor may have to keep it.
    query.sync_token = cursor.sync_token;
    query.show_deleted = true;
    std::optional<std::string> next_sync;
    CalendarOutcome out;
    for (;;) {
      if (cancel.is_cancelled()) co_return std::unexpected(fail_cancelled());
      auto got = co_await page(calendar_id, query);
      if (!got) {
        // Google no longer honours the token, so the changes since then cannot be asked for.
        // backfill replaces whatever earlier pages wrote, and the counts gathered here are
        // dropped.
        if (got.error().kind == cal::CalError::Kind::SyncTokenExpired) co_return co_await backfill(calendar_id);
        co_return std::unexpected(std::move(got.error()).text());
      }
      // Pages go into the store as they arrive, but the cursor moves only at the end. If page 3
      // fails, pages 1 and 2 stay and the old token replays them next time; since events are set
      // and erased by id, the replay does no harm.
      account.update_store([&](Store& s) {
        EventMap& held = s.events_by_calendar[calendar_id];
        for (auto& e : got->events) {
          if (e.status == "cancelled" || !in_window(e, from, to)) {
            // erase returns 0 or 1, so only events that were held count as deleted, including one
            // moved out of the window.
            out.deleted += held.erase(e.id);
            continue;
          }
          std::string id = e.id;
          held.insert_or_assign(std::move(id), std::move(e));
          ++out.added;
        }
      });
      if (got->next_sync_token) next_sync = std::move(got->next_sync_token);
      if (!got->next_page_token) break;
      query.page_token = std::move(got->next_page_token);
    }
    // Without a new token the old one stays and the same changes are read again.
    if (next_sync) cursor.sync_token = std::move(next_sync);
    cursor.last_synced_at = now_ms;
    cursor.last_error.reset();
    out.cursor = std::move(cursor);
    co_return out;
  }
};

CalendarOutcome Calendars::replace(Account& account, const std::string& calendar_id, EventMap events,
                                   std::int64_t anchor, std::optional<std::string> sync_token, bool tokenless) const {
  // Swaps the calendar's whole event map, so events gone from Google vanish without being counted
  // as deleted. The size is taken before the map is moved away.
  CalendarOutcome out;
  out.added = events.size();
  account.update_store([&](Store& s) { s.events_by_calendar.insert_or_assign(calendar_id, std::move(events)); });
  out.cursor.sync_token = std::move(sync_token);
  out.cursor.last_synced_at = anchor;
  out.cursor.backfill_complete = true;
  out.cursor.backfill_anchor_at = anchor;
  out.cursor.tokenless = tokenless;
  return out;
}

rt::Task<std::expected<SyncResult, std::string>> Calendars::run(std::shared_ptr<Account> account, CancelToken cancel,
                                                                clock::Instant now, bool force) {
  // The token source knows the account by the id its folder is named after.
  const std::string id = korvelith_core::utf8::lossy(account->dir().filename().string());
  auto token = co_await tokens_->access_token(id);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (cancel.is_cancelled()) co_return std::unexpected(std::string(kSyncCancelled));

  auto listed = co_await cal::list_calendars(client_, base_, *token);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<Calendar> kept;
  for (auto& c : *listed)
    if (c.hidden != true && c.access_role != "freeBusyReader") kept.push_back(std::move(c));

  account->update_store([&](Store& s) {
    auto listed_id = [&](const std::string& calendar) {
      return std::any_of(kept.begin(), kept.end(), [&](const Calendar& c) { return c.id == calendar; });
    };
    // A calendar that is gone or now filtered out loses its cursor along with its events. With a
    // kept cursor, its return would fetch only changes and leave it nearly empty.
    std::erase_if(s.cursors, [&](const auto& entry) { return !listed_id(entry.first); });
    std::erase_if(s.events_by_calendar, [&](const auto& entry) { return !listed_id(entry.first); });
    s.calendar_list = kept;
  });
  auto listing_saved = account->save(true);
  if (auto written = co_await std::move(listing_saved); !written) co_return std::unexpected(std::move(written.error()));

  Pass pass{*this, *account, cancel, *token, now, unix_ms(now), force};
  SyncResult result;
  for (const auto& c : kept) {
    if (cancel.is_cancelled()) co_return std::unexpected(std::string(kSyncCancelled));
    CalendarCursor cursor = account->read_store([&](const Store& s) {
      auto it = s.cursors.find(c.id);
      return it == s.cursors.end() ? CalendarCursor{} : it->second;
    });
    auto done = co_await pass.sync_calendar(c.id, std::move(cursor));
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Stored and saved per calendar: if the fourth of five fails, the pass ends with its error,
    // but the first three keep their new cursors.
    account->update_store([&](Store& s) { s.cursors.insert_or_assign(c.id, std::move(done->cursor)); });
    auto saving = account->save(false);
    if (auto written = co_await std::move(saving); !written) co_return std::unexpected(std::move(written.error()));
    result.added += done->added;
    result.deleted += done->deleted;
    announce(id, *account);
  }
  co_return result;
}

rt::Task<std::expected<SyncResult, std::string>> Calendars::sync(std::string account_id, std::string email, bool force,
                                                                 std::optional<std::int64_t> skip_if_recent) {
  auto opening = open(account_id, email);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Account> acc = std::move(*opened);
  auto held = co_await acc->sync_lock().acquire();
  // Read after the lock is held, so a caller that waited for another sync measures the age from
  // that sync's end.
  const clock::Instant now = wall_now();

  // Not due: synced less than S seconds ago with every backfill done. An age below zero
  // (the clock was turned back) counts as due, or no sync would run until it catches up.
  const bool recent = acc->read_store([&](const Store& s) {
    if (!skip_if_recent || !s.last_synced_at || force || !s.backfill_complete()) return false;
    const __int128 age = static_cast<__int128>(unix_secs(now)) - *s.last_synced_at;
    // With a limit of 300 and a last sync at 1000, a call at 1299 is skipped and one at 1300 runs.
    return age >= 0 && age < *skip_if_recent;
  });
  if (recent || cooling(account_id)) co_return SyncResult{};

  CancelToken cancel;
  acc->set_cancel(cancel);
  acc->syncing().store(true);
  announce(account_id, *acc);
  auto outcome = co_await run(acc, cancel, now, force);
  acc->syncing().store(false);
  acc->set_cancel(std::nullopt);
  // The account may have been removed while run was waiting. Its result is then not recorded, and
  // a failure is reported as a cancellation.
  const bool still = registered(account_id, acc);

  if (outcome && still) {
    // Taken at the end and in seconds, unlike the milliseconds in the cursors, so the age check
    // above counts from when the sync finished.
    const std::int64_t ended = unix_secs(wall_now());
    acc->update_store([&](Store& s) {
      s.last_synced_at = ended;
      s.last_error.reset();
    });
    auto saving = acc->save(false);
    if (auto written = co_await std::move(saving); !written) co_return std::unexpected(std::move(written.error()));
    announce(account_id, *acc);
    co_return *outcome;
  }
  if (outcome) {
    announce(account_id, *acc);
    co_return *outcome;
  }
  if (!still || outcome.error() == kSyncCancelled) {
    announce(account_id, *acc);
    co_return std::unexpected(std::string(kSyncCancelled));
  }
  auto recording = acc->save_error(outcome.error());
  co_await std::move(recording);
  if (tools::google::gmail::is_rate_limited(outcome.error())) {
    if (!rests_.replace(account_id, rests_.now() + rest_))
      korvelith_core::log::info("calendar", "Google rate-limited {}; resting it for {}s", acc->email(),
                                std::chrono::duration_cast<std::chrono::seconds>(rest_).count());
  }
  announce(account_id, *acc);
  co_return std::unexpected(std::move(outcome.error()));
}

}  // namespace korvelith_agent::calendar_store
