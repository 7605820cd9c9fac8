#include "korvelith_agent/tracking.hpp"

namespace korvelith_agent::tracking {

korvelith_core::rt::Task<organizer::CheckOutcome> Services::check(const organizer::Organizer& organizer,
                                                                  const organizer::Item& item,
                                                                  clock::LocalTime) const {
  using W = organizer::Watch;
  if (std::holds_alternative<W::Commitment>(item.watch.value) || std::holds_alternative<W::FollowUp>(item.watch.value))
    co_return std::unexpected(std::string(kNotAWatch));
  // A missing key is the owner's to mend, so it is said before anything else.
  const std::string_view provider = std::holds_alternative<W::Flight>(item.watch.value) ? "flightaware" : "aftership";
  if (!std::holds_alternative<W::Order>(item.watch.value))
    if (auto key = organizer.key(provider); !key) co_return std::unexpected(std::move(key.error()));
  co_return std::unexpected(std::string(kUnavailable));
}

}  // namespace korvelith_agent::tracking
