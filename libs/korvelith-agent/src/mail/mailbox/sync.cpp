/*
 * Keeps a downloaded mailbox up to date. A sync hands an incomplete mailbox to the background
 * download; otherwise, holding the account's sync lock, it applies the history since the stored
 * id, refreshes the labels and, when due, reconciles the index with a full listing. These steps
 * share a concurrent fetcher, which stores messages but leaves saving the index to its callers.
 * Work done before an error is saved before the error is passed on, and the history id moves
 * forward after a page's changes are in, so a stopped sync repeats work rather than missing it.
 */
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/util.hpp"

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

namespace korvelith_agent::mailbox {

namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_core::SecretString;

namespace {

using Fetched = std::expected<FullMessage, std::string>;
using Counts = std::pair<std::uint64_t, std::uint64_t>;

// The arguments are taken by value, as the coroutine runs on after its caller's locals may be
// gone. Pacing happens in here, so that giving up also cuts short the wait for a turn.
rt::Task<Fetched> paced_get(std::shared_ptr<Mailboxes> boxes, std::shared_ptr<Account> account, SecretString token,
                            std::string id) {
  co_await account->pace(boxes->config().pacing);
  auto request = gmail::get_message(boxes->client(), boxes->gmail_base(), std::move(token), std::move(id));
  co_return co_await std::move(request);
}

// One message fetch, spawned so that several can be in flight; its outcome goes to `done`
// unless the call gave up on it first (then the request is abandoned).
rt::Task<void> fetch_one(std::shared_ptr<Mailboxes> boxes, std::shared_ptr<Account> account, SecretString token,
                         std::string id, CancelToken abandon, korvelith_core::Channel<Fetched> done) {
  auto get = paced_get(std::move(boxes), std::move(account), std::move(token), std::move(id));
  auto raced = korvelith_core::until_cancelled(abandon, std::move(get));
  auto outcome = co_await std::move(raced);
  // No outcome means the fetch was abandoned; nobody counts on its result any more, so none is
  // sent.
  if (!outcome) co_return;
  (void)done.try_send(std::move(*outcome));
}

// Goes by the wording of the error, so it depends on the client putting the status in its text in
// this form.
bool gone(std::string_view error) { return error.find("HTTP 404") != std::string_view::npos; }

// The task owns the mailboxes it syncs; its outcome is in the account's state and progress.
rt::Task<void> sync_task(std::shared_ptr<Mailboxes> boxes, std::string account_id, std::string email) {
  // Not forced and with no limit on how recent the last sync was, so it goes through even right
  // after another one.
  auto syncing = boxes->sync(std::move(account_id), std::move(email), false, std::nullopt);
  (void)co_await std::move(syncing);
}

}  // namespace

// Returns the count and the error side by side, because messages stored before a failure still
// count and the caller has to save the index for them. One token serves the whole batch.
rt::Task<std::pair<std::uint64_t, std::optional<std::string>>> Run::fetch_held(std::vector<std::string> ids) const {
  using Outcome = std::pair<std::uint64_t, std::optional<std::string>>;
  if (ids.empty()) co_return Outcome{0, std::nullopt};
  auto asked = token();
  auto token = co_await std::move(asked);
  if (!token) co_return Outcome{0, std::move(token.error())};

  // A configured concurrency of 0 would start nothing and return as if all had been fetched.
  const std::size_t limit = std::max<std::size_t>(1, mailboxes_->config().fetch_concurrency);
  // Fetches are started only as slots free up, so at most `limit` results ever wait here.
  korvelith_core::Channel<Fetched> done(limit + 1);
  CancelToken abandon;
  // next is the first id not yet started, and in_flight counts fetches started but not yet
  // received. With 5 ids and a limit of 3, three start at once, the next two results start one
  // each, and the loop ends when the last result is in.
  std::size_t next = 0, in_flight = 0;
  // Must be called only while next is within ids; it moves the id out.
  auto start_next = [&] {
    rt::spawn("mailbox fetch",
              fetch_one(mailboxes_, account_, *token, std::move(ids[next]), abandon, done));
    ++next;
    ++in_flight;
  };
  while (next < ids.size() && in_flight < limit) start_next();

  std::uint64_t stored = 0;
  std::optional<std::string> error;
  std::vector<std::string> outside_mirror;
  while (in_flight > 0) {
    auto received = done.recv();
    auto fetched = co_await std::move(received);
    --in_flight;
    if (!fetched) break;  // never: the channel stays open while fetches are in flight
    // Checked per result, so after a cancel the message just received is not stored.
    if (cancelled()) {
      error = std::string(kSyncCancelled);
      break;
    }
    if (!*fetched) {
      if (gone(fetched->error())) {
        // The continue skips the refill at the end of the loop, so the slot is refilled here.
        // Otherwise, with a limit of 1, a single missing message would end the batch early and
        // without an error.
        if (next < ids.size()) start_next();
        continue;
      }
      error = refused(std::move(fetched->error()));
      break;
    }
    if (outside((*fetched)->label_ids)) {
      // Collected and dropped after the loop, in case the account still holds a copy from before
      // the message was moved.
      outside_mirror.push_back(std::move((*fetched)->id));
    } else {
      auto storing = account_->store(std::move(**fetched));
      auto put = co_await std::move(storing);
      if (!put) {
        error = std::move(put.error());
        break;
      }
      ++stored;
    }
    if (next < ids.size()) start_next();
  }
  // Whatever is still in flight is given up; its result, should it come, is dropped.
  abandon.cancel();
  done.close();
  auto dropping = account_->drop_messages(std::move(outside_mirror));
  (void)co_await std::move(dropping);
  co_return Outcome{stored, std::move(error)};
}

// fetch_held followed by an index save. The save comes before the fetch error is reported, so a
// failure halfway keeps what was stored; should both fail, the save's error is the one returned.
rt::Task<std::expected<std::uint64_t, std::string>> Run::fetch(std::vector<std::string> ids) const {
  auto fetching = fetch_held(std::move(ids));
  auto [stored, error] = co_await std::move(fetching);
  if (stored > 0) {
    auto saving = account_->save_index();
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return stored;
}

// Reads the current labels of the given messages and returns how many had to be fetched because
// the account did not hold them, which incremental() counts as added.
rt::Task<std::expected<std::uint64_t, std::string>> Run::relabel(std::vector<std::string> ids) const {
  if (ids.empty()) co_return 0;
  auto asked = token();
  auto token = co_await std::move(asked);
  if (!token) co_return std::unexpected(std::move(token.error()));
  std::optional<std::string> error;
  bool changed = false;
  std::vector<std::string> missing, moved_out;
  for (auto& id : ids) {
    if (cancelled()) {
      error = std::string(kSyncCancelled);
      break;
    }
    co_await account_->pace(mailboxes_->config().pacing);
    auto request = gmail::get_labels(mailboxes_->client(), mailboxes_->gmail_base(), *token, id);
    auto labels = co_await std::move(request);
    if (!labels) {
      // A message gone since the history was written is left to the reconcile.
      if (gone(labels.error())) continue;
      error = refused(std::move(labels.error()));
      break;
    }
    if (outside(*labels)) {
      // Moved to trash or spam: out of the mirror, but not counted as deleted.
      moved_out.push_back(std::move(id));
    } else if (account_->holds(id)) {
      // set_labels tells whether anything changed; the index is then saved once after the loop
      // instead of per message.
      if (account_->set_labels(id, std::move(*labels))) changed = true;
    } else {
      // Belongs in the mirror but is not held, as when a message comes back out of the trash.
      missing.push_back(std::move(id));
    }
  }
  // Done before the error is looked at, so changes made ahead of a failure are saved. The missing
  // messages are fetched only if there was none.
  auto dropping = account_->drop_messages(std::move(moved_out));
  if (co_await std::move(dropping) > 0) changed = true;
  if (changed) {
    auto saving = account_->save_index();
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  if (error) co_return std::unexpected(std::move(*error));
  auto fetching = fetch(std::move(missing));
  co_return co_await std::move(fetching);
}

rt::Task<std::expected<Counts, std::string>> Run::incremental() const {
  auto stored = account_->read_store([](const Store& s) { return s.state.history_id; });
  if (!stored) {
    // Complete but without a place to read the history from: the next sync downloads.
    account_->update_store([](Store& s) { s.state.backfill_complete = false; });
    co_return Counts{0, 0};
  }
  const std::string start = *stored;
  std::string latest = start;
  std::optional<std::string> page_token;
  std::uint64_t added = 0, deleted = 0;
  // Kept across pages: the labels asked for are the current ones, so a message relabelled on
  // several pages needs a single read.
  std::unordered_set<std::string> reread;
  for (;;) {
    auto asked = token();
    auto token = co_await std::move(asked);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_await account_->pace(mailboxes_->config().pacing);
    // start stays the same for all pages while latest moves on; the page token alone steps through
    // the history.
    auto request = gmail::list_history(mailboxes_->client(), mailboxes_->gmail_base(), std::move(*token), start,
                                       page_token);
    auto page = co_await std::move(request);
    if (!page) {
      // Passed on word for word, because failed() compares the text to decide on a new download.
      if (page.error() == gmail::kHistoryTooOld) co_return std::unexpected(std::move(page.error()));
      co_return std::unexpected(refused(std::move(page.error())));
    }
    if (page->next_page_token && page->next_page_token->empty()) page->next_page_token.reset();

    std::vector<std::string> to_fetch;
    // Views into page->added, which stays in place while they are used. The set drops repeated ids
    // and keeps messages about to be fetched out of the label reads, since they arrive with their
    // labels.
    std::unordered_set<std::string_view> fetching;
    for (const auto& id : page->added)
      if (!account_->holds(id) && fetching.insert(id).second) to_fetch.push_back(id);
    std::vector<std::string> to_reread;
    for (const auto& id : page->relabeled)
      if (!fetching.contains(id) && reread.insert(id).second) to_reread.push_back(id);
    fetching.clear();

    auto fetched = fetch(std::move(to_fetch));
    auto got = co_await std::move(fetched);
    if (!got) co_return std::unexpected(std::move(got.error()));
    added += *got;

    // Deletions come after the fetches, so a message both added and deleted on this page does not
    // stay in the mirror.
    auto dropping = account_->drop_messages(std::move(page->deleted));
    const std::uint64_t removed = co_await std::move(dropping);
    if (removed > 0) {
      auto saving = account_->save_index();
      if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
    }
    deleted += removed;

    auto relabelled = relabel(std::move(to_reread));
    auto refetched = co_await std::move(relabelled);
    if (!refetched) co_return std::unexpected(std::move(refetched.error()));
    added += *refetched;

    // The last page brings the history id up to date; an earlier one goes as far as its last_id,
    // or leaves it alone if there is none. From 100, a first page with last_id 140 stores 140 and
    // a final page with history_id 180 stores 180.
    if (!page->next_page_token)
      latest = page->history_id;
    else if (page->last_id)
      latest = *page->last_id;
    // Stored after the page's changes are applied. Moved earlier, a stop in between would skip
    // those changes for the next incremental sync.
    account_->update_store([&](Store& s) { s.state.history_id = latest; });
    auto saving = account_->save_state();
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));

    if (!page->next_page_token) co_return Counts{added, deleted};
    page_token = std::move(page->next_page_token);
  }
}

// Compares a full listing with the index in both directions and returns the messages fetched and
// removed. It finds differences that the history did not bring.
rt::Task<std::expected<Counts, std::string>> Run::reconcile() const {
  auto listing = list_all();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));

  std::vector<std::string> missing;
  for (const auto& id : *listed)
    if (!account_->holds(id)) missing.push_back(id);
  auto fetching = fetch(std::move(missing));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  const std::unordered_set<std::string_view> in_listing(listed->begin(), listed->end());
  // The ids are copied out because the index can change during the requests below. Messages just
  // fetched are in the listing and so do not turn up here.
  auto vanished = account_->read_store([&](const Store& s) {
    std::vector<std::string> ids;
    for (const auto& [id, message] : s.index)
      if (!in_listing.contains(id)) ids.push_back(id);
    return ids;
  });

  bool changed = false;
  std::optional<std::string> error;
  std::vector<std::string> gone_ids;
  // Absence from the listing is not proof of deletion: a message may have arrived after it was
  // taken. Gmail is therefore asked about each one, and only those gone or outside the mirror are
  // dropped; the others just get their current labels.
  for (const auto& id : vanished) {
    auto asked = token();
    auto token = co_await std::move(asked);
    if (!token) {
      error = std::move(token.error());
      break;
    }
    co_await account_->pace(mailboxes_->config().pacing);
    auto request = gmail::get_labels(mailboxes_->client(), mailboxes_->gmail_base(), std::move(*token), id);
    auto labels = co_await std::move(request);
    if ((!labels && gone(labels.error())) || (labels && outside(*labels))) {
      gone_ids.push_back(id);
    } else if (!labels) {
      error = refused(std::move(labels.error()));
      break;
    } else if (account_->set_labels(id, std::move(*labels))) {
      changed = true;
    }
  }
  // Also reached after an error, so removals already confirmed are carried out and saved.
  auto dropping = account_->drop_messages(std::move(gone_ids));
  const std::uint64_t removed = co_await std::move(dropping);
  if (removed > 0) changed = true;
  if (changed) {
    auto saving = account_->save_index();
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return Counts{*fetched, removed};
}

