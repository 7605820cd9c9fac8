// The vector index on disk, fed by the embeddings stand-in: its vectors are word hashes,
// so every hit's score can be checked against the score of its own text's vector.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_agent/memory/index.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_testing/testing.hpp"

using namespace std::chrono_literals;
using namespace korvelith_agent;
using namespace korvelith_agent::memory_index;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using embed_standin::EmbedStandin;
using korvelith_testing::TempDir;

namespace {

std::shared_ptr<const embed::Embedder> embedder_for(const std::string& base, std::string model = "standin") {
  host::LlmEndpoint e;
  e.base_url = base;
  e.model = std::move(model);
  return std::make_shared<embed::OpenAiEmbedder>(e);
}

Source text_source(std::string name, const std::vector<std::string>& texts, Stamp stamp = {1, 1}) {
  Source s{std::move(name), {}, stamp};
  for (size_t i = 0; i < texts.size(); ++i) s.chunks.push_back(Chunk{texts[i], std::nullopt, uint32_t(i + 1)});
  return s;
}

// A media chunk whose file says "label:<text>", so its vector is that of `text`.
Chunk media_chunk(const fs::path& file, const std::string& text, std::string body = {}) {
  korvelith_testing::write_file(file, body.empty() ? "label:" + text : body);
  MediaFile m{file, "image/png", file_stamp(file).value_or(Stamp{}), MediaKind::Image};
  return Chunk{text, m, 0};
}

std::expected<RefreshCounts, std::string> refresh(MemoryIndex& index, std::vector<Source> sources,
                                                  const std::shared_ptr<const embed::Embedder>& e, size_t budget = 64) {
  return rt::block_on(index.refresh(std::move(sources), e, budget));
}

embed::Vector vector_of(const std::string& text) { return embed_standin::unit(embed_standin::text_vector(text)); }

float dot(std::span<const float> a, std::span<const float> b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

Manifest manifest_of(MemoryIndex& index) {
  return index.with_state([](State& st) { return st.manifest; });
}

// What an index opened afresh on `dir` loads from its files.
State loaded(const fs::path& dir) {
  MemoryIndex index(dir);
  return index.with_state([](State& st) { return st; });
}

// The invariants every commit must keep, and every hit scoring exactly what its text's
// own vector scores.
void expect_consistent(MemoryIndex& index, const std::string& where) {
  index.with_state([&](State& st) {
    const Manifest& m = st.manifest;
    std::set<uint32_t> free(m.free.begin(), m.free.end());
    EXPECT_EQ(free.size(), m.free.size()) << where << ": free holds a row twice";
    std::map<uint32_t, std::string> owner;
    for (const auto& [name, s] : m.sources) {
      for (const auto& c : s.chunks) {
        if (c.failed) continue;
        EXPECT_LT(c.row, m.rows) << where;
        EXPECT_FALSE(free.contains(c.row)) << where << ": row " << c.row << " is used and free";
        auto [it, fresh] = owner.emplace(c.row, name);
        EXPECT_EQ(it->second, name) << where << ": row " << c.row << " serves two sources";
      }
    }
    EXPECT_TRUE(m.consistent()) << where;
  });
  EXPECT_EQ(index.runtime_thread_entries(), 0u) << where << ": the index was entered on a runtime thread";
  std::mt19937 rng(7);
  std::normal_distribution<float> n;
  embed::Vector q(64);
  for (auto& x : q) x = n(rng);
  for (const auto& hit : index.query(q, 100000))
    EXPECT_NEAR(hit.score, dot(q, vector_of(hit.text)), 1e-5) << where << ": " << hit.source << " " << hit.text << "\n" << manifest_of(index).to_json();
}

// A stand-in embedder for answers the real client never gives.
class ScriptedEmbedder : public embed::Embedder {
 public:
  enum class Fault { WrongCount, Fails };
  explicit ScriptedEmbedder(Fault f) : fault_(f) {}
  std::string id() const override { return "scripted"; }
  embed::Modalities modalities() const override { return {}; }
  rt::Task<embed::Vectors> embed(std::vector<std::string> texts) const override {
    if (fault_ == Fault::Fails) co_return std::unexpected(std::string("embeddings request: down"));
    co_return std::vector<embed::Vector>(texts.size() + 1, embed::Vector(4, 0.5f));
  }
  rt::Task<embed::Vectors> embed_parts(std::vector<embed::Item> items) const override {
    co_return std::vector<embed::Vector>(items.size() + 1, embed::Vector(4, 0.5f));
  }

 private:
  Fault fault_;
};

// In a child of the tests below (this same program, started by spawn_child), its index
// folder, named by `dir_var`, and the embedding stand-in's base; none in any other run.
struct ChildSettings {
  const char* dir;
  const char* base;
};
std::optional<ChildSettings> child_settings(const char* dir_var) {
  const char* dir = std::getenv(dir_var);
  const char* base = std::getenv("KORVELITH_INDEX_CRASH_BASE");
  if (!dir || !base) return std::nullopt;
  // Never outlive the test, whatever becomes of it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(1);
  return ChildSettings{dir, base};
}

// The crash test's child: this same program, started with the two settings, refreshes
// in a loop from its start-up until it is killed.
[[maybe_unused]] const bool crash_child = [] {
  const auto settings = child_settings("KORVELITH_INDEX_CRASH_DIR");
  if (!settings) return false;
  auto e = embedder_for(settings->base);
  MemoryIndex index(settings->dir);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  int failures = 0;
  for (uint64_t stamp = 1;; ++stamp) {
    std::vector<Source> sources;
    for (int s = 0; s < 6; ++s) {
      if (rng() % 4 == 0) continue;
      std::vector<std::string> texts;
      for (int i = 0; i < 4; ++i) texts.push_back("line " + std::to_string(rng() % 40) + " of " + std::to_string(s));
      sources.push_back(text_source("s" + std::to_string(s), texts, {stamp, stamp}));
    }
    if (!refresh(index, std::move(sources), e, 1 + rng() % 10) && ++failures > 100) ::_exit(1);
  }
}();

// Four long facts, so that their manifest outgrows their rows: 600 bytes of text each
// against 256 bytes of vector.
Source switch_source(bool reversed) {
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    std::string text = "fact " + std::to_string(i);
    for (int k = 0; k < 100; ++k) text += " word" + std::to_string(i) + "x" + std::to_string(k % 7);
    texts.push_back(std::move(text));
  }
  if (reversed) std::reverse(texts.begin(), texts.end());
  return text_source("notes", texts);
}
constexpr rlim_t kSwitchFileLimit = 2048;

// The embedder-switch test's child: indexes with one embedder, then with another under a
// file-size limit that the new rows and an empty manifest fit and the full manifest does
// not, so the system ends it (SIGXFSZ) after its rows are written.
[[maybe_unused]] const bool switch_child = [] {
  const auto settings = child_settings("KORVELITH_INDEX_SWITCH_DIR");
  if (!settings) return false;
  const char* base = settings->base;
  MemoryIndex index(settings->dir);
  if (!refresh(index, {switch_source(false)}, embedder_for(base))) ::_exit(1);
  const rlimit no_core{0, 0}, small{kSwitchFileLimit, kSwitchFileLimit};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(1);
  (void)refresh(index, {switch_source(true)}, embedder_for(base, "other-model"));
  ::_exit(2);
}();

// This same program as one of the children above: `which` names its index folder.
auto spawn_child(const char* which, const fs::path& dir, const EmbedStandin& server) {
  korvelith_core::process::Command cmd("/proc/self/exe");
  cmd.env(which, dir.string())
      .env("KORVELITH_INDEX_CRASH_BASE", server.base())
      .std_in(korvelith_core::process::Stdio::Null)
      .std_out(korvelith_core::process::Stdio::Null)
      .kill_on_drop(true);
  return korvelith_core::process::Child::spawn(cmd);
}

// Lets a refreshing child make `requests` more embedding requests (a minute at most),
// looking every `poll`, then `pause` more, and kills it there: a moment of its own.
void kill_mid_refresh(korvelith_core::process::Child& child, const EmbedStandin& server, size_t requests,
                      std::chrono::milliseconds poll, std::chrono::milliseconds pause) {
  const size_t start = server.embed_request_count();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.embed_request_count() < start + requests && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(poll);
  std::this_thread::sleep_for(pause);
  ASSERT_FALSE(korvelith_core::process::send_signal(child.pid(), SIGKILL));
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL) << "the child was still refreshing";
}

}  // namespace

