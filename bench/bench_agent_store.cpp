// Listing sessions and building prompt tails over a large conversation store:
// 1,000 sessions of 1,000 rows each (or as many sessions as the first argument says),
// opened cold from disk and then served from memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "korvelith_agent/state/session.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
using Clock = std::chrono::steady_clock;

namespace {
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  const int kSessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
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
  // Today's full read, as listing did it: every transcript opened with all its rows.
  auto t = Clock::now();
  size_t full_rows = 0;
  for (int s = 0; s < kSessions; ++s)
    full_rows += transcript::Transcript::open(sessions_dir / ("s" + std::to_string(s) + ".jsonl")).value().len();
  const double full = since(t);
  std::printf("full read of %d sessions (%zu rows): %.1f ms\n", kSessions, full_rows, full);

  // The first list ever reads each transcript once and keeps an outline of it.
  {
    auto first_store = session::SessionStore::open(sessions_dir).value();
    t = Clock::now();
    (void)first_store->list();
    std::printf("list (first ever, outlines every transcript): %.1f ms\n", since(t));
  }
  // A fresh store, as in a new process: it lists from the outlines.
  auto store = session::SessionStore::open(sessions_dir).value();
  t = Clock::now();
  auto first = store->list();
  const double cold = since(t);
  std::printf("list (cold, %zu sessions of %d rows): %.1f ms\n", first.size(), kRows, cold);
  std::printf("list cold / full read: %.3f   (target <= 0.10)\n", cold / full);
  t = Clock::now();
  constexpr int kLists = 20;
  for (int i = 0; i < kLists; ++i) (void)store->list();
  const double warm = since(t) / kLists;
  std::printf("list (warm): %.2f ms per call\n", warm);

  // Another writer appends a row to every transcript: a new process carries each outline
  // on from where it ended instead of reading the transcript again.
  for (int s = 0; s < kSessions; ++s) {
    transcript::TranscriptRow row;
    row.seq = kRows + 1;
    row.id = transcript::new_row_id();
    row.role = oai::Role::User;
    row.content = "one more message";
    row.created_at = "2025-03-02T09:30:05.123Z";
    std::ofstream(sessions_dir / ("s" + std::to_string(s) + ".jsonl"), std::ios::app) << row.to_line() << '\n';
  }
  {
    auto appended_store = session::SessionStore::open(sessions_dir).value();
    t = Clock::now();
    auto listed = appended_store->list();
    const double appended = since(t);
    std::printf("list (cold, after a row was appended to every session): %.1f ms\n", appended);
    std::printf("list cold after appends / full read: %.3f   (target <= 0.10)\n", appended / full);
    if (listed.size() != size_t(kSessions) || listed.front().rows != size_t(kRows + 1))
      std::printf("unexpected list after the appends\n");
  }

  // Prompt tails are built from loaded sessions: load them first, then time the tails.
  std::vector<std::shared_ptr<session::Session>> loaded;
  for (const auto& s : first) loaded.push_back(store->get(s.key).value());
  // The same list with every session loaded: what a warm list cost before outlines.
  t = Clock::now();
  for (int i = 0; i < kLists; ++i) (void)store->list();
  const double loaded_warm = since(t) / kLists;
  std::printf("list (warm, every session loaded): %.2f ms per call\n", loaded_warm);
  std::printf("list warm / list with every session loaded: %.2f   (target: unchanged, <= 1.50)\n",
              warm / loaded_warm);
  t = Clock::now();
  size_t rows = 0;
  for (const auto& session : loaded) rows += session->transcript().tail_for_prompt().second.size();
  std::printf("tail_for_prompt over %zu sessions: %.3f ms per call (%zu rows copied)\n", first.size(),
              since(t) / double(first.size()), rows);
  return 0;
}
