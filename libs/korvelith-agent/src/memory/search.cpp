// Hybrid memory search: BM25 over every memory line and transcript turn, vector
// similarity over the memory text index, fused by reciprocal rank.

#include <boost/asio/deferred.hpp>
#include <korvelith_core/utf8.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "korvelith_agent/memory.hpp"

namespace korvelith_agent::memory {

namespace fs = std::filesystem;
using korvelith_core::rt::Task;
using memory_index::Chunk;
using memory_index::Source;

std::string_view to_string(HitSource source) { return source == HitSource::Session ? "session" : "memory"; }

korvelith_core::json::OrderedJson MemoryHit::to_json() const {
  korvelith_core::json::OrderedJson j = korvelith_core::json::OrderedJson::object();
  j["file"] = file;
  j["line"] = line;
  j["text"] = text;
  j["score"] = static_cast<double>(score);
  j["source"] = std::string(to_string(source));
  return j;
}

std::vector<MemoryHit> fuse(const std::vector<std::vector<MemoryHit>>& lists, size_t limit) {
  // Totals over pointers to each hit's first appearance; only the hits kept are copied.
  struct Total {
    const MemoryHit* hit;
    float score;
    size_t at;  // order of first appearance, which breaks ties
  };
  std::vector<Total> totals;
  for (const auto& list : lists) {
    for (size_t r = 0; r < list.size(); ++r) {
      const float add = 1.0f / static_cast<float>(r + kFusionK + 1);
      const MemoryHit& hit = list[r];
      auto it = std::find_if(totals.begin(), totals.end(),
                             [&](const Total& t) { return t.hit->line == hit.line && t.hit->file == hit.file; });
      if (it != totals.end())
        it->score += add;
      else
        totals.push_back(Total{&hit, add, totals.size()});
    }
  }
  const auto better = [](const Total& a, const Total& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.at < b.at;
  };
  const size_t kept = std::min(limit, totals.size());
  std::partial_sort(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(kept), totals.end(), better);
  totals.resize(kept);
  std::vector<MemoryHit> out;
  out.reserve(totals.size());
  for (const auto& t : totals) {
    out.push_back(*t.hit);
    out.back().score = t.score;
  }
  return out;
}

size_t KeywordCorpus::size() const {
  size_t n = 0;
  for (const auto& file : files)
    for (const auto& block : file.blocks) n += block->hits.size();
  return n;
}

std::vector<const KeywordBlock*> KeywordCorpus::blocks() const {
  std::vector<const KeywordBlock*> out;
  for (const auto& file : files)
    for (const auto& block : file.blocks) out.push_back(block.get());
  return out;
}

namespace {

// Lines per block: small enough that the block a line was appended to is indexed again
// in a few milliseconds, large enough that a search visits few blocks.
constexpr size_t kBlockLines = 512;

// Indexes the block's hits from `from` on, after the ones its index holds.
void index_hits(KeywordBlock& block, size_t from) {
  std::vector<bm25::Document<uint32_t>> docs;
  docs.reserve(block.hits.size() - from);
  for (size_t i = from; i < block.hits.size(); ++i)
    docs.push_back(bm25::Document<uint32_t>{static_cast<uint32_t>(i), {bm25::Field{block.hits[i].text, 1.0f}}});
  block.bm25.add(std::move(docs));
}

// New blocks for `hits` from `at` on, after those of `out`.
void add_blocks(std::vector<std::shared_ptr<const KeywordBlock>>& out, std::vector<MemoryHit>& hits, size_t at) {
  while (at < hits.size()) {
    const size_t n = std::min(kBlockLines, hits.size() - at);
    auto block = std::make_shared<KeywordBlock>();
    block->hits.assign(std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(at)),
                       std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(at + n)));
    index_hits(*block, 0);
    out.push_back(std::move(block));
    at += n;
  }
}

// The blocks of a file's current lines: the old blocks while they hold exactly its first
// lines (a full last one included), then new blocks for the rest.
std::vector<std::shared_ptr<const KeywordBlock>> file_blocks(
    std::vector<MemoryHit> hits, const std::vector<std::shared_ptr<const KeywordBlock>>* old) {
  std::vector<std::shared_ptr<const KeywordBlock>> out;
  size_t at = 0;
  if (old) {
    for (const auto& block : *old) {
      const size_t n = block->hits.size();
      if (n < kBlockLines || at + n > hits.size() ||
          !std::equal(block->hits.begin(), block->hits.end(), hits.begin() + static_cast<std::ptrdiff_t>(at)))
        break;
      out.push_back(block);
      at += n;
    }
  }
  add_blocks(out, hits, at);
  return out;
}

