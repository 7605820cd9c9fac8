#pragma once

// What the agent needs of the roster of Google accounts shared with the assistant: one
// shared account, and the roster's operations the agent calls. The roster itself (its
// file, tokens and scopes) implements this interface.

#include <korvelith_core/json.hpp>
#include <korvelith_core/secret.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::tools::google {

struct AccountInfo {
  std::string email;
  std::vector<std::string> scopes;
  clock::LocalTime shared_at;
  bool needs_reshare = false;  // its token stopped working: the owner must share it again

  korvelith_core::json::OrderedJson to_json() const;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// The accounts shared with the assistant; safe for many callers at once.
class AccountRoster {
 public:
  virtual ~AccountRoster() = default;
  virtual std::expected<AccountInfo, util::IoError> add(std::string_view email,
                                                        const korvelith_core::SecretString& refresh_token,
                                                        std::vector<std::string> scopes, clock::LocalTime now) = 0;
  // Whether an account with that address was removed.
  virtual std::expected<bool, util::IoError> remove(std::string_view email) = 0;
  virtual std::vector<AccountInfo> list() const = 0;
  // The addresses marked as needing to be shared again since the last call; the list is
  // left empty.
  virtual std::vector<std::string> take_needing_reshare() = 0;
};

// Two addresses are the same account when they differ at most in ASCII letter case.
bool same_address(std::string_view a, std::string_view b);

}  // namespace korvelith_agent::tools::google
