#include "korvelith_agent/agent/organizer.hpp"

#include <fmt/format.h>

#include <korvelith_core/channel.hpp>
#include <korvelith_core/log.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/agent/activity_note.hpp"
#include "korvelith_agent/agent/background.hpp"
#include "korvelith_agent/detect/records.hpp"
#include "korvelith_agent/mail/mailbox.hpp"

namespace korvelith_agent::agent {

namespace rt = korvelith_core::rt;
using korvelith_core::rt::Task;
using events::InboxChange;

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// One watch check of a tick, by its place in the tick's list.
struct Checked {
  std::size_t index;
  organizer::CheckOutcome outcome;
};

// One provider check whose throw is a failed check, logged, like an answer that failed:
// a broken tracker must neither leave a tick waiting with the gate held nor fail an
// accept that is already stored.
Task<organizer::CheckOutcome> guarded_check(std::shared_ptr<const tracking::Tracker> tracker,
                                            std::shared_ptr<const organizer::Organizer> store, organizer::Item item,
                                            clock::LocalTime now, korvelith_core::CancelToken cancel) {
  organizer::CheckOutcome outcome = std::unexpected(std::string("Tracking check failed"));
  try {
    auto checking = tracker->check(std::move(store), item, now, std::move(cancel));
    outcome = co_await std::move(checking);
  } catch (const std::exception& e) {
    korvelith_core::log::line("assistant", fmt::format("inbox check {}: {}", item.id, e.what()));
  } catch (...) {
    korvelith_core::log::line("assistant", fmt::format("inbox check {} failed", item.id));
  }
  co_return outcome;
}

// Runs one check and always reports its end, so the tick knows when none runs any more.
// The agent is held so that the store and the host outlive a check the tick gave up on.
Task<void> check_into(std::shared_ptr<const Agent> agent, std::shared_ptr<const tracking::Tracker> tracker,
                      organizer::Item item, std::size_t index, korvelith_core::CancelToken abandon,
                      korvelith_core::Channel<Checked> done) {
  auto checking = guarded_check(std::move(tracker), agent->organizer_handle(), std::move(item), agent->host().now(), abandon);
  auto outcome = co_await std::move(checking);
  (void)done.try_send(Checked{index, std::move(outcome)});
}

// Cancels the tick's checks when its frame goes, however it goes (a throw, or the frame
// destroyed unfinished), so none runs on to its own timeout.
struct AbandonOnExit {
  explicit AbandonOnExit(korvelith_core::CancelToken t) : token(std::move(t)) {}
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  ~AbandonOnExit() { token.cancel(); }
  korvelith_core::CancelToken token;
};

// Whether "main" holds an assistant row saying `body`, written at `since` or later: the
// post of a delivery that was cut off from its acknowledgement. Rows carry their time to
// the millisecond, cut down: one written in the millisecond the post began is as late.
bool posted_since(const Agent& agent, const std::string& body, const clock::LocalTime& since) {
  auto main = agent.sessions().get_or_create(session::SessionKey::main());
  if (!main) return false;
  const auto from = std::chrono::floor<std::chrono::milliseconds>(since.instant);
  for (const auto& row : (*main)->transcript().rows_after(0)) {
    if (row.role != oai::Role::Assistant || row.content != body) continue;
    auto at = clock::parse_stored_rfc3339(row.created_at);
    if (at && at->instant >= from) return true;
  }
  return false;
}

}  // namespace

void OrganizerWork::set_tracker(std::shared_ptr<const tracking::Tracker> tracker) {
  std::lock_guard lock(tracker_mu_);
  tracker_ = std::move(tracker);
}

std::shared_ptr<const tracking::Tracker> OrganizerWork::tracker() const {
  std::lock_guard lock(tracker_mu_);
  return tracker_;
}

Task<std::expected<void, std::string>> OrganizerWork::check_item_now(std::string id) {
  auto self = agent_.shared_from_this();
  auto acquiring = slot_.acquire(korvelith_core::CancelToken());
  auto gate = co_await std::move(acquiring);
  std::shared_ptr<const organizer::Organizer> store = agent_.organizer_;
  auto reading = rt::blocking([store, &id] { return store->get(id); });
  auto item = co_await std::move(reading);
  if (!item || item->done || item->proposed || !item->next_check) co_return std::expected<void, std::string>{};
  auto checking = guarded_check(tracker(), store, *item, agent_.host_->now(), korvelith_core::CancelToken());
  auto outcome = co_await std::move(checking);
  auto observing = rt::blocking([store, &item, &outcome, now = agent_.host_->now()] { return store->observe(*item, outcome, now); });
  if (auto observed = co_await std::move(observing); !observed) co_return std::unexpected(std::move(observed.error()));
  agent_.emit_inbox(InboxChange::Observed, id);
  auto delivering = deliver_notices();
  co_return co_await std::move(delivering);
}

