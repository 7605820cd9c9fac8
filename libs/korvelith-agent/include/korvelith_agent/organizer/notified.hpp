#pragma once

// The notices sent to the owner in the last 48 hours (`notified.json`), and when two
// notices say the same thing, so that background runs do not tell the owner again.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"

namespace korvelith_agent::notified {

inline constexpr std::chrono::seconds kRetention{48 * 3600};

struct Sent {
  std::string text;
  clock::LocalTime at;  // when it was admitted
  friend bool operator==(const Sent&, const Sent&) = default;
};

class Notified {
 public:
  // Never fails: a missing, unreadable or malformed file is an empty ledger.
  static Notified open(const std::filesystem::path& dir, const clock::Zone& zone = clock::Zone::local());

  // Of one run's notices, in order, those that repeat nothing sent (nor one admitted
  // before them in the same call); they are recorded at `now`. Entries 48 hours old are
  // dropped first (a future-dated one stays). The file is rewritten every time; a failed
  // save is one line on standard error and memory keeps the change.
  std::vector<std::string> admit(const std::vector<std::string>& notices, const clock::LocalTime& now);
  // The newest entry younger than 48 hours that says what `text` says.
  std::optional<Sent> repeat_of(std::string_view text, const clock::LocalTime& now) const;
  std::vector<Sent> snapshot() const;

  const std::filesystem::path& path() const { return path_; }

  Notified(Notified&& other) noexcept;
  Notified& operator=(Notified&&) = delete;

 private:
  Notified(std::filesystem::path path, std::vector<Sent> sent) : path_(std::move(path)), sent_(std::move(sent)) {}

  std::filesystem::path path_;
  mutable std::mutex mu_;  // held across the save too: saves never overlap
  std::vector<Sent> sent_;  // oldest first
};

// Whether two notices say the same thing: the same numbers, and (by their search tokens)
// the same few words or at least four in five of the words of the shorter one.
bool same_notice(std::string_view a, std::string_view b);

// What `notify_owner` answers for a repeat: of a notice sent `when` (" on Sat 1 Mar at
// 09:30", in English), or of one earlier in this run when `when` is none.
std::string refusal(std::string_view earlier, const std::optional<clock::LocalTime>& when);

}  // namespace korvelith_agent::notified