TEST(MemoryIndexKeys, HashesAndStamps) {
  EXPECT_EQ(hash_text("abc"), 17224545590736200989ull);
  EXPECT_EQ(hash_text("abc"), 0xef09e0f4895a251dull);
  // The 0xFF byte ends every text, so no text's hash equals that of a prefix padded out.
  EXPECT_NE(hash_text(""), hash_text(std::string("\xff", 1)));
  EXPECT_EQ(hash_text(""), hash_text(""));
  // Texts of 7, 8 and 15 bytes reach the word boundaries of the hash.
  EXPECT_NE(hash_text("1234567"), hash_text("12345678"));

  TempDir dir;
  const auto file = korvelith_testing::write_file(dir / "a.png", "12345");
  auto stamp = file_stamp(file);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->len, 5u);
  EXPECT_FALSE(file_stamp(dir / "missing").has_value());
  Chunk media{"caption", MediaFile{file, "image/png", *stamp, MediaKind::Image}, 0};
  std::string joined = file.string() + std::string(1, '\0') + std::to_string(stamp->mtime_ms) + std::string(1, '\0') + "5";
  EXPECT_EQ(media.key(), hash_text(joined));
  Chunk other_caption = media;
  other_caption.text = "another caption";
  EXPECT_EQ(other_caption.key(), media.key()) << "a media chunk's text plays no part in its key";
  EXPECT_EQ((Chunk{"caption", std::nullopt, 0}).key(), hash_text("caption"));

  auto part = media.media->part();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(std::get<embed::EmbedPart::Image>(part->value()).bytes, "12345");
  MediaFile folder{dir.path(), "audio/wav", {}, MediaKind::Audio};
  auto unreadable = folder.part();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("read " + dir.path().string() + ": ")) << unreadable.error();
}

TEST(MemoryIndex, FreshFolderThenBudgetsAndTheFilesTheyLeave) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir / "memory");
  EXPECT_TRUE(index.query(vector_of("x"), 10).empty());
  EXPECT_EQ(index.stats(), 0u);
  EXPECT_FALSE(fs::exists(dir / "memory")) << "reading makes no folder";

  auto sources = [] {
    return std::vector<Source>{text_source("a.md", {"one fish", "two fish", "red fish"}),
                               text_source("b.md", {"blue fish", "old fish"})};
  };
  // Budget 0: nothing embedded, everything pending, both sources incomplete.
  auto r = refresh(index, sources(), e, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RefreshCounts{0, 5}));
  EXPECT_EQ(server.embed_request_count(), 0u);
  auto m = manifest_of(index);
  EXPECT_EQ(m.embedder, "standin");
  EXPECT_EQ(m.dim, 0u);
  ASSERT_EQ(m.sources.size(), 2u);
  EXPECT_FALSE(m.sources["a.md"].complete);
  EXPECT_FALSE(fs::exists(dir / "memory/.index.vec"));

  // A partial budget takes the first chunks in source and chunk order.
  r = refresh(index, sources(), e, 4);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RefreshCounts{4, 1}));
  m = manifest_of(index);
  EXPECT_TRUE(m.sources["a.md"].complete);
  EXPECT_FALSE(m.sources["b.md"].complete);
  ASSERT_EQ(m.sources["b.md"].chunks.size(), 1u);
  EXPECT_EQ(m.sources["b.md"].chunks[0].text, "blue fish");
  auto seen = server.embed_requests();
  ASSERT_EQ(seen.size(), 2u) << "all texts of one source go in one request";
  EXPECT_EQ(seen[0].inputs.size(), 3u);

  r = refresh(index, sources(), e, 4);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RefreshCounts{1, 0}));
  server.clear_requests();
  r = refresh(index, sources(), e, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (RefreshCounts{0, 0}));
  EXPECT_EQ(server.requests().size(), 0u) << "complete sources with their stamps cost nothing";
  EXPECT_EQ(index.stats(), 5u);
  expect_consistent(index, "after budgets");

  const auto vec_size = fs::file_size(dir / "memory/.index.vec");
  EXPECT_EQ(vec_size, 5u * 64 * 4);
  const std::string json = korvelith_testing::read_file(dir / "memory/.index.json");
  EXPECT_TRUE(json.starts_with(R"({"embedder":"standin","dim":64,"rows":5,"free":[],"sources":{"a.md":{"mtime_ms":1,"len":1,"complete":true,"chunks":[{"line":1,"hash":)"))
      << json;
  EXPECT_EQ(json.find(' '), json.find("one fish") + 3) << "compact: the only spaces are the texts'";
  EXPECT_EQ(fs::status(dir / "memory/.index.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto hits = index.query(vector_of("red fish"), 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].source, "a.md");
  EXPECT_EQ(hits[0].text, "red fish");
  EXPECT_EQ(hits[0].line, 3u);
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-5);

  // Reopened from disk: the same hits.
  MemoryIndex reopened(dir / "memory");
  auto again = reopened.query(vector_of("red fish"), 2);
  ASSERT_EQ(again.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again[i].text, hits[i].text);
    EXPECT_EQ(again[i].score, hits[i].score);
  }
}

TEST(MemoryIndex, RepeatedChunksShareOneVectorAndRowsComeBackOnce) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  // Inside one source: one vector, one row, two entries.
  auto r = refresh(index, {text_source("a", {"same line", "other line", "same line"}), text_source("b", {"same line"})}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->embedded, 2u) << "identical chunks are embedded once per call, across sources too";
  ASSERT_EQ(server.embed_requests().size(), 1u);
  auto m = manifest_of(index);
  const auto& a = m.sources["a"].chunks;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].row, a[2].row);
  EXPECT_NE(a[0].row, m.sources["b"].chunks[0].row) << "each source keeps its own row";
  EXPECT_EQ(m.rows, 3u);
  EXPECT_EQ(index.stats(), 4u);

  // The source drops one of its two copies: the row they shared stays in use. Old
  // entries are indexed by hash, so a literal release would free it under the survivor.
  const uint32_t shared = a[0].row;
  r = refresh(index, {text_source("a", {"same line", "other line"}, {2, 2}), text_source("b", {"same line"})}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  m = manifest_of(index);
  EXPECT_TRUE(m.free.empty()) << "row " << shared << " is still used";
  EXPECT_EQ(m.sources["a"].chunks[0].row, shared);
  expect_consistent(index, "after dropping a copy");

  // Removing the source releases each of its rows once.
  r = refresh(index, {text_source("a", {"same line", "other line", "same line"}, {3, 3})}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  r = refresh(index, {text_source("b", {"same line"})}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  m = manifest_of(index);
  EXPECT_EQ(std::set<uint32_t>(m.free.begin(), m.free.end()).size(), m.free.size());
  EXPECT_EQ(m.free.size(), 2u);
  expect_consistent(index, "after removing a source");
}

TEST(MemoryIndex, RemovedSourceRowsAreReusedLastInFirstOut) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  ASSERT_TRUE(refresh(index, {text_source("a", {"alpha"}), text_source("b", {"beta", "gamma"})}, e).has_value());
  auto before = manifest_of(index);
  const uint32_t last_b = before.sources["b"].chunks[1].row;
  server.clear_requests();
  // Nothing but the set changed: the entry goes, its rows go to free.
  auto r = refresh(index, {text_source("a", {"alpha"})}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RefreshCounts{0, 0}));
  EXPECT_EQ(server.embed_request_count(), 0u);
  auto m = manifest_of(index);
  EXPECT_FALSE(m.sources.contains("b"));
  ASSERT_EQ(m.free.size(), 2u);
  const uint32_t last_freed = m.free.back();
  EXPECT_EQ(std::set<uint32_t>(m.free.begin(), m.free.end()), (std::set<uint32_t>{before.sources["b"].chunks[0].row, last_b}));

  ASSERT_TRUE(refresh(index, {text_source("a", {"alpha"}), text_source("c", {"delta"})}, e).has_value());
  m = manifest_of(index);
  EXPECT_EQ(m.sources["c"].chunks[0].row, last_freed) << "the most recently freed row";
  EXPECT_EQ(m.rows, 3u);
  expect_consistent(index, "after reuse");
}