Task<std::expected<void, std::string>> OrganizerWork::organizer_tick() {
  auto self = agent_.shared_from_this();
  auto gate = slot_.try_acquire();
  if (!gate) co_return std::expected<void, std::string>{};
  auto tracker = this->tracker();
  std::shared_ptr<const organizer::Organizer> store = agent_.organizer_;
  auto listing = rt::blocking([store, now = agent_.host_->now()] { return store->due_watches(now); });
  const auto due = co_await std::move(listing);

  // Every check reports its end here, and at most kChecksInFlight run: a send never waits.
  korvelith_core::Channel<Checked> done(kChecksInFlight);
  korvelith_core::CancelToken abandon;
  const AbandonOnExit abandon_on_exit{abandon};
  std::size_t next = 0, in_flight = 0, observed = 0;
  auto start_next = [&] {
    rt::spawn("inbox check", check_into(self, tracker, due[next], next, abandon, done));
    ++next;
    ++in_flight;
  };
  while (next < due.size() && in_flight < kChecksInFlight) start_next();
  std::optional<std::string> failure;
  while (in_flight > 0) {
    auto receiving = done.recv();
    auto got = co_await std::move(receiving);
    --in_flight;
    if (!got) break;  // never: the channel stays open while checks run
    if (next < due.size()) start_next();
    const organizer::Item& item = due[got->index];
    auto observing =
        rt::blocking([store, &item, &got, now = agent_.host_->now()] { return store->observe(item, got->outcome, now); });
    if (auto stored = co_await std::move(observing); !stored) {
      failure = std::move(stored.error());
      break;
    }
    agent_.emit_inbox(InboxChange::Observed, item.id);
    ++observed;
  }
  if (failure) {
    // The checks still running are abandoned, and awaited so that none outlives the tick
    // (a cancelled request ends at once; the bound, one for all of them, covers a key read
    // stuck in the keyring).
    abandon.cancel();
    const auto deadline = std::chrono::steady_clock::now() + kAbandonLimit;
    while (in_flight > 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto draining = korvelith_core::within(left, done.recv());
      auto ended = co_await std::move(draining);
      if (!ended || !*ended) break;
      --in_flight;
    }
    co_return std::unexpected(std::move(*failure));
  }
  if (observed > 0) {
    auto noting = note_activity_off_runtime(agent_, activity::Task::Tracking, true, fmt::format("Checked {}", observed));
    co_await std::move(noting);
  }
  auto delivering = deliver_notices();
  co_return co_await std::move(delivering);
}

Task<std::expected<void, std::string>> OrganizerWork::resolve_follow_ups_tick() {
  auto self = agent_.shared_from_this();
  std::shared_ptr<const organizer::Organizer> store = agent_.organizer_;
  auto mailboxes = agent_.host_->mailboxes();
  // The views are copies of whole mail indexes and their dates are parsed here: all of it
  // on the blocking pool, as is the save that closes the cards.
  auto resolving = rt::blocking([store, mailboxes]() -> std::expected<std::vector<organizer::Item>, std::string> {
    std::set<std::string> accounts;  // ascending byte order
    for (const auto& item : store->list()) {
      const auto* f = std::get_if<organizer::ItemKind::FollowUp>(&item.watch.value);
      if (item.done || item.proposed || !f || f->follow_up != organizer::FollowUpKind::Reply || !f->account ||
          !f->thread_id)
        continue;
      accounts.insert(*f->account);
    }
    if (accounts.empty() || !mailboxes) return std::vector<organizer::Item>{};
    // (account, thread id) → the owner's latest sent message in that thread.
    std::map<std::pair<std::string, std::string>, clock::LocalTime> replied;
    for (const auto& account : accounts) {
      auto view = mailboxes->view(account);
      if (!view) continue;
      for (auto& [thread, facts] : detect::thread_facts(view->messages))
        if (facts.last_sent_at) replied.emplace(std::pair{account, thread}, *facts.last_sent_at);
    }
    if (replied.empty()) return std::vector<organizer::Item>{};
    return store->resolve_replied([&replied](const organizer::Item& item) {
      const auto& f = std::get<organizer::ItemKind::FollowUp>(item.watch.value);
      auto it = replied.find({*f.account, *f.thread_id});
      return it != replied.end() && it->second.instant > item.created_at.instant;
    });
  });
  auto closed = co_await std::move(resolving);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  for (const auto& item : *closed) agent_.emit_inbox(InboxChange::Changed, item.id);
  co_return std::expected<void, std::string>{};
}

