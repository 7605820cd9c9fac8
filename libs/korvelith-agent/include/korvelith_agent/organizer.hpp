#pragma once

// The owner's organizer: commitments and alerts. This holds what the assistant's turn
// loop, the agent API and the inbox action use of it, kept in memory: the owner's
// actions, the bookkeeping of tracking checks, expiry and due reminders. The organizer's
// own store (its file, follow-up stages, proposals and tools) replaces it whole.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/secret.hpp>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/host.hpp"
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

// What an entry is about (its "watch", tagged "kind" in JSON).
struct Watch {
  struct Commitment {
    friend bool operator==(const Commitment&, const Commitment&) = default;
  };
  struct FollowUp {
    FollowUpKind kind = FollowUpKind::Task;
    friend bool operator==(const FollowUp&, const FollowUp&) = default;
  };
  struct Flight {
    friend bool operator==(const Flight&, const Flight&) = default;
  };
  struct Package {
    friend bool operator==(const Package&, const Package&) = default;
  };
  struct Order {
    std::string merchant;
    bool track_wanted = false;  // the owner asked, accepting it, for it to be tracked
    std::optional<Date> away_from, away_until;
    friend bool operator==(const Order&, const Order&) = default;
  };
  using Value = std::variant<Commitment, FollowUp, Flight, Package, Order>;
  Value value;
  friend bool operator==(const Watch&, const Watch&) = default;
};

struct Item {
  std::string id;
  std::string title;
  std::string notes;
  std::string source;
  std::optional<std::string> source_url;
  std::optional<clock::LocalTime> due_at;
  Watch watch;
  clock::LocalTime created_at;
  bool done = false;    // closed
  std::optional<clock::LocalTime> snoozed_until;  // the owner's snooze or reminder time
  std::optional<clock::LocalTime> last_checked;   // the last provider check of a watch
  std::optional<clock::LocalTime> next_check;     // none: not a live watch
  std::string status;   // "Open", "Waiting", "Dismissed", ...
  std::optional<std::string> last_error;
  bool monitoring_finished = false;  // the provider watch has ended
  uint64_t revision = 0;             // raised by every change of state
  std::optional<std::string> provider_id;
  std::string fingerprint;  // the last noticed state, so that only a change raises a notice
  std::optional<std::string> pending_notice;
  std::optional<clock::LocalTime> notified_at;  // the last delivery, or failed attempt
  uint32_t failures = 0;                        // consecutive failed provider checks
  bool proposed = false;  // filed by the assistant as a proposal
  bool kept = false;      // reopened by the owner: never closed by expiry

  // A proposal still waiting for the owner.
  bool is_proposal() const { return proposed && !done; }
};

// The entry as the owner's surfaces and events carry it: every field in order, an absent
// one as null.
korvelith_core::json::OrderedJson to_json(const Item& item);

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

// What one successful provider check of a watch saw.
struct Observation {
  std::string status;
  std::string fingerprint;
  std::optional<std::string> notice;  // told to the owner when the fingerprint changed
  std::optional<std::string> provider_id;
  std::optional<clock::LocalTime> next_check;  // none: the kind's default interval
  bool finished = false;
};
// A check's outcome: what it saw, or the provider's failure.
using CheckOutcome = std::expected<Observation, std::string>;

inline constexpr std::string_view kDeliveryFailedText = "Notification delivery failed; will retry in 15 minutes";

// The fields of a new entry, as an owner's surface gives them.
struct CreateItem {
  std::string title;
  std::string notes;
  std::string source;
  std::optional<std::string> source_url;
  std::optional<clock::LocalTime> due_at;
  Watch watch;
};

// The tracking services whose keys the owner stores, and their secret-store entries.
inline constexpr std::string_view kTrackingProviders[] = {"aftership", "flightaware"};
inline constexpr size_t kMaxTrackingKeyBytes = 4096;
inline constexpr size_t kMaxItems = 1000;

// The organizer's entries, held in memory under its own lock, and the tracking services'
// keys in the agent's secret store. Safe for many callers at once.
class Organizer {
 public:
  // Without a secret store no key can be read or stored.
  explicit Organizer(std::shared_ptr<host::SecretStore> secrets = nullptr) : secrets_(std::move(secrets)) {}
  virtual ~Organizer() = default;
  Organizer(const Organizer&) = delete;
  Organizer& operator=(const Organizer&) = delete;

  // A copy of every entry, in stored order, taken under the organizer's lock.
  virtual std::vector<Item> list() const;
  // Files a new entry after checking its fields ("Use a title of 1–240 characters and notes
  // under 16000 characters", "Source links must use HTTPS or HTTP without credentials",
  // "Choose a future reminder time", the refusals of follow-ups and orders, the tracking
  // key of a flight or package, "Inbox is full; delete completed items before adding
  // more"); an open entry with the same fields is answered instead of a second one.
  std::expected<Item, std::string> create(CreateItem fields, clock::LocalTime now) const;
  // Puts the entry in place (replacing the one of its id).
  void put(Item item) const;
  // A copy of the first entry of that id.
  std::optional<Item> get(std::string_view id) const;

