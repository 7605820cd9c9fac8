#pragma once

// The organizer's records and their JSON forms: the inbox's items, what an item is and
// watches, the owner's actions on one, and the inbox file that holds the whole list.
// The records fix shapes and encodings only; every rule for changing them is the store's.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/scheduler.hpp"

namespace korvelith_agent::organizer {

enum class FollowUpKind { Reply, Deadline, Return, Event, Task };

// A calendar date without time or zone; JSON text "YYYY-MM-DD".
struct Date {
  std::chrono::year_month_day ymd;
  std::string text() const;
  static std::optional<Date> parse(std::string_view text);
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date& a, const Date& b) { return a.ymd <=> b.ymd; }
};

// A carrier's parcel reference as a mail gave it.
struct Tracking {
  std::optional<std::string> carrier;  // a short lower-case code: "ups", "usps", "fedex", "dhl"
  std::string number;
  friend bool operator==(const Tracking&, const Tracking&) = default;
};

// What an item is and watches, tagged `kind` in JSON. Two kinds are equal when every
// field is; date-times by instant, whatever offsets they carry.
struct ItemKind {
  struct Commitment {
    friend bool operator==(const Commitment&, const Commitment&) = default;
  };
  struct FollowUp {
    FollowUpKind follow_up = FollowUpKind::Task;
    // The mail it was found in; none for one proposed from notes or the calendar.
    std::optional<std::string> account, message_id, thread_id;
    std::optional<std::string> quote;  // the source's own line; left out of JSON when absent
    friend bool operator==(const FollowUp&, const FollowUp&) = default;
  };
  struct Flight {
    std::string ident;  // as the flight-data service knows it
    clock::LocalTime departure_at;
    std::string destination;  // IATA or ICAO airport code
    friend bool operator==(const Flight& a, const Flight& b) {
      return a.ident == b.ident && a.departure_at.instant == b.departure_at.instant && a.destination == b.destination;
    }
  };
  struct Package {
    std::string tracking_id;  // the parcel-tracking service's id of an existing tracking
    std::optional<Date> away_from, away_until;  // the owner's days away, in the delivery place's calendar
    friend bool operator==(const Package&, const Package&) = default;
  };
  struct Order {
    std::string merchant;
    std::optional<std::string> order_ref;
    std::vector<std::string> items;
    std::optional<Date> expected_from, expected_until;  // one expected day stands in both
    std::optional<Tracking> tracking;
    bool track_wanted = false;  // the owner asked, accepting it, for it to be tracked
    std::optional<Date> away_from, away_until;
    std::string account, message_id, thread_id;  // the mail it came from
    friend bool operator==(const Order&, const Order&) = default;
  };
  using Value = std::variant<Commitment, FollowUp, Flight, Package, Order>;
  Value value;
  friend bool operator==(const ItemKind&, const ItemKind&) = default;
};

// One inbox entry with its state. No equality of its own: items are compared by the
// fields a caller means.
struct Item {
  std::string id;  // "item-" and lowercase hexadecimal digits
  std::string title;
  std::string notes;
  std::string source;
  std::optional<std::string> source_url;
  std::optional<clock::LocalTime> due_at;
  ItemKind watch;
  clock::LocalTime created_at;
  bool done = false;                              // closed
  std::optional<clock::LocalTime> snoozed_until;  // the owner's snooze or reminder time
  std::optional<clock::LocalTime> last_checked;   // the last provider check of a watch
  std::optional<clock::LocalTime> next_check;     // none: not a live watch
  std::string status;                             // "Open", "Waiting", "Dismissed", ...
  std::optional<std::string> last_error;
  bool monitoring_finished = false;  // the provider watch has ended
  uint64_t revision = 0;             // raised by every change of state
  std::optional<std::string> provider_id;
  std::string fingerprint;  // the last noticed state, so that only a change raises a notice
  std::optional<std::string> pending_notice;
  std::optional<clock::LocalTime> notified_at;  // the last delivery, or failed attempt
  uint32_t failures = 0;                        // consecutive failed provider checks
  bool proposed = false;                        // filed by the assistant as a proposal
  std::optional<std::string> draft;             // the drafted reply of a follow-up
  bool kept = false;                            // reopened by the owner: never closed by expiry
  // The delivery of the pending notice to "main", kept on disk so that a kill neither
  // loses nor repeats its post: the text whose post began (owed until confirmed) and
  // when, and the text confirmed in "main". Marks of another text are stale. Written only
  // when set; readers that do not know them ignore them.
  std::optional<std::string> posting_notice;
  std::optional<clock::LocalTime> posting_since;
  std::optional<std::string> posted_notice;

