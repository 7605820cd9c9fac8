#pragma once

// The application context: the manifest's identity, windows and page policy together
// with the embedded page table, built once at start-up on its own thread with a large
// stack.

#include "korvelith_lib/shell/pages.hpp"
#include "korvelith_native/web_shell.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvelith_lib::context {

inline constexpr std::size_t kBuilderStackBytes = 8 * 1024 * 1024;

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string description;
  std::string package_name;
  std::vector<korvelith_native::WindowSpec> windows;  // created at launch
  std::string content_security_policy;
  const pages::AssetTable* assets = nullptr;
};

// Builds the context from the manifest and the embedded pages. Throws when the built-in
// data is unusable (no main page, or one that does not decompress).
AppContext build();

// Runs `builder` on a new thread with an 8 MiB stack and waits for it. When the thread
// cannot be created, start-up stops with "unable to create thread with 8MiB stack: …";
// when the builder fails, one line goes to standard error and the process exits at once
// with status 101.
AppContext build_on_thread(const std::function<AppContext()>& builder = build);

}  // namespace korvelith_lib::context
