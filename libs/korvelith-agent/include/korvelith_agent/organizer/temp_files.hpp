#pragma once

// The temporary files of the organizer's saves.

#include <filesystem>

namespace korvelith_agent::organizer {

// Removes the temporary file that a save of `target` cut short by a kill left beside it;
// nothing else would. A removal that fails is one line on standard error.
void sweep_temp(const std::filesystem::path& target);

}  // namespace korvelith_agent::organizer
