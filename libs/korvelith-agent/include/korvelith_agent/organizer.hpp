#pragma once

// The owner's organizer: commitments and alerts. This holds what the assistant's turn
// loop reads of it; the organizer's store, reminders and tools build on it.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <korvelith_core/json.hpp>

#include "korvelith_agent/clock.hpp"

namespace korvelith_agent::organizer {

enum class FollowUpKind { Reply, Deadline, Return, Event, Task };

// What an entry is about (its "watch", tagged "kind" in JSON).
struct Watch {
  struct Commitment {};
  struct FollowUp {
    FollowUpKind kind = FollowUpKind::Task;
  };
  struct Flight {};
  struct Package {};
  struct Order {
    std::string merchant;
  };
  using Value = std::variant<Commitment, FollowUp, Flight, Package, Order>;
  Value value;
};

struct Item {
  std::string id;
  std::string title;
  std::string notes;
  std::string source;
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

// The organizer's store as the agent reads it; the organizer's own module implements it.
class Organizer {
 public:
  virtual ~Organizer() = default;
  // A copy of every entry, in stored order, taken under the organizer's lock.
  virtual std::vector<Item> list() const = 0;
};

}  // namespace korvelith_agent::organizer