TEST(MemoryIndex, StampChangeOnlyRebuildsLinesWithoutEmbedding) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  ASSERT_TRUE(refresh(index, {text_source("a", {"first", "second"})}, e).has_value());
  auto rows_before = manifest_of(index).sources["a"].chunks;
  server.clear_requests();
  Source moved{"a", {Chunk{"second", std::nullopt, 10}, Chunk{"first", std::nullopt, 20}}, {5, 6}};
  auto r = refresh(index, {moved}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RefreshCounts{0, 0}));
  EXPECT_EQ(server.embed_request_count(), 0u);
  auto m = manifest_of(index);
  const auto& s = m.sources["a"];
  EXPECT_EQ(s.mtime_ms, 5u);
  EXPECT_EQ(s.len, 6u);
  ASSERT_EQ(s.chunks.size(), 2u);
  EXPECT_EQ(s.chunks[0].text, "second");
  EXPECT_EQ(s.chunks[0].line, 10u);
  EXPECT_EQ(s.chunks[0].row, rows_before[1].row);
  EXPECT_EQ(s.chunks[1].row, rows_before[0].row);
  // The manifest on disk says the same.
  MemoryIndex reopened(dir.path());
  EXPECT_EQ(manifest_of(reopened).to_json(), m.to_json());
}

// A refresh given only the sources that changed keeps those named as held as they are,
// drops the ones neither given nor held, and does nothing when a held one is not held at
// its stamp any more. A grown source's new chunks that repeat a kept one share its row,
// a few of them or many.
TEST(MemoryIndex, ARefreshOfTheChangedSourcesKeepsTheHeldOnes) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  ASSERT_TRUE(refresh(index, {text_source("a", {"alder", "birch"}), text_source("b", {"cedar", "elm"}),
                              text_source("c", {"fir"})},
                      e)
                  .has_value());
  const auto before = manifest_of(index);
  EXPECT_EQ(index.stale({{"a", {1, 1}}, {"b", {2, 2}}, {"c", {1, 1}}, {"d", {1, 1}}}, e->id()),
            (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(index.stale({{"a", {1, 1}}, {"c", {1, 1}}}, "another"), (std::vector<std::string>{"a", "c"}));

  auto gone = rt::block_on(index.refresh_changed({text_source("b", {"cedar", "elm", "oak"}, {2, 2})},
                                                 {{"a", {9, 9}}}, e, 64));
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value()) << "a held source at another stamp is not held";
  EXPECT_EQ(manifest_of(index).to_json(), before.to_json());

  server.clear_requests();
  auto grown = rt::block_on(index.refresh_changed(
      {text_source("b", {"cedar", "elm", "oak", "cedar"}, {2, 2})}, {{"a", {1, 1}}}, e, 64));
  ASSERT_TRUE(grown.has_value()) << grown.error();
  ASSERT_TRUE(grown->has_value());
  EXPECT_EQ(**grown, (RefreshCounts{1, 0}));
  EXPECT_EQ(server.embed_request_count(), 1u);
  auto m = manifest_of(index);
  EXPECT_EQ(m.sources.count("c"), 0u) << "neither given nor held: dropped";
  EXPECT_EQ(m.sources.at("a").chunks.size(), 2u);
  const auto& b = m.sources.at("b").chunks;
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].row, before.sources.at("b").chunks[0].row);
  EXPECT_EQ(b[1].row, before.sources.at("b").chunks[1].row);
  EXPECT_EQ(b[3].row, b[0].row) << "a repeated chunk shares the kept one's row";
  expect_consistent(index, "after the grown source");

  std::vector<std::string> many{"cedar", "elm", "oak", "cedar"};
  for (int i = 0; i < 12; ++i) many.push_back(i % 2 ? "elm" : "pine " + std::to_string(i));
  auto longer = rt::block_on(index.refresh_changed({text_source("b", many, {3, 3})}, {{"a", {1, 1}}}, e, 64));
  ASSERT_TRUE(longer.has_value() && longer->has_value());
  EXPECT_EQ(**longer, (RefreshCounts{6, 0}));
  m = manifest_of(index);
  EXPECT_EQ(m.sources.at("b").chunks[5].row, b[1].row) << "a repeat among many new chunks shares it too";
  expect_consistent(index, "after many new chunks");
  MemoryIndex reopened(dir.path());
  EXPECT_EQ(manifest_of(reopened).to_json(), m.to_json());
}

TEST(MemoryIndex, FailedMediaAreMarkedLoggedAndNotRetried) {
  EmbedStandin server;
  embed_standin::Script script;
  script.vision = true;
  script.refuse_marker = "refuse";
  server.set_script(script);
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir / "media");
  const fs::path missing = dir / "gone.png";
  MediaFile gone{missing, "image/png", {1, 1}, MediaKind::Image};
  Source media{"photos", {media_chunk(dir / "a.png", "refuse this one"), Chunk{"gone", gone, 0}}, {1, 1}};

  testing::internal::CaptureStderr();
  auto r = refresh(index, {media}, e);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RefreshCounts{0, 0}));
  EXPECT_NE(log.find("[assistant] media index: " + (dir / "a.png").string() + ": embeddings: HTTP 400 Bad Request: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[assistant] media index: read " + missing.string() + ": "), std::string::npos) << log;
  auto m = manifest_of(index);
  EXPECT_EQ(m.dim, 0u);
  ASSERT_EQ(m.sources["photos"].chunks.size(), 2u);
  EXPECT_TRUE(m.sources["photos"].chunks[0].failed);
  EXPECT_TRUE(m.sources["photos"].complete);
  EXPECT_FALSE(fs::exists(dir / "media/.index.vec")) << "nothing to keep: the vector file goes";
  EXPECT_TRUE(index.query(vector_of("refuse this one"), 5).empty());
  EXPECT_EQ(index.stats(), 0u);
  EXPECT_NE(korvelith_testing::read_file(dir / "media/.index.json").find(R"("row":0,"failed":true})"), std::string::npos);

  // A changed stamp rebuilds the entry, but failed keys are not tried again.
  server.clear_requests();
  media.stamp = {2, 2};
  ASSERT_TRUE(refresh(index, {media}, e).has_value());
  EXPECT_EQ(server.embed_request_count(), 0u);

  // A vec file left from an earlier run goes too when dim is 0.
  korvelith_testing::write_file(dir / "media/.index.vec", "stale");
  media.stamp = {3, 3};
  ASSERT_TRUE(refresh(index, {media}, e).has_value());
  EXPECT_FALSE(fs::exists(dir / "media/.index.vec"));

  // A good picture next to them is found by its label.
  media.chunks.push_back(media_chunk(dir / "b.png", "sunset over the sea"));
  media.stamp = {4, 4};
  r = refresh(index, {media}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->embedded, 1u);
  auto hits = index.query(vector_of("sunset over the sea"), 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "sunset over the sea");
}

TEST(MemoryIndex, MediaFilesAreReadAsWalkedAndWithinTheirSize) {
  EmbedStandin server;
  embed_standin::Script script;
  script.vision = true;
  server.set_script(script);
  auto e = embedder_for(server.base());
  TempDir dir;
  korvelith_testing::write_file(dir / "outside/secret.png", "label:the owner's secret");
  korvelith_testing::write_file(dir / "outside/album/b.png", "label:the owner's secret");
  // Found by the walk as plain files, then swapped for links out of the folder.
  Chunk last = media_chunk(dir / "root/a.png", "a cat");
  Chunk middle = media_chunk(dir / "root/album/b.png", "a dog");
  fs::remove(dir / "root/a.png");
  fs::create_symlink(dir / "outside/secret.png", dir / "root/a.png");
  fs::remove_all(dir / "root/album");
  fs::create_directory_symlink(dir / "outside/album", dir / "root/album");
  // One byte over the size a media file may have; a plain picture beside them all.
  Chunk larger = media_chunk(dir / "root/larger.png", "larger", "label:larger");
  fs::resize_file(dir / "root/larger.png", kMaxMediaBytes + 1);
  larger.media->stamp = file_stamp(dir / "root/larger.png").value();
  Chunk plain = media_chunk(dir / "root/plain.png", "a bird");

  MemoryIndex index(dir / "media");
  testing::internal::CaptureStderr();
  auto r = refresh(index, {Source{"photos", {last, middle, larger, plain}, {1, 1}}}, e);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->embedded, 1u);
  for (const auto& seen : server.embed_requests())
    for (const auto& input : seen.inputs) EXPECT_EQ(input.text, "a bird");
  const auto chunks = manifest_of(index).sources["photos"].chunks;
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ((std::vector<bool>{chunks[0].failed, chunks[1].failed, chunks[2].failed, chunks[3].failed}),
            (std::vector<bool>{true, true, true, false}));
  for (const auto& [file, why] : {std::pair{"a.png", "Too many levels of symbolic links"},
                                   std::pair{"album/b.png", "Too many levels of symbolic links"},
                                   std::pair{"larger.png", "larger than 25 MiB"}})
    EXPECT_NE(log.find("media index: read " + (dir / "root" / file).string() + ": " + why), std::string::npos) << log;
}

