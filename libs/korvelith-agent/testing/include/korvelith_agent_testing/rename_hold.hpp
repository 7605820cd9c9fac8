#pragma once

// Holds the rename that puts a saved file in place, so a test can look at what waits for
// a save while one is under way. Linking it replaces the C library's renameat for the
// whole test program; every other rename passes straight through.

#include <chrono>
#include <string>

namespace rename_hold {

class Hold {
 public:
  // Holds every rename onto a file named `name` (in any folder) until release().
  explicit Hold(std::string name);
  ~Hold();  // releases
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Until a rename onto the file is held, for `limit` at most; whether one is.
  [[nodiscard]] bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void release();
};

// Counts the renames onto a file named `name` (in any folder) while it lives, and those
// of them made on one of the runtime's threads: a save there holds a thread every task
// of the app needs.
class Watch {
 public:
  explicit Watch(std::string name);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  int renames() const;
  int on_runtime() const;
};

}  // namespace rename_hold