  // A proposal still waiting for the owner.
  bool is_proposal() const { return proposed && !done; }
};

// The fields of a new entry, as an owner's surface or a tool gives them; flattened into
// an item's top level.
struct CreateItem {
  std::string title;
  std::string notes;
  std::string source;
  std::optional<std::string> source_url;
  std::optional<clock::LocalTime> due_at;
  ItemKind watch;
};

// An owner's action on one entry, tagged `action` in JSON.
struct ItemAction {
  struct Complete {};
  struct Reopen {};
  struct Snooze {
    clock::LocalTime until;
  };
  struct Remind {
    clock::LocalTime at;
  };
  struct Delete {};
  struct Accept {
    bool track = false;
    std::optional<Date> away_from, away_until;
  };
  struct Dismiss {};
  using Value = std::variant<Complete, Reopen, Snooze, Remind, Delete, Accept, Dismiss>;
  Value value;
};

// The entry with every key in its written order, an absent value as null (but an absent
// follow-up `quote`, which is left out). Compact text of it is a tool's result, pretty text
// an element of the inbox file, and a json::Json of it (keys sorted) what listings carry.
korvelith_core::json::OrderedJson to_json(const Item& item);
// `carrier` (text or null), then `number`.
korvelith_core::json::OrderedJson to_json(const Tracking& tracking);

// The inbox file's text: the list in stored order as pretty JSON ("[]" when empty).
std::string inbox_text(const std::vector<Item>& items);
// The whole list in the inbox file. A missing file is an empty list; a file that cannot
// be read (text that is not UTF-8 included) gives the read's own error; a file that is not
// one array of sound items gives "read inbox: {e}" with the place, and nothing of it is
// taken.
std::expected<std::vector<Item>, std::string> read_inbox(const std::filesystem::path& path);
// Replaces the inbox file by the list as a whole, creating its folder (owner-only) first:
// the folder's error text, or "save inbox: {e}".
std::expected<void, std::string> write_inbox(const std::filesystem::path& path, const std::vector<Item>& items);

}  // namespace korvelith_agent::organizer