TEST(MemoryIndex, EmbedderErrorsCommitNothingAndShortVectorsWait) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());

  auto wrong = std::make_shared<ScriptedEmbedder>(ScriptedEmbedder::Fault::WrongCount);
  auto r = refresh(index, {text_source("a", {"x"})}, wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "embedder returned the wrong number of vectors");
  auto failing = std::make_shared<ScriptedEmbedder>(ScriptedEmbedder::Fault::Fails);
  r = refresh(index, {text_source("a", {"x"})}, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "embeddings request: down");
  EXPECT_FALSE(fs::exists(dir / ".index.json")) << "nothing committed, nothing written";

  embed_standin::Script script;
  script.status = 503;
  server.set_script(script);
  r = refresh(index, {text_source("a", {"x"})}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("embeddings: HTTP 503")) << r.error();
  EXPECT_TRUE(manifest_of(index).sources.empty());

  // A vector of another length than the index's leaves its source incomplete.
  script = {};
  script.short_marker = "short";
  server.set_script(script);
  r = refresh(index, {text_source("a", {"long enough", "short one"})}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto m = manifest_of(index);
  EXPECT_EQ(m.dim, 64u);
  EXPECT_FALSE(m.sources["a"].complete);
  EXPECT_EQ(m.sources["a"].chunks.size(), 1u);
  server.clear_requests();
  r = refresh(index, {text_source("a", {"long enough", "short one"})}, e);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->embedded, 1u) << "embedded again at the next refresh";

  // Another embedder id discards everything and starts again from row 0.
  r = refresh(index, {text_source("z", {"fresh start"})}, embedder_for(server.base(), "other-model"));
  ASSERT_TRUE(r.has_value()) << r.error();
  m = manifest_of(index);
  EXPECT_EQ(m.embedder, "other-model");
  EXPECT_EQ(m.rows, 1u);
  EXPECT_EQ(m.sources.size(), 1u);
}

TEST(MemoryIndex, QueryLengthsScoresAndTies) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  ASSERT_TRUE(refresh(index, {text_source("b", {"tie", "tie", "apple"}), text_source("a", {"tie", "banana"})}, e).has_value());
  EXPECT_TRUE(index.query(embed::Vector(63, 1.0f), 10).empty()) << "a query of the wrong length finds nothing";
  EXPECT_TRUE(index.query({}, 10).empty());

  // Every entry comes back with a large limit, negative scores included.
  embed::Vector away = vector_of("tie");
  for (auto& x : away) x = -x;
  auto all = index.query(away, 1000);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NEAR(all.back().score, -1.0f, 1e-5);
  // Equal scores keep source-name order, then entry order.
  auto ties = index.query(vector_of("tie"), 3);
  ASSERT_EQ(ties.size(), 3u);
  EXPECT_EQ(ties[0].source, "a");
  EXPECT_EQ(ties[1].source, "b");
  EXPECT_EQ(ties[1].line, 1u);
  EXPECT_EQ(ties[2].line, 2u);
  EXPECT_EQ(ties[0].score, ties[2].score);
  auto ties_all = index.query(vector_of("tie"), 100);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ties_all[i].line, ties[i].line);
  EXPECT_TRUE(index.query(vector_of("tie"), 0).empty());

  // A vec file longer than the rows need keeps its extra floats, which nothing reads.
  std::string extra(64 * 4 * 3, '\x7f');
  {
    std::ofstream out(dir / ".index.vec", std::ios::binary | std::ios::app);
    out << extra;
  }
  MemoryIndex reopened(dir.path());
  const size_t floats = reopened.with_state([](State& st) { return st.vectors.size(); });
  EXPECT_EQ(floats, 64u * (4 + 3));
  auto again = reopened.query(vector_of("tie"), 100);
  ASSERT_EQ(again.size(), ties_all.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].score, ties_all[i].score);
}

TEST(MemoryIndex, DamagedManifestsLoadAsAnEmptyIndex) {
  TempDir dir;
  const std::string entry = R"({"line":1,"hash":5,"text":"t","row":0})";
  auto manifest = [&](std::string dim, std::string rows, std::string free, std::string chunks) {
    return R"({"embedder":"m","dim":)" + dim + R"(,"rows":)" + rows + R"(,"free":)" + free +
           R"(,"sources":{"s":{"mtime_ms":1,"len":2,"complete":true,"chunks":)" + chunks + "}}}";
  };
  const std::vector<std::pair<const char*, std::string>> damaged{
      {"row at rows", manifest("4", "1", "[]", R"([{"line":1,"hash":5,"text":"t","row":1}])")},
      {"free row at rows", manifest("4", "1", "[1]", "[" + entry + "]")},
      {"used and free", manifest("4", "2", "[0]", "[" + entry + "]")},
      {"unaccounted rows", manifest("4", "1000000000", "[]", "[" + entry + "]")},
      {"huge dim", manifest("65537", "1", "[]", "[" + entry + "]")},
      {"free twice", manifest("4", "3", "[1,2,1]", "[" + entry + "]")},
      {"repeated key", R"({"embedder":"m","embedder":"m","dim":0,"rows":0,"sources":{}})"},
      {"missing rows", R"({"embedder":"m","dim":0,"sources":{}})"},
      {"missing text", manifest("4", "1", "[]", R"([{"line":1,"hash":5,"row":0}])")},
      {"hash through a double", manifest("4", "1", "[]", R"([{"line":1,"hash":5.0,"text":"t","row":0}])")},
      {"negative row", manifest("4", "1", "[]", R"([{"line":1,"hash":5,"text":"t","row":-1}])")},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : damaged) {
    korvelith_testing::write_file(dir / ".index.json", text);
    auto st = loaded(dir.path());
    EXPECT_EQ(st.manifest.embedder, "") << name;
    EXPECT_TRUE(st.manifest.sources.empty()) << name;
    EXPECT_TRUE(st.vectors.empty()) << name;
  }
  // The well-formed ones load, with unknown keys ignored, absent `free` and `complete`
  // read as empty and false, and a full-range hash kept exactly.
  const std::string good =
      R"({"extra":1,"embedder":"m","dim":4,"rows":1,"sources":{"s":{"mtime_ms":1,"len":2,"chunks":[)"
      R"({"line":1,"hash":18446744073709551615,"text":"t","row":0},{"line":2,"hash":3,"text":"u","row":0,"failed":true}]}}})";
  korvelith_testing::write_file(dir / ".index.json", good);
  auto st = loaded(dir.path());
  EXPECT_EQ(st.manifest.embedder, "m");
  EXPECT_FALSE(st.manifest.sources["s"].complete);
  EXPECT_EQ(st.manifest.sources["s"].chunks[0].hash, 18446744073709551615ull);
  EXPECT_TRUE(st.manifest.sources["s"].chunks[1].failed);
  EXPECT_EQ(st.vectors.size(), 4u) << "no vec file: zeros for every row";
  EXPECT_NE(st.manifest.to_json().find(R"("hash":18446744073709551615,)"), std::string::npos);
}

// The vectors a manifest names come from the files on disk: missing ones read as zeros
// only within a bound, so a manifest declaring many free rows at a wide dimension loads as
// an empty index instead of their zeros, and of the vector file only the rows' bytes are read.
TEST(MemoryIndex, VectorsAreReadOnlyAsFarAsTheFilesHoldThem) {
  TempDir dir;
  auto manifest = [](uint64_t dim, uint64_t rows) {
    std::string free;
    for (uint64_t r = 0; r < rows; ++r) free += (r ? "," : "") + std::to_string(r);
    return R"({"embedder":"m","dim":)" + std::to_string(dim) + R"(,"rows":)" + std::to_string(rows) + R"(,"free":[)" +
           free + R"(],"sources":{}})";
  };
  korvelith_testing::write_file(dir / ".index.json", manifest(65536, 300));
  auto st = loaded(dir.path());
  EXPECT_EQ(st.manifest.embedder, "");
  EXPECT_EQ(st.manifest.rows, 0u);
  EXPECT_TRUE(st.vectors.empty()) << st.vectors.size() << " floats made up";

  // A few rows short of the vector file still load, the missing ones as zeros; of a vector
  // file far longer than the rows only a bounded part is read.
  korvelith_testing::write_file(dir / ".index.json", manifest(4, 3));
  korvelith_testing::write_file(dir / ".index.vec", std::string(4 * 4, '\0'));
  st = loaded(dir.path());
  EXPECT_EQ(st.manifest.rows, 3u);
  EXPECT_EQ(st.vectors.size(), 12u);
  constexpr uint64_t kFileFloats = uint64_t{40} << 20;
  fs::resize_file(dir / ".index.vec", kFileFloats * 4);  // sparse: takes no room on the disk
  st = loaded(dir.path());
  EXPECT_EQ(st.manifest.rows, 3u);
  EXPECT_GE(st.vectors.size(), 12u);
  EXPECT_LE(st.vectors.size(), kFileFloats / 2);
}

