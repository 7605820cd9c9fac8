// Hybrid memory search over 100,000 chunks (50,000 memory lines in daily notes, 50,000
// transcript turns): warm searches with the embeddings stand-in on loopback and without an
// embedder, and the first search after one transcript row was appended (corpus rebuild).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/transcript.hpp"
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

// The two legs of a hybrid search run alone, as search_hybrid runs them.
double keyword_leg(const memory::MemoryStore& store) {
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    auto t = Clock::now();
    (void)store.search(words(i * 31), memory::kLegHits);
    ms.push_back(since(t));
  }
  return report("keyword leg alone, warm", ms);
}

double vector_leg(const memory::MemoryStore& store, std::shared_ptr<const embed::Embedder> e) {
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    auto t = Clock::now();
    auto refreshed = rt::block_on(store.refresh_text_index(e));
    auto v = rt::block_on(e->embed({words(i * 31)}));
    if (!refreshed || !v || v->empty()) std::printf("unexpected vector leg failure\n");
    else {
      // On the blocking pool, as the search runs it.
      auto query = rt::blocking([&] { return store.text_index().query(v->front(), memory::kLegHits); });
      (void)rt::block_on(std::move(query));
    }
    ms.push_back(since(t));
  }
  return report("vector leg alone (refresh, embed, query), warm", ms);
}

double warm(const char* what, const memory::MemoryStore& store, std::shared_ptr<const embed::Embedder> e) {
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    auto t = Clock::now();
    auto got = rt::block_on(store.search_hybrid(words(i * 31), 20, e));
    ms.push_back(since(t));
    if (got.hits.empty() || (e && !got.semantic)) std::printf("unexpected result: %s\n", got.note.value_or("").c_str());
  }
  return report(what, ms);
}

// Each appended turn is new text, so the search with an embedder embeds it, as it would
// a turn just said.
double after_append(const char* what, const std::filesystem::path& dir, const memory::MemoryStore& store,
                    std::shared_ptr<const embed::Embedder> e, int first) {
  std::vector<double> ms;
  for (int i = first; i < first + 10; ++i) {
    std::ofstream(dir / "sessions" / "app-0.jsonl", std::ios::app) << row(uint64_t(900000 + i), "fresh " + words(i));
    auto t = Clock::now();
    (void)rt::block_on(store.search_hybrid("fresh harbour", 20, e));
    ms.push_back(since(t));
  }
  return report(what, ms);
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

  const double hybrid = warm("search_hybrid, 100,000 chunks, stand-in embedder, warm", store, e);
  const double keyword = keyword_leg(store);
  const double vector = vector_leg(store, e);
  const double plain = warm("search_hybrid, 100,000 chunks, no embedder, warm", store, nullptr);
  const double appended = after_append("first search after one appended row, no embedder", dir.path(), store, nullptr, 0);
  const double appended_hybrid =
      after_append("first search after one appended row, stand-in embedder", dir.path(), store, e, 10);
  std::printf("warm hybrid / (keyword leg + vector leg): %.2f   (target <= 1.30)\n", hybrid / (keyword + vector));
  std::printf("first search after an append / warm, no embedder: %.2f   (target <= 2.00)\n", appended / plain);
  std::printf("first search after an append / warm, stand-in embedder: %.2f   (target <= 2.00)\n",
              appended_hybrid / hybrid);
}
