// Listing sessions and building prompt tails over a large conversation store:
// 1,000 sessions of 1,000 rows each, opened cold from disk and then served from memory.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_agent/session.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
using Clock = std::chrono::steady_clock;

namespace {
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main() {
  constexpr int kSessions = 1000;
  constexpr int kRows = 1000;
  korvelith_testing::TempDir dir;
  const auto sessions_dir = dir / "sessions";
  {
    // Written straight as lines: appending a million rows one open() at a time would
    // measure the file system, not the store.
    std::filesystem::create_directories(sessions_dir);
    for (int s = 0; s < kSessions; ++s) {
      std::string text;
      for (int r = 1; r <= kRows; ++r) {
        transcript::TranscriptRow row;
        row.seq = static_cast<uint64_t>(r);
        row.id = transcript::new_row_id();
        row.role = r % 2 ? oai::Role::User : oai::Role::Assistant;
        row.content = "message number " + std::to_string(r) + " of a conversation about nothing in particular";
        row.created_at = "2025-03-01T09:30:05.123Z";
        row.run_id = "run-1";
        if (r == 600) {
          row.kind = transcript::RowKind::Compaction;
          row.role = oai::Role::System;
          row.through_seq = 590;
        }
        text += row.to_line();
        text += '\n';
      }
      korvelith_testing::write_file(sessions_dir / ("s" + std::to_string(s) + ".jsonl"), text);
    }
  }
  auto store = session::SessionStore::open(sessions_dir).value();
  auto t = Clock::now();
  auto first = store->list();
  std::printf("list (cold, loads %zu sessions of %d rows): %.1f ms\n", first.size(), kRows, since(t));
  t = Clock::now();
  constexpr int kLists = 20;
  for (int i = 0; i < kLists; ++i) (void)store->list();
  std::printf("list (warm): %.2f ms per call\n", since(t) / kLists);

  t = Clock::now();
  size_t rows = 0;
  for (const auto& s : first) {
    auto session = store->get(s.key).value();
    rows += session->transcript().tail_for_prompt().second.size();
  }
  std::printf("tail_for_prompt over %zu sessions: %.3f ms per call (%zu rows copied)\n", first.size(),
              since(t) / double(first.size()), rows);
  return 0;
}
