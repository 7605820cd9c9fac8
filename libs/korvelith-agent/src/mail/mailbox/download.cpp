/*
 * Downloads a whole mailbox in the background. A claimed flag on the account lets one spawned task
 * in, and that task repeats the same attempt until it succeeds, is cancelled or finds the account
 * no longer open. An attempt lists the message ids, fetches those the account does not hold in
 * chunks, and ends by storing the history id that later incremental syncs read from. Because held
 * messages are skipped, a new attempt picks up where the last one stopped. Failures and rate
 * limits are told apart by whether the account is resting, and have separate, growing waits.
 */
#include "korvelith_agent/mail/mailbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace korvelith_agent::mailbox {

namespace rt = korvelith_core::rt;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

// The task owns its run: nothing keeps or awaits it.
rt::Task<void> download_task(Run run) {
  // The attempt is a coroutine on run, which lives in this task's frame until the await is over.
  auto downloading = run.download();
  co_await std::move(downloading);
}

}  // namespace

// The two waits grow apart from each other, so a spell of rate limits does not lengthen the wait
// after an ordinary error. With a retry delay of 1 minute the failure waits go 1, 2, 4, 6 and then
// stay at 6.
DownloadWaits::DownloadWaits(const MailboxConfig& config)
    : slow_down_(config.min_rest),
      failure_(config.retry_delay),
      max_slow_down_(config.max_slowdown),
      max_failure_(config.retry_delay * 6) {}

void DownloadWaits::slowed_down() { slow_down_ = std::min(slow_down_ * 2, max_slow_down_); }

void DownloadWaits::failed() { failure_ = std::min(failure_ * 2, max_failure_); }

std::string slow_down_text(Duration wait) {
  return fmt::format("Gmail asked to slow down; the download carries on in {}s", duration_cast<seconds>(wait).count());
}

std::string retry_text(std::string_view error, Duration wait) {
  // Seconds are rounded up to whole minutes: 60 s gives (60 + 59) / 60 = 1, and 61 s gives 2. A
  // wait of less than a second shows as 0.
  const auto whole = duration_cast<seconds>(wait).count();
  return fmt::format("{} (trying again in {} min)", error, (whole + 59) / 60);
}

void Mailboxes::start_download(std::string_view account_id, std::shared_ptr<Account> account) {
  // The exchange tests and claims the flag in one step, so of two callers arriving together one
  // goes on and the other returns. download() gives the flag back.
  if (account->downloading().exchange(true)) return;
  // The run shares ownership of the mailboxes and the account, since the spawned task outlives
  // this call. It is announced after the flag is set, so that the progress sent already shows a
  // download.
  Run run(shared_from_this(), std::string(account_id), account);
  announce(account_id, *account);
  rt::spawn("mailbox download", download_task(std::move(run)));
}

// Expects the downloading flag to have been claimed by start_download. Errors are not returned:
// they end up in the stored state and in the announced progress.
rt::Task<void> Run::download() const {
  DownloadWaits waits(mailboxes_->config());
  for (;;) {
    auto attempt = backfill();
    auto outcome = co_await std::move(attempt);
    // Checked before the outcome is used, so a run whose account was forgotten, or reopened as
    // another object under the same id, writes nothing more to its state.
    if (cancelled() || !mailboxes_->is_open(account_id_, *account_)) break;
    if (outcome) {
      auto labelling = refresh_labels();
      co_await std::move(labelling);
      const auto now = mailboxes_->unix_now();
      account_->update_store([&](Store& s) {
        s.state.backfill_complete = true;
        s.state.last_synced_at = now;
        s.state.last_error.reset();
        // Cleared after backfill_complete is set. sync() reads this flag first and completeness
        // second; in the opposite order it could find neither a download nor a complete mailbox
        // and start another download.
        account_->downloading().store(false);
      });
      auto saving = account_->save_state();
      (void)co_await std::move(saving);
      break;
    }
    // refused() starts a rest when the error was a rate limit, so a resting account is what marks
    // this failure as one.
    const bool slowed = mailboxes_->cooling(account_id_);
    Duration wait{};
    std::string message;
    if (slowed) {
      // An empty optional at either level counts as no time left. The longer of the rest and the
      // growing wait is taken: 90 s left against a wait of 60 s gives 90 s.
      const auto left = mailboxes_->cooldown_left(account_id_);
      const Duration rest = left && *left ? **left : Duration::zero();
      wait = std::max(rest, waits.slow_down());
      message = slow_down_text(wait);
    } else {
      wait = waits.failure();
      message = retry_text(outcome.error(), wait);
    }
    // Stored, saved and announced before the wait begins, so the reason for the pause can be seen
    // while it lasts.
    account_->update_store([&](Store& s) { s.state.last_error = message; });
    auto saving = account_->save_state();
    (void)co_await std::move(saving);
    mailboxes_->announce(account_id_, *account_);
    auto resting = rest(wait);
    if (co_await std::move(resting) == Rested::Cancelled) break;
    mailboxes_->end_rest(account_id_);
    // Uses the answer from before the wait, and so doubles the wait that was just used. The first
    // wait of either kind is therefore the configured one.
    if (slowed)
      waits.slowed_down();
    else
      waits.failed();
  }
  account_->downloading().store(false);
  if (mailboxes_->is_open(account_id_, *account_)) mailboxes_->announce(account_id_, *account_);
}

