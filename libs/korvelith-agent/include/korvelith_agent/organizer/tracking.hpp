#pragma once

// One provider check of an organizer watch (a flight, a parcel or an accepted order), as
// the organizer tick and the owner's accept run it. The tracking services' clients join
// here; until they do, a check reads the provider's key and reports that the service
// cannot be asked yet, which the organizer records like any failed check.

#include <korvelith_core/runtime.hpp>

#include <string_view>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/organizer.hpp"

namespace korvelith_agent::tracking {

inline constexpr std::string_view kNotAWatch = "Not a tracking watch";
inline constexpr std::string_view kUnavailable = "Tracking services are not available in this build yet";

// What runs a check; the agent holds one, tests give their own.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual korvelith_core::rt::Task<organizer::CheckOutcome> check(const organizer::Organizer& organizer,
                                                                 const organizer::Item& item,
                                                                 clock::LocalTime now) const = 0;
};

// The checks of the tracking services, reading their keys through the organizer.
class Services final : public Tracker {
 public:
  korvelith_core::rt::Task<organizer::CheckOutcome> check(const organizer::Organizer& organizer,
                                                         const organizer::Item& item,
                                                         clock::LocalTime now) const override;
};

}  // namespace korvelith_agent::tracking