// The blocks of a file whose lines `old` holds, with `more` lines after them: the last
// block, when it has room, is copied with the first of them added to its index (its old
// lines are not read again); the rest go into new blocks. The blocks come out as
// `file_blocks` would make them from all the lines.
std::vector<std::shared_ptr<const KeywordBlock>> grown_blocks(const std::vector<std::shared_ptr<const KeywordBlock>>& old,
                                                              std::vector<MemoryHit> more) {
  auto out = old;
  size_t at = 0;
  if (!out.empty() && out.back()->hits.size() < kBlockLines && !more.empty()) {
    auto last = std::make_shared<KeywordBlock>(*out.back());
    const size_t had = last->hits.size();
    at = std::min(kBlockLines - had, more.size());
    last->hits.insert(last->hits.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.begin() + static_cast<std::ptrdiff_t>(at)));
    index_hits(*last, had);
    out.back() = std::move(last);
  }
  add_blocks(out, more, at);
  return out;
}

}  // namespace

std::shared_ptr<const KeywordCorpus> MemoryStore::keyword_corpus() const {
  std::vector<FileStamp> stamps;
  auto stamp_all = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      auto s = memory_index::file_stamp(dir_ / name).value_or(memory_index::Stamp{});
      stamps.push_back(FileStamp{name, s.mtime_ms, s.len});
    }
  };
  const auto memory_names = memory_file_names();
  stamp_all(memory_names);
  stamp_all(session_file_names());

  std::lock_guard lock(keyword_mutex_);
  std::shared_ptr<const KeywordCorpus> old = keyword_cache_ ? keyword_cache_->second : nullptr;
  if (keyword_cache_ && keyword_cache_->first == stamps) return old;

  std::map<std::string, const KeywordCorpus::File*> before;
  if (old)
    for (const auto& file : old->files) before.emplace(file.stamp.name, &file);
  auto unchanged = [&](const FileStamp& stamp) -> const KeywordCorpus::File* {
    auto it = before.find(stamp.name);
    return it != before.end() && it->second->stamp == stamp ? it->second : nullptr;
  };
  auto blocks_of = [&](const std::string& name) -> const std::vector<std::shared_ptr<const KeywordBlock>>* {
    auto it = before.find(name);
    return it == before.end() ? nullptr : &it->second->blocks;
  };

  auto corpus = std::make_shared<KeywordCorpus>();
  std::optional<std::map<std::string, SessionTurns>> sessions;
  for (size_t i = 0; i < stamps.size(); ++i) {
    const FileStamp& stamp = stamps[i];
    if (const auto* same = unchanged(stamp)) {
      corpus->files.push_back(*same);
      continue;
    }
    std::vector<MemoryHit> hits;
    const auto* old_blocks = blocks_of(stamp.name);
    if (i < memory_names.size()) {
      const std::string text = read_or_empty(stamp.name);
      // An empty top file is no file; a daily note always is one.
      if (text.empty() && !stamp.name.starts_with("memory/")) continue;
      uint32_t number = 0;
      for (auto line : split_lines(text)) {
        ++number;
        if (korvelith_core::utf8::trim_space(line).empty()) continue;
        hits.push_back(MemoryHit{stamp.name, number, std::string(line), 0, HitSource::Memory});
      }
      corpus->files.push_back(KeywordCorpus::File{stamp, file_blocks(std::move(hits), old_blocks)});
      continue;
    }
    if (!sessions) {
      // Only the transcripts that changed are read, each from the first turn the corpus
      // lacks while the file only grew.
      std::map<std::string, std::pair<uint64_t, size_t>> seen;
      for (size_t j = memory_names.size(); j < stamps.size(); ++j) {
        if (unchanged(stamps[j])) continue;
        auto it = before.find(stamps[j].name);
        size_t count = 0;
        if (it != before.end())
          for (const auto& block : it->second->blocks) count += block->hits.size();
        seen.emplace(stamps[j].name, std::pair{it != before.end() ? it->second->generation : 0, count});
      }
      // Takes the session cache's lock inside the keyword lock: always in this order.
      sessions = session_turns(seen);
    }
    auto found = sessions->find(stamp.name);
    if (found == sessions->end()) continue;
    for (auto& chunk : found->second.chunks)
      hits.push_back(MemoryHit{stamp.name, chunk.line, std::move(chunk.text), 0, HitSource::Session});
    auto blocks = found->second.from > 0 && old_blocks ? grown_blocks(*old_blocks, std::move(hits))
                                                        : file_blocks(std::move(hits), old_blocks);
    corpus->files.push_back(KeywordCorpus::File{stamp, std::move(blocks), found->second.generation});
  }
  keyword_cache_.emplace(std::move(stamps), corpus);
  return corpus;
}

