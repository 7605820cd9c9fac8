#include "korvelith_agent/agent/accounts.hpp"

#include <fmt/format.h>

#include <korvelith_core/log.hpp>

#include "korvelith_agent/agent.hpp"

namespace korvelith_agent::agent {

void Accounts::set_google(std::shared_ptr<tools::google::GoogleAccounts> roster) {
  std::lock_guard lock(mu_);
  google_ = std::move(roster);
}

std::shared_ptr<tools::google::GoogleAccounts> Accounts::google() const {
  std::lock_guard lock(mu_);
  return google_;
}

void Accounts::set_mail_index(std::shared_ptr<mail::MailIndexer> index) {
  std::lock_guard lock(mu_);
  mail_index_ = std::move(index);
}

std::shared_ptr<mail::MailIndexer> Accounts::mail_index() const {
  std::lock_guard lock(mu_);
  return mail_index_;
}

std::expected<tools::google::AccountInfo, util::IoError> Accounts::share_google(
    std::string_view email, const korvelith_core::SecretString& refresh_token, std::vector<std::string> scopes) {
  auto roster = google();
  if (!roster) return std::unexpected(util::IoError::other("Google accounts are not available"));
  auto added = roster->add(email, refresh_token, std::move(scopes), agent_.host().now());
  if (!added) return std::unexpected(std::move(added.error()));
  // The new account's mirror is read on the next scan even if no mirror changed.
  if (auto index = mail_index()) index->clear_scan_mark();
  agent_.mail_work().mail_wakeup().wake();
  return added;
}

namespace {

// Drops an address's mail entries; trouble there is only a log line.
void drop_mail(const Agent& agent, const std::shared_ptr<mail::MailIndexer>& index, std::string_view email, bool purge) {
  if (!index) return;
  auto dropped = purge ? index->purge_account(email) : index->forget_account(email);
  if (!dropped) {
    korvelith_core::log::line("assistant", fmt::format("mail index: {}", dropped.error()));
    // Only the save fails: the entries are gone from memory all the same, and the
    // failure is in the status, even when an earlier save failed the same way.
    agent.mail_work().emit_mail(false);
    return;
  }
  if (*dropped > 0) agent.mail_work().emit_mail(false);
}

}  // namespace

std::expected<bool, util::IoError> Accounts::unshare_google(std::string_view email) {
  auto roster = google();
  if (!roster) return false;
  auto removed = roster->remove(email);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) drop_mail(agent_, mail_index(), email, false);
  return *removed;
}

std::expected<void, util::IoError> Accounts::forget_google(std::string_view email) {
  if (auto roster = google())
    if (auto removed = roster->remove(email); !removed) return std::unexpected(std::move(removed.error()));
  drop_mail(agent_, mail_index(), email, true);
  return {};
}

std::expected<void, std::string> Accounts::clear_mail_index() {
  if (auto index = mail_index())
    if (auto cleared = index->clear(); !cleared) return cleared;
  agent_.mail_work().emit_mail(false);
  return {};
}

void Accounts::announce_broken_google() {
  auto roster = google();
  if (!roster) return;
  for (auto& email : roster->take_needing_reshare())
    agent_.emit({std::nullopt, std::nullopt, {events::EventKind::GoogleAccount{std::move(email), true}}});
}

}  // namespace korvelith_agent::agent
