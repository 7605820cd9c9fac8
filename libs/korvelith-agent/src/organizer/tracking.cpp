#include "korvelith_agent/organizer/tracking.hpp"

namespace korvelith_agent::tracking {

korvelith_core::rt::Task<organizer::CheckOutcome> Services::check(const organizer::Organizer& organizer,
                                                                  const organizer::Item& item,
                                                                  clock::LocalTime) const {
  using W = organizer::ItemKind;
  if (std::holds_alternative<W::Commitment>(item.watch.value) || std::holds_alternative<W::FollowUp>(item.watch.value))
    co_return std::unexpected(std::string(kNotAWatch));
  // A missing key is the owner's to mend, so it is said before anything else.
  const std::string_view provider = std::holds_alternative<W::Flight>(item.watch.value) ? "flightaware" : "aftership";
  if (!std::holds_alternative<W::Order>(item.watch.value)) {
    // The secret store may wait on the keyring: not on the runtime's threads.
    auto reading = korvelith_core::rt::blocking([&organizer, provider]() -> std::string {
      auto key = organizer.key(provider);
      return key ? std::string() : std::move(key.error());
    });
    if (auto missing = co_await std::move(reading); !missing.empty()) co_return std::unexpected(std::move(missing));
  }
  co_return std::unexpected(std::string(kUnavailable));
}

}  // namespace korvelith_agent::tracking