// Gives the number of messages stored by this attempt, not the number held. With 1200 ids listed
// and 700 already held, it fetches 500.
rt::Task<std::expected<std::uint64_t, std::string>> Run::backfill() const {
  auto listing = list_all();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // The total counts listed ids. Those that turn out to be gone or outside the mirror are never
  // stored, so the held count may stay below it.
  account_->update_store([&](Store& s) { s.state.backfill_total = listed->size(); });
  auto saving = account_->save_state();
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  mailboxes_->announce(account_id_, *account_);
  // The message files are taken in at the next open only when written after an index:
  // without one on disk, a first download stopped before its first index save would
  // fetch everything again. An index saved now, before any fetch, vouches for them.
  auto indexed = rt::off_runtime_expected([account = account_]() -> std::expected<void, std::string> {
    std::error_code ec;
    const auto index = account->folder() / "index.json";
    const bool there = std::filesystem::exists(index, ec);
    if (ec) return std::unexpected(fmt::format("stat {}: {}", index.string(), ec.message()));
    if (there) return {};
    return account->persist_index();
  });
  if (auto saved = co_await std::move(indexed); !saved) co_return std::unexpected(std::move(saved.error()));

  std::vector<std::string> kept;
  for (auto& id : *listed)
    if (!account_->holds(id)) kept.push_back(std::move(id));
  // The strings of held ids were not moved out; they are freed here rather than kept through a
  // long download.
  listed->clear();

  // stored is the attempt's result; unsaved counts the messages that reached the account since the
  // index was last written.
  std::uint64_t stored = 0, unsaved = 0;
  auto last_save = mailboxes_->now();
  std::optional<std::string> error;
  for (std::size_t from = 0; from < kept.size(); from += kDownloadChunk) {
    const auto to = std::min(kept.size(), from + kDownloadChunk);
    // The last chunk may be shorter: 250 ids in chunks of 100 would go as 100, 100 and 50.
    std::vector<std::string> chunk(std::make_move_iterator(kept.begin() + from), std::make_move_iterator(kept.begin() + to));
    auto fetching = fetch_held(std::move(chunk));
    auto [n, failure] = co_await std::move(fetching);
    stored += n;
    unsaved += n;
    // fetch_held leaves the index unsaved. A save writes the whole index, so it is done by elapsed
    // time rather than per chunk, and also at a failure, so that what was fetched before it is
    // kept.
    if (unsaved > 0 && (failure || mailboxes_->now() - last_save >= kIndexSaveEvery)) {
      auto indexing = account_->save_index();
      if (auto saved = co_await std::move(indexing); !saved) co_return std::unexpected(std::move(saved.error()));
      unsaved = 0;
      last_save = mailboxes_->now();
    }
    mailboxes_->announce(account_id_, *account_);
    if (failure) {
      error = std::move(failure);
      break;
    }
  }
  // Covers the last chunks, which may have finished before the save interval had passed.
  if (unsaved > 0) {
    auto indexing = account_->save_index();
    if (auto saved = co_await std::move(indexing); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  if (error) co_return std::unexpected(std::move(*error));

  auto asked = token();
  auto token = co_await std::move(asked);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_await account_->pace(mailboxes_->config().pacing);
  auto request = gmail::get_profile(mailboxes_->client(), mailboxes_->gmail_base(), std::move(*token));
  auto profile = co_await std::move(request);
  if (!profile) co_return std::unexpected(refused(std::move(profile.error())));
  const auto now = mailboxes_->unix_now();
  // Without a history id, incremental() marks the mailbox incomplete again and the next sync
  // starts a download. A profile request that fails therefore fails the attempt, although the
  // messages are already stored.
  account_->update_store([&](Store& s) {
    s.state.history_id = profile->history_id;
    s.state.last_reconciled_at = now;
  });
  auto stating = account_->save_state();
  if (auto saved = co_await std::move(stating); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return stored;
}

rt::Task<std::expected<gmail::MessagePage, std::string>> Run::list_page(std::optional<std::string> page_token) const {
  auto asked = token();
  auto token = co_await std::move(asked);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_await account_->pace(mailboxes_->config().pacing);
  // An empty token means the same as none: the first page is listed.
  if (page_token && page_token->empty()) page_token.reset();
  auto request = gmail::list_message_page(mailboxes_->client(), mailboxes_->gmail_base(), std::move(*token),
                                          std::string(kListQuery), kListPageSize, std::move(page_token));
  auto page = co_await std::move(request);
  if (!page) co_return std::unexpected(refused(std::move(page.error())));
  co_return std::move(*page);
}

// All or nothing: when a page fails, the ids gathered so far are dropped with it, so callers never
// take part of a listing for the whole mailbox. Ids keep their listing order.
rt::Task<std::expected<std::vector<std::string>, std::string>> Run::list_all() const {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  std::optional<std::string> page_token;
  for (;;) {
    auto listing = list_page(std::move(page_token));
    auto page = co_await std::move(listing);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // insert copies the id before it is moved into the result. Pages of a, b and then b, c give a,
    // b, c.
    for (auto& [id, thread] : page->refs)
      if (seen.insert(id).second) ids.push_back(std::move(id));
    // An empty token must end the loop as well: list_page would turn it into a request for the
    // first page, and the listing would go round again.
    if (!page->next_page_token || page->next_page_token->empty()) co_return ids;
    page_token = std::move(page->next_page_token);
  }
}

}  // namespace korvelith_agent::mailbox
