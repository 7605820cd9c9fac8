#pragma once

// A background task's outcome noted from a task on the runtime: the activity file is
// written and synced at each note, so the note is made on the blocking pool.

#include <korvelith_core/runtime.hpp>

#include <string>

#include "korvelith_agent/state/activity.hpp"

namespace korvelith_agent::agent {

class Agent;

// `Background::note_activity` on the blocking pool; the agent must outlive the wait.
korvelith_core::rt::Task<void> note_activity_off_runtime(Agent& agent, activity::Task task, bool ok,
                                                         std::string detail);

}  // namespace korvelith_agent::agent
