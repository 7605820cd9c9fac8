// The agent's status for the owner's interfaces, and session deletion.

#include <fmt/format.h>

#include <korvelith_core/log.hpp>

#include "korvelith_agent/agent.hpp"

namespace korvelith_agent::agent {

using korvelith_core::json::Json;

std::string DeleteSessionError::text() const {
  switch (kind) {
    case Kind::Main: return "the main thread can't be deleted";
    case Kind::NotFound: return "no such session";
    case Kind::Running: return "a run is in progress on this session";
    case Kind::Pending: return fmt::format("{} approval(s) are waiting on this session", pending);
    case Kind::Other: break;
  }
  return message;
}

namespace {

std::string clock_text(std::chrono::seconds since_midnight) {
  const std::chrono::hh_mm_ss t(since_midnight);
  return fmt::format("{:02}:{:02}", t.hours().count(), t.minutes().count());
}

Json time_or_null(const std::optional<clock::LocalTime>& t) { return t ? Json(t->rfc3339()) : Json(nullptr); }

}  // namespace

Json Agent::status() const {
  // The folders' lock is held for the whole snapshot; every other lock is taken one at a
  // time inside it, and none is a run's.
  std::shared_lock roots_lock(roots_mu_);
  Json s;
  s["model"] = config_.model ? Json(*config_.model) : Json(nullptr);
  Json roots = Json::array();
  for (const auto& r : roots_) roots.push_back(r.path.string());
  s["roots"] = std::move(roots);
  Json running = Json::array();
  for (const auto& key : sessions_->running()) running.push_back(key.str());
  s["running"] = std::move(running);
  s["tools"] = tools_->names();
  s["max_iterations"] = std::max<uint64_t>(1, config_.max_iterations);
  s["owner_channels"] = router_.owner_channel_ids();
  if (heartbeat_) {
    const auto now = host_->now();
    Json hb;
    hb["every_secs"] = heartbeat_->every_secs();
    const auto& window = heartbeat_->window();
    hb["active_hours"] =
        window ? Json(fmt::format("{}-{}", clock_text(window->start), clock_text(window->end))) : Json(nullptr);
    hb["last_run"] = time_or_null(heartbeat_->last_run());
    hb["next_run"] = heartbeat_->next_run(now).rfc3339();
    s["heartbeat"] = std::move(hb);
  } else {
    s["heartbeat"] = nullptr;
  }
  s["jobs"] = jobs_->list().size();
  s["pending_approvals"] = approvals_.pending().size();
  s["outcome_unknown_approvals"] = approvals_.interrupted().size();
  auto roster = accounts_.google();
  Json accounts = Json::array();
  if (roster)
    for (const auto& a : roster->list()) accounts.push_back(Json(a.to_json()));
  s["google_accounts"] = std::move(accounts);
  const auto client_id = config_.google.client_id();
  s["google_configured"] = client_id && !tools::workspace::trim_space(*client_id).empty();
  Json servers = Json::array();
  for (const auto& m : tools_->mcp_servers()) servers.push_back(Json(m.to_json()));
  s["mcp_servers"] = std::move(servers);
  s["memory_index"] = Json{{"chunks", memory_.text_index().stats()}, {"pending", memory_.pending()}};
  // A detector counts as on only while it is switched on and has an interval to scan at.
  s["orders_enabled"] = order_scanner_->active();
  s["follow_ups_enabled"] = follow_up_scanner_->active();
  s["decision_screen"] = detection_.decision_screen();
  auto index = accounts_.mail_index();
  s["mail_index"] = Json(index ? mail::to_json(index->status()) : mail::switched_off_status(config_.mail.limit));
  s["detect"] = Json(detect::to_json(detection_.detect_status()));
  s["activity"] = Json(activity::to_json(activity_.snapshot()));
  return s;
}

std::expected<void, DeleteSessionError> Agent::delete_session(std::string_view key) {
  using E = DeleteSessionError;
  if (key == "main") return std::unexpected(E{E::Kind::Main, 0, {}});
  // A key that does not parse names no session, and is never made into a path.
  auto parsed = session::SessionKey::parse(key);
  if (!parsed) return std::unexpected(E{E::Kind::NotFound, 0, {}});
  auto found = sessions_->get(*parsed);
  if (!found) return std::unexpected(E{E::Kind::Other, 0, found.error().message});
  if (!*found) return std::unexpected(E{E::Kind::NotFound, 0, {}});
  auto& session = **found;
  // Neither is waited for: a run or a writer at work means the session is in use.
  auto claim = session.try_begin_run();
  if (!claim) return std::unexpected(E{E::Kind::Running, 0, {}});
  auto turn = session.turn_permit().try_acquire();
  if (!turn) {
    session.end_run(*claim);
    return std::unexpected(E{E::Kind::Running, 0, {}});
  }
  if (auto waiting = approvals_.undecided_for_session(parsed->str()); !waiting.empty()) {
    session.end_run(*claim);
    return std::unexpected(E{E::Kind::Pending, waiting.size(), {}});
  }
  auto removed = sessions_->remove_with(*parsed, [this](const std::filesystem::path& p) { return host_->discard(p); });
  session.end_run(*claim);
  if (!removed) return std::unexpected(E{E::Kind::Other, 0, removed.error().message});
  emit({parsed->str(), std::nullopt, {events::EventKind::SessionDeleted{}}});
  return {};
}

}  // namespace korvelith_agent::agent
