#pragma once

// The rests of the linked Google accounts after a rate-limited request, by account id, on
// a monotonic clock that tests can move forward. The mail and calendar mirrors keep one
// each.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_agent {

class Rests {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Monotonic = std::chrono::steady_clock::time_point;

  // The account is resting now; an expired rest is removed when first asked.
  bool cooling(std::string_view account_id);
  // None without a rest; otherwise the time left, none once it has passed.
  std::optional<std::optional<Duration>> left(std::string_view account_id) const;
  // Starts or lengthens a rest until `until` (never shortens one); whether the account
  // was already resting.
  bool extend(std::string_view account_id, Monotonic until);
  // Sets the rest to end at `until`, replacing any; whether an entry was there.
  bool replace(std::string_view account_id, Monotonic until);
  void end(std::string_view account_id);

  Monotonic now() const;
  void advance_clock(Duration by);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Monotonic, std::less<>> until_;
  std::atomic<std::int64_t> skew_ns_ = 0;
};

}  // namespace korvelith_agent
