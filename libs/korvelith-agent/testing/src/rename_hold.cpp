/*
 * Defines the process's own renameat, which counts renames to a watched file name and can stop one
 * at a chosen name before passing it on. Hold and Watch objects set process-wide state that the
 * function looks up on each call. A second object of the same type replaces the name set by the
 * first.
 */
#include "korvelith_agent_testing/rename_hold.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <korvelith_core/runtime.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> name;  // held while set
  bool held = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

struct Watched {
  std::mutex mu;
  std::optional<std::string> name;
  int renames = 0, on_runtime = 0;
};

Watched& watched() {
  static Watched w;
  return w;
}

}  // namespace

namespace rename_hold {

Hold::Hold(std::string name) {
  std::lock_guard lock(gate().mu);
  gate().name = std::move(name);
  // The flag is cleared here and not on release, so wait_held still returns true after a held
  // rename has gone on.
  gate().held = false;
}

Hold::~Hold() { release(); }

bool Hold::wait_held(std::chrono::milliseconds limit) const {
  std::unique_lock lock(gate().mu);
  return gate().changed.wait_for(lock, limit, [] { return gate().held; });
}

void Hold::release() {
  {
    std::lock_guard lock(gate().mu);
    gate().name.reset();
  }
  gate().changed.notify_all();
}

Watch::Watch(std::string name) {
  std::lock_guard lock(watched().mu);
  watched().renames = watched().on_runtime = 0;
  watched().name = std::move(name);
}

Watch::~Watch() {
  std::lock_guard lock(watched().mu);
  watched().name.reset();
}

int Watch::renames() const {
  std::lock_guard lock(watched().mu);
  return watched().renames;
}

int Watch::on_runtime() const {
  std::lock_guard lock(watched().mu);
  return watched().on_runtime;
}

}  // namespace rename_hold

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  {
    // Counting comes before the gate and under its own lock, so a rename that is being held has
    // already been counted and the counts can still be read.
    std::lock_guard lock(watched().mu);
    if (watched().name && std::filesystem::path(to).filename() == *watched().name) {
      ++watched().renames;
      if (korvelith_core::rt::on_runtime_thread()) ++watched().on_runtime;
    }
  }
  {
    std::unique_lock lock(gate().mu);
    if (gate().name && std::filesystem::path(to).filename() == *gate().name) {
      gate().held = true;
      gate().changed.notify_all();
      const std::string name = *gate().name;
      // The wait compares with a copy because release() empties the shared name; a new Hold for
      // another name ends it too.
      gate().changed.wait(lock, [&] { return gate().name != name; });
    }
  }
  using Fn = int (*)(int, const char*, int, const char*);
  // RTLD_NEXT finds the definition after this one; a default lookup could return this function and
  // recurse.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat"));
  return real(from_dir, from, to_dir, to);
}
