/*
 * Reads and writes memory files, and serves the inbox and its tracking keys. Memory requests check
 * the file name first, so a bad name and a failing store get different codes. Inbox changes go to
 * the organizer first and are announced as events only once it has accepted them, so listeners
 * never hear of a change that was refused.
 */
#include "korvelith_agent/api/memory.hpp"

#include <fmt/format.h>
#include <korvelith_core/log.hpp>

#include "korvelith_agent/memory.hpp"

namespace korvelith_agent::api {

Result memory_get(const agent::Agent& agent, std::string_view file) {
  // Checked apart from the read, so a malformed name isn't reported as a missing file.
  if (auto path = memory::memory_file_path(file); !path)
    return std::unexpected(ApiError(codes::bad_memory_file, std::move(path.error())));
  auto text = agent.memory().get(file, std::nullopt, std::nullopt);
  if (!text) return std::unexpected(ApiError(codes::memory_file_missing, std::move(text.error())));
  return Json{{"file", file}, {"text", std::move(*text)}};
}

Result memory_put(const agent::Agent& agent, std::string_view file, const MemoryPut& request) {
  if (auto path = memory::memory_file_path(file); !path)
    return std::unexpected(ApiError(codes::bad_memory_file, std::move(path.error())));
  // The name is sound: what fails now is the disk (full, or a folder in the way).
  if (auto written = agent.memory().put(file, request.text); !written)
    return std::unexpected(ApiError(codes::memory_store, std::move(written.error())));
  // The size counts bytes, not characters: a lone "é" in UTF-8 gives 2.
  return Json{{"file", file}, {"bytes", request.text.size()}};
}

Json inbox_list(const agent::Agent& agent) {
  Json items = Json::array();
  Json providers = Json::object();
  if (const auto* org = agent.organizer()) {
    for (const auto& item : org->list()) items.push_back(Json(organizer::to_json(item)));
    for (auto provider : organizer::kTrackingProviders) providers[std::string(provider)] = org->configured(provider);
  } else {
    // Without an organizer each provider is still listed, as false, so the answer keeps its shape.
    for (auto provider : organizer::kTrackingProviders) providers[std::string(provider)] = false;
  }
  return Json{{"items", std::move(items)}, {"providers", std::move(providers)}};
}

Result inbox_create(const agent::Agent& agent, organizer::CreateItem fields) {
  const auto* org = agent.organizer();
  if (!org) return std::unexpected(ApiError(codes::inbox_create, "the organizer is not available"));
  auto item = org->create(std::move(fields), agent.host().now());
  if (!item) return std::unexpected(ApiError(codes::inbox_create, std::move(item.error())));
  // Announced only after the item is stored, with the id the organizer returned.
  agent.emit_inbox(events::InboxChange::Created, item->id);
  return Json(organizer::to_json(*item));
}

korvelith_core::rt::Task<Result> inbox_action(std::shared_ptr<agent::Agent> agent, std::string id,
                                              organizer::ItemAction action) {
  using A = organizer::ItemAction;
  using events::InboxChange;
  // The store writes its file before it answers: that is the pool's work, not the runtime's.
  auto acting = korvelith_core::rt::blocking(
      [agent, id, action] { return agent->organizer()->act(id, action, agent->host().now()); });
  if (auto acted = co_await std::move(acting); !acted)
    co_return std::unexpected(ApiError(codes::inbox_action, std::move(acted.error())));
  // Changed stands for each action that isn't a delete, accept or dismiss, so a new kind of action
  // falls here unless it gets a branch.
  InboxChange change = InboxChange::Changed;
  if (std::holds_alternative<A::Delete>(action.value)) change = InboxChange::Deleted;
  else if (std::holds_alternative<A::Accept>(action.value)) change = InboxChange::Accepted;
  else if (std::holds_alternative<A::Dismiss>(action.value)) change = InboxChange::Dismissed;
  if (change == InboxChange::Accepted) {
    // The action is stored: what goes wrong after it is the owner's to see in the log,
    // not a refusal of what was done.
    auto checking = agent->organizer_work().check_item_now(id);
    if (auto checked = co_await std::move(checking); !checked)
      korvelith_core::log::line("assistant", fmt::format("inbox check after accept: {}", checked.error()));
    // The draft is started whether or not the check succeeded, and the answer doesn't wait for it.
    agent->organizer_work().spawn_reply_draft(id);
  }
  // For an accept this comes after the check has ended, so a listener that reads the inbox on this
  // event does so after the check, not during it.
  agent->emit_inbox(change, id);
  // The listing reads the secret store, which may wait on the keyring.
  auto listing = korvelith_core::rt::blocking([agent] { return inbox_list(*agent); });
  // The answer is the whole inbox as it stands after the action, not just the item acted on.
  co_return co_await std::move(listing);
}

Result tracking_key(const agent::Agent& agent, std::string_view provider, const TrackingKey& request) {
  const auto* org = agent.organizer();
  if (!org) return std::unexpected(ApiError(codes::tracking_key, "Could not save tracking credentials"));
  if (auto stored = org->set_key(provider, request.key); !stored)
    return std::unexpected(ApiError(codes::tracking_key, std::move(stored.error())));
  // Read back from the organizer, not assumed from the successful save, so it agrees with what
  // inbox_list reports.
  return Json{{"configured", org->configured(provider)}};
}

}  // namespace korvelith_agent::api