TEST(MemoryIndex, FailedPersistsAreCaughtUpAndReleasedRowsWaitForTheManifest) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  ASSERT_TRUE(refresh(index, {text_source("a", {"alpha"}), text_source("b", {"beta"})}, e).has_value());
  const uint32_t b_row = manifest_of(index).sources["b"].chunks[0].row;

  // A folder where the vector file must go: the rows cannot be written.
  fs::rename(dir / ".index.vec", dir / "saved.vec");
  fs::create_directory(dir / ".index.vec");
  auto r = refresh(index, {text_source("a", {"alpha"}), text_source("c", {"gamma"})}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("open .index.vec: ")) << r.error();
  EXPECT_TRUE(manifest_of(index).sources.contains("c")) << "memory keeps the commit";
  fs::remove(dir / ".index.vec");
  fs::rename(dir / "saved.vec", dir / ".index.vec");

  // A folder where the manifest's temporary file must go: rows are written, the manifest
  // on disk stays the one that still points at b's row.
  fs::create_directory(dir / ".index.json.tmp");
  r = refresh(index, {text_source("a", {"alpha"})}, e);
  ASSERT_FALSE(r.has_value());
  r = refresh(index, {text_source("a", {"alpha"}), text_source("d", {"delta"})}, e);
  ASSERT_FALSE(r.has_value());
  auto m = manifest_of(index);
  EXPECT_NE(m.sources["d"].chunks[0].row, b_row) << "b's row is not reused while the disk still points at it";
  fs::remove(dir / ".index.json.tmp");

  // The next persist writes the newest manifest and every row the failed ones owed.
  r = refresh(index, {text_source("a", {"alpha"}), text_source("d", {"delta"}), text_source("e", {"epsilon"})}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  MemoryIndex reopened(dir.path());
  EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(index).to_json());
  expect_consistent(reopened, "reopened after failed persists");
  for (const char* text : {"alpha", "delta", "epsilon"}) {
    auto hits = reopened.query(vector_of(text), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].text, text);
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-5) << text;
  }
  // Now that the manifest releasing it is on disk, b's row serves again.
  ASSERT_TRUE(refresh(index, {text_source("a", {"alpha"}), text_source("d", {"delta"}), text_source("e", {"epsilon"}),
                              text_source("f", {"phi"}), text_source("g", {"gamma two"})},
                      e)
                  .has_value());
  m = manifest_of(index);
  EXPECT_TRUE(m.sources["f"].chunks[0].row == b_row || m.sources["g"].chunks[0].row == b_row);
  expect_consistent(index, "after reuse");
}

TEST(MemoryIndex, OverlappingRefreshesLeaveTheLatestCommitOnDisk) {
  EmbedStandin server;
  embed_standin::Script script;
  script.delay = 30ms;
  server.set_script(script);
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  std::vector<std::future<std::expected<RefreshCounts, std::string>>> running;
  for (int i = 0; i < 6; ++i) {
    std::vector<Source> sources{text_source("shared", {"common ground"})};
    for (int k = 0; k <= i; ++k) sources.push_back(text_source("s" + std::to_string(k), {"text " + std::to_string(k * 7 + i)}));
    running.push_back(boost::asio::co_spawn(rt::io(), index.refresh(std::move(sources), e, 64), boost::asio::use_future));
  }
  for (auto& f : running) {
    auto r = f.get();
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  expect_consistent(index, "after overlapping refreshes");
  MemoryIndex reopened(dir.path());
  EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(index).to_json());
  expect_consistent(reopened, "reopened after overlapping refreshes");
}

TEST(MemoryIndex, RandomRefreshSequencesKeepEveryInvariant) {
  EmbedStandin server;
  embed_standin::Script script;
  script.vision = true;
  script.refuse_marker = "refuse";
  script.short_marker = "short";
  server.set_script(script);
  auto e = embedder_for(server.base());
  TempDir dir;
  std::mt19937 rng(20240501);
  const std::vector<std::string> words{"apple", "pear", "plum", "fig", "kiwi", "lime", "refuse", "short", "date", "yuzu"};
  // "refuse" makes the stand-in refuse a request: only media labels carry it.
  auto text = [&](bool media) {
    auto word = [&] {
      for (;;) {
        const auto& w = words[rng() % words.size()];
        if (media || w != "refuse") return w;
      }
    };
    std::string t = word();
    if (rng() % 3) t += " " + word();
    return t;
  };
  for (int run = 0; run < 4; ++run) {
    MemoryIndex index(dir / std::to_string(run));
    std::map<std::string, Source> current;
    uint64_t stamp = 1;
    for (int step = 0; step < 60; ++step) {
      const int action = static_cast<int>(rng() % 10);
      const std::string name = "src" + std::to_string(rng() % 8);
      if (action < 5) {
        Source s{name, {}, {stamp, stamp}};
        ++stamp;
        const size_t n = rng() % 6;
        for (size_t i = 0; i < n; ++i) {
          if (rng() % 5 == 0) {
            const std::string t = text(true);
            Chunk c = media_chunk(dir / ("m" + std::to_string(run) + "_" + std::to_string(stamp) + "_" + std::to_string(i) + ".png"), t);
            if (rng() % 4 == 0) c.media->path = dir / "missing.png";
            c.line = uint32_t(i);
            s.chunks.push_back(std::move(c));
          } else {
            s.chunks.push_back(Chunk{text(false), std::nullopt, uint32_t(i)});
          }
          if (rng() % 4 == 0 && !s.chunks.empty()) s.chunks.push_back(s.chunks.front());  // a repeat
        }
        current[name] = std::move(s);
      } else if (action < 7) {
        current.erase(name);
      } else if (action < 8 && current.contains(name)) {
        current[name].stamp = {stamp, stamp};  // touched, unchanged
        ++stamp;
      }
      std::vector<Source> given;
      for (const auto& [k, v] : current) given.push_back(v);
      const size_t budget = rng() % 3 == 0 ? rng() % 4 : 64;
      testing::internal::CaptureStderr();
      auto r = refresh(index, given, e, budget);
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r.has_value()) << r.error();
      expect_consistent(index, "run " + std::to_string(run) + " step " + std::to_string(step));
      if (HasFailure()) return;
    }
    MemoryIndex reopened(dir / std::to_string(run));
    EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(index).to_json());
    expect_consistent(reopened, "reopened run " + std::to_string(run));
  }
}

TEST(MemoryIndexCrash, KilledMidRefreshLeavesALoadableConsistentIndex) {
  EmbedStandin server;
  TempDir dir;
  std::mt19937 rng(99);
  for (int round = 0; round < 12; ++round) {
    auto child = spawn_child("KORVELITH_INDEX_CRASH_DIR", dir / "index", server);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Let it get going, then kill it at a moment of its own.
    ASSERT_NO_FATAL_FAILURE(kill_mid_refresh(*child, server, 2, 5ms, std::chrono::milliseconds(rng() % 150)));

    MemoryIndex index(dir / "index");
    expect_consistent(index, "after kill " + std::to_string(round));
    if (HasFailure()) return;
  }
  MemoryIndex index(dir / "index");
  EXPECT_GT(index.stats(), 0u) << "the child got some work onto disk";
}