// Records a failure in the account's state and returns the text for the caller. Cancelled runs and
// accounts no longer open leave the state untouched.
rt::Task<std::string> Run::failed(std::string error) const {
  if (error == kSyncCancelled) co_return error;
  if (!mailboxes_->is_open(account_id_, *account_)) co_return std::string(kSyncCancelled);
  account_->update_store([&](Store& s) {
    // With the mailbox marked incomplete, the next sync starts a download, which stores a new
    // history id. The state gets the readable text while the caller still gets the original error.
    if (error == gmail::kHistoryTooOld) {
      s.state.backfill_complete = false;
      s.state.history_id.reset();
      s.state.last_error = "history expired; downloading the mailbox again";
    } else {
      s.state.last_error = error;
    }
  });
  auto saving = account_->save_state();
  // A failed save takes the place of the error that was being recorded.
  if (auto saved = co_await std::move(saving); !saved) co_return std::move(saved.error());
  co_return error;
}

// Called before the reconcile, so a reconcile that fails still leaves a fresh last_synced_at;
// failed() then sets the error again.
rt::Task<std::expected<void, std::string>> Run::finished() const {
  const auto now = mailboxes_->unix_now();
  account_->update_store([&](Store& s) {
    s.state.last_synced_at = now;
    s.state.last_error.reset();
  });
  auto saving = account_->save_state();
  co_return co_await std::move(saving);
}