void OrganizerWork::set_delivery_limit(std::chrono::milliseconds limit) {
  delivery_limit_.store(limit.count());
}

Task<std::expected<void, std::string>> OrganizerWork::deliver_notices() {
  auto self = agent_.shared_from_this();
  // Each store call renders and writes the whole inbox file: on the blocking pool.
  std::shared_ptr<const organizer::Organizer> store = agent_.organizer_;
  auto expiring = rt::blocking([store, now = agent_.host_->now()] { return store->expire(now); });
  auto expired = co_await std::move(expiring);
  if (!expired) co_return std::unexpected(std::move(expired.error()));
  for (const auto& item : *expired) agent_.emit_inbox(item.proposed ? InboxChange::Dismissed : InboxChange::Changed, item.id);

  // One reading of the clock: a post begun at it is this pass's own, an older one was cut
  // short (by a kill, or a failure) before it was confirmed.
  const auto pass_at = agent_.host_->now();
  auto picking = rt::blocking([store, pass_at] { return store->notices(pass_at); });
  auto due = co_await std::move(picking);
  if (!due) co_return std::unexpected(std::move(due.error()));
  for (auto& item : *due) {
    // The owner may have changed or closed it since the notices were picked: it waits
    // for the next pass.
    auto reading = rt::blocking([store, &item] { return store->get(item.id); });
    const auto current = co_await std::move(reading);
    if (!current || current->revision != item.revision || current->done) continue;
    const std::string body = item.pending_notice.value_or("");
    std::vector<std::string> errors;
    // "main" gets the notice once: a retry reaches the owner's channels again, and posts
    // only when "main" has not the notice yet. All of it appends to "main" and syncs it, or
    // reads it: on the blocking pool.
    if (item.posted_notice != body) {
      // Any other time than this pass's own is an earlier pass's, whichever way the clock
      // has been set since.
      const bool cut_short = item.posting_notice == body && item.posting_since &&
                             item.posting_since->instant != pass_at.instant;
      auto posting = rt::blocking([this, &body, &item, cut_short]() -> std::expected<bool, util::IoError> {
        if (cut_short && posted_since(agent_, body, *item.posting_since)) return true;
        return agent_.background().post_to_main(body, std::nullopt);
      });
      if (auto posted = co_await std::move(posting); !posted) {
        korvelith_core::log::line("assistant",
                                  fmt::format("inbox notice {}: posting to main: {}", item.id, posted.error().message));
        errors.push_back(fmt::format("main: {}", posted.error().message));
      } else {
        item.posted_notice = body;
      }
    }
    const auto shortened = delivery_limit_.load();
    const std::chrono::milliseconds limit = shortened > 0 ? std::chrono::milliseconds(shortened) : kDeliveryLimit;
    auto delivering = korvelith_core::within(limit, agent_.router_.deliver_owner(channels::Outbound::notice("main", item.title, body)));
    auto delivery = co_await std::move(delivering);
    if (!delivery)
      errors.push_back(fmt::format("the owner's channels did not answer within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    else
      errors.insert(errors.end(), delivery->errors.begin(), delivery->errors.end());
    agent_.emit({std::nullopt, std::nullopt, {events::EventKind::Notice{item.title, body}}});
    if (!errors.empty()) {
      auto failing = rt::blocking([store, &item, now = agent_.host_->now()] { return store->delivery_failed(item, now); });
      if (auto failed = co_await std::move(failing); !failed) co_return std::unexpected(std::move(failed.error()));
      auto notifying = agent_.host_->notify("Inbox delivery failed", joined(errors, "; "));
      co_await std::move(notifying);
    } else {
      auto acknowledging = rt::blocking([store, &item, now = agent_.host_->now()] { return store->acknowledge(item, now); });
      if (auto acked = co_await std::move(acknowledging); !acked) co_return std::unexpected(std::move(acked.error()));
    }
    agent_.emit_inbox(InboxChange::Noticed, item.id);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace korvelith_agent::agent