TEST(MemoryIndexCrash, ASwitchOfEmbedderEndedAfterItsRowsLeavesNoWrongScores) {
  EmbedStandin server;
  TempDir dir;
  auto child = spawn_child("KORVELITH_INDEX_SWITCH_DIR", dir / "index", server);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->signal(), SIGXFSZ) << "the child must end while writing the new manifest";

  // Back with the first embedder: what is on disk is either its own index or none.
  MemoryIndex index(dir / "index");
  auto e = embedder_for(server.base());
  auto r = refresh(index, {switch_source(false)}, e);
  ASSERT_TRUE(r.has_value()) << r.error();
  expect_consistent(index, "reopened after the switch");
  EXPECT_EQ(index.stats(), 4u);
  EXPECT_EQ(index.query(vector_of(switch_source(false).chunks[0].text), 1).at(0).line, 1u);

  // A folder where the manifest's temporary file must go: not even the empty manifest is
  // written, and the old index keeps its vectors.
  MemoryIndex blocked(dir / "blocked");
  ASSERT_TRUE(refresh(blocked, {switch_source(false)}, e).has_value());
  fs::create_directory(dir / "blocked/.index.json.tmp");
  ASSERT_FALSE(refresh(blocked, {switch_source(true)}, embedder_for(server.base(), "other-model")).has_value());
  fs::remove(dir / "blocked/.index.json.tmp");
  MemoryIndex reopened(dir / "blocked");
  expect_consistent(reopened, "reopened after the blocked switch");
  EXPECT_EQ(reopened.stats(), 4u);
}

TEST(MemoryIndexMail, SelectsKeptIdsOfPositiveHitsInOrder) {
  struct Fake : MailEntries {
    std::set<std::string, std::less<>> entries{"m1", "m2", "m3", "m4", "plain"};
    std::set<std::string, std::less<>> refused{"m3"};
    bool has_entry(std::string_view id) const override { return entries.contains(id); }
    bool keeps(std::string_view id) const override { return !refused.contains(id); }
  } fake;
  const std::vector<VectorHit> hits{
      {"mail/a@x/m1", "", 0, 0.9f},  {"mail/a@x/zero", "", 0, 0.0f}, {"mail/a@x/m2", "", 0, 0.8f},
      {"mail/b@x/m3", "", 0, 0.7f},  {"mail/b@x/none", "", 0, 0.6f}, {"plain", "", 0, 0.5f},
      {"mail/a@x/m1", "", 0, 0.4f},  {"mail/a@x/m2", "", 0, 0.0f},   {"mail/a@x/m4", "", 0, NAN},
      {"mail/a@x/m4", "", 0, -0.1f},
  };
  EXPECT_EQ(select_mail_hits(hits, fake, 50), (std::vector<std::string>{"m1", "m2", "plain", "m1"}));
  EXPECT_EQ(select_mail_hits(hits, fake, 2), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(select_mail_hits(hits, fake, 0).empty());
}

namespace {

// A source large enough that a commit changing a few chunks of another source goes to
// the journal: 300 facts, about 30 KB of manifest.
Source big_source() {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("fact " + std::to_string(i) + " about the harbour and its ferries");
  return text_source("big", texts);
}

// The manifest and vectors of `from` without the journal, as a build that reads no
// journal sees them.
fs::path manifest_alone(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy_file(from / ".index.json", to / ".index.json", fs::copy_options::overwrite_existing);
  fs::copy_file(from / ".index.vec", to / ".index.vec", fs::copy_options::overwrite_existing);
  fs::remove(to / ".index.log");
  return to;
}

// Four commits of a large source and a growing log, each after the first a journal line.
struct JournalOfFour {
  std::vector<std::string> log{"turn zero"};  // the log's turns as of the last commit
  std::vector<std::string> states;  // the manifest after each commit
  std::string journal;
  std::vector<size_t> ends;  // where each line of the journal ends, the header's first
};
void write_journal_of_four(const fs::path& at, const std::shared_ptr<const embed::Embedder>& e, JournalOfFour& out) {
  {
    MemoryIndex index(at);
    for (uint64_t stamp = 1; stamp <= 4; ++stamp) {
      if (stamp > 1) out.log.push_back("turn " + std::to_string(stamp));
      ASSERT_TRUE(refresh(index, {big_source(), text_source("log", out.log, {stamp, stamp})}, e, 1000).has_value());
      out.states.push_back(manifest_of(index).to_json());
    }
  }
  out.journal = korvelith_testing::read_file(at / ".index.log");
  const auto& journal = out.journal;
  for (size_t i = journal.find('\n'); i != std::string::npos; i = journal.find('\n', i + 1)) out.ends.push_back(i + 1);
  ASSERT_EQ(out.ends.size(), 4u) << "a header and three commits";
}

struct JournalCase {
  const char* what;
  std::string text;  // the journal, put beside the manifest alone
  std::string want;  // the manifest the index loads
  bool goes = true;  // the next commit, written whole, removes the journal
};
// Each case's journal beside a copy of the manifest alone of `at`, in a folder of its own
// under `dir`: the index loads as the case wants and consistent; its next commit, one
// turn more of `log`, is written whole and reads back the same.
void expect_journals_load(const fs::path& at, const fs::path& dir, const std::vector<JournalCase>& cases,
                          const std::shared_ptr<const embed::Embedder>& e, std::vector<std::string> log) {
  int n = 0;
  for (const auto& [what, text, want, goes] : cases) {
    const fs::path copy = dir / ("case" + std::to_string(n++));
    manifest_alone(at, copy);
    korvelith_testing::write_file(copy / ".index.log", text);
    MemoryIndex index(copy);
    EXPECT_EQ(manifest_of(index).to_json(), want) << what;
    expect_consistent(index, what);
    log.push_back(std::string("after ") + what);
    ASSERT_TRUE(refresh(index, {big_source(), text_source("log", log, {100, 100})}, e, 1000).has_value()) << what;
    if (goes) EXPECT_FALSE(fs::exists(copy / ".index.log")) << what << ": the next commit is whole";
    MemoryIndex reopened(copy);
    EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(index).to_json()) << what;
    expect_consistent(reopened, std::string(what) + ", after the next commit");
    log.pop_back();
  }
}

// The journal child: a large source that stays and a transcript-like source that grows by
// one turn per refresh, from its start-up until it is killed.
[[maybe_unused]] const bool journal_child = [] {
  const auto settings = child_settings("KORVELITH_INDEX_JOURNAL_DIR");
  if (!settings) return false;
  auto e = embedder_for(settings->base);
  MemoryIndex index(settings->dir);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::vector<std::string> turns = index.with_state([](State& st) {
    std::vector<std::string> out;
    if (auto it = st.manifest.sources.find("log"); it != st.manifest.sources.end())
      for (const auto& c : it->second.chunks) out.push_back(c.text);
    return out;
  });
  int failures = 0;
  for (uint64_t stamp = 1;; ++stamp) {
    turns.push_back("turn " + std::to_string(rng() % 1000) + " of " + std::to_string(stamp));
    // Now and then a turn goes, so rows are released and wait for a whole write.
    if (rng() % 5 == 0 && turns.size() > 2) turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(rng() % turns.size()));
    std::vector<Source> sources{big_source(), text_source("log", turns, {stamp, stamp})};
    if (!refresh(index, std::move(sources), e, 1000) && ++failures > 100) ::_exit(1);
  }
}();

}  // namespace

