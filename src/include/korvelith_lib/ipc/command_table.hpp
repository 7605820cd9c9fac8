#pragma once

// The names of the app's own commands and where each one runs. This list is the one
// place that says which commands exist: the dispatcher answers exactly these names, and
// a body can be installed only for a name listed here, on the thread listed here.

#include <cstddef>
#include <span>
#include <string_view>

namespace korvelith_lib::ipc {

enum class Runs {
  Main,   // to completion on the main thread, inside the dispatcher
  Async,  // as a detached task on the shared runtime
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
};

// Every command, grouped by the area that implements it.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match over the whole name; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

// Position of `spec` in command_table().
std::size_t command_index(const CommandSpec& spec);

}  // namespace korvelith_lib::ipc
