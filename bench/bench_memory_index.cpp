// The memory index: a query over 100,000 stored chunks at 384 and 768 dimensions, and a
// refresh of 1,000 sources that are all complete and unchanged.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvelith_agent/memory/index.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
using namespace korvelith_agent::memory_index;
namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;

namespace {

// Builds an index on disk with one MemoryIndex, then opens the same directory with a second one
// and times that. For each dimension the first stats() call is timed as the load, so the queries
// after it run on loaded state. The median query is then divided by the median of a bare sum over
// the same floats. The last block times refreshes the same way, the first apart from the rest.
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Never asked for a vector: every source it meets is complete and unchanged.
class IdleEmbedder : public embed::Embedder {
 public:
  // The same string build() stores as the manifest's embedder.
  std::string id() const override { return "bench"; }
  embed::Modalities modalities() const override { return {}; }
  rt::Task<embed::Vectors> embed(std::vector<std::string>) const override {
    co_return std::unexpected(std::string("unexpected request"));
  }
  rt::Task<embed::Vectors> embed_parts(std::vector<embed::Item>) const override {
    co_return std::unexpected(std::string("unexpected request"));
  }
};

// An index of `sources` × `per_source` chunks written straight to disk.
std::vector<Source> build(const std::filesystem::path& dir, size_t dim, size_t sources, size_t per_source) {
  // A fixed seed, so runs with the same standard library store the same vectors.
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  Manifest m;
  m.embedder = "bench";
  m.dim = dim;
  RowWrites rows;
  std::vector<Source> given;
  for (size_t s = 0; s < sources; ++s) {
    // The stamp is made up, with no file behind it. The manifest entry copies it, so the sources
    // handed to refresh agree with what was written.
    Source src{"memory/" + std::to_string(s) + ".md", {}, {1000 + s, 10 * s}};
    SourceEntry entry{src.stamp.mtime_ms, src.stamp.len, true, {}};
    for (size_t c = 0; c < per_source; ++c) {
      std::string text = "- fact number " + std::to_string(c) + " of source " + std::to_string(s);
      embed::Vector v(dim);
      for (auto& x : v) x = normal(rng);
      embed::normalize(v);
      // Takes the row number before the next line raises it, and copies the text before it is
      // moved into src. With 100 chunks a source, chunk 5 of source 2 gets row 205.
      entry.chunks.push_back(ChunkEntry{uint32_t(c + 1), hash_text(text), text, m.rows, false});
      rows.emplace_back(m.rows++, std::move(v));
      src.chunks.push_back(Chunk{std::move(text), std::nullopt, uint32_t(c + 1)});
    }
    m.sources.emplace(src.name, std::move(entry));
    given.push_back(std::move(src));
  }
  MemoryIndex writer(dir);
  if (auto r = writer.persist(m, rows); !r) std::fprintf(stderr, "persist: %s\n", r.error().c_str());
  return given;
}

// Sorts its own copy, which must not be empty. For 60 runs p50 is element 30 and p99 element 59,
// the slowest run.
double report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s p50 %8.2f ms   p99 %8.2f ms   (%zu runs)\n", what, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size());
  return ms[ms.size() / 2];
}

// The memory-bandwidth limit of a full scan: one pass summing every stored float in four
// vector registers of running sums.
float plain_sum(const std::vector<float>& v) {
  using Lanes = float __attribute__((vector_size(16)));
  // memcpy reads from any address, so the vector's data needs no 16-byte alignment.
  auto load = [](const float* p) {
    Lanes l;
    std::memcpy(&l, p, sizeof l);
    return l;
  };
  Lanes a0{}, a1{}, a2{}, a3{};
  size_t k = 0;
  const float* p = v.data();
  // Takes 16 floats a turn, and the loop below adds what is left: of 20 floats, one turn takes 16
  // and the tail 4.
  for (; k + 16 <= v.size(); k += 16) {
    a0 += load(p + k);
    a1 += load(p + k + 4);
    a2 += load(p + k + 8);
    a3 += load(p + k + 12);
  }
  const Lanes all = (a0 + a1) + (a2 + a3);
  float sum = (all[0] + all[1]) + (all[2] + all[3]);
  for (; k < v.size(); ++k) sum += p[k];
  return sum;
}

}  // namespace

int main() {
  for (size_t dim : {384u, 768u}) {
    korvelith_testing::TempDir dir;
    build(dir.path(), dim, 1000, 100);
    MemoryIndex index(dir.path());
    auto t = Clock::now();
    const size_t stored = index.stats();
    std::printf("load of %zu chunks at %zu dimensions: %.1f ms\n", stored, dim, since(t));
    // A different seed from build()'s, so the queries don't repeat the stored vectors.
    std::mt19937 rng(2);
    std::normal_distribution<float> normal;
    std::vector<double> ms;
    size_t hits = 0;
    for (int i = 0; i < 60; ++i) {
      embed::Vector q(dim);
      for (auto& x : q) x = normal(rng);
      embed::normalize(q);
      t = Clock::now();
      hits += index.query(q, 50).size();
      ms.push_back(since(t));
    }
    const std::string label = "query, 100,000 chunks, " + std::to_string(dim) + " dims, 50 hits";
    const double query_ms = report(label.c_str(), ms);
    std::vector<double> pass;
    // Being volatile, it forces each sum to be stored, so the compiler can't drop the pass being
    // timed.
    volatile float sink = 0.0f;
    for (int i = 0; i < 60; ++i) {
      t = Clock::now();
      sink = sink + index.with_state([](State& st) { return plain_sum(st.vectors); });
      pass.push_back(since(t));
    }
    const std::string pass_label = "plain pass over the same floats, " + std::to_string(dim) + " dims";
    const double pass_ms = report(pass_label.c_str(), pass);
    std::printf("query / plain pass: %.2f   (target <= 1.30)\n", query_ms / pass_ms);
    // 60 queries of 50 hits each must add up to 3,000.
    if (hits != 60 * 50) std::printf("unexpected hit count %zu\n", hits);
  }
  {
    korvelith_testing::TempDir dir;
    auto sources = build(dir.path(), 64, 1000, 10);
    MemoryIndex index(dir.path());
    auto embedder = std::make_shared<IdleEmbedder>();
    auto t = Clock::now();
    (void)rt::block_on(index.refresh(sources, embedder, 64));
    std::printf("first refresh, loading 10,000 chunks: %.1f ms\n", since(t));
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
      // refresh is given its sources by move, so each round needs a fresh copy, made before the
      // clock starts.
      auto copy = sources;
      t = Clock::now();
      auto r = rt::block_on(index.refresh(std::move(copy), embedder, 64));
      ms.push_back(since(t));
      if (!r || r->embedded != 0 || r->pending != 0) std::printf("unexpected refresh result\n");
    }
    report("refresh, 1,000 unchanged complete sources", ms);
  }
  // Both blocks above have closed, so the indexes and their directories are gone before the
  // runtime stops.
  rt::shutdown();
  return 0;
}