// A commit that changes little of a large manifest is one journal line: the manifest file
// stays as it was, a reopened index replays the line, and the manifest alone still
// describes the vectors on disk (released rows wait for the next whole write, in this
// process and in one that reopened the index). Past a quarter of the manifest's size it is
// written whole and the journal goes.
TEST(MemoryIndexJournal, SmallCommitsAreAppendedAndTheManifestAloneStaysValid) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  const fs::path at = dir / "index";
  std::vector<std::string> log{"the first turn"};
  std::map<std::string, Source> extra{{"old", text_source("old", {"old plum", "old fig"})}};
  uint64_t stamp = 1;
  auto sources = [&] {
    std::vector<Source> out{big_source(), text_source("log", log, {stamp, stamp})};
    for (const auto& [name, s] : extra) out.push_back(s);
    return out;
  };
  const std::string manifest = [&] {
    MemoryIndex index(at);
    EXPECT_TRUE(refresh(index, sources(), e, 1000).has_value());
    return korvelith_testing::read_file(at / ".index.json");
  }();
  EXPECT_FALSE(fs::exists(at / ".index.log"));

  MemoryIndex index(at);
  auto step = [&](const std::string& what) {
    ++stamp;
    auto r = refresh(index, sources(), e, 1000);
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
    EXPECT_EQ(korvelith_testing::read_file(at / ".index.json"), manifest) << what << ": the manifest is not rewritten";
    EXPECT_TRUE(fs::exists(at / ".index.log")) << what;
    MemoryIndex reopened(at);
    EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(index).to_json()) << what;
    expect_consistent(reopened, what + ", reopened");
    MemoryIndex alone(manifest_alone(at, dir / "alone"));
    expect_consistent(alone, what + ", the manifest alone");
  };
  log.push_back("the second turn");
  step("a turn appended");
  log[0] = "the first turn, edited";
  step("the first turn changed");
  extra.erase("old");
  step("a source of the manifest removed");
  extra["new"] = text_source("new", {"new kiwi", "new lime"});
  step("a source added while the removed one's rows wait");
  for (const auto& c : manifest_of(index).sources["new"].chunks)
    EXPECT_GE(c.row, 303u) << "the manifest on disk still names rows 300 to 302 for the edited turn and the removed source";

  // Reopened, the index knows which rows the manifest still names.
  {
    MemoryIndex reopened(at);
    extra["newer"] = text_source("newer", {"newer yuzu", "newer date"});
    ++stamp;
    ASSERT_TRUE(refresh(reopened, sources(), e, 1000).has_value());
    for (const auto& c : manifest_of(reopened).sources["newer"].chunks) EXPECT_GE(c.row, 303u);
    MemoryIndex alone(manifest_alone(at, dir / "alone"));
    expect_consistent(alone, "the manifest alone after a reopened index's commit");
  }
  MemoryIndex reread(at);
  int appended = 0;
  while (fs::exists(at / ".index.log") && appended < 500) {
    log.push_back("turn " + std::to_string(appended++));
    ++stamp;
    ASSERT_TRUE(refresh(reread, sources(), e, 1000).has_value());
  }
  EXPECT_LT(appended, 500) << "the journal never gave way to a whole write";
  EXPECT_GT(appended, 2) << "a turn costs a small line";
  EXPECT_NE(korvelith_testing::read_file(at / ".index.json"), manifest);
  MemoryIndex reopened(at);
  EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(reread).to_json());
  expect_consistent(reopened, "after the whole write");
  // Now that the manifest releasing them is on disk, the removed source's rows serve again.
  extra["last"] = text_source("last", {"last pear"});
  ++stamp;
  ASSERT_TRUE(refresh(reread, sources(), e, 1000).has_value());
  EXPECT_LT(manifest_of(reread).sources["last"].chunks.at(0).row, 303u);
}

// A journal line cut short, damaged, or followed by garbage is dropped with everything
// after it; a journal that follows another manifest is ignored. The next commit then
// writes the manifest whole.
TEST(MemoryIndexJournal, TornOrForeignJournalLinesAreDroppedOnLoad) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  const fs::path at = dir / "index";
  JournalOfFour four;
  ASSERT_NO_FATAL_FAILURE(write_journal_of_four(at, e, four));
  const auto& [log, states, journal, ends] = four;
  std::string flipped_last = journal, flipped_second = journal;
  flipped_last[ends[2] + 40] ^= 1;
  flipped_second[ends[1] + 40] ^= 1;
  // The next commit is whole: the damaged journal goes, or an intact one grows.
  const std::vector<JournalCase> cases = {
    {"intact", journal, states[3], false},
    {"without its last line feed", journal.substr(0, journal.size() - 1), states[2]},
    {"cut inside the last line", journal.substr(0, ends[2] + 30), states[2]},
    {"cut after the header's hash", journal.substr(0, 17), states[0]},
    {"a byte of the last line changed", flipped_last, states[2]},
    {"a byte of the second line changed", flipped_second, states[1]},
    {"garbage after it", journal + "0123456789abcdef {}\n", states[3]},
    {"only a header", journal.substr(0, ends[0]), states[0], false},
    {"the header damaged", "x" + journal.substr(1), states[0]},
  };
  ASSERT_NO_FATAL_FAILURE(expect_journals_load(at, dir.path(), cases, e, log));

  // Another manifest written since (by a build that keeps no journal, say): the journal
  // names the old one and is left out.
  const fs::path foreign = dir / "foreign";
  manifest_alone(at, foreign);
  korvelith_testing::write_file(foreign / ".index.log", journal);
  auto m = loaded(foreign).manifest;
  m.sources["big"].mtime_ms = 7;
  ASSERT_TRUE(MemoryIndex(foreign).persist(m, {}).has_value());
  EXPECT_FALSE(fs::exists(foreign / ".index.log")) << "a whole write removes the journal";
  korvelith_testing::write_file(foreign / ".index.log", journal);
  EXPECT_EQ(loaded(foreign).manifest.to_json(), m.to_json());
}

// Lines whose hash is right are still checked against the files: a journal longer than
// the writer ever lets it grow ends at a quarter of the manifest's size, and a line that
// gives a row to two sources, or declares rows beyond every vector on disk, leaves the
// manifest alone as it is.
TEST(MemoryIndexJournal, HashedLinesAreCheckedAgainstTheFilesTheyFollow) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  const fs::path at = dir / "index";
  JournalOfFour four;
  ASSERT_NO_FATAL_FAILURE(write_journal_of_four(at, e, four));
  const auto& [log, states, journal, ends] = four;
  const size_t limit = korvelith_testing::read_file(at / ".index.json").size() / 4;
  const std::string before_last = journal.substr(0, ends[2]);
  auto last = korvelith_core::json::parse_strict_ordered(journal.substr(ends[2] + 17, ends[3] - ends[2] - 18));
  ASSERT_TRUE(last.has_value());
  auto line = [](const std::string& payload) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hash_text(payload)));
    return std::string(hash) + " " + payload + "\n";
  };
  ASSERT_EQ(before_last + line(korvelith_core::json::dump(*last)), journal) << "lines are rebuilt as written";

  // The last line padded out past the limit: well-formed, but no writer's.
  std::string padded = korvelith_core::json::dump(*last);
  padded.insert(1, limit + 16 - before_last.size() - padded.size(), ' ');
  // The log's new chunks given to a second source as well.
  auto twin = *last;
  twin["sources"]["twin"] = twin["sources"]["log"];
  twin["sources"]["twin"]["keep"] = 0;
  ASSERT_FALSE(twin["sources"]["log"]["chunks"].empty());
  // Fifty rows more, all free, that no vector file or journal line holds.
  auto wide = *last;
  const uint64_t rows = wide["rows"].get<uint64_t>();
  wide["rows"] = rows + 50;
  for (uint64_t r = rows; r < rows + 50; ++r) wide["free"].push_back(r);
  const std::vector<JournalCase> cases = {
    {"longer than a quarter of the manifest", before_last + line(padded), states[2]},
    {"a row given to two sources", before_last + line(korvelith_core::json::dump(twin)), states[0]},
    {"rows beyond every vector", before_last + line(korvelith_core::json::dump(wide)), states[0]},
  };
  ASSERT_NO_FATAL_FAILURE(expect_journals_load(at, dir.path(), cases, e, log));
}

// Journal syncs asked for while one is queued are one sync. One that fails (the journal
// turned into a symlink, which the sync will not follow) makes the index not hold its
// sources, and the next refresh, with nothing to commit, writes the manifest whole.
TEST(MemoryIndexJournal, AFailedSyncIsMendedByAWholeWriteOnTheNextRefresh) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  index.defer_journal_sync(true);
  std::vector<std::string> log{"one"};
  auto sources = [&] { return std::vector<Source>{big_source(), text_source("log", log, {log.size(), log.size()})}; };
  const MemoryIndex::Held stamps_of_four{{"big", {1, 1}}, {"log", {4, 4}}};
  auto holds_four = [&] {
    bool all = false;
    (void)index.stale(stamps_of_four, e->id(), &all);
    return all;
  };
  ASSERT_TRUE(refresh(index, sources(), e, 1000).has_value());
  EXPECT_FALSE(index.sync_journal_now()) << "a whole write queues no sync";
  for (const char* turn : {"two", "three"}) {
    log.push_back(turn);
    ASSERT_TRUE(refresh(index, sources(), e, 1000).has_value());
  }
  ASSERT_TRUE(fs::exists(dir / ".index.log"));
  EXPECT_TRUE(index.sync_journal_now());
  EXPECT_FALSE(index.sync_journal_now()) << "the second commit's sync went with the first";

  log.push_back("four");
  ASSERT_TRUE(refresh(index, sources(), e, 1000).has_value());
  const std::string manifest = korvelith_testing::read_file(dir / ".index.json");
  fs::rename(dir / ".index.log", dir / "journal");
  fs::create_symlink("journal", dir / ".index.log");
  EXPECT_TRUE(holds_four());
  ASSERT_TRUE(index.sync_journal_now());
  EXPECT_FALSE(holds_four()) << "the failed sync owes a write";

  auto r = refresh(index, sources(), e, 1000);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->embedded, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".index.log"))) << "written whole";
  EXPECT_FALSE(korvelith_testing::read_file(dir / ".index.json") == manifest) << "the manifest was written again";
  EXPECT_TRUE(holds_four());
  EXPECT_FALSE(index.sync_journal_now());
  MemoryIndex reopened(dir.path());
  EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(index).to_json());
  expect_consistent(reopened, "after the failed sync");
  for (const char* text : {"two", "three", "four"})
    EXPECT_NEAR(reopened.query(vector_of(text), 1).at(0).score, 1.0f, 1e-5) << text << " has its vector on disk";
}

