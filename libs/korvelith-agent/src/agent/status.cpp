// The agent's status for the owner's interfaces, session deletion, and the Google
// account operations.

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

bool scan_on(const config::ScanConfig& scan) {
  auto every = scan.interval();
  return every && every->has_value();
}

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
  auto roster = google();
  Json accounts = Json::array();
  if (roster)
    for (const auto& a : roster->list()) accounts.push_back(Json(a.to_json()));
  s["google_accounts"] = std::move(accounts);
  s["google_configured"] = config_.google.client_id && !tools::workspace::trim_space(*config_.google.client_id).empty();
  Json servers = Json::array();
  for (const auto& m : tools_->mcp_servers()) servers.push_back(Json(m.to_json()));
  s["mcp_servers"] = std::move(servers);
  s["memory_index"] = Json{{"chunks", memory_.text_index().stats()}, {"pending", memory_.pending()}};
  const bool orders = scan_on(config_.orders), follow_ups = scan_on(config_.follow_ups);
  s["orders_enabled"] = orders;
  s["follow_ups_enabled"] = follow_ups;
  s["decision_screen"] = decision_screen();
  auto index = mail_index();
  s["mail_index"] = Json(index ? index->status() : mail::switched_off_status(config_.mail.limit));
  // The scanners' queues are empty until the detectors exist.
  s["detect"] = Json{{"pending", 0}, {"done", detected()}};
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

void Agent::set_google(std::shared_ptr<tools::google::AccountRoster> roster) {
  std::lock_guard lock(accounts_mu_);
  google_ = std::move(roster);
}

std::shared_ptr<tools::google::AccountRoster> Agent::google() const {
  std::lock_guard lock(accounts_mu_);
  return google_;
}

void Agent::set_mail_index(std::shared_ptr<mail::MailIndex> index) {
  std::lock_guard lock(accounts_mu_);
  mail_index_ = std::move(index);
}

std::shared_ptr<mail::MailIndex> Agent::mail_index() const {
  std::lock_guard lock(accounts_mu_);
  return mail_index_;
}

std::expected<tools::google::AccountInfo, util::IoError> Agent::share_google(
    std::string_view email, const korvelith_core::SecretString& refresh_token, std::vector<std::string> scopes) {
  auto roster = google();
  if (!roster) return std::unexpected(util::IoError::other("Google accounts are not available"));
  auto added = roster->add(email, refresh_token, std::move(scopes), host_->now());
  if (!added) return std::unexpected(std::move(added.error()));
  // The new account's mirror is read on the next scan even if no mirror changed.
  if (auto index = mail_index()) index->clear_scan_mark();
  mail_wake_.wake();
  return added;
}

namespace {

// Drops an address's mail entries; trouble there is only a log line.
void drop_mail(const Agent& agent, const std::shared_ptr<mail::MailIndex>& index, std::string_view email, bool purge) {
  if (!index) return;
  auto dropped = purge ? index->purge_account(email) : index->forget_account(email);
  if (!dropped) {
    korvelith_core::log::line("assistant", fmt::format("mail index: {}", dropped.error()));
    return;
  }
  if (*dropped > 0) agent.emit_mail(false);
}

}  // namespace

std::expected<bool, util::IoError> Agent::unshare_google(std::string_view email) {
  auto roster = google();
  if (!roster) return false;
  auto removed = roster->remove(email);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) drop_mail(*this, mail_index(), email, false);
  return *removed;
}

std::expected<void, util::IoError> Agent::forget_google(std::string_view email) {
  if (auto roster = google())
    if (auto removed = roster->remove(email); !removed) return std::unexpected(std::move(removed.error()));
  drop_mail(*this, mail_index(), email, true);
  return {};
}

std::expected<void, std::string> Agent::clear_mail_index() {
  if (auto index = mail_index())
    if (auto cleared = index->clear(); !cleared) return cleared;
  emit_mail(false);
  return {};
}

void Agent::announce_broken_google() {
  auto roster = google();
  if (!roster) return;
  for (auto& email : roster->take_needing_reshare())
    emit({std::nullopt, std::nullopt, {events::EventKind::GoogleAccount{std::move(email), true}}});
}

}  // namespace korvelith_agent::agent
