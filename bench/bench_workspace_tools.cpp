// The workspace search tools over a generated tree of 5,000 files, called through the
// registry as a run calls them: by name, by name with a time window, and by content.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_agent/tools.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
using Clock = std::chrono::steady_clock;
using korvelith_core::json::Json;

namespace {
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main() {
  constexpr int kFiles = 5000;
  korvelith_testing::TempDir dir;
  // Resolves links in the temporary path, so the tools' root and the root argument passed below
  // are the same real path.
  const auto root = std::filesystem::canonical(dir.path());
  for (int i = 0; i < kFiles; ++i) {
    // 50 and 7 share no factor, so the files spread over 350 folders, 14 or 15 in each.
    const auto folder = root / ("project-" + std::to_string(i % 50)) / ("part-" + std::to_string(i % 7));
    std::string text;
    for (int line = 0; line < 20; ++line)
      text += "line " + std::to_string(line) + " of note " + std::to_string(i) + (line == 7 && i % 100 == 0 ? " needle\n" : "\n");
    korvelith_testing::write_file(folder / ("note-" + std::to_string(i) + ".md"), text);
  }

  const auto registry = tools::ToolRegistry::builtin();
  tools::ToolContext ctx;
  ctx.roots = {tools::workspace::Root{root}};
  // Taken after the files are written, so they are all recent enough for the 60-minute window.
  ctx.now = clock::LocalTime::now();
  ctx.result_budget = 12000;
  auto time_calls = [&](const char* label, const char* tool, Json args) {
    constexpr int kCalls = 5;
    const auto found = registry.get(tool);
    const auto run = [&] {
      return korvelith_core::rt::block_on(tools::ToolRegistry::dispatch(found, ctx, {"c", tool, args}));
    };
    (void)run();  // warm the page cache
    auto t = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = run();
      // A failed call is reported but still counts in the average, and the exit code stays 0.
      if (r.is_error) std::printf("%s failed: %s\n", label, r.text.c_str());
    }
    std::printf("%s over %d files: %.1f ms per call\n", label, kFiles, since(t) / kCalls);
  };
  // The text note-49 occurs in 111 of the file names: note-49 itself, 490 to 499 and 4900 to 4999.
  time_calls("search_files (name, no window)", "search_files", Json{{"query", "note-49"}});
  time_calls("search_files (every file, 60-minute window)", "search_files", Json{{"modified_within_minutes", 60}});
  time_calls("search_in_files", "search_in_files", Json{{"query", "needle"}, {"root", root.string()}});
  korvelith_core::rt::shutdown();
  return 0;
}
