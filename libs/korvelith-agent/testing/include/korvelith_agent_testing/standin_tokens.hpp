#pragma once

// A token source for the mail and calendar mirrors that hands out the Google stand-in's
// access tokens for the account ids it is told about, counting the asks. Header-only: only
// tests that link the stand-in include it.

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/mail/mailbox.hpp>

#include <atomic>
#include <map>
#include <string>

namespace korvelith_agent_testing {

class StandinTokens : public korvelith_agent::mailbox::TokenSource {
 public:
  // Account id → the stand-in account's address.
  StandinTokens(google_standin::GoogleStandin& standin, std::map<std::string, std::string> emails)
      : standin_(standin), emails_(std::move(emails)) {}
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(
      std::string account_id) override {
    ++asked;
    auto it = emails_.find(account_id);
    if (it == emails_.end()) co_return std::unexpected("no tokens for " + account_id);
    co_return korvelith_core::SecretString(standin_.issue_access_token(it->second));
  }
  std::atomic<int> asked = 0;

 private:
  google_standin::GoogleStandin& standin_;
  std::map<std::string, std::string> emails_;
};

}  // namespace korvelith_agent_testing