  // The owner's action on the first entry of that id: "No such inbox item", "Accept or
  // dismiss this proposal first", "Choose a reminder within the next year", "This item
  // is not a proposal", "Only a proposal can be dismissed", the away-dates refusal, or the
  // save's failure. Accepting an order starts its watch at `now`.
  std::expected<void, std::string> act(std::string_view id, const ItemAction& action, clock::LocalTime now) const;
  // Records a check's outcome on the entry it was made for, unless the entry changed or
  // closed meanwhile: a failure backs the watch off and raises "Tracking needs attention:
  // {e}" once per distinct error.
  std::expected<void, std::string> observe(const Item& item, const CheckOutcome& outcome, clock::LocalTime now) const;
  // Closes the entries whose time passed on an earlier calendar day; copies of them.
  std::expected<std::vector<Item>, std::string> expire(clock::LocalTime now) const;
  // Sets the reminders that came due and gives the entries whose notice goes out now
  // (never within 15 minutes of a failed attempt).
  std::expected<std::vector<Item>, std::string> notices(clock::LocalTime now) const;
  // The notice of that copy (same id, revision and text) was delivered at `at`.
  std::expected<void, std::string> acknowledge(const Item& delivered, clock::LocalTime at) const;
  // The notice of that copy could not be delivered: it stays pending for a retry.
  std::expected<void, std::string> delivery_failed(const Item& item, clock::LocalTime at) const;

  // The provider's stored key: "Unknown tracking provider", "Cannot open tracking
  // credentials", or "Connect {provider} in tracking settings first" when none or a
  // blank one is stored. Never logged or shown.
  std::expected<korvelith_core::SecretString, std::string> key(std::string_view provider) const;
  bool configured(std::string_view provider) const { return key(provider).has_value(); }
  // Stores the owner's input trimmed, or forgets the key when it is blank; the input is
  // refused ("Invalid API key") over 4,096 bytes or with a control character, before
  // trimming.
  std::expected<void, std::string> set_key(std::string_view provider, std::string_view input) const;

 protected:
  // Where a changed list is kept before it replaces the one in memory (nowhere here:
  // the organizer's own store writes its file); a failure leaves both as they were.
  virtual std::expected<void, std::string> save(const std::vector<Item>& items) const;

 private:
  // Runs `change` on a copy of the list under the lock, saves the copy and swaps it in;
  // nothing changes when either fails.
  template <class F>
  auto transaction(F change) const -> decltype(change(std::declval<std::vector<Item>&>()));

  std::shared_ptr<host::SecretStore> secrets_;
  mutable std::mutex mu_;
  mutable std::vector<Item> items_;
};

}  // namespace korvelith_agent::organizer

// The JSON forms a surface sends: a new entry with its watch tagged `kind`, the variants'
// fields that this organizer keeps (other keys of the full forms are read past).
template <>
struct korvelith_core::decode::Enumeration<korvelith_agent::organizer::FollowUpKind> {
  static constexpr std::array<std::string_view, 5> tokens{"reply", "deadline", "return", "event", "task"};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::Watch::Commitment> {
  static constexpr std::string_view expecting = "struct variant ItemKind::Commitment";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::Watch::FollowUp> {
  static constexpr std::string_view expecting = "struct variant ItemKind::FollowUp";
  static constexpr auto fields =
      std::tuple{required("follow_up", &korvelith_agent::organizer::Watch::FollowUp::kind)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::Watch::Flight> {
  static constexpr std::string_view expecting = "struct variant ItemKind::Flight";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::organizer::Watch::Package> {
  static constexpr std::string_view expecting = "struct variant ItemKind::Package";
  static constexpr auto fields = std::tuple{};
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
struct korvelith_core::decode::Record<korvelith_agent::organizer::Watch::Order> {
  using R = korvelith_agent::organizer::Watch::Order;
  static constexpr std::string_view expecting = "struct variant ItemKind::Order";
  static constexpr auto fields = std::tuple{required("merchant", &R::merchant), field("track_wanted", &R::track_wanted),
                                            field("away_from", &R::away_from), field("away_until", &R::away_until)};
};
template <>
struct korvelith_core::decode::Tagged<korvelith_agent::organizer::Watch::Value> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum ItemKind";
  static constexpr std::array<std::string_view, 5> tokens{"commitment", "follow_up", "flight", "package", "order"};
};
template <>
struct korvelith_core::decode::Kind<korvelith_agent::organizer::Watch> {
  static bool read(Reader& r, korvelith_agent::organizer::Watch& out) {
    return Kind<korvelith_agent::organizer::Watch::Value>::read(r, out.value);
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
