#include "korvelith_agent/agent/mail.hpp"

#include <fmt/format.h>
#include <korvelith_core/log.hpp>
#include <korvelith_core/power.hpp>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/mail/summary.hpp"
#include "korvelith_agent/tools/google/gmail.hpp"

namespace korvelith_agent::agent {

using korvelith_core::CancelToken;
using korvelith_core::rt::Task;
namespace rt = korvelith_core::rt;

namespace {

constexpr const char* kUnreadableSummary = "The model's summary couldn't be read";

// The index's saves write the whole of `mail-index.json`: on the blocking pool.
template <class F>
Task<std::expected<void, std::string>> saving(F save) {
  return rt::off_runtime_expected(std::move(save));
}

// Shared accounts whose mirror has not finished its first download.
std::size_t still_downloading(const mailbox::Mailboxes& boxes, const std::vector<std::string>& accounts) {
  std::size_t n = 0;
  for (const auto& email : accounts)
    if (auto account = boxes.by_email(email))
      n += account->read_store([](const mailbox::Store& s) { return !s.state.backfill_complete; }) ? 1 : 0;
  return n;
}

// The mirrors the last scan found still downloading.
std::size_t last_downloads(const mail::MailIndexer& index) {
  auto downloading = index.status().downloading;
  return downloading ? downloading->accounts : 0;
}

}  // namespace

Task<void> MailWork::run_mail_loop(std::weak_ptr<Agent> weak, CancelToken cancel) {
  for (;;) {
    std::expected<MailPass, std::string> outcome = MailPass::Idle;
    std::chrono::milliseconds rest{};
    std::optional<WakeSignal> wake;
    {
      auto agent = weak.lock();
      if (!agent) co_return;
      rest = agent->mail_work().idle_wait();
      wake = agent->mail_work().mail_wakeup();
      auto index = agent->accounts().mail_index();
      if (index && index->active()) {
        if (index->pending() > 0) {
          auto passing = agent->mail_work().mail_summarize_until(cancel);
          outcome = co_await std::move(passing);
        } else if (index->stale()) {
          auto refreshing = agent->mail_work().refresh_mail_vectors();
          co_await std::move(refreshing);
        }
      }
      if (!outcome) korvelith_core::log::line("assistant", fmt::format("mail: {}", outcome.error()));
      if (outcome && *outcome == MailPass::Cancelled) co_return;
      if (outcome && *outcome == MailPass::PermitBusy) {
        // Only waits for the permit to come free, and gives it back at once: the pass
        // takes it again, without waiting, for one message at a time.
        auto waiting = agent->acquire_model(cancel);
        auto permit = co_await std::move(waiting);
        if (!permit) co_return;
        continue;
      }
    }
    // The wake-up, the rest or the stop, whichever comes first; the agent is not held.
    auto woken = co_await korvelith_core::within(cancel, rest, wake->wait());
    if (cancel.is_cancelled()) co_return;
    // A closed signal would end every wait at once: rest the whole time instead.
    if (woken && !*woken && !co_await korvelith_core::sleep_for(cancel, rest)) co_return;
  }
}

Task<std::expected<MailPass, std::string>> MailWork::mail_summarize_until(CancelToken cancel) {
  auto self = agent_.shared_from_this();
  auto index = agent_.accounts().mail_index();
  bool announced = false;
  std::uint64_t summarized = 0;
  std::expected<MailPass, std::string> outcome = MailPass::Idle;
  for (;;) {
    if (cancel.is_cancelled()) {
      outcome = MailPass::Cancelled;
      break;
    }
    if (!index || !index->active() || korvelith_core::power::inference_paused() ||
        !agent_.host().may_run_proactively()) {
      outcome = MailPass::Idle;
      break;
    }
    // The queue's entries wait while a scan holds the index, its save included.
    std::function<std::vector<mail::MailEntry>()> take = [index] { return index->next_to_summarize(1); };
    auto taking = rt::off_runtime(std::move(take));
    auto taken = co_await std::move(taking);
    if (!taken) {
      outcome = std::unexpected(std::move(taken.error()));
      break;
    }
    auto& next = *taken;
    if (next.empty()) {
      outcome = MailPass::Idle;
      break;
    }
    // Never waits for the permit with a message in hand: an owner's run waits at most for
    // the one summary under way.
    std::optional<Permit> permit = agent_.try_acquire_model();
    if (!permit) {
      outcome = MailPass::PermitBusy;
      break;
    }
    if (!announced) {
      emit_mail(true);
      announced = true;
    }
    auto summarizing = summarize_one(std::move(next.front()), cancel);
    auto step = co_await std::move(summarizing);
    permit.reset();
    if (!step) {
      outcome = std::unexpected(std::move(step.error()));
      break;
    }
    if (*step == MailStep::Stop) {
      outcome = cancel.is_cancelled() ? MailPass::Cancelled : MailPass::Stopped;
      break;
    }
    ++summarized;
    if (summarized % kRefreshEvery == 0) {
      auto refreshing = refresh_mail_vectors();
      co_await std::move(refreshing);
    }
    emit_mail(true);
  }
  if (announced) {
    // A closing assistant does not start embedding: the next opening refreshes what is
    // still stale.
    if (!cancel.is_cancelled()) {
      auto refreshing = refresh_mail_vectors();
      co_await std::move(refreshing);
    }
    emit_mail(false);
  }
  co_return outcome;
}

Task<void> MailWork::note_summary(bool ok, std::optional<std::string> detail) {
  // The activity file is written (and synced) at each note.
  auto noting = rt::blocking([this, ok, detail = std::move(detail)]() mutable {
    agent_.background().note_activity(activity::Task::MailSummary, ok, std::move(detail));
  });
  co_await std::move(noting);
}

Task<std::expected<MailStep, std::string>> MailWork::summarize_one(mail::MailEntry entry, CancelToken cancel) {
  auto self = agent_.shared_from_this();
  auto index = agent_.accounts().mail_index();
  if (!index) co_return MailStep::Stop;
  auto asking = agent_.host().llm_endpoint();
  auto endpoint = co_await std::move(asking);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const auto now = agent_.host().now();

  using Held = std::expected<std::optional<tools::google::gmail::FullMessage>, std::string>;
  auto reading = rt::off_runtime_expected(
      [boxes = agent_.host().mailboxes(), account = entry.account, id = entry.id]() -> Held {
        if (!boxes) return std::nullopt;
        return boxes->message(account, id);
      });
  auto message = co_await std::move(reading);
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (!*message) {
    // The mirror no longer holds it (or there is no mirror): nothing to summarise.
    auto removing = saving([index, id = entry.id] { return index->remove(id); });
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed.error()));
    co_return MailStep::GoOn;
  }
  const auto body = tools::google::gmail::clean_body((**message).body, mail::kSummaryBodyBudget);
  auto turning = agent_.extraction_turn(*endpoint, mail::summary_messages(entry, body, now), cancel, kSummaryTokens);
  auto reply = co_await std::move(turning);
  if (!reply) {
    // The stop is the loop's own doing, not the message's fault.
    if (cancel.is_cancelled()) co_return MailStep::Stop;
    const auto failure = reply.error().display();
    korvelith_core::log::line("assistant", fmt::format("mail summary for {}: {}", entry.id, failure));
    auto counting = saving([index, id = entry.id] { return index->note_attempt(id); });
    if (auto counted = co_await std::move(counting); !counted) co_return std::unexpected(std::move(counted.error()));
    auto noting = note_summary(false, failure);
    co_await std::move(noting);
    co_return MailStep::Stop;
  }
  auto summary = mail::parse_summary(*reply);
  if (!summary) {
    auto noting = note_summary(false, kUnreadableSummary);
    co_await std::move(noting);
    korvelith_core::log::line("assistant", fmt::format("mail summary for {}: {}", entry.id, summary.error()));
    auto counting = saving([index, id = entry.id] { return index->note_attempt(id); });
    if (auto counted = co_await std::move(counting); !counted) co_return std::unexpected(std::move(counted.error()));
    co_return MailStep::GoOn;
  }
  auto recording = saving([index, id = entry.id, text = std::move(*summary), now] {
    return index->record_summary(id, text, now);
  });
  if (auto recorded = co_await std::move(recording); !recorded) co_return std::unexpected(std::move(recorded.error()));
  auto noting = note_summary(true, std::nullopt);
  co_await std::move(noting);
  co_return MailStep::GoOn;
}

