#pragma once

// One provider check of an organizer watch (a flight, a parcel or an accepted order), as
// the organizer tick and the owner's accept run it: the parcel-tracking service for
// packages and tracked orders, the flight-data service for flights, and the expected
// delivery window alone for orders that have no usable tracking number.
//
// Each check makes at most one exchange with a service (two for a registration the
// service already knows) and turns the answer into an Observation; it never changes the
// store. The owner's key goes into its one request header and nowhere else: no error
// text, status, notice or log line holds it.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/organizer.hpp"

namespace korvelith_agent::tracking {

using korvelith_core::json::Json;
using organizer::Date;
using organizer::Observation;

inline constexpr std::string_view kNotAWatch = "Not a tracking watch";

// Where the two services are and how they are asked.
inline constexpr const char* kAftershipBaseSetting = "KORVELITH_AFTERSHIP_BASE";
inline constexpr const char* kFlightawareBaseSetting = "KORVELITH_FLIGHTAWARE_BASE";
inline constexpr const char* kCaFileSetting = "KORVELITH_TRACKING_CA_FILE";
inline constexpr std::string_view kDefaultAftershipBase = "https://api.aftership.com/tracking/2026-07";
inline constexpr std::string_view kDefaultFlightawareBase = "https://aeroapi.flightaware.com/aeroapi/flights/";
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr size_t kMaxResponseBytes = 1'048'576;

// The stages of an expected delivery window, from no dates to given up.
struct Stage {
  enum Value { NoDates, Waiting, Tomorrow, Today, Window, LastDay, Overdue1, Overdue3, Lapsed };
  Value value = NoDates;

  static Stage of(const std::optional<Date>& from, const std::optional<Date>& until, const Date& today);
  // The name fingerprints store ("nodates", "waiting", ..., "lapsed").
  std::string_view name() const;
  std::string status(const std::optional<Date>& from, const std::optional<Date>& until, const Date& today) const;
  // The reminder due on entering this stage, if it has one; `label` is the merchant.
  std::optional<std::string> alert(std::string_view label, const std::optional<Date>& from,
                                   const std::optional<Date>& until, const Date& today) const;
  friend bool operator==(const Stage&, const Stage&) = default;
};

// The window as text: "unknown", one date, or "from–until".
std::string span(const std::optional<Date>& from, const std::optional<Date>& until);
// The calendar date `now` shows at its own offset.
Date today_of(clock::LocalTime now);
// An order followed by its dates alone, checked daily at 08:00 local time in `zone`.
Observation order_schedule(const organizer::Item& item, clock::LocalTime now,
                           const clock::Zone& zone = clock::Zone::local());

// The reading of one parcel-service tracking record.
struct Shipment {
  std::string tag;
  std::string text;  // the owner's status line
  std::optional<Date> from, until;
  bool while_away = false;
  bool terminal = false;
};

// The owner's days away, passed only when both are known.
using AwayDates = std::optional<std::pair<Date, Date>>;

bool tag_actionable(std::string_view tag);
// The observation that ends a watch.
Observation expired(std::string_view message);
std::string status_error(long status);
std::expected<Shipment, std::string> shipment(const Json& response, std::string_view tracking_id, AwayDates away);
std::expected<Observation, std::string> flight(const Json& response, const organizer::Item& item,
                                               clock::LocalTime now);
std::expected<Observation, std::string> package(const Json& response, const organizer::Item& item);
std::expected<Observation, std::string> order_tracked(const Json& response, const organizer::Item& item,
                                                      clock::LocalTime now);

// How the services are reached: their bases and the one set of HTTP options every
// request uses (no redirects, 15 seconds, 1 MiB bodies, the trusted certificates).
struct Client {
  std::string aftership_base;
  std::string flightaware_base;
  korvelith_core::http::Options options;

  // The bases and the CA file from the settings above, with the standard options.
  static Client from_environment();
};
// The process's client, made once from the environment on first use.
const Client& client();

// A base and path segments as one https address; a base that is not an https URL is
// "Bad tracking provider URL", so a key never travels in the clear.
std::expected<std::string, std::string> join_url(std::string_view base, const std::vector<std::string>& segments);
std::expected<std::string, std::string> aftership_url(const Client& client, const std::vector<std::string>& segments);

struct Posted {
  long status = 0;
  Json body;
};
using Key = korvelith_core::SecretString;

// A cancelled `cancel` abandons the request (it closes the connection).
korvelith_core::rt::Task<std::expected<Json, std::string>> get(Client client, std::string url,
                                                               std::string header, Key value,
                                                               korvelith_core::CancelToken cancel = {});
korvelith_core::rt::Task<std::expected<Posted, std::string>> post(Client client, std::string url,
                                                                  std::string header, Key value, Json body,
                                                                  korvelith_core::CancelToken cancel = {});
// The rest of a response's body, at most 1 MiB, parsed as JSON.
korvelith_core::rt::Task<std::expected<Json, std::string>> read_bounded(korvelith_core::http::BodyStream& response);
// Registers the order's number with the parcel service: the service's tracking id.
korvelith_core::rt::Task<std::expected<std::string, std::string>> register_aftership(
    Client client, Key key, organizer::Tracking tracking, korvelith_core::CancelToken cancel = {});

// One check of the item's watch, reading the keys through the organizer (off the runtime).
// A cancelled `cancel` abandons its request; the outcome is then an error text.
korvelith_core::rt::Task<organizer::CheckOutcome> check(Client client,
                                                        std::shared_ptr<const organizer::Organizer> organizer,
                                                        organizer::Item item, clock::LocalTime now,
                                                        korvelith_core::CancelToken cancel = {});

// What runs a check; the agent holds one, tests give their own.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual korvelith_core::rt::Task<organizer::CheckOutcome> check(
      std::shared_ptr<const organizer::Organizer> organizer, const organizer::Item& item, clock::LocalTime now,
      korvelith_core::CancelToken cancel) const = 0;
};

// The checks of the tracking services, reading their keys through the organizer.
class Services final : public Tracker {
 public:
  Services() : client_(client()) {}
  explicit Services(Client client) : client_(std::move(client)) {}
  korvelith_core::rt::Task<organizer::CheckOutcome> check(std::shared_ptr<const organizer::Organizer> organizer,
                                                         const organizer::Item& item, clock::LocalTime now,
                                                         korvelith_core::CancelToken cancel) const override;

 private:
  Client client_;
};

}  // namespace korvelith_agent::tracking
