#pragma once

// What the agent needs of the mail index: its status for the owner, the scan mark that a
// newly shared account resets, and dropping one account's entries. The index itself
// implements this interface.

#include <korvelith_core/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvelith_agent::mail {

class MailIndex {
 public:
  virtual ~MailIndex() = default;
  // The index's status object ("enabled", "limit", "messages", "summarized", "pending",
  // "unembedded", "target", and "downloading" while a mirror download runs).
  virtual korvelith_core::json::OrderedJson status() const = 0;
  // The next scan reads the mirrors again even when their generation did not change.
  virtual void clear_scan_mark() = 0;
  // How many entries of the address were dropped (an account no longer shared).
  virtual std::expected<size_t, std::string> forget_account(std::string_view email) = 0;
  // The same for an address whether or not its account is still shared (the owner asked
  // to forget it).
  virtual std::expected<size_t, std::string> purge_account(std::string_view email) = 0;
  // Empties the index and its vectors and deletes its file.
  virtual std::expected<void, std::string> clear() = 0;
};

// The status of an index that is switched off, with the configured limit.
korvelith_core::json::OrderedJson switched_off_status(uint64_t limit);

}  // namespace korvelith_agent::mail