Task<std::expected<void, std::string>> MailWork::mail_scan_tick() {
  auto self = agent_.shared_from_this();
  auto boxes = agent_.host().mailboxes();
  auto index = agent_.accounts().mail_index();
  if (!boxes || !index || !index->active()) co_return std::expected<void, std::string>{};
  // The mirrors' state is read under their locks, a scan reads every account's mirror view
  // and saves the index, and the outcome is written to the activity file: all on the
  // blocking pool.
  auto scanning = rt::off_runtime_expected(
      [self, boxes, index] { return self->mail_work().scan_now(*boxes, index); });
  co_return co_await std::move(scanning);
}

std::expected<void, std::string> MailWork::scan_now(const mailbox::Mailboxes& boxes,
                                                    const std::shared_ptr<mail::MailIndexer>& index) {
  // Before the roster: a request made once it is read (an account shared) asks for
  // another scan.
  const auto requests = index->rescan_requests();
  std::vector<std::string> accounts;
  if (auto roster = agent_.accounts().google())
    for (const auto& a : roster->list()) accounts.push_back(a.email);
  // Progress events come in bursts: a scan only when a mirror really changed. A download
  // ends by marking its mirror complete, which leaves the generation as it was: fewer
  // mirrors downloading than at the last scan is a change too.
  if (index->scanned() == boxes.generation() && still_downloading(boxes, accounts) >= last_downloads(*index))
    return {};
  auto scanned = index->scan(boxes, accounts, agent_.host().now(), requests);
  auto& background = agent_.background();
  if (!scanned) {
    background.note_activity(activity::Task::MailScan, false, scanned.error());
    // Only a scan's save fails, after its changes stand in memory: the counts and the
    // failure are news even when an earlier save failed the same way.
    emit_mail(false);
    return std::unexpected(std::move(scanned.error()));
  }
  if (*scanned > 0) {
    background.note_activity(activity::Task::MailScan, true, fmt::format("{} new", *scanned));
    emit_mail(false);
    mail_wake_.wake();
    return {};
  }
  // While a mirror is still downloading, every batch would say "Up to date".
  if (!index->status().downloading) background.note_activity(activity::Task::MailScan, true, "Up to date");
  emit_mail(false);
  return {};
}