rt::Task<std::expected<SyncResult, std::string>> Mailboxes::sync(std::string account_id, std::string email, bool force,
                                                                std::optional<std::int64_t> skip_if_recent_secs) {
  auto self = shared_from_this();
  auto opening = open(account_id, email);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Account> account = std::move(*opened);
  // Neither this return nor the one below waits for the download; the third field tells the caller
  // that one is going on.
  if (account->is_downloading()) co_return SyncResult{0, 0, true};
  const bool complete = account->read_store([](const Store& s) { return s.state.backfill_complete; });
  if (!complete || force) {
    start_download(account_id, account);
    co_return SyncResult{0, 0, true};
  }

  // One sync per account at a time. The lock is held in this local until the coroutine ends.
  auto waiting = account->sync_lock().acquire();
  auto held = co_await std::move(waiting);

  // Looked at after the lock is taken, so a caller that waited behind another sync sees its time
  // and can skip. A last sync at 1000, with now at 1030 and a limit of 60, has an age of 30 and is
  // skipped.
  if (skip_if_recent_secs) {
    const auto last = account->read_store([](const Store& s) { return s.state.last_synced_at; });
    std::int64_t age = 0;
    // A last sync in the future (the clock was turned back) or out of range counts as due,
    // or every sync would be skipped until the clock caught up.
    if (last && !__builtin_sub_overflow(unix_now(), *last, &age) && age >= 0 && age < *skip_if_recent_secs)
      co_return SyncResult{0, 0, false};
  }
  if (cooling(account_id))
    co_return std::unexpected(fmt::format("{}: Gmail rate-limited this account; resting", account->email()));
  // The account may have been forgotten while this sync waited for the lock.
  if (!is_open(account_id, *account)) co_return std::unexpected(std::string(kSyncCancelled));

  Run run(self, account_id, account);
  auto applying = run.incremental();
  auto applied = co_await std::move(applying);
  if (!is_open(account_id, *account)) co_return std::unexpected(std::string(kSyncCancelled));

  std::expected<SyncResult, std::string> result;
  if (!applied) {
    auto failing = run.failed(std::move(applied.error()));
    result = std::unexpected(co_await std::move(failing));
  } else {
    auto labelling = run.refresh_labels();
    co_await std::move(labelling);
    auto finishing = run.finished();
    if (auto done = co_await std::move(finishing); !done) co_return std::unexpected(std::move(done.error()));
    result = SyncResult{applied->first, applied->second, false};

    const auto now = unix_now();
    const auto last = account->read_store([](const Store& s) { return s.state.last_reconciled_at; });
    const auto interval = std::chrono::duration_cast<std::chrono::seconds>(config_.reconcile_interval).count();
    std::int64_t since = 0;
    // A difference that does not fit is pinned to the end it ran past: a hugely negative last time
    // gives the maximum and is due, a hugely positive one with a negative clock gives the minimum
    // and is not. A mailbox never reconciled is due.
    if (last && __builtin_sub_overflow(now, *last, &since))
      since = *last < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    const bool due = !last || since >= interval;
    // The label refresh may just have started a rest. The reconcile then stays due for a later
    // sync, and this one still succeeds.
    if (due && !cooling(account_id)) {
      auto reconciling = run.reconcile();
      auto reconciled = co_await std::move(reconciling);
      if (!reconciled) {
        auto failing = run.failed(std::move(reconciled.error()));
        result = std::unexpected(co_await std::move(failing));
      } else {
        // now was read before the reconcile began, so the interval runs from its start.
        account->update_store([&](Store& s) { s.state.last_reconciled_at = now; });
        auto saving = account->save_state();
        if (auto saved = co_await std::move(saving); !saved) {
          auto failing = run.failed(std::move(saved.error()));
          result = std::unexpected(co_await std::move(failing));
        } else {
          // Adds both passes together, as the reconcile can fetch and remove messages beyond those
          // in the history.
          result = SyncResult{applied->first + reconciled->first, applied->second + reconciled->second, false};
        }
      }
    }
  }
  // Sent for success and failure alike, after the state has been updated.
  announce(account_id, *account);
  co_return result;
}

void Mailboxes::sync_soon(std::string_view email) {
  const std::string lowered = util::lowercase(email);
  // The id is copied out under the lock and the task spawned after it is released. An address that
  // matches no open account starts nothing.
  std::optional<std::string> id;
  {
    std::lock_guard lock(accounts_mutex_);
    for (const auto& [account_id, account] : accounts_)
      if (account->email() == lowered) id = account_id;
  }
  if (id) rt::spawn("mailbox sync", sync_task(shared_from_this(), std::move(*id), lowered));
}

}  // namespace korvelith_agent::mailbox
