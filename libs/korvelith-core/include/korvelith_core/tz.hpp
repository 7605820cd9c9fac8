#pragma once

// Time zones: the process's own (TZ or /etc/localtime, as the C library reads them) or
// one named from the system's time-zone database, so that tests can pin a zone without
// touching the process's environment.

#include <chrono>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace korvelith_core::tz {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

class Zone {
 public:
  // The process's zone.
  static const Zone& local();
  // A zone of the database ("Europe/Berlin", "UTC"); none for an unknown name.
  static std::optional<Zone> named(std::string_view name);

  // The offset from UTC in force at `instant`.
  std::chrono::seconds offset_at(Instant instant) const;

  // What a local wall-clock time names: one instant, none (the clock skips it; `first`
  // is then the first instant after the gap) or two (the clock repeats it; `first` is
  // the earlier, `second` the later).
  struct Resolved {
    enum class Kind { Unique, Skipped, Repeated } kind = Kind::Unique;
    Instant first{};
    Instant second{};
  };
  Resolved resolve(std::chrono::local_seconds wall) const;

 private:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_;  // null: the process's zone through the C library
};

}  // namespace korvelith_core::tz