std::vector<MemoryHit> MemoryStore::search(std::string_view query, size_t limit) const {
  auto corpus = keyword_corpus();
  const auto blocks = corpus->blocks();
  std::vector<const bm25::Bm25<uint32_t>*> parts;
  parts.reserve(blocks.size());
  for (const auto* block : blocks) parts.push_back(&block->bm25);
  std::vector<MemoryHit> out;
  for (const auto& hit : bm25::search_parts(parts, query, limit)) {
    out.push_back(blocks[hit.part]->hits[blocks[hit.part]->bm25.key(hit.doc)]);
    out.back().score = hit.score;
  }
  return out;
}

std::vector<Source> MemoryStore::sources(const std::vector<std::string>* wanted) const {
  std::vector<Source> out;
  for (const auto& file : read_memory_files(true, wanted)) {
    Source src{file.name, {}, file.stamp.value_or(memory_index::Stamp{0, file.text.size()})};
    uint32_t number = 0;
    for (auto line : split_lines(file.text)) {
      ++number;
      const std::string_view fact = korvelith_core::utf8::trim_space(line);
      // Headings frame the notes; they are no facts of their own.
      if (fact.empty() || fact.front() == '#') continue;
      src.chunks.push_back(Chunk{std::string(embed::truncate(fact, embed::kMaxChars)), std::nullopt, number});
    }
    out.push_back(std::move(src));
  }
  for (auto& src : session_sources(wanted)) out.push_back(std::move(src));
  return out;
}

namespace {

// The names and stamps the text index's sources would have, as far as the stamps alone
// tell: a top file that is missing or empty is no source. Nothing when a note cannot be
// stamped (its source then has a stamp of its read).
std::optional<std::vector<std::pair<std::string, memory_index::Stamp>>> source_stamps(const MemoryStore& store) {
  std::vector<std::pair<std::string, memory_index::Stamp>> out;
  for (auto& name : store.memory_file_names()) {
    auto stamp = memory_index::file_stamp(store.dir() / name);
    const bool note = name.starts_with("memory/");
    if (!note && (!stamp || stamp->len == 0)) continue;
    if (!stamp) return std::nullopt;
    out.emplace_back(std::move(name), *stamp);
  }
  for (auto& name : store.session_file_names()) {
    if (auto stamp = memory_index::file_stamp(store.dir() / name)) out.emplace_back(std::move(name), *stamp);
  }
  return out;
}

// What the text index lacks of the sources: the sources it does not hold complete at
// their stamps, read, and the others by name and stamp. Every source whole (`held` empty)
// when a stamp could not be taken.
struct StaleSources {
  std::vector<Source> changed;
  memory_index::MemoryIndex::Held held;
};

// The stale sources, or nothing while the index holds every file complete at its stamp:
// then nothing is read. Blocking.
std::optional<StaleSources> stale_sources(const MemoryStore& store, const std::string& embedder_id) {
  auto stamps = source_stamps(store);
  if (!stamps) return StaleSources{store.sources(), {}};
  auto& index = store.text_index();
  bool holds_all = false;
  const std::vector<std::string> names = index.stale(*stamps, embedder_id, &holds_all);
  if (holds_all) return std::nullopt;
  StaleSources out;
  out.changed = store.sources(&names);
  for (auto& named : *stamps)
    if (std::find(names.begin(), names.end(), named.first) == names.end()) out.held.push_back(std::move(named));
  return out;
}

// The step of refresh_text_index after the files are read: the text index brought to
// `current` (nothing: it holds them all already), and what it still owes kept in
// `pending`. When a source taken as held changed in the index meanwhile, every source is
// read and given.
Task<std::expected<memory_index::RefreshCounts, std::string>> refresh_from(
    const MemoryStore& store, std::optional<StaleSources> current, std::shared_ptr<const embed::Embedder> embedder,
    std::atomic<uint64_t>& pending) {
  std::expected<memory_index::RefreshCounts, std::string> refreshed = memory_index::RefreshCounts{};
  if (current) {
    auto refresh = store.text_index().refresh_changed(std::move(current->changed), std::move(current->held), embedder,
                                                      kEmbedBudget);
    auto done = co_await std::move(refresh);
    if (!done) {
      refreshed = std::unexpected(std::move(done.error()));
    } else if (*done) {
      refreshed = **done;
    } else {
      auto read_job = korvelith_core::rt::blocking([&store] { return store.sources(); });
      std::vector<Source> all = co_await std::move(read_job);
      auto whole = store.text_index().refresh(std::move(all), std::move(embedder), kEmbedBudget);
      refreshed = co_await std::move(whole);
    }
  }
  if (refreshed) pending.store(refreshed->pending, std::memory_order_relaxed);
  co_return refreshed;
}

}  // namespace

