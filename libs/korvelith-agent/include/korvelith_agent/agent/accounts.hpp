#pragma once

// The agent's shared Google accounts and its mail index: set once they exist, shared and
// unshared by the owner, their changes announced. The agent owns one.

#include <korvelith_core/secret.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/mail/index.hpp"
#include "korvelith_agent/tools/google/accounts.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::agent {

class Agent;

class Accounts {
 public:
  explicit Accounts(Agent& agent) : agent_(agent) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // The roster of shared Google accounts and the mail index, once they exist; none until
  // then (the operations below then have nothing to change).
  void set_google(std::shared_ptr<tools::google::GoogleAccounts> roster);
  std::shared_ptr<tools::google::GoogleAccounts> google() const;
  void set_mail_index(std::shared_ptr<mail::MailIndexer> index);
  std::shared_ptr<mail::MailIndexer> mail_index() const;
  // Adds the account; the next mail scan reads the mirrors again and the mail loop wakes.
  std::expected<tools::google::AccountInfo, util::IoError> share_google(std::string_view email,
                                                                        const korvelith_core::SecretString& refresh_token,
                                                                        std::vector<std::string> scopes);
  // Whether an account was removed; its mail entries are dropped with it.
  std::expected<bool, util::IoError> unshare_google(std::string_view email);
  // As `unshare_google`, and the address's mail entries are purged even when it was
  // never shared.
  std::expected<void, util::IoError> forget_google(std::string_view email);
  // Empties the mail index (nothing to do while it is switched off) and announces its
  // status; the index's failure text otherwise.
  std::expected<void, std::string> clear_mail_index();
  // One `google_account` event (needs_reshare true) per account the roster marked since
  // the last call.
  void announce_broken_google();

 private:
  Agent& agent_;
  mutable std::mutex mu_;  // over google_ and mail_index_
  std::shared_ptr<tools::google::GoogleAccounts> google_;
  std::shared_ptr<mail::MailIndexer> mail_index_;
};

}  // namespace korvelith_agent::agent
