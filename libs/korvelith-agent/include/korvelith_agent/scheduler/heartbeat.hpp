#pragma once

// The heartbeat: the assistant's periodic self-check, its interval and the daily window
// in which it may run, built from the owner's settings.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvelith_agent/clock.hpp"

namespace korvelith_agent::scheduler {

// What the heartbeat asks when the settings give no prompt of their own.
extern const std::string_view kHeartbeatPrompt;

// A daily window, as times of day from midnight; "24:00" stands for 23:59:59.
struct ActiveHours {
  std::chrono::seconds start{0};
  std::chrono::seconds end{0};
  friend bool operator==(const ActiveHours&, const ActiveHours&) = default;
};

class Heartbeat {
 public:
  // A blank or missing prompt gives the built-in one.
  static Heartbeat make(std::uint64_t every_secs, std::optional<ActiveHours> window,
                        std::optional<std::string> prompt);

  // "HH:MM-HH:MM"; none for an empty text or "00:00-24:00" (always active).
  static std::expected<std::optional<ActiveHours>, std::string> parse_active_hours(std::string_view text);

  const std::string& prompt() const { return prompt_; }
  std::uint64_t every_secs() const { return every_; }
  const std::optional<ActiveHours>& window() const { return window_; }

  // Inside the window and the interval elapsed since the last run (or never run).
  bool is_due(const clock::LocalTime& now, const clock::Zone& zone = clock::Zone::local()) const;
  // `now` when it never ran; else the last run plus the interval, in `zone`'s offset at
  // that instant (the end of the representable range when the sum lies beyond it).
  clock::LocalTime next_run(const clock::LocalTime& now, const clock::Zone& zone = clock::Zone::local()) const;

  std::optional<clock::LocalTime> last_run() const;
  void set_last_run(clock::LocalTime at);

  Heartbeat(Heartbeat&& other) noexcept;
  Heartbeat& operator=(Heartbeat&&) = delete;

 private:
  Heartbeat(std::string prompt, std::uint64_t every, std::optional<ActiveHours> window)
      : prompt_(std::move(prompt)), every_(every), window_(window) {}

  std::string prompt_;
  std::uint64_t every_;  // seconds
  std::optional<ActiveHours> window_;
  // Held for memory work only.
  mutable std::mutex mu_;
  std::optional<clock::LocalTime> last_run_;  // in memory only: a restart runs at once
};

// The heartbeat settings as the owner gives them.
struct HeartbeatConfig {
  std::string every = "30m";  // a duration, or "off"
  std::string active_hours;   // "HH:MM-HH:MM", or empty
  std::optional<std::string> prompt;

  // No heartbeat for "off" (any case), "0" or a blank interval; else the heartbeat, or
  // "[assistant.heartbeat] …" saying what does not read.
  std::expected<std::optional<Heartbeat>, std::string> build() const;
};

}  // namespace korvelith_agent::scheduler
