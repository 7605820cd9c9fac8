#include "korvelith_agent/api/memory.hpp"

#include "korvelith_agent/memory.hpp"

namespace korvelith_agent::api {

Result memory_get(const agent::Agent& agent, std::string_view file) {
  if (auto path = memory::memory_file_path(file); !path)
    return std::unexpected(ApiError(codes::bad_memory_file, std::move(path.error())));
  auto text = agent.memory().get(file, std::nullopt, std::nullopt);
  if (!text) return std::unexpected(ApiError(codes::memory_file_missing, std::move(text.error())));
  return Json{{"file", file}, {"text", std::move(*text)}};
}

Result memory_put(const agent::Agent& agent, std::string_view file, const MemoryPut& request) {
  if (auto written = agent.memory().put(file, request.text); !written)
    return std::unexpected(ApiError(codes::bad_memory_file, std::move(written.error())));
  return Json{{"file", file}, {"bytes", request.text.size()}};
}

Json inbox_list(const agent::Agent& agent) {
  Json items = Json::array();
  Json providers = Json::object();
  if (const auto* org = agent.organizer()) {
    for (const auto& item : org->list()) items.push_back(Json(organizer::to_json(item)));
    for (auto provider : organizer::kTrackingProviders) providers[std::string(provider)] = org->configured(provider);
  } else {
    for (auto provider : organizer::kTrackingProviders) providers[std::string(provider)] = false;
  }
  return Json{{"items", std::move(items)}, {"providers", std::move(providers)}};
}

Result inbox_create(const agent::Agent& agent, organizer::CreateItem fields) {
  const auto* org = agent.organizer();
  if (!org) return std::unexpected(ApiError(codes::inbox_create, "the organizer is not available"));
  auto item = org->create(std::move(fields), agent.host().now());
  if (!item) return std::unexpected(ApiError(codes::inbox_create, std::move(item.error())));
  agent.emit_inbox(events::InboxChange::Created, item->id);
  return Json(organizer::to_json(*item));
}

Result tracking_key(const agent::Agent& agent, std::string_view provider, const TrackingKey& request) {
  const auto* org = agent.organizer();
  if (!org) return std::unexpected(ApiError(codes::tracking_key, "Could not save tracking credentials"));
  if (auto stored = org->set_key(provider, request.key); !stored)
    return std::unexpected(ApiError(codes::tracking_key, std::move(stored.error())));
  return Json{{"configured", org->configured(provider)}};
}

}  // namespace korvelith_agent::api
