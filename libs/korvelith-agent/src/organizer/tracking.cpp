/*
 * Watches flights, packages and orders, and turns what is known about each into an Observation
 * with a status, a fingerprint and an optional notice. check picks the branch by item kind, ends
 * watches that are too old, reads the provider's key, fetches JSON over HTTPS and hands it to
 * flight, package or order_tracked, which do no I/O. An order without a provider id is first
 * registered, if wanted, or else followed by its expected dates alone. Failures travel as text in
 * std::expected, whereas an expired watch is a normal, finished observation. order_tracked parses
 * the fingerprint stored on the item, so the fingerprint formats written here are also read here.
 */
#include "korvelith_agent/organizer/tracking.hpp"

#include <korvelith_core/url.hpp>

#include <cstdlib>
#include <mutex>

namespace korvelith_agent::tracking {

namespace http = korvelith_core::http;
namespace rt = korvelith_core::rt;
using organizer::Item;
using organizer::ItemKind;
using std::chrono::days;
using std::chrono::seconds;

namespace {

constexpr std::string_view kUnreachable = "Tracking provider could not be reached";
constexpr std::string_view kBadUrl = "Bad tracking provider URL";

std::chrono::sys_days sys(const Date& d) { return std::chrono::sys_days(d.ymd); }
Date plus_days(const Date& d, int n) { return Date{std::chrono::year_month_day(sys(d) + days(n))}; }
// Whole days from `until` to `today`, never below 0.
long days_past(const Date& until, const Date& today) {
  return std::max<long>(0, (sys(today) - sys(until)).count());
}
std::string days_text(long n) { return std::to_string(n) + (n == 1 ? " day" : " days"); }

// This spelling goes into stored fingerprints, and order_tracked compares it as text and strips
// the wrapper again, so writer and reader must change together.
std::string some(const std::optional<Date>& d) { return d ? "Some(" + d->text() + ")" : "None"; }

// RFC 3339 at the instant's own offset, the offset always written as digits.
std::string offset_text(clock::LocalTime t) {
  std::string s = t.rfc3339();
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

// The result points into `v`, so it must not outlive it. A value that is not an object gives null,
// which lets path walk an answer of unexpected shape without throwing.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
const Json* path(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* at = &v;
  // The walk stops at the first missing key, so a null `at` is not dereferenced on the next round.
  for (auto k : keys)
    if (!(at = member(*at, k))) return nullptr;
  return at;
}
std::optional<std::string> text_at(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* at = path(v, keys);
  if (!at || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}
// A missing key, a value that is not a string and an unparsable time all give nullopt, so callers
// cannot tell them apart.
std::optional<clock::LocalTime> time_at(const Json& v, std::string_view key) {
  auto text = text_at(v, {key});
  return text ? clock::parse_rfc3339(*text) : std::nullopt;
}
// The first ten bytes of a text as a date; a text cut inside a character gives none.
std::optional<Date> date_at(const Json& v, std::initializer_list<std::string_view> keys) {
  auto text = text_at(v, keys);
  if (!text || text->size() < 10) return std::nullopt;
  if (text->size() > 10 && (static_cast<unsigned char>((*text)[10]) & 0xC0) == 0x80) return std::nullopt;
  // A timestamp gives the date as written: 2024-05-01T23:30:00-05:00 is 2024-05-01, with no
  // conversion to another zone.
  return Date::parse(std::string_view(*text).substr(0, 10));
}

// Folds A to Z only and compares other bytes exactly, so the result does not depend on the locale.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view text, size_t n) {
  size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The loop
    // stops at the start of character n+1, which keeps the nth one whole: with n = 1, a two-byte
    // letter followed by a digit yields both bytes of the letter.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

// An actionable tag makes package and order_tracked raise a notice whatever the dates say; a
// terminal one finishes the watch and rules out the away warning.
struct TagInfo {
  std::string_view tag, phrase;
  bool actionable, terminal;
};
// Tags are matched exactly, including case. One that is not listed here makes shipment return an
// error instead of a status, so a new provider tag needs a row.
constexpr TagInfo kTags[] = {
    {"Pending", "Pending", false, false},
    {"InfoReceived", "Shipment information received", false, false},
    {"InTransit", "In transit", false, false},
    {"OutForDelivery", "Out for delivery", true, false},
    {"AttemptFail", "Delivery attempt failed", true, false},
    {"AvailableForPickup", "Available for pickup", true, false},
    {"Exception", "Delivery exception", true, false},
    {"Delivered", "Delivered", true, true},
    {"Expired", "Tracking expired", true, true},
};
const TagInfo* tag_info(std::string_view tag) {
  for (const auto& t : kTags)
    if (t.tag == tag) return &t;
  return nullptr;
}

// One date alone does not describe an absence, so it counts as none.
AwayDates away_of(const std::optional<Date>& from, const std::optional<Date>& until) {
  if (from && until) return std::pair{*from, *until};
  return std::nullopt;
}

// Four fields separated by bars. order_tracked appends the stage name as a fifth and later reads
// fields by position, so adding or reordering one here breaks its comparison.
std::string shipment_fingerprint(const Shipment& s) {
  return s.tag + "|" + some(s.from) + "|" + some(s.until) + "|" + (s.while_away ? "true" : "false");
}

// A body announced as too long is refused before it is read.
std::string opening_error(const http::Error& e) {
  return e.kind == http::Error::Kind::TooLarge ? std::string("Tracking response is too large") : std::string(kUnreachable);
}

http::Headers key_header(std::string_view name, const Key& value) {
  http::Headers headers;
  headers.emplace_back(std::string(name), http::HeaderValue(std::string(value.view())));
  return headers;
}

// The provider's key, read where the secret store may wait on the keyring.
rt::Task<std::expected<Key, std::string>> read_key(std::shared_ptr<const organizer::Organizer> store,
                                                   std::string provider) {
  // The closure owns a reference to the organizer, which keeps it alive for as long as the
  // blocking read runs.
  auto reading = rt::blocking([store = std::move(store), provider]() { return store->key(provider); });
  co_return co_await std::move(reading);
}

}  // namespace

// ---- delivery-window stages ----

Stage Stage::of(const std::optional<Date>& from, const std::optional<Date>& until, const Date& today) {
  // The order of the tests matters. For a window from the 10th to the 12th: Waiting up to the 8th,
  // Tomorrow on the 9th, Window on the 10th and 11th, LastDay on the 12th, Overdue1 on the 13th
  // and 14th, Overdue3 from the 15th to the 18th, Lapsed from the 19th. A window of one day gives
  // Today on that day, which is why Today is tested before LastDay.
  if (!from) return {NoDates};
  const Date last = until.value_or(*from);
  const Date tomorrow = plus_days(today, 1);
  if (tomorrow < *from) return {Waiting};
  if (tomorrow == *from) return {Tomorrow};
  if (today == *from && last == *from) return {Today};
  if (today < last) return {Window};
  if (today == last) return {LastDay};
  const long d = (sys(today) - sys(last)).count();
  if (d < 3) return {Overdue1};
  if (d < 7) return {Overdue3};
  return {Lapsed};
}

std::string_view Stage::name() const {
  // Indexed by the stage value, so the order must follow the enumerators. order_tracked compares
  // these names with the one in the stored fingerprint; a renamed stage would look like a change
  // of stage.
  static constexpr std::string_view names[] = {"nodates", "waiting", "tomorrow", "today",   "window",
                                               "lastday", "overdue1", "overdue3", "lapsed"};
  return names[value];
}

std::string span(const std::optional<Date>& from, const std::optional<Date>& until) {
  if (!from) return "unknown";
  // A window that starts and ends on the same day is shown as one date.
  if (!until || *until == *from) return from->text();
  return from->text() + "\u2013" + until->text();
}

std::string Stage::status(const std::optional<Date>& from, const std::optional<Date>& until,
                          const Date& today) const {
  const std::string window = span(from, until);
  const long past = from ? days_past(until.value_or(*from), today) : 0;
  switch (value) {
    case NoDates: return "Waiting for delivery details";
    case Waiting:
    case Window: return "Expected " + window;
    case Tomorrow: return "Arriving tomorrow (" + window + ")";
    case Today: return "Expected today";
    case LastDay: return "Last expected day (" + window + ")";
    case Overdue1:
    case Overdue3: return "Overdue by " + days_text(past) + " (expected " + window + ")";
    case Lapsed:
      // Lapsed is reached in two ways: seven days past the window, or 45 days without dates.
      // Whether `from` is set tells them apart, here and in alert.
      return from ? "No delivery confirmation a week past " + window + "; stopped watching"
                  : "No delivery details arrived in 45 days; stopped watching";
  }
  return {};
}

std::optional<std::string> Stage::alert(std::string_view label, const std::optional<Date>& from,
                                        const std::optional<Date>& until, const Date& today) const {
  const std::string l(label);
  const std::string window = span(from, until);
  const long past = from ? days_past(until.value_or(*from), today) : 0;
  switch (value) {
    // These stages ask nothing of the owner, so entering one produces no notice.
    case NoDates:
    case Waiting:
    case Window: return std::nullopt;
    case Tomorrow: return l + ": arriving tomorrow (" + window + ")";
    case Today: return l + ": expected today";
    case LastDay: return l + ": last expected day is today";
    case Overdue1: return l + ": overdue by " + days_text(past);
    case Overdue3: return l + ": overdue by " + days_text(past) + "; check with the merchant";
    case Lapsed:
      return from ? l + ": a week past the expected window (" + window +
                        ") with no delivery confirmation; stopped watching."
                  : l + ": no delivery details arrived in 45 days; stopped watching";
  }
  return std::nullopt;
}

Date today_of(clock::LocalTime now) {
  // The date changes at midnight in the offset carried by `now`, not at 08:00; the 08:00 rule in
  // order_schedule affects just the time of the next check.
  return Date{std::chrono::year_month_day(std::chrono::floor<days>(now.wall()))};
}

// Works from the dates saved on the order, without any request. Unlike order_tracked it does not
// look at the previous fingerprint, so the notice is filled in on each call while the stage has
// one.
Observation order_schedule(const Item& item, clock::LocalTime now, const clock::Zone& zone) {
  const auto* order = std::get_if<ItemKind::Order>(&item.watch.value);
  if (!order) {
    Observation ended;
    ended.status = "Not an order";
    ended.notice = "Not an order";
    ended.fingerprint = "expired";
    ended.finished = true;
    return ended;
  }
  const Date today = today_of(now);
  std::optional<Date> from, until;
  Stage stage;
  std::string status;
  if (order->expected_from) {
    from = order->expected_from;
    // A missing end becomes the start, so the stage, the texts and the fingerprint all see the
    // same one-day window.
    until = order->expected_until.value_or(*order->expected_from);
    stage = Stage::of(from, until, today);
    status = stage.status(from, until, today);
  } else if (now.instant > item.created_at.instant + seconds(3'888'000)) {
    stage = {Stage::Lapsed};
    status = "No delivery details arrived in 45 days; stopped watching";
  } else {
    stage = {Stage::NoDates};
    status = stage.status(from, until, today);
  }
  Observation obs;
  obs.status = std::move(status);
  // Four fields, one fewer than order_tracked writes. When a tracking id takes over from the
  // dates, that difference in count tells it there is no earlier estimate to compare with.
  obs.fingerprint = "schedule|" + some(from) + "|" + some(until) + "|" + std::string(stage.name());
  obs.notice = stage.alert(order->merchant, from, until, today);
  obs.finished = stage.value == Stage::Lapsed;
  // The working day starts at 08:00: today's when it is still ahead, else tomorrow's.
  const auto wall = std::chrono::floor<seconds>(now.wall());
  const auto midnight = std::chrono::floor<days>(wall);
  auto eight = midnight + std::chrono::hours(8);
  // At exactly 08:00:00 the next check moves to tomorrow; otherwise it would be due at the very
  // moment it was computed. At 07:30 it is today at 08:00, at 14:00 it is tomorrow at 08:00.
  if (wall >= eight) eight += days(1);
  const auto resolved = zone.resolve(eight);
  using K = clock::Zone::Resolved::Kind;
  // If the zone says that 08:00 does not exist on that day, there is no instant to use, and the
  // check is set twelve hours after now instead.
  obs.next_check = resolved.kind == K::Skipped ? clock::LocalTime::at(now.instant + seconds(43'200), zone)
                                               : clock::LocalTime::at(resolved.first, zone);
  return obs;
}

// ---- reading the services' answers ----

bool tag_actionable(std::string_view tag) {
  const TagInfo* t = tag_info(tag);
  return t && t->actionable;
}

// Returned as a value rather than an error, so the watch ends with a status and a notice instead
// of counting as a failed check.
Observation expired(std::string_view message) {
  Observation obs;
  obs.status = std::string(message);
  obs.notice = std::string(message);
  obs.fingerprint = "expired";
  obs.finished = true;
  return obs;
}

std::string status_error(long status) {
  if (status == 401 || status == 403) return "Tracking key was rejected; check credentials and plan access";
  if (status == 404) return "Tracking not found; check the identifier and provider account";
  if (status == 429) return "Tracking provider rate limit reached; checks will back off";
  return "Tracking provider returned HTTP " + std::to_string(status);
}

std::expected<Shipment, std::string> shipment(const Json& response, std::string_view tracking_id, AwayDates away) {
  const Json* data = member(response, "data");
  const Json* nested = data ? member(*data, "tracking") : nullptr;
  // Gives `record` something to refer to when the answer has no data. The id lookup below then
  // fails and the caller gets an error.
  const Json empty = Json::object();
  // The record is accepted either under data.tracking or directly under data.
  const Json& record = nested && nested->is_object() ? *nested : data ? *data : empty;
  auto id = text_at(record, {"id"});
  // An answer about another package must not update this item, so the id has to be present and
  // equal byte for byte.
  if (!id || *id != tracking_id) return std::unexpected("Tracking response did not match the requested package");
  auto tag = text_at(record, {"tag"});
  if (!tag) return std::unexpected("Package status is unavailable");
  const TagInfo* info = tag_info(*tag);
  if (!info) return std::unexpected("Package provider returned an unknown status");
  // A single estimate fills whichever end of the window is missing. With datetime on 5 May and
  // only datetime_max on 8 May, the window is 5 to 8 May. With datetime_min alone, the end becomes
  // the start. With datetime_max alone, `from` stays empty and no estimate is shown.
  std::optional<Date> single = date_at(record, {"latest_estimated_delivery", "datetime"});
  if (!single) single = date_at(record, {"courier_estimated_delivery_date", "estimated_delivery_date"});
  Shipment s;
  s.tag = *tag;
  s.terminal = info->terminal;
  s.from = date_at(record, {"latest_estimated_delivery", "datetime_min"});
  if (!s.from) s.from = single;
  s.until = date_at(record, {"latest_estimated_delivery", "datetime_max"});
  if (!s.until) s.until = single;
  if (!s.until) s.until = s.from;
  // True when the delivery window and the absence share at least one day, both ends included: a
  // window from the 10th to the 12th meets an absence from the 12th to the 20th. A window that
  // runs backwards or a terminal tag does not count.
  s.while_away = away && s.from && *s.from <= away->second && (!s.until || *s.from <= *s.until) && s.until &&
                 *s.until >= away->first && !s.terminal;
  s.text = std::string(info->phrase);
  if (s.from) {
    s.text += " \u00b7 estimated " + s.from->text();
    if (s.until && *s.until != *s.from) s.text += "\u2013" + s.until->text();
  }
  if (s.while_away) s.text += " \u00b7 may arrive while you\u2019re away";
  return s;
}

// Finds the one entry that is this flight, checks it for plausibility and words its state. Zero or
// several candidates are an error, so a watch is not tied to a guess.
std::expected<Observation, std::string> flight(const Json& response, const Item& item, clock::LocalTime now) {
  const auto* f = std::get_if<ItemKind::Flight>(&item.watch.value);
  if (!f) return std::unexpected("Not a flight");
  const Json* list = member(response, "flights");
  if (!list || !list->is_array()) return std::unexpected("Flight provider returned no flight list");
  constexpr std::string_view kNoMatch =
      "No unique flight match. Check the flight number, scheduled departure time, and destination.";
  const Json* match = nullptr;
  size_t matches = 0;
  for (const Json& el : *list) {
    bool ok = false;
    if (item.provider_id) {
      // Once an id is stored it decides alone; destination and departure time are no longer
      // compared, so a rescheduled flight is still found.
      ok = text_at(el, {"fa_flight_id"}) == *item.provider_id;
    } else {
      bool to_destination = false;
      // The destination may match in any of the three code forms, without regard to case.
      for (auto key : {"code", "code_iata", "code_icao"}) {
        auto code = text_at(el, {"destination", key});
        if (code && equal_ascii_nocase(*code, f->destination)) {
          to_destination = true;
          break;
        }
      }
      bool on_time = false;
      if (auto out = time_at(el, "scheduled_out")) {
        const auto secs = std::chrono::duration_cast<seconds>(out->instant - f->departure_at.instant);
        // Whole minutes, cut toward zero: a difference of 120 minutes 59 seconds still matches,
        // 121 minutes does not. An entry without a readable scheduled_out cannot match this way.
        on_time = std::abs(secs.count() / 60) <= 120;
      }
      ok = to_destination && on_time;
    }
    if (ok) {
      ++matches;
      match = &el;
    }
  }
  // A further page could hold another candidate, so without a stored id its mere presence means
  // the match is not known to be unique. `match` is dereferenced only after this test, when
  // exactly one entry has set it.
  if (matches != 1 || (!item.provider_id && path(response, {"links", "next"}) &&
                       path(response, {"links", "next"})->is_string()))
    return std::unexpected(std::string(kNoMatch));
  // This id goes back in the observation; with it stored on the item, later checks use the id
  // branch above.
  auto id = text_at(*match, {"fa_flight_id"});
  if (!id || id->empty()) return std::unexpected("Flight has no stable identifier");
  auto flag = [&](std::string_view key) {
    const Json* v = member(*match, key);
    // A missing or non-boolean field reads as false.
    return v && v->is_boolean() && v->get<bool>();
  };
  const bool cancelled = flag("cancelled"), diverted = flag("diverted");
  const auto landed = time_at(*match, "actual_on");
  // A landing more than five minutes in the future, or more than two hours before the planned
  // departure, is treated as a faulty answer instead of ending the watch.
  if (landed && (landed->instant > now.instant + seconds(300) ||
                 landed->instant < f->departure_at.instant - seconds(7'200)))
    return std::unexpected("Provider returned an inconsistent landing time");
  auto estimate = time_at(*match, "estimated_on");
  if (!estimate) estimate = time_at(*match, "scheduled_on");

  Observation obs;
  obs.provider_id = *id;
  // The order sets the precedence: cancelled wins over everything, and a confirmed landing wins
  // over diverted. A diverted flight therefore stays active until it has landed, then finishes
  // with "(diverted)" in its status.
  if (cancelled) {
    obs.status = "Cancelled";
    obs.fingerprint = "Cancelled";
    obs.notice = "Your flight was cancelled. The landing reminder has stopped.";
    obs.finished = true;
  } else if (landed) {
    obs.status = "Landed at " + offset_text(*landed) + (diverted ? " (diverted)" : "");
    obs.fingerprint = obs.status;
    obs.notice = "FlightAware reports: " + obs.status + ".\n" + item.notes;
    obs.finished = true;
  } else if (diverted) {
    obs.status = "Diverted; waiting for confirmed landing";
    obs.fingerprint = "diverted";
    obs.notice = "Your flight was diverted. The landing watch is still active.";
  } else if (estimate) {
    obs.status = "Estimated landing " + offset_text(*estimate);
    // The estimate is left out of the fingerprint, so a landing time that keeps shifting updates
    // the status but leaves the fingerprint alone.
    obs.fingerprint = "flying";
  } else {
    obs.status = "Waiting for confirmed landing";
    obs.fingerprint = "flying";
  }
  return obs;
}

std::expected<Observation, std::string> package(const Json& response, const Item& item) {
  const auto* p = std::get_if<ItemKind::Package>(&item.watch.value);
  if (!p) return std::unexpected("Not a package");
  auto s = shipment(response, p->tracking_id, away_of(p->away_from, p->away_until));
  if (!s) return std::unexpected(std::move(s.error()));
  Observation obs;
  obs.status = s->text;
  obs.fingerprint = shipment_fingerprint(*s);
  // Quiet progress such as InTransit updates the status without a notice, unless the parcel may
  // arrive during the absence.
  if (s->while_away || tag_actionable(s->tag)) obs.notice = "AfterShip reports: " + s->text + ".";
  obs.finished = s->terminal;
  return obs;
}

// Combines the provider's answer with the order's own dates and compares the outcome with the
// fingerprint from the previous check to decide whether there is news.
std::expected<Observation, std::string> order_tracked(const Json& response, const Item& item,
                                                      clock::LocalTime now) {
  const auto* o = std::get_if<ItemKind::Order>(&item.watch.value);
  if (!o) return std::unexpected("Not an order");
  if (!item.provider_id) return std::unexpected("Order has no tracking id");
  auto s = shipment(response, *item.provider_id, away_of(o->away_from, o->away_until));
  if (!s) return std::unexpected(std::move(s.error()));
  const Date today = today_of(now);
  std::optional<Date> from, until;
  // Both ends come from the same source. If the provider lacks either one, the pair saved on the
  // order is used instead of a mixture.
  if (s->from && s->until) {
    from = s->from;
    until = s->until;
  } else {
    from = o->expected_from;
    until = o->expected_until ? o->expected_until : o->expected_from;
  }
  const Stage stage = Stage::of(from, until, today);

  std::vector<std::string_view> parts;
  std::string_view stored = item.fingerprint;
  // Cuts the stored fingerprint at the bars: "InTransit|None|None|false|waiting" gives five parts.
  // Text without a bar gives a single part, an empty one included. The parts are views into
  // item.fingerprint.
  for (size_t at = 0;;) {
    size_t bar = stored.find('|', at);
    parts.push_back(stored.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  const std::string new_from = some(s->from), new_until = some(s->until);
  bool estimate_changed = false, stage_changed = true;
  // Any other count means the fingerprint was not written by this function, for example
  // "registered" or one from order_schedule. No change of estimate is claimed then, and the stage
  // counts as new.
  if (parts.size() == 5) {
    // A first estimate replacing None is not announced as a change; one that moves or disappears
    // is.
    estimate_changed = parts[1] != "None" && (parts[1] != new_from || parts[2] != new_until);
    stage_changed = parts[4] != stage.name();
  }

  Observation obs;
  obs.status = s->text;
  obs.fingerprint = shipment_fingerprint(*s) + "|" + std::string(stage.name());
  // At most one notice is given, in this order: news from the carrier or a clash with the absence,
  // then a changed estimate, then a new stage. While the tag is actionable the other two are not
  // mentioned.
  if (s->while_away || tag_actionable(s->tag)) {
    obs.notice = "AfterShip reports: " + s->text + ".";
  } else if (estimate_changed) {
    // Unwraps the stored start date for display: Some(X) becomes X. The old end of the window is
    // not shown.
    std::string_view old = parts[1];
    while (old.starts_with("Some(")) old.remove_prefix(5);
    while (old.ends_with(")")) old.remove_suffix(1);
    obs.notice = o->merchant + ": delivery estimate changed to " + span(from, until) + " (was " + std::string(old) + ")";
  } else if (stage_changed) {
    obs.notice = stage.alert(o->merchant, from, until, today);
  }
  const bool inside = from && *from <= today && until && today <= *until;
  // An hourly check is requested outside the delivery window. Inside it, both end days included,
  // or while a delivery is under way or was attempted, next_check is left unset.
  if (!inside && s->tag != "AttemptFail" && s->tag != "OutForDelivery") obs.next_check = now.plus(seconds(3'600));
  obs.finished = s->terminal;
  return obs;
}

// ---- the exchanges ----

Client Client::from_environment() {
  Client c;
  const char* as = std::getenv(kAftershipBaseSetting);
  const char* fa = std::getenv(kFlightawareBaseSetting);
  const char* ca = std::getenv(kCaFileSetting);
  // A variable that is set but empty counts as unset, so it selects the default base.
  c.aftership_base = as && *as ? as : std::string(kDefaultAftershipBase);
  c.flightaware_base = fa && *fa ? fa : std::string(kDefaultFlightawareBase);
  // A redirect then comes back as its 3xx status, which get reports as an error, and the request
  // with its key header is not repeated at another address.
  c.options.follow_redirects = false;
  c.options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  c.options.max_body_bytes = kMaxResponseBytes;
  // Nothing of the app's own beside the key (and a body's type) goes to the services.
  c.options.send_user_agent = false;
  c.options.decompress = false;
  if (ca && *ca) c.options.ca_file = std::filesystem::path(ca);
  return c;
}

const Client& client() {
  // Built on the first call and shared from then on; later changes to the environment have no
  // effect. Initialization of a local static is thread-safe.
  static const Client shared = Client::from_environment();
  return shared;
}

// Builds an address below the configured base. Anything but https with a host is refused here,
// before a request that carries the key can be made.
std::expected<std::string, std::string> join_url(std::string_view base, const std::vector<std::string>& segments) {
  auto url = korvelith_core::url::parse(base);
  if (!url || url->scheme != "https" || !url->host || !url->can_take_segments())
    return std::unexpected(std::string(kBadUrl));
  // A base ending in a slash has an empty last segment; keeping it would put two slashes before
  // the first new segment.
  url->pop_if_empty();
  for (const auto& segment : segments) {
    url->push_segment(segment);
    // A segment of dots would be resolved away by a client: spelled out, it stays one
    // segment under the API's path.
    if (!segment.empty() && segment.find_first_not_of('.') == std::string::npos) {
      // ".." becomes "%2E%2E" and replaces the segment just pushed.
      std::string encoded;
      for (size_t i = 0; i < segment.size(); ++i) encoded += "%2E";
      url->path.back() = std::move(encoded);
    }
  }
  return url->href();
}

std::expected<std::string, std::string> aftership_url(const Client& client, const std::vector<std::string>& segments) {
  return join_url(client.aftership_base, segments);
}

// Takes the stream by reference across suspensions, so the caller must keep it alive until the
// task is done; get and post hold it in their own frames.
rt::Task<std::expected<Json, std::string>> read_bounded(http::BodyStream& response) {
  std::string body;
  for (;;) {
    auto piece = co_await response.next();
    // Three outcomes: an error, an empty optional at the end of the body, or the next piece.
    if (!piece) {
      if (piece.error().kind == http::Error::Kind::TooLarge)
        co_return std::unexpected(std::string("Tracking response is too large"));
      co_return std::unexpected(std::string("Could not read tracking response"));
    }
    if (!*piece) break;
    // Tested before appending, so the buffer stays within the limit even when the length was not
    // announced up front.
    if (body.size() + (*piece)->size() > kMaxResponseBytes)
      co_return std::unexpected(std::string("Tracking response is too large"));
    body += **piece;
  }
  auto parsed = korvelith_core::json::parse(body);
  if (!parsed) co_return std::unexpected(std::string("Tracking provider returned invalid JSON"));
  co_return std::move(*parsed);
}

// Arguments are taken by value because a coroutine may resume after the caller's variables are
// gone; copies in its frame last until it ends.
rt::Task<std::expected<Json, std::string>> get(Client client, std::string url, std::string header, Key value,
                                               korvelith_core::CancelToken cancel) {
  http::Request request("GET", std::move(url), key_header(header, value));
  auto opened = co_await http::open_stream(std::move(request), client.options, std::move(cancel));
  if (!opened) co_return std::unexpected(opening_error(opened.error()));
  // A status outside 200 to 299 is turned into an error without reading the body.
  if (opened->status() < 200 || opened->status() > 299) co_return std::unexpected(status_error(opened->status()));
  co_return co_await read_bounded(*opened);
}

rt::Task<std::expected<Posted, std::string>> post(Client client, std::string url, std::string header, Key value,
                                                  Json body, korvelith_core::CancelToken cancel) {
  http::Headers headers = key_header(header, value);
  headers.emplace_back("Content-Type", http::HeaderValue(std::string("application/json")));
  http::Request request("POST", std::move(url), std::move(headers), korvelith_core::json::dump(body));
  auto opened = co_await http::open_stream(std::move(request), client.options, std::move(cancel));
  if (!opened) co_return std::unexpected(opening_error(opened.error()));
  const long status = opened->status();
  // The remaining 4xx answers are let through with their body, because register_aftership needs
  // the code and message inside to tell an existing tracking from a refusal. A body that is not
  // JSON still ends as an error.
  if (status == 401 || status == 403 || status == 429 || status >= 500) co_return std::unexpected(status_error(status));
  auto read = co_await read_bounded(*opened);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Posted posted;
  posted.status = status;
  posted.body = std::move(*read);
  co_return posted;
}

// Gets a provider id for a tracking number, either by creating the tracking or, if the service
// already has it, by looking it up.
rt::Task<std::expected<std::string, std::string>> register_aftership(Client client, Key key,
                                                                     organizer::Tracking tracking,
                                                                     korvelith_core::CancelToken cancel) {
  auto url = aftership_url(client, {"trackings"});
  if (!url) co_return std::unexpected(std::move(url.error()));
  Json body = Json::object();
  body["tracking_number"] = tracking.number;
  // The carrier is sent only when known.
  if (tracking.carrier) body["slug"] = *tracking.carrier;
  auto posted = co_await post(client, *url, "as-api-key", key, std::move(body), cancel);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  const Json& answer = posted->body;
  if (posted->status >= 200 && posted->status <= 299) {
    // The id is looked for in three places, and the first that is not empty wins.
    for (auto keys : {std::initializer_list<std::string_view>{"data", "tracking", "id"},
                      std::initializer_list<std::string_view>{"tracking", "id"},
                      std::initializer_list<std::string_view>{"data", "id"}}) {
      if (auto id = text_at(answer, keys); id && !id->empty()) co_return *id;
    }
    co_return std::unexpected(std::string("AfterShip registered the tracking but returned no id"));
  }
  const Json* code = path(answer, {"meta", "code"});
  // This code is handled as "already registered", so the existing entry is searched for by number
  // instead of failing.
  if (code && code->is_number_integer() && code->get<long long>() == 4003) {
    constexpr std::string_view kNotReturned = "AfterShip reports the tracking exists but did not return it";
    korvelith_core::url::Url lookup = *korvelith_core::url::parse(*url);
    const std::pair<std::string, std::string> pairs[] = {{"tracking_numbers", tracking.number}};
    korvelith_core::url::set_query_pairs(lookup, pairs);
    auto found = co_await get(client, lookup.href(), "as-api-key", key, cancel);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const Json* list = path(*found, {"data", "trackings"});
    // The list is accepted under data or at the top level.
    if (!list || !list->is_array()) list = path(*found, {"trackings"});
    if (!list || !list->is_array()) co_return std::unexpected(std::string(kNotReturned));
    for (const Json& el : *list) {
      auto number = text_at(el, {"tracking_number"});
      // The first entry with the right number settles the search: its id is returned, or an error
      // if it has none. Entries with other numbers are skipped.
      if (!number || !equal_ascii_nocase(*number, tracking.number)) continue;
      auto id = text_at(el, {"id"});
      if (id && !id->empty()) co_return *id;
      co_return std::unexpected(std::string(kNotReturned));
    }
    co_return std::unexpected(std::string(kNotReturned));
  }
  std::string detail;
  if (auto message = text_at(answer, {"meta", "message"}); message && !message->empty())
    detail = ": " + first_chars(*message, 160);
  else
    detail = " (HTTP " + std::to_string(posted->status) + ")";
  co_return std::unexpected("AfterShip refused the tracking number" + detail);
}

// Runs one check for one item. The age limit is tested before the key is read, so a watch that has
// run out ends even when no key can be read and costs no request.
rt::Task<organizer::CheckOutcome> check(Client client, std::shared_ptr<const organizer::Organizer> organizer,
                                        Item item, clock::LocalTime now, korvelith_core::CancelToken cancel) {
  auto ended = [&](clock::Instant limit) { return now.instant > limit; };
  if (const auto* f = std::get_if<ItemKind::Flight>(&item.watch.value)) {
    // 172,800 seconds are 48 hours, counted from the planned departure, while packages and tracked
    // orders count from the item's creation. Exactly at the limit the watch still runs.
    if (ended(f->departure_at.instant + seconds(172'800)))
      co_return expired("Flight watch expired after 48 hours. Review the flight manually.");
    auto key = co_await read_key(organizer, "flightaware");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto url = join_url(client.flightaware_base, {item.provider_id.value_or(f->ident)});
    if (!url) co_return std::unexpected(std::move(url.error()));
    korvelith_core::url::Url address = *korvelith_core::url::parse(*url);
    std::vector<std::pair<std::string, std::string>> query;
    if (item.provider_id) {
      // Tells the service that the path holds its own flight id and not a flight number.
      query.emplace_back("ident_type", "fa_flight_id");
    } else {
      // A flight number recurs, so the search covers twelve hours either side of the planned
      // departure. It asks for one page; if the answer points to a next one, flight refuses the
      // match.
      query.emplace_back("start", offset_text(clock::LocalTime::at(f->departure_at.instant - seconds(43'200))));
      query.emplace_back("end", offset_text(clock::LocalTime::at(f->departure_at.instant + seconds(43'200))));
      query.emplace_back("max_pages", "1");
    }
    korvelith_core::url::set_query_pairs(address, query);
    auto answer = co_await get(client, address.href(), "x-apikey", std::move(*key), cancel);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return flight(*answer, item, now);
  }
  if (const auto* p = std::get_if<ItemKind::Package>(&item.watch.value)) {
    // 2,592,000 seconds are 30 days.
    if (ended(item.created_at.instant + seconds(2'592'000)))
      co_return expired("Package watch expired after 30 days. Review the shipment manually.");
    auto key = co_await read_key(organizer, "aftership");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto url = aftership_url(client, {"trackings", p->tracking_id});
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto answer = co_await get(client, *url, "as-api-key", std::move(*key), cancel);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return package(*answer, item);
  }
  if (const auto* o = std::get_if<ItemKind::Order>(&item.watch.value)) {
    if (item.provider_id) {
      // 5,184,000 seconds are 60 days. This limit applies to orders with a provider id; those
      // followed by dates end through order_schedule.
      if (ended(item.created_at.instant + seconds(5'184'000)))
        co_return expired("Order watch expired after 60 days. Review the shipment manually.");
      auto key = co_await read_key(organizer, "aftership");
      if (!key) co_return std::unexpected(std::move(key.error()));
      auto url = aftership_url(client, {"trackings", *item.provider_id});
      if (!url) co_return std::unexpected(std::move(url.error()));
      auto answer = co_await get(client, *url, "as-api-key", std::move(*key), cancel);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      co_return order_tracked(*answer, item, now);
    }
    // A failed registration is returned as an error. Once item.failures has reached 3,
    // registration is no longer tried and the order falls through to its dates.
    if (o->tracking && o->track_wanted && item.failures < 3) {
      // Without a key the service is not configured and the dates are followed instead.
      auto key = co_await read_key(organizer, "aftership");
      if (key) {
        auto id = co_await register_aftership(client, std::move(*key), *o->tracking, cancel);
        if (!id) co_return std::unexpected(std::move(id.error()));
        Observation obs;
        obs.status = "Tracking registered with AfterShip";
        obs.fingerprint = "registered";
        obs.provider_id = std::move(*id);
        // The new id is useful only once it is stored on the item, so another check is requested
        // at once; it then takes the branch above and fetches the real status.
        obs.next_check = now;
        co_return obs;
      }
    }
    co_return order_schedule(item, now);
  }
  co_return std::unexpected(std::string(kNotAWatch));
}

// Not a coroutine: the client and the item are copied into the check now, so the task
// outlives both this tracker (set_tracker may drop it) and the caller's item.
rt::Task<organizer::CheckOutcome> Services::check(std::shared_ptr<const organizer::Organizer> organizer,
                                                  const Item& item, clock::LocalTime now,
                                                  korvelith_core::CancelToken cancel) const {
  return tracking::check(client_, std::move(organizer), item, now, std::move(cancel));
}

}  // namespace korvelith_agent::tracking