Task<std::expected<memory_index::RefreshCounts, std::string>> MemoryStore::refresh_text_index(
    std::shared_ptr<const embed::Embedder> embedder) const {
  const std::string id = embedder->id();
  auto read_job = korvelith_core::rt::blocking([this, &id] { return stale_sources(*this, id); });
  std::optional<StaleSources> current = co_await std::move(read_job);
  auto refresh = refresh_from(*this, std::move(current), std::move(embedder), pending_);
  co_return co_await std::move(refresh);
}

namespace {

// What the vector leg of a search found, with what its refresh left unembedded; or why it
// found nothing.
struct VectorLeg {
  std::vector<MemoryHit> hits;
  uint64_t pending = 0;
  std::optional<std::string> error;
};

// The vector leg: the text index brought to the files (written before the search goes on:
// a failed write is this leg's error), the query embedded, and the index queried on the
// blocking pool. Hits that score above zero, best first.
Task<VectorLeg> vector_leg(const MemoryStore& store, std::string query,
                           std::shared_ptr<const embed::Embedder> embedder) {
  VectorLeg out;
  auto refresh = store.refresh_text_index(embedder);
  auto refreshed = co_await std::move(refresh);
  if (!refreshed) {
    out.error = std::move(refreshed.error());
    co_return out;
  }
  out.pending = refreshed->pending;

  auto embed = embedder->embed({std::move(query)});
  auto vectors = co_await std::move(embed);
  if (!vectors) {
    out.error = std::move(vectors.error());
    co_return out;
  }
  const embed::Vector qv = vectors->empty() ? embed::Vector{} : std::move(vectors->front());

  auto query_job = korvelith_core::rt::blocking([&store, &qv] { return store.text_index().query(qv, kLegHits); });
  std::vector<memory_index::VectorHit> found = co_await std::move(query_job);
  for (auto& hit : found) {
    if (!(hit.score > 0)) continue;
    const HitSource source = hit.source.starts_with("sessions/") ? HitSource::Session : HitSource::Memory;
    out.hits.push_back(MemoryHit{std::move(hit.source), hit.line, std::move(hit.text), hit.score, source});
  }
  co_return out;
}

}  // namespace

Task<HybridSearch> MemoryStore::search_hybrid(std::string query, size_t limit,
                                              std::shared_ptr<const embed::Embedder> embedder) const {
  HybridSearch out;
  // The file reads and the scoring run on the blocking pool, off the runtime's threads.
  auto keyword_job = korvelith_core::rt::blocking([this, &query] { return search(query, kLegHits); });
  std::vector<std::vector<MemoryHit>> legs;
  legs.reserve(2);
  if (!embedder) {
    legs.push_back(co_await std::move(keyword_job));
    out.hits = fuse(legs, limit);
    co_return out;
  }

  // Neither leg waits for the other: the keyword leg scores on the pool while the vector
  // leg refreshes the text index, embeds the query and queries the index. Both run to
  // their end even when the other throws, so a refresh that embedded its rows still
  // writes them, and the caller gets the exception itself (the keyword leg's first).
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto semantic_job = vector_leg(*this, query, embedder);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(keyword_job), asio::deferred),
                                                       asio::co_spawn(ex, std::move(semantic_job), asio::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, keyword_error, keyword, semantic_error, semantic] = co_await std::move(both);
  if (keyword_error) std::rethrow_exception(keyword_error);
  if (semantic_error) std::rethrow_exception(semantic_error);
  out.pending = semantic.pending;
  legs.push_back(std::move(keyword));
  if (semantic.error) {
    out.hits = fuse(legs, limit);
    out.note = fmt::format("semantic search unavailable: {}", *semantic.error);
    co_return out;
  }
  legs.push_back(std::move(semantic.hits));
  out.hits = fuse(legs, limit);
  out.semantic = true;
  co_return out;
}

}  // namespace korvelith_agent::memory
