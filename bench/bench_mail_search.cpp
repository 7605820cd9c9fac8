// Mail index search over 60,000 entries: the keyword index built once, then warm searches
// without an embedder (keywords only) and with the embeddings stand-in on loopback (every
// digest already embedded, so each search refreshes, embeds the query and queries).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_agent/mail/index.hpp"
#include "korvelith_core/atomic_file.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace mail = korvelith_agent::mail;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using bench::Clock;
using bench::since;

namespace {

constexpr int kEntries = 60'000;

const char* kWords[] = {"harbour", "ferry", "invoice", "garden", "meeting", "flight", "doctor", "budget",
                        "lantern", "quarry",  "piano",   "river",  "ticket",  "recipe", "server", "window"};

// Word i sits at index (seed * 7 + i * 13 + seed / 16) % 16. For seed 1 that gives 7, 4, 1, 14:
// "budget meeting ferry server". Because 13 and 16 share no factor, 16 words in a row are all
// different, and a text of 16 or more words holds the whole list. The seed / 16 term shifts the
// start every 16 seeds; without it seeds 0 and 16 would give the same text.
std::string words(int seed, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[(seed * 7 + i * 13 + seed / 16) % 16];
  }
  return s;
}

// Takes the samples by value, so sorting leaves the caller's order alone. At least one sample is
// needed: with none, size() - 1 wraps round and the indexing runs past the end. The p99 index is
// 99 for 100 runs and 59 for 60 runs, so at both sizes it is the slowest run.
void percentiles(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s p50 %8.2f ms   p99 %8.2f ms   (%zu runs)\n", what, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size());
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  const auto now = kclock::LocalTime::now();
  mail::MailState state;
  for (int i = 0; i < kEntries; ++i) {
    mail::MailEntry e;
    e.account = fmt::format("owner{}@example.com", i % 3);
    e.id = fmt::format("18c{:08}", i);
    e.thread_id = fmt::format("t{}", i / 3);
    e.from = fmt::format("Sender {} <s{}@example.com>", i % 500, i % 500);
    e.subject = words(i, 4) + " " + std::to_string(i);
    e.date = "raw";
    // Entries step back 600 s each, 144 a day, so 60,000 of them reach about 416 days into the
    // past. The dated search below depends on this spacing.
    e.at = now.plus(-std::chrono::seconds(i * 600));
    e.snippet = words(i * 3, 20);
    // Odd entries get a summary and even ones do not, so the index holds both kinds in equal
    // number.
    if (i % 2) e.summary = words(i * 5, 25);
    e.first_seen = e.at;
    state.messages.emplace(e.id, std::move(e));
  }
  // The state goes straight to disk in the indexer's own format, which spares building mirrors and
  // scanning them. It has to be written before open() is called on the same folder.
  if (!korvelith_core::atomic_file::write(dir / "mail-index.json", mail::state_file(state),
                                          korvelith_core::atomic_file::Mode::Private)) {
    std::printf("writing the index failed\n");
    return 1;
  }
  korvelith_agent::config::MailConfig config;
  config.limit = kEntries;
  auto opened = mail::MailIndexer::open(dir.path(), config);
  if (!opened) {
    std::printf("opening the index failed: %s\n", opened.error().c_str());
    return 1;
  }
  // Only a reference: `opened` owns the indexer and must stay in scope for the rest of main.
  auto& index = **opened;
  std::printf("%zu entries\n", index.status().messages);

  auto t = Clock::now();
  (void)index.keyword_index();
  std::printf("keyword index built in %.0f ms\n", since(t));

  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    auto start = Clock::now();
    // The null embedder is what keeps this search to keywords. The second query word follows from
    // the first, so at most 16 different queries occur over the 100 runs; i = 1 gives seed 31 and
    // asks for "piano budget".
    auto got = rt::block_on(index.search(words(i * 31, 2), {}, now, 10, nullptr));
    ms.push_back(since(start));
    if (got.hits.empty()) std::printf("no hits\n");
  }
  percentiles("search, keywords only, warm", ms);

  embed_standin::EmbedStandin standin;
  korvelith_agent::host::LlmEndpoint endpoint;
  endpoint.base_url = standin.base();
  endpoint.model = "standin";
  auto e = std::make_shared<korvelith_agent::embed::OpenAiEmbedder>(endpoint);
  t = Clock::now();
  // A failed fill ends the run, since the searches timed below are meant to find the vectors in
  // place.
  auto filled = rt::block_on(index.vectors().refresh(index.sources(), e, 1u << 20));
  if (!filled) {
    std::printf("filling the vectors failed: %s\n", filled.error().c_str());
    return 1;
  }
  std::printf("vectors filled for %zu digests in %.0f ms\n", index.vectors().stats(), since(t));

  // The vector is reused, so the keyword timings must go before the next set is collected.
  ms.clear();
  for (int i = 0; i < 60; ++i) {
    auto start = Clock::now();
    auto got = rt::block_on(index.search(words(i * 31, 2), {}, now, 10, e));
    ms.push_back(since(start));
    // A search can come back without its semantic part and still return a result. The note makes
    // that visible, because such a run would otherwise pass as an embedder timing.
    if (!got.semantic) std::printf("not semantic: %s\n", got.note.value_or("").c_str());
  }
  percentiles("search with the embeddings stand-in, warm", ms);

  ms.clear();
  for (int i = 0; i < 60; ++i) {
    mail::MailFilter dated;
    // At 144 entries a day, 30 days cover about 4,320 of the 60,000 entries.
    dated.days = 30;
    auto start = Clock::now();
    (void)rt::block_on(index.search(words(i * 31, 2), dated, now, 10, e));
    ms.push_back(since(start));
  }
  percentiles("search with the stand-in and a 30-day window, warm", ms);
  return 0;
}
