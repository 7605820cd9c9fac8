#include "korvelith_agent/agent/organizer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korvelith_agent/agent.hpp"

namespace korvelith_agent::agent {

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
  auto item = agent_.organizer_->get(id);
  if (!item || item->done || item->proposed || !item->next_check) co_return std::expected<void, std::string>{};
  auto checking = tracker()->check(*agent_.organizer_, *item, agent_.host_->now());
  auto outcome = co_await std::move(checking);
  if (auto observed = agent_.organizer_->observe(*item, outcome, agent_.host_->now()); !observed)
    co_return std::unexpected(std::move(observed.error()));
  agent_.emit_inbox(InboxChange::Observed, id);
  auto delivering = deliver_notices();
  co_return co_await std::move(delivering);
}

Task<std::expected<void, std::string>> OrganizerWork::organizer_tick() {
  auto self = agent_.shared_from_this();
  auto gate = slot_.try_acquire();
  if (!gate) co_return std::expected<void, std::string>{};
  auto tracker = this->tracker();
  for (const auto& item : agent_.organizer_->due_watches(agent_.host_->now())) {
    auto checking = tracker->check(*agent_.organizer_, item, agent_.host_->now());
    auto outcome = co_await std::move(checking);
    if (auto observed = agent_.organizer_->observe(item, outcome, agent_.host_->now()); !observed)
      co_return std::unexpected(std::move(observed.error()));
    agent_.emit_inbox(InboxChange::Observed, item.id);
  }
  auto delivering = deliver_notices();
  co_return co_await std::move(delivering);
}

Task<std::expected<void, std::string>> OrganizerWork::deliver_notices() {
  auto self = agent_.shared_from_this();
  auto expired = agent_.organizer_->expire(agent_.host_->now());
  if (!expired) co_return std::unexpected(std::move(expired.error()));
  for (const auto& item : *expired) agent_.emit_inbox(item.proposed ? InboxChange::Dismissed : InboxChange::Changed, item.id);

  auto due = agent_.organizer_->notices(agent_.host_->now());
  if (!due) co_return std::unexpected(std::move(due.error()));
  for (const auto& item : *due) {
    // The owner may have changed or closed it since the notices were picked: it waits
    // for the next pass.
    const auto now_listed = agent_.organizer_->list();
    if (std::none_of(now_listed.begin(), now_listed.end(), [&](const organizer::Item& it) {
          return it.id == item.id && it.revision == item.revision && !it.done;
        }))
      continue;
    const std::string body = item.pending_notice.value_or("");
    // A retry reaches the owner's channels again but writes no second message.
    if (!item.notified_at) agent_.background().post_to_main(body, std::nullopt);
    auto delivering = agent_.router_.deliver_owner(channels::Outbound::notice("main", item.title, body));
    auto delivery = co_await std::move(delivering);
    agent_.emit({std::nullopt, std::nullopt, {events::EventKind::Notice{item.title, body}}});
    if (!delivery.errors.empty()) {
      if (auto failed = agent_.organizer_->delivery_failed(item, agent_.host_->now()); !failed)
        co_return std::unexpected(std::move(failed.error()));
      auto notifying = agent_.host_->notify("Inbox delivery failed", joined(delivery.errors, "; "));
      co_await std::move(notifying);
    } else if (auto acked = agent_.organizer_->acknowledge(item, agent_.host_->now()); !acked) {
      co_return std::unexpected(std::move(acked.error()));
    }
    agent_.emit_inbox(InboxChange::Noticed, item.id);
  }
  co_return std::expected<void, std::string>{};
}

void OrganizerWork::spawn_reply_draft(std::string_view id) {
  auto item = agent_.organizer_->get(id);
  if (!item || item->done || item->proposed) return;
  const auto* follow_up = std::get_if<organizer::ItemKind::FollowUp>(&item->watch.value);
  if (!follow_up || follow_up->follow_up != organizer::FollowUpKind::Reply) return;
  // A draft answers the mail thread the follow-up came from (its account and thread are
  // on the card); writing it is the reply drafter's, which stores it with `set_draft`.
}

}  // namespace korvelith_agent::agent
