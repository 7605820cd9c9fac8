// Keyword ranking over short documents of the size the memory and mail searches index:
// the build time and the search latency (p50, p99) at 10,000 and 100,000 documents.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvelith_agent/memory/bm25.hpp"

using namespace korvelith_agent::bm25;
using Clock = std::chrono::steady_clock;

namespace {

// Makes up short notes from a generated vocabulary, indexes them and times searches on the index.
// Both sizes go through the same steps with their own words, texts and index, so they share no
// state. The build is timed as one span, while the 500 queries are timed one by one so that
// percentiles can be taken.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  const char* stems[] = {"meet", "invoic", "travel", "flight", "report", "garden", "project", "budget",
                         "doctor", "parcel", "order", "review", "deploy", "server", "family", "dinner"};
  for (const char* stem : stems)
    for (const char* tail : {"", "ing", "ed", "s", "er", "ion", "ly", "ment"}) words.push_back(std::string(stem) + tail);
  // 16 stems with 8 endings give 128 words; these bring the list to 2,128.
  for (int i = 0; i < 2000; ++i) words.push_back("term" + std::to_string(i));
  return words;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void run(std::size_t count) {
  const auto words = vocabulary();
  // The fixed seed restarts the same sequence on each call, so the first 10,000 texts of the large
  // run equal those of the small one.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "Note " + std::to_string(i) + ":";
    for (int w = 0; w < 12; ++w) text += " " + words[pick(rng)];
    texts.push_back(std::move(text));
  }
  std::vector<Document<std::uint32_t>> docs;
  docs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) docs.push_back({static_cast<std::uint32_t>(i), {Field{texts[i], 1.0f}}});

  const auto start = Clock::now();
  auto index = Bm25<std::uint32_t>::build(std::move(docs));
  const auto built = Clock::now();

  std::vector<double> times;
  std::size_t hits = 0;
  for (int q = 0; q < 500; ++q) {
    const std::string query = words[pick(rng)] + " " + words[pick(rng)] + " " + words[pick(rng)];
    // Started once the query is put together, to keep that string work out of the latency.
    const auto t0 = Clock::now();
    hits += index.search(query, 50).size();
    times.push_back(ms(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  // Of 500 sorted times, p50 is the one at index 250 and p99 the one at 495, with four after it.
  std::printf("bm25 %zu docs: build %.1f ms, search p50 %.3f ms, p99 %.3f ms (%zu hits)\n", count, ms(built - start),
              times[times.size() / 2], times[times.size() * 99 / 100], hits);
}

}  // namespace

int main() {
  run(10'000);
  run(100'000);
}
