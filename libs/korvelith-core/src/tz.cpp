#include "korvelith_core/tz.hpp"

#include <date/tz.h>

#include <ctime>

namespace korvelith_core::tz {

using namespace std::chrono;

const Zone& Zone::local() {
  static const Zone zone(nullptr);
  return zone;
}

std::optional<Zone> Zone::named(std::string_view name) {
  try {
    return Zone(date::locate_zone(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

seconds Zone::offset_at(Instant instant) const {
  if (tz_ != nullptr) return tz_->get_info(floor<seconds>(instant)).offset;
  const std::time_t t = static_cast<std::time_t>(floor<seconds>(instant).time_since_epoch().count());
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

Zone::Resolved Zone::resolve(local_seconds wall) const {
  // Offsets in force a day either side bound every transition near `wall`; each gives a
  // candidate instant, which counts when the zone really shows `wall` at it.
  const sys_seconds naive(wall.time_since_epoch());
  const seconds before = offset_at(naive - days(1)), after = offset_at(naive + days(1));
  auto shows = [&](seconds off) { return offset_at(naive - off) == off; };
  const bool a = shows(before), b = before != after && shows(after);
  Resolved r;
  if (a && b) {
    r.kind = Resolved::Kind::Repeated;
    r.first = std::min(naive - before, naive - after);
    r.second = std::max(naive - before, naive - after);
  } else if (a || b) {
    r.first = naive - (a ? before : after);
  } else {
    // Skipped: find the transition, the first second that has the later offset.
    r.kind = Resolved::Kind::Skipped;
    sys_seconds lo = naive - days(1), hi = naive + days(1);
    while (hi - lo > seconds(1)) {
      auto mid = lo + (hi - lo) / 2;
      (offset_at(mid) == before ? lo : hi) = mid;
    }
    r.first = hi;
  }
  return r;
}

}  // namespace korvelith_core::tz
