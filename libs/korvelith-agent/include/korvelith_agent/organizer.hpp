#pragma once

// The owner's organizer: commitments and alerts. This holds what the assistant's turn
// loop reads of it; the organizer's store, reminders and tools build on it.

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

class Organizer {
 public:
  // A copy of every entry, in stored order.
  std::vector<Item> list() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  void put(Item item) {
    std::lock_guard lock(mu_);
    for (auto& it : items_) {
      if (it.id == item.id) {
        it = std::move(item);
        return;
      }
    }
    items_.push_back(std::move(item));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Item> items_;
};

}  // namespace korvelith_agent::organizer
