// Hybrid memory search over 100,000 chunks (50,000 memory lines in daily notes, 50,000
// transcript turns): warm searches with the embeddings stand-in on loopback and without an
// embedder, beside the two legs of the search run alone on the same queries, and the
// first search after one transcript row was appended beside the same search run again.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/state/transcript.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNotes = 20, kLinesPerNote = 2500, kSessions = 10, kRowsPerSession = 5000;

const char* kWords[] = {"harbour", "ferry", "invoice", "garden", "meeting", "flight", "doctor", "budget",
                        "lantern", "quarry",  "piano",   "river",  "ticket",  "recipe", "server", "window"};

std::string words(int seed) {
  std::string s;
  for (int i = 0; i < 6; ++i) {
    if (i) s += ' ';
    s += kWords[(seed * 7 + i * 13 + seed / 16) % 16];
  }
  return s + " " + std::to_string(seed);
}

std::string row(uint64_t seq, std::string content) {
  transcript::TranscriptRow r;
  r.seq = seq;
  r.id = "r" + std::to_string(seq);
  r.role = seq % 2 ? oai::Role::User : oai::Role::Assistant;
  r.content = std::move(content);
  r.created_at = "2025-01-31T10:00:00.000+01:00";
  return r.to_line() + "\n";
}

void fill(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "memory");
  std::filesystem::create_directories(dir / "sessions");
  int n = 0;
  for (int d = 0; d < kNotes; ++d) {
    std::ofstream note(dir / "memory" / ("2025-01-" + std::string(d < 9 ? "0" : "") + std::to_string(d + 1) + ".md"));
    note << "# 2025-01-" << d + 1 << "\n\n";
    for (int i = 0; i < kLinesPerNote; ++i) note << "- 10:00 " << words(n++) << "\n";
  }
  for (int s = 0; s < kSessions; ++s) {
    std::ofstream t(dir / "sessions" / ("app-" + std::to_string(s) + ".jsonl"));
    for (int i = 0; i < kRowsPerSession; ++i) t << row(uint64_t(i + 1), words(n++));
  }
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-58s p50 %8.2f ms   p99 %8.2f ms   (%zu runs)\n", what, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size());
  return ms[ms.size() / 2];
}

// Warm rounds: each round times one query four ways, the order turning each round, so
// every way meets the same warm state and the same machine load.
constexpr int kRounds = 150;
// Rounds of an append and the two searches after it.
constexpr int kAppends = 50;

std::string query_of(int round) { return words(round * 31); }

constexpr size_t kLimit = 20;

std::vector<memory::MemoryHit> hybrid_search(const memory::MemoryStore& store, const std::string& query,
                                             std::shared_ptr<const embed::Embedder> e) {
  auto got = rt::block_on(store.search_hybrid(query, kLimit, e));
  if (got.hits.empty() || (e && !got.semantic)) std::printf("unexpected result: %s\n", got.note.value_or("").c_str());
  return std::move(got.hits);
}

// The two legs of a hybrid search run alone, each from one call as search_hybrid is
// called, with the steps the search takes: the keyword leg on the blocking pool; the
// vector leg's refresh, embedding and query (on the pool).
std::vector<memory::MemoryHit> keyword_leg(const memory::MemoryStore& store, const std::string& query) {
  auto hits = rt::block_on(rt::blocking([&] { return store.search(query, memory::kLegHits); }));
  if (hits.empty()) std::printf("unexpected keyword leg result\n");
  return hits;
}

// Mirrors the vector leg in src/memory/search.cpp step for step; a step added there
// belongs here too, or this times less than the search does.
rt::Task<std::vector<memory::MemoryHit>> vector_leg_task(const memory::MemoryStore& store, std::string query,
                                                         std::shared_ptr<const embed::Embedder> e) {
  auto refresh = store.refresh_text_index(e);
  auto refreshed = co_await std::move(refresh);
  auto embed = e->embed({query});
  auto v = co_await std::move(embed);
  std::vector<memory::MemoryHit> out;
  if (!refreshed || !v || v->empty()) co_return out;
  auto job = rt::blocking([&] { return store.text_index().query(v->front(), memory::kLegHits); });
  auto found = co_await std::move(job);
  for (auto& hit : found) {
    if (!(hit.score > 0)) continue;
    const auto source = hit.source.starts_with("sessions/") ? memory::HitSource::Session : memory::HitSource::Memory;
    out.push_back(memory::MemoryHit{std::move(hit.source), hit.line, std::move(hit.text), hit.score, source});
  }
  co_return out;
}

std::vector<memory::MemoryHit> vector_leg(const memory::MemoryStore& store, const std::string& query,
                                          std::shared_ptr<const embed::Embedder> e) {
  auto hits = rt::block_on(vector_leg_task(store, query, std::move(e)));
  if (hits.empty()) std::printf("unexpected vector leg failure\n");
  return hits;
}

