#pragma once

// The owner's organizer: commitments and alerts. This holds what the assistant's turn
// loop and the agent API use of it, kept in memory: the organizer's own store (its file,
// reminders, tracking checks and tools) replaces it whole.

#include <array>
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
  std::string status;   // "Open", "Waiting", "Dismissed", ...
  bool proposed = false;  // filed by the assistant as a proposal

  // A proposal still waiting for the owner.
  bool is_proposal() const { return proposed && !done; }
};

// The entry as events carry it: its fields in order, `due_at` only when set.
korvelith_core::json::OrderedJson to_json(const Item& item);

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
struct korvelith_core::decode::Record<korvelith_agent::organizer::Watch::Order> {
  static constexpr std::string_view expecting = "struct variant ItemKind::Order";
  static constexpr auto fields = std::tuple{required("merchant", &korvelith_agent::organizer::Watch::Order::merchant)};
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
