#pragma once

namespace korvelith_lib {

// Runs the desktop app on the calling (main) thread; returns the process exit status.
int run(int argc, char** argv);

}  // namespace korvelith_lib
