// Reply drafts: accepting a follow-up that owes someone an answer has the model draft
// that answer from the mirrored thread and leaves it on the card. Nothing is sent.

#include <fmt/format.h>

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/log.hpp>

#include <string>
#include <utility>
#include <vector>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/agent/organizer.hpp"
#include "korvelith_agent/detect/follow_ups.hpp"
#include "korvelith_agent/mail/mailbox.hpp"

namespace korvelith_agent::agent {

namespace {

namespace rt = korvelith_core::rt;
using korvelith_core::rt::Task;
using tools::google::gmail::FullMessage;

// The newest messages of the thread the model is shown.
constexpr size_t kThreadMessages = 6;
constexpr uint32_t kDraftTokens = 500;

// The follow-up of an item that owes a reply on a mail thread; none for anything else.
const organizer::ItemKind::FollowUp* reply_owed(const std::optional<organizer::Item>& item) {
  if (!item || item->done || item->proposed) return nullptr;
  const auto* follow_up = std::get_if<organizer::ItemKind::FollowUp>(&item->watch.value);
  if (!follow_up || follow_up->follow_up != organizer::FollowUpKind::Reply) return nullptr;
  if (!follow_up->account || !follow_up->thread_id) return nullptr;
  return follow_up;
}

void log_failure(std::string_view error) { korvelith_core::log::line("assistant", fmt::format("reply draft: {}", error)); }

// The thread's newest messages as the mirror holds them, oldest first, each read in full;
// one that cannot be read is left out. Blocking: reads the index and message files.
std::vector<FullMessage> thread_tail(const mailbox::Mailboxes& boxes, const std::string& account,
                                     const std::string& thread_id) {
  auto view = boxes.view(account);
  if (!view) return {};
  std::vector<FullMessage> thread;
  for (auto& m : view->messages)
    if (m.thread_id == thread_id) thread.push_back(std::move(m));
  tools::google::gmail::sort_by_date(thread);
  const size_t first = thread.size() > kThreadMessages ? thread.size() - kThreadMessages : 0;
  std::vector<FullMessage> out;
  for (size_t i = first; i < thread.size(); ++i)
    if (auto full = boxes.message(account, thread[i].id)) out.push_back(std::move(*full));
  return out;
}

// `cancel` fires only when the agent closes: that ends the draft without a log line.
Task<void> draft_reply(std::shared_ptr<Agent> agent, std::string id, korvelith_core::CancelToken cancel) {
  const organizer::Organizer* store = agent->organizer();
  // The card may have changed since the accept: it is judged again as it is now.
  auto reading = rt::blocking([store, &id] { return store->get(id); });
  const auto item = co_await std::move(reading);
  const auto* follow_up = reply_owed(item);
  if (!follow_up) co_return;
  auto boxes = agent->host().mailboxes();
  if (!boxes) co_return;
  auto loading = rt::blocking([&boxes, follow_up] { return thread_tail(*boxes, *follow_up->account, *follow_up->thread_id); });
  const auto thread = co_await std::move(loading);
  if (thread.empty()) co_return;

  auto asking = agent->host().llm_endpoint();
  auto endpoint = co_await std::move(asking);
  if (!endpoint) {
    log_failure(endpoint.error());
    co_return;
  }
  // Waited for, not skipped when busy: the owner asked for this draft. Held to the
  // stored draft, so that it never runs beside a run or a detection step.
  auto acquiring = agent->acquire_model(cancel);
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    if (!cancel.is_cancelled()) log_failure("the model permit is gone");
    co_return;
  }
  auto messages = follow_ups::draft_messages(*follow_up->account, *item, thread, agent->host().now());
  // Stopping the background loops does not stop a draft; only closing the agent does.
  auto turning = agent->extraction_turn(*endpoint, std::move(messages), cancel, kDraftTokens);
  auto turn = co_await std::move(turning);
  if (!turn) {
    if (turn.error().kind != oai::LlmError::Kind::Cancelled) log_failure(turn.error().display());
    co_return;
  }
  auto draft = follow_ups::clean_draft(*turn);
  if (!draft) co_return;
  auto storing = rt::blocking([store, &id, &draft] { return store->set_draft(id, std::move(*draft)); });
  if (auto stored = co_await std::move(storing); !stored) {
    log_failure(stored.error());
    co_return;
  }
  agent->emit_inbox(events::InboxChange::Updated, id);
}

}  // namespace

void OrganizerWork::spawn_reply_draft(std::string_view id) {
  if (!reply_owed(agent_.organizer_->get(id))) return;
  // No draft starts while the agent is being dropped or once it is closed.
  if (drafts_.is_cancelled()) return;
  auto agent = agent_.weak_from_this().lock();
  if (!agent) return;
  rt::spawn("reply draft", draft_reply(std::move(agent), std::string(id), drafts_.child()));
}

}  // namespace korvelith_agent::agent
