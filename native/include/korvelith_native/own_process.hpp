#pragma once

// The app's own process as the platform keeps it: where its executable is, ending on a
// termination request in order, and starting itself again.

#include <expected>
#include <filesystem>
#include <string>

namespace korvelith_native {

// The running executable's path.
std::expected<std::filesystem::path, std::string> current_executable();

// From now on SIGINT and SIGTERM no longer end the process at once: they wake
// wait_for_end_request() (whichever thread the kernel hands the signal to). Once per process.
std::expected<void, std::string> catch_end_requests();
// Waits for a termination request; catch_end_requests() must have succeeded.
void wait_for_end_request();
// Asks the process to end, as a termination request from outside would.
void request_end();

// Replaces the process with a new run of `executable` (the app's own, as recorded at
// start: after an update /proc/self/exe still names the replaced file) and the same
// arguments; returns only when that fails.
void restart_self(const std::filesystem::path& executable, int argc, char** argv);

}  // namespace korvelith_native