// An index opened on an intact journal syncs it again: the index that wrote it may have
// closed with its sync failed.
TEST(MemoryIndexJournal, AnIndexOpenedOnAJournalSyncsItAgain) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  std::vector<std::string> log{"one"};
  auto sources = [&] { return std::vector<Source>{big_source(), text_source("log", log, {log.size(), log.size()})}; };
  {
    MemoryIndex index(dir.path());
    ASSERT_TRUE(refresh(index, sources(), e, 1000).has_value());
    log.push_back("two");
    ASSERT_TRUE(refresh(index, sources(), e, 1000).has_value());
    ASSERT_TRUE(fs::exists(dir / ".index.log"));
  }
  MemoryIndex reopened(dir.path());
  reopened.defer_journal_sync(true);
  (void)reopened.stats();
  EXPECT_TRUE(reopened.sync_journal_now()) << "the journal found on opening is synced again";
  EXPECT_FALSE(reopened.sync_journal_now());
  expect_consistent(reopened, "after the sync on opening");
}

namespace {

// Syncs of one file, held while a test says so: how many came and how many ended.
struct SyncHold {
  std::mutex mutex;
  std::condition_variable cv;
  std::string path;  // the file whose syncs are watched; none watched while empty
  bool held = false;  // its syncs wait until this is false
  int entered = 0;
  int finished = 0;

  void watch(const fs::path& file, bool hold) {
    std::lock_guard lock(mutex);
    path = fs::weakly_canonical(file).string();
    held = hold;
    entered = finished = 0;
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    cv.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex);
    path.clear();
    held = false;
    cv.notify_all();
  }
  std::pair<int, int> counts() {
    std::lock_guard lock(mutex);
    return {entered, finished};
  }
};
SyncHold sync_hold;

}  // namespace

// The stand-in for the C library's fdatasync, for the whole test program: it passes every
// call through, and counts (and while held, stops) the syncs of the file a test watches.
extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
  bool watched = false;
  {
    std::unique_lock lock(sync_hold.mutex);
    if (!sync_hold.path.empty()) {
      char target[PATH_MAX];
      const auto link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      watched = n > 0 && std::string_view(target, static_cast<size_t>(n)) == sync_hold.path;
    }
    if (watched) {
      ++sync_hold.entered;
      sync_hold.cv.notify_all();
      sync_hold.cv.wait(lock, [] { return !sync_hold.held; });
    }
  }
  const int r = real(fd);
  const int err = errno;
  if (watched) {
    std::lock_guard lock(sync_hold.mutex);
    ++sync_hold.finished;
    sync_hold.cv.notify_all();
  }
  errno = err;
  return r;
}

// An index closed away from the runtime (the window's main thread, at the app's end)
// starts the journal sync still queued; on a disk that does not answer, closing waits a
// moment only and the sync goes on without it.
TEST(MemoryIndexJournal, ClosingStartsAQueuedSyncAndWaitsForItOnlyAMoment) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  struct Guard {
    ~Guard() { sync_hold.stop(); }
  } guard;
  // The third pass: once the held sync has ended, a close waits for its own again.
  for (const bool disk_answers : {true, false, true}) {
    SCOPED_TRACE(disk_answers ? "a disk that answers" : "a disk that does not answer");
    TempDir dir;
    auto index = std::make_unique<MemoryIndex>(dir.path());
    index->defer_journal_sync(true);
    ASSERT_TRUE(refresh(*index, {big_source(), text_source("log", {"one"}, {1, 1})}, e, 1000).has_value());
    ASSERT_TRUE(refresh(*index, {big_source(), text_source("log", {"one", "two"}, {2, 2})}, e, 1000).has_value());
    ASSERT_TRUE(fs::exists(dir / ".index.log"));
    sync_hold.watch(dir / ".index.log", !disk_answers);

    auto closing = std::async(std::launch::async, [&index] {
      index.reset();
      return sync_hold.counts();
    });
    if (closing.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "closing waited for the sync";
      sync_hold.release();
      closing.wait();
      return;
    }
    const auto [entered, finished] = closing.get();
    if (disk_answers) {
      EXPECT_EQ(entered, 1) << "the queued sync was started";
      EXPECT_EQ(finished, 1) << "closing waited for it to end";
    } else {
      // The sync thread may reach the disk only after closing gave up on it.
      EXPECT_TRUE(korvelith_testing::eventually([] { return sync_hold.counts().first == 1; }))
          << "the queued sync was started";
      EXPECT_EQ(finished, 0) << "closing did not wait for it to end";
      EXPECT_EQ(sync_hold.counts().second, 0) << "held still";
      sync_hold.release();
    }
    EXPECT_TRUE(korvelith_testing::eventually([] { return sync_hold.counts().second == 1; })) << "the sync was done";
    sync_hold.stop();
    // The ended sync's thread marks the disk answering just after its fdatasync returned.
    EXPECT_TRUE(korvelith_testing::eventually([] { return MemoryIndex::late_close_syncs_for_testing() == 0; }));
  }
}

// A journal that cannot be written fails the refresh; the next refresh writes the
// manifest whole with every row owed.
TEST(MemoryIndexJournal, AFailedAppendIsCaughtUpByAWholeWrite) {
  EmbedStandin server;
  auto e = embedder_for(server.base());
  TempDir dir;
  MemoryIndex index(dir.path());
  ASSERT_TRUE(refresh(index, {big_source(), text_source("log", {"one"}, {1, 1})}, e, 1000).has_value());
  ASSERT_TRUE(refresh(index, {big_source(), text_source("log", {"one", "two"}, {2, 2})}, e, 1000).has_value());
  ASSERT_TRUE(fs::exists(dir / ".index.log"));
  fs::remove(dir / ".index.log");
  fs::create_directory(dir / ".index.log");  // a folder where the journal must go
  auto r = refresh(index, {big_source(), text_source("log", {"one", "two", "three"}, {3, 3})}, e, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("open .index.log: ")) << r.error();
  r = refresh(index, {big_source(), text_source("log", {"one", "two", "three", "four"}, {4, 4})}, e, 1000);
  ASSERT_FALSE(r.has_value()) << "the whole write cannot remove the folder either";
  EXPECT_TRUE(r.error().starts_with("remove .index.log: ")) << r.error();
  fs::remove(dir / ".index.log");
  r = refresh(index, {big_source(), text_source("log", {"one", "two", "three", "four"}, {4, 4})}, e, 1000);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(fs::exists(dir / ".index.log")) << "written whole";
  MemoryIndex reopened(dir.path());
  EXPECT_EQ(manifest_of(reopened).to_json(), manifest_of(index).to_json());
  expect_consistent(reopened, "after the failed append");
  for (const char* text : {"two", "three", "four"})
    EXPECT_NEAR(reopened.query(vector_of(text), 1).at(0).score, 1.0f, 1e-5) << text << " has its vector on disk";
}

TEST(MemoryIndexCrash, KilledWhileAppendingToTheJournalLeavesALoadableConsistentIndex) {
  EmbedStandin server;
  TempDir dir;
  std::mt19937 rng(7);
  bool journaled = false;
  for (int round = 0; round < 10; ++round) {
    auto child = spawn_child("KORVELITH_INDEX_JOURNAL_DIR", dir / "index", server);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_NO_FATAL_FAILURE(kill_mid_refresh(*child, server, 3, 2ms, std::chrono::milliseconds(rng() % 60)));
    journaled = journaled || fs::exists(dir / "index/.index.log");

    MemoryIndex index(dir / "index");
    expect_consistent(index, "after kill " + std::to_string(round));
    if (fs::exists(dir / "index/.index.json")) {
      MemoryIndex alone(manifest_alone(dir / "index", dir / "alone"));
      expect_consistent(alone, "the manifest alone after kill " + std::to_string(round));
    }
    if (HasFailure()) return;
  }
  EXPECT_TRUE(journaled) << "the child's commits went to the journal";
  MemoryIndex index(dir / "index");
  EXPECT_GT(index.stats(), 300u);
}