// The JSON forms, read through the one record decoder. A commitment ignores keys beside
// `kind`; the other kinds refuse keys that are not theirs.
template <>
struct korvelith_core::decode::Enumeration<korvelith_agent::organizer::FollowUpKind> {
  static constexpr std::array<std::string_view, 5> tokens{"reply", "deadline", "return", "event", "task"};
};
template <>
struct korvelith_core::decode::Text<korvelith_agent::organizer::Date> {
  static constexpr std::string_view expecting = "a date YYYY-MM-DD";
  static std::expected<korvelith_agent::organizer::Date, std::string> parse(std::string_view text) {
    if (auto d = korvelith_agent::organizer::Date::parse(text)) return *d;
    return std::unexpected("input is not a date YYYY-MM-DD");
  }
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::Tracking> {
  using R = korvelith_agent::organizer::Tracking;
  static constexpr std::string_view expecting = "struct Tracking";
  static constexpr auto fields = std::tuple{field("carrier", &R::carrier), required("number", &R::number)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemKind::Commitment> {
  static constexpr std::string_view expecting = "struct variant ItemKind::Commitment";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemKind::FollowUp> {
  using R = korvelith_agent::organizer::ItemKind::FollowUp;
  static constexpr std::string_view expecting = "struct variant ItemKind::FollowUp";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{required("follow_up", &R::follow_up), field("account", &R::account),
                 field("message_id", &R::message_id), field("thread_id", &R::thread_id), field("quote", &R::quote)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemKind::Flight> {
  using R = korvelith_agent::organizer::ItemKind::Flight;
  static constexpr std::string_view expecting = "struct variant ItemKind::Flight";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{required("ident", &R::ident), required("departure_at", &R::departure_at),
                                            required("destination", &R::destination)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemKind::Package> {
  using R = korvelith_agent::organizer::ItemKind::Package;
  static constexpr std::string_view expecting = "struct variant ItemKind::Package";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{required("tracking_id", &R::tracking_id),
                                            field("away_from", &R::away_from), field("away_until", &R::away_until)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemKind::Order> {
  using R = korvelith_agent::organizer::ItemKind::Order;
  static constexpr std::string_view expecting = "struct variant ItemKind::Order";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{required("merchant", &R::merchant),   field("order_ref", &R::order_ref),
                 field("items", &R::items),            field("expected_from", &R::expected_from),
                 field("expected_until", &R::expected_until), field("tracking", &R::tracking),
                 field("track_wanted", &R::track_wanted), field("away_from", &R::away_from),
                 field("away_until", &R::away_until), required("account", &R::account),
                 required("message_id", &R::message_id), required("thread_id", &R::thread_id)};
};
template <>
struct korvelith_core::decode::Tagged<korvelith_agent::organizer::ItemKind::Value> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum ItemKind";
  static constexpr std::array<std::string_view, 5> tokens{"commitment", "follow_up", "flight", "package", "order"};
};
template <>
struct korvelith_core::decode::Kind<korvelith_agent::organizer::ItemKind> {
  static bool read(Reader& r, korvelith_agent::organizer::ItemKind& out) {
    return Kind<korvelith_agent::organizer::ItemKind::Value>::read(r, out.value);
  }
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::CreateItem> {
  using R = korvelith_agent::organizer::CreateItem;
  static constexpr std::string_view expecting = "struct CreateItem";
  static constexpr auto fields = std::tuple{required("title", &R::title),        field("notes", &R::notes),
                                            field("source", &R::source),         field("source_url", &R::source_url),
                                            field("due_at", &R::due_at),         required("watch", &R::watch)};
};
// An item's own keys; the rest are its CreateItem's, read once its own are complete.
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::Item> {
  using R = korvelith_agent::organizer::Item;
  static constexpr std::string_view expecting = "struct Item";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{required("id", &R::id),
                                            required("created_at", &R::created_at),
                                            required("done", &R::done),
                                            field("snoozed_until", &R::snoozed_until),
                                            field("last_checked", &R::last_checked),
                                            field("next_check", &R::next_check),
                                            required("status", &R::status),
                                            field("last_error", &R::last_error),
                                            required("monitoring_finished", &R::monitoring_finished),
                                            required("revision", &R::revision),
                                            field("provider_id", &R::provider_id),
                                            field("fingerprint", &R::fingerprint),
                                            field("pending_notice", &R::pending_notice),
                                            field("notified_at", &R::notified_at),
                                            field("failures", &R::failures),
                                            field("proposed", &R::proposed),
                                            field("draft", &R::draft),
                                            field("kept", &R::kept),
                                            field("posting_notice", &R::posting_notice),
                                            field("posting_since", &R::posting_since),
                                            field("posted_notice", &R::posted_notice)};
  using Rest = korvelith_agent::organizer::CreateItem;
  static void rest(R& item, Rest&& fields) {
    item.title = std::move(fields.title);
    item.notes = std::move(fields.notes);
    item.source = std::move(fields.source);
    item.source_url = std::move(fields.source_url);
    item.due_at = std::move(fields.due_at);
    item.watch = std::move(fields.watch);
  }
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemAction::Complete> {
  static constexpr std::string_view expecting = "unit variant ItemAction::Complete";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemAction::Reopen> {
  static constexpr std::string_view expecting = "unit variant ItemAction::Reopen";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemAction::Snooze> {
  static constexpr std::string_view expecting = "struct variant ItemAction::Snooze";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{required("until", &korvelith_agent::organizer::ItemAction::Snooze::until)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemAction::Remind> {
  static constexpr std::string_view expecting = "struct variant ItemAction::Remind";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{required("at", &korvelith_agent::organizer::ItemAction::Remind::at)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemAction::Delete> {
  static constexpr std::string_view expecting = "unit variant ItemAction::Delete";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemAction::Accept> {
  using R = korvelith_agent::organizer::ItemAction::Accept;
  static constexpr std::string_view expecting = "struct variant ItemAction::Accept";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{field("track", &R::track), field("away_from", &R::away_from),
                                            field("away_until", &R::away_until)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::ItemAction::Dismiss> {
  static constexpr std::string_view expecting = "unit variant ItemAction::Dismiss";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Tagged<korvelith_agent::organizer::ItemAction::Value> {
  static constexpr std::string_view tag = "action";
  static constexpr std::string_view expecting = "internally tagged enum ItemAction";
  static constexpr std::array<std::string_view, 7> tokens{"complete", "reopen", "snooze", "remind",
                                                          "delete",   "accept", "dismiss"};
};
template <>
struct korvelith_core::decode::Kind<korvelith_agent::organizer::ItemAction> {
  static bool read(Reader& r, korvelith_agent::organizer::ItemAction& out) {
    return Kind<korvelith_agent::organizer::ItemAction::Value>::read(r, out.value);
  }
};