std::expected<void, std::string> MailWork::set_mail_enabled(bool on) {
  auto index = agent_.accounts().mail_index();
  if (!index) return {};
  const bool was_active = index->active();
  const bool was_on = index->exchange_enabled(on);
  // A clear that failed is owed until one succeeds: switching off again tries once more.
  std::expected<void, std::string> cleared;
  if (!on && (was_on || clear_owed_.load())) {
    cleared = index->clear();
    clear_owed_.store(!cleared.has_value());
  }
  if (index->active() != was_active) {
    emit_mail(false);
    mail_wake_.wake();
  }
  return cleared;
}

std::expected<void, std::string> MailWork::set_mail_limit(std::size_t limit) {
  auto index = agent_.accounts().mail_index();
  if (!index) return {};
  const auto before = index->limit();
  // The new limit stands in memory also when its save fails: the event tells of both.
  auto set = index->set_limit(limit);
  if (index->limit() != before) emit_mail(false);
  return set;
}

void MailWork::emit_mail(bool busy) const {
  auto index = agent_.accounts().mail_index();
  auto status = index ? mail::to_json(index->status()) : mail::switched_off_status(agent_.config().mail.limit);
  agent_.emit({std::nullopt, std::nullopt, {events::EventKind::MailIndex{busy, std::move(status)}}});
}

Task<void> MailWork::refresh_mail_vectors() {
  auto self = agent_.shared_from_this();
  auto index = agent_.accounts().mail_index();
  if (!index) co_return;
  auto getting = agent_.embedder();
  auto embedder = co_await std::move(getting);
  // Without an embedding model the index stays marked stale for the next one.
  if (!embedder) co_return;
  // The index stores the chunks left over and clears its stale mark itself.
  auto refreshing = index->refresh_index(std::move(embedder));
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) korvelith_core::log::line("assistant", fmt::format("mail index: {}", refreshed.error()));
}

}  // namespace korvelith_agent::agent