struct Warm {
  double hybrid, keyword, vector, plain;
};

Warm warm(const memory::MemoryStore& store, std::shared_ptr<const embed::Embedder> e) {
  std::vector<double> hybrid, keyword, vector, plain;
  size_t differ = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string q = query_of(round);
    std::vector<std::vector<memory::MemoryHit>> legs(2);
    std::vector<memory::MemoryHit> fused, keyword_only;
    for (int k = 0; k < 4; ++k) {
      const auto t = Clock::now();
      switch ((round + k) % 4) {
        case 0:
          fused = hybrid_search(store, q, e);
          hybrid.push_back(since(t));
          break;
        case 1:
          legs[0] = keyword_leg(store, q);
          keyword.push_back(since(t));
          break;
        case 2:
          legs[1] = vector_leg(store, q, e);
          vector.push_back(since(t));
          break;
        default:
          keyword_only = hybrid_search(store, q, nullptr);
          plain.push_back(since(t));
      }
    }
    // The legs timed alone are the search's own: fused they give its hits.
    if (fused != memory::fuse(legs, kLimit) || keyword_only != memory::fuse({legs[0]}, kLimit)) ++differ;
  }
  if (differ) std::printf("unexpected: %zu searches differ from their legs fused\n", differ);
  return Warm{report("search_hybrid, 100,000 chunks, stand-in embedder, warm", hybrid),
              report("keyword leg alone, warm", keyword),
              report("vector leg alone (refresh, embed, query), warm", vector),
              report("search_hybrid, 100,000 chunks, no embedder, warm", plain)};
}

// Each round appends one transcript turn, then times the first search after it and the
// same search again (warm: nothing changed since), for words of the appended turn. Each
// appended turn is new text, so the search with an embedder embeds it, as it would a
// turn just said.
double after_append(const char* what, const std::filesystem::path& dir, const memory::MemoryStore& store,
                    std::shared_ptr<const embed::Embedder> e, int first) {
  std::vector<double> after, again;
  for (int i = first; i < first + kAppends; ++i) {
    std::ofstream(dir / "sessions" / "app-0.jsonl", std::ios::app) << row(uint64_t(900000 + i), "fresh " + words(i));
    const std::string q = "fresh " + words(i);
    auto t = Clock::now();
    const auto hits = hybrid_search(store, q, e);
    after.push_back(since(t));
    const bool found = std::any_of(hits.begin(), hits.end(), [&](const memory::MemoryHit& h) {
      return h.file == "sessions/app-0.jsonl" && h.line == uint32_t(900000 + i);
    });
    if (!found) std::printf("unexpected: the appended turn %d was not found\n", 900000 + i);
    t = Clock::now();
    hybrid_search(store, q, e);
    again.push_back(since(t));
  }
  const double a = report(what, after);
  return a / report("  the same search again, warm", again);
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  fill(dir.path());
  embed_standin::EmbedStandin standin;
  host::LlmEndpoint endpoint;
  endpoint.base_url = standin.base();
  endpoint.model = "standin";
  auto e = std::make_shared<embed::OpenAiEmbedder>(endpoint);

  memory::MemoryStore store(dir.path());
  auto t = Clock::now();
  auto filled = rt::block_on(store.text_index().refresh(store.sources(), e, 1u << 20));
  if (!filled) {
    std::printf("filling the index failed: %s\n", filled.error().c_str());
    return 1;
  }
  std::printf("index filled with %zu chunks in %.0f ms\n", store.text_index().stats(), since(t));
  t = Clock::now();
  (void)store.keyword_corpus();
  std::printf("first keyword corpus build: %.0f ms\n", since(t));

  const Warm w = warm(store, e);
  const double appended = after_append("first search after one appended row, no embedder", dir.path(), store, nullptr, 0);
  // The run without an embedder left its turns unembedded: embedded here, so each round
  // of the next run embeds its own turn alone.
  if (auto caught_up = rt::block_on(store.refresh_text_index(e)); !caught_up)
    std::printf("unexpected refresh failure: %s\n", caught_up.error().c_str());
  const double appended_hybrid =
      after_append("first search after one appended row, stand-in embedder", dir.path(), store, e, kAppends);
  std::printf("warm hybrid / (keyword leg + vector leg): %.2f   (target <= 1.30)\n", w.hybrid / (w.keyword + w.vector));
  // The legs run side by side, so the sum above passes by the overlap alone; against the
  // slower leg the figure is the search's own overhead.
  std::printf("warm hybrid / max(keyword leg, vector leg): %.2f   (target <= 1.30)\n",
              w.hybrid / std::max(w.keyword, w.vector));
  std::printf("first search after an append / warm, no embedder: %.2f   (target <= 2.00)\n", appended);
  std::printf("first search after an append / warm, stand-in embedder: %.2f   (target <= 2.00)\n", appended_hybrid);
}
