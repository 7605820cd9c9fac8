#pragma once

// The computer's own calendar as the host offers it to the agent. The platform's
// calendar layer implements it; until then no host has one, and the agent only asks
// whether the host offers one at all.

namespace korvelith_agent::calendar_view {

class LocalCalendar {
 public:
  virtual ~LocalCalendar() = default;
};

}  // namespace korvelith_agent::calendar_view
