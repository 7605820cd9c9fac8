#pragma once

// The owner's organizer: commitments and alerts, kept in the inbox file of the state
// folder. The store with its owner actions and limits, the bookkeeping of tracking
// checks, expiry and due reminders, and the small checks other parts share.

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <korvelith_core/secret.hpp>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/organizer/proposals.hpp"
#include "korvelith_agent/organizer/records.hpp"
#include "korvelith_agent/organizer/stages.hpp"

namespace korvelith_agent::organizer {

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

// The tracking services whose keys the owner stores, and their secret-store entries.
inline constexpr std::string_view kTrackingProviders[] = {"aftership", "flightaware"};
inline constexpr size_t kMaxTrackingKeyBytes = 4096;
inline constexpr size_t kMaxItems = 1000;
// What a card's notes and its source link may hold, in bytes.
inline constexpr size_t kMaxNotesBytes = 16'000;
inline constexpr size_t kMaxSourceBytes = 2'000;
// How many watches one request for due checks hands out.
inline constexpr size_t kMaxDueWatches = 8;

// A new item id: "item-" and 1 to 8 lowercase hexadecimal digits. Nothing compares it
// with the ids in use.
std::string new_item_id();
// `text` holds 1 to `max_bytes` bytes, each an ASCII letter or digit, "-" or "_": else
// "Invalid tracking identifier".
std::expected<void, std::string> identifier(std::string_view text, size_t max_bytes);
// An http or https link to a host, naming no user or password.
bool safe_url(std::string_view text);
// Both away dates or neither, the end on or after the start: else "Supply both away
// dates, with the end on or after the start".
std::expected<void, std::string> away_dates(const std::optional<Date>& from, const std::optional<Date>& until);
// A title as proposals are matched against the inbox: lower-cased, its runs of letters
// and digits (any script) joined by single spaces ("Call Bob — re: Q3!" → "call bob re q3").
std::string normalised_title(std::string_view title);

// The orderings other parts present items in, for stable sorts: due watches by
// `next_check`, those without one first; open commitments by `due_at` (dateless last),
// then `created_at`; proposals newest first.
bool watch_order(const Item& a, const Item& b);
bool commitment_order(const Item& a, const Item& b);
bool proposal_order(const Item& a, const Item& b);

// The owner's inbox: the list of items, kept in memory and mirrored whole in its file,
// and the tracking services' keys in the agent's secret store. Every change runs on a
// copy under one lock, is written to the file, and only then replaces the list; a
// change that fails leaves both as they were. Safe for many callers at once.
class Organizer {
 public:
  // The store on the inbox file at `path` (missing: an empty inbox, nothing written until
  // the first change): the file's read error, or "read inbox: {e}". Without a secret
  // store no key can be read or stored.
  static std::expected<std::shared_ptr<Organizer>, std::string> open(std::filesystem::path path,
                                                                    std::shared_ptr<host::SecretStore> secrets);
  Organizer(std::filesystem::path path, std::shared_ptr<host::SecretStore> secrets, std::vector<Item> items)
      : path_(std::move(path)), secrets_(std::move(secrets)), items_(std::move(items)) {}
  Organizer(const Organizer&) = delete;
  Organizer& operator=(const Organizer&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of every entry, in stored order.
  std::vector<Item> list() const;
  // Files a new entry after checking its fields ("Use a title of 1–240 characters and notes
  // under 16000 characters", "Source links must use HTTPS or HTTP without credentials",
  // "Choose a future reminder time", the refusals of follow-ups and orders, a flight's or
  // package's identifiers, airport code, departure or away dates and its service's key,
  // "Inbox is full; delete completed items before adding more"); an open entry with the
  // same fields is answered instead of a second one, and nothing is written.
  std::expected<Item, std::string> create(CreateItem fields, clock::LocalTime now) const;
  // A copy of the first entry of that id.
  std::optional<Item> get(std::string_view id) const;

  // The owner's action on the first entry of that id: "No such inbox item", "Accept or
  // dismiss this proposal first", "Choose a reminder within the next year", "This item
  // is not a proposal", "Only a proposal can be dismissed", the away-dates refusal, or the
  // save's failure. Accepting an order starts its watch at `now`.
  std::expected<void, std::string> act(std::string_view id, const ItemAction& action, clock::LocalTime now) const;
  // Copies of the open watches whose check is due at `now` (not proposals, not finished,
  // `next_check` come, any snooze ended), oldest `next_check` first, at most eight.
  std::vector<Item> due_watches(clock::LocalTime now) const;
  // Records a check's outcome on the entry it was made for, unless the entry changed or
  // closed meanwhile: a failure backs the watch off and raises "Tracking needs attention:
  // {e}" once per distinct error.
  std::expected<void, std::string> observe(const Item& item, const CheckOutcome& outcome, clock::LocalTime now) const;
  // Closes the entries whose time passed on an earlier calendar day; copies of them.
  std::expected<std::vector<Item>, std::string> expire(clock::LocalTime now) const;
  // Moves each unsnoozed follow-up to its current stage (a new stage rewrites its status,
  // may set its notice, and raises its revision), sets the reminders that came due, and
  // gives the entries whose notice goes out now (never within 15 minutes of a failed
  // attempt). A call that changes nothing writes nothing.
  std::expected<std::vector<Item>, std::string> notices(clock::LocalTime now) const;
  // The notice of that copy (same id, revision and text) was delivered at `at`.
  std::expected<void, std::string> acknowledge(const Item& delivered, clock::LocalTime at) const;
  // The notice of that copy could not be delivered: it stays pending for a retry.
  std::expected<void, std::string> delivery_failed(const Item& item, clock::LocalTime at) const;

  // The four operations below write the inbox file before they answer: callers on the
  // runtime run them on the blocking pool.
  // Files the facts of one order email (validated first, their error unchanged): merges
  // them into the first order card they match by reference and merchant, tracking number
  // or message id, or adds a proposed card; "Inbox is full; delete completed items before
  // adding more" only when none matches. Dismissed proposals older than 90 days are
  // dropped on the way, whatever the outcome.
  std::expected<ProposalOutcome, std::string> propose_order(const OrderFacts& facts, clock::LocalTime now) const;
  // The same for a follow-up: mail facts match the card of their account and thread,
  // facts from a conversation the first card of a similar title or quote. A return or
  // event whose day is past is ignored without touching the store.
  std::expected<ProposalOutcome, std::string> propose_follow_up(const FollowUpFacts& facts,
                                                                clock::LocalTime now) const;
  // Closes ("Replied") every open, accepted reply follow-up of a mail thread for which
  // `test` says the owner has answered; copies of the closed entries. `test` runs under
  // the store's lock and must not call back into it.
  std::expected<std::vector<Item>, std::string> resolve_replied(
      const std::function<bool(const Item&)>& test) const;
  // Stores a drafted reply on the first entry of that id (none clears it): "No such inbox
  // item".
  std::expected<void, std::string> set_draft(std::string_view id, std::optional<std::string> draft) const;

  // The provider's stored key: "Unknown tracking provider", "Cannot open tracking
  // credentials", or "Connect {provider} in tracking settings first" when none or a
  // blank one is stored. Never logged or shown.
  std::expected<korvelith_core::SecretString, std::string> key(std::string_view provider) const;
  bool configured(std::string_view provider) const { return key(provider).has_value(); }
  // Stores the owner's input trimmed, or forgets the key when it is blank; the input is
  // refused ("Invalid API key") over 4,096 bytes or with a control character, before
  // trimming.
  std::expected<void, std::string> set_key(std::string_view provider, std::string_view input) const;

 private:
  // Writes `copy` unless its file text is the current list's; under the lock.
  std::expected<void, std::string> save(const std::vector<Item>& copy) const;
  // Runs `change` on a copy of the list under the lock, saves the copy and swaps it in;
  // nothing changes when either fails.
  template <class F>
  auto transaction(F change) const -> decltype(change(std::declval<std::vector<Item>&>()));
  // An id no entry of `items` has, so that a new one shadows none.
  static std::string unused_id(const std::vector<Item>& items);

  std::filesystem::path path_;
  std::shared_ptr<host::SecretStore> secrets_;
  mutable std::mutex mu_;  // from the copy to the swap, the file write included
  mutable std::vector<Item> items_;
};

template <class F>
auto Organizer::transaction(F change) const -> decltype(change(std::declval<std::vector<Item>&>())) {
  std::lock_guard lock(mu_);
  auto copy = items_;
  auto result = change(copy);
  if (!result) return result;
  if (auto saved = save(copy); !saved) return std::unexpected(std::move(saved.error()));
  items_ = std::move(copy);
  return result;
}

}  // namespace korvelith_agent::organizer
