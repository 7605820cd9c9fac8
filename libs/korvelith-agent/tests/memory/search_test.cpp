// Hybrid memory search: rank fusion, the keyword corpus over memory lines and transcript
// turns, the vector leg through the embeddings stand-in and the real llama-server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/state/transcript.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_testing/llama_server.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using namespace korvelith_agent;
using korvelith_agent::memory::fuse;
using korvelith_agent::memory::HitSource;
using korvelith_agent::memory::MemoryHit;
using korvelith_agent::memory::MemoryStore;
using korvelith_agent::memory::rrf_fuse;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

// A hit at rank r of a list, counted from 0, earns 1/(61 + r): about 0.01639 for the first place
// and 0.01613 for the second. The tests compare sums of these floats exactly, which holds because
// the order of adding two floats does not change the result.
const float k61 = 1.0f / 61.0f;
const float k62 = 1.0f / 62.0f;

// The fixed 0.5 score is a value no fused result here can have, so a test expecting k61 also shows
// that fuse replaces the incoming score with one made from ranks.
MemoryHit hit(std::string file, uint32_t line, std::string text = "t") {
  return MemoryHit{std::move(file), line, std::move(text), 0.5f, HitSource::Memory};
}

std::shared_ptr<const embed::Embedder> embedder_for(const std::string& base, std::string model = "standin") {
  host::LlmEndpoint e;
  e.base_url = base;
  e.model = std::move(model);
  return std::make_shared<embed::OpenAiEmbedder>(e);
}

// The trailing newline is part of the row, so rows can be joined or appended to a file and each
// still ends its own line. Seq and content alone vary in meaning; the id follows seq and the time
// is constant.
std::string user_row(uint64_t seq, std::string content) {
  transcript::TranscriptRow r;
  r.seq = seq;
  r.id = "r" + std::to_string(seq);
  r.role = oai::Role::User;
  r.content = std::move(content);
  r.created_at = "2025-01-31T10:00:00.000+01:00";
  return r.to_line() + "\n";
}

// Runs the asynchronous search to its end and returns its result. An exception thrown inside the
// search comes out of this call, which the test of a throwing leg relies on.
memory::HybridSearch search_now(const MemoryStore& store, std::string query, size_t limit,
                         std::shared_ptr<const embed::Embedder> e) {
  return rt::block_on(store.search_hybrid(std::move(query), limit, std::move(e)));
}

}  // namespace

TEST(MemoryFusion, ReciprocalRanksAddUpAndTiesKeepFirstAppearance) {
  auto one = fuse({{hit("MEMORY.md", 3)}}, 20);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].score, k61);

  // The two texts differ in their outer spaces and still merge, because a hit is identified by
  // file and line. Rank 0 in both lists gives 1/61 + 1/61.
  auto both = fuse({{hit("MEMORY.md", 3, "  kept  ")}, {hit("MEMORY.md", 3, "kept")}}, 20);
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].score, k61 + k61);
  EXPECT_EQ(both[0].text, "  kept  ") << "the first-seen hit keeps its text";

  auto second = fuse({{hit("USER.md", 1), hit("USER.md", 2)}, {hit("USER.md", 9), hit("USER.md", 1)}}, 20);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].line, 1u);
  EXPECT_EQ(second[0].score, k61 + k62);
  // USER.md:2 (keywords, rank 1) and USER.md:9 (vectors, rank 0) do not tie; two rank-0
  // hits of different lists do, and keep list order.
  auto tie = fuse({{hit("a", 1)}, {hit("b", 1)}}, 20);
  EXPECT_EQ(tie[0].file, "a");
  EXPECT_EQ(tie[1].file, "b");
  // The limit cuts the fused list, not the input lists: two distinct hits are left after merging
  // and one is returned.
  EXPECT_EQ(fuse({{hit("a", 1)}, {hit("b", 1)}}, 1).size(), 1u);
  EXPECT_TRUE(fuse({{}, {}}, 5).empty());
  // Same line of two files stays two hits.
  EXPECT_EQ(fuse({{hit("a", 1), hit("b", 1)}}, 5).size(), 2u);

  // Here the keys themselves are fused. "b" collects 1/62 from the first list and 1/61 from the
  // second, "a" has 1/61, and "c" with 1/62 falls to the limit of 2.
  auto keys = rrf_fuse<std::string>({{"a", "b"}, {"b", "c"}}, 2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (std::pair<std::string, float>{"b", k62 + k61}));
  EXPECT_EQ(keys[1], (std::pair<std::string, float>{"a", k61}));
  // A key repeated within one list is not dropped: "x" earns its share at rank 0 and again at rank
  // 1.
  auto repeated = rrf_fuse<std::string>({{"x", "x"}}, 5);
  EXPECT_EQ(repeated[0].second, k61 + k62);
}

TEST(MemoryFusion, HitJsonWritesTheWidenedScoreInShortestForm) {
  // The score is a float but is written as a double, so the shortest form that reads back exactly
  // has the digits 0.016393441706895828 and not the shorter 0.016393442 that would do for a float.
  // The comparison is on text, so the order of the members counts too.
  MemoryHit h{"sessions/main.jsonl", 7, "say \"hi\"", k61, HitSource::Session};
  EXPECT_EQ(korvelith_core::json::dump(h.to_json()),
            R"({"file":"sessions/main.jsonl","line":7,"text":"say \"hi\"","score":0.016393441706895828,)"
            R"("source":"session"})");
}

TEST(MemorySearch, KeywordsAloneWithoutAnEmbedder) {
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "# Memory\n\n  - the boathouse key hangs by the door  \n");
  // The line is 2 + 1990 + 9 = 2001 characters, and the one searchable word starts beyond
  // character 1500. A keyword corpus cut at the chunk length would not find it.
  write_file(dir / "USER.md", "# Owner\n\n- " + std::string(1990, 'x') + " zeppelin\n");
  // Having no embedder is a normal way to search, not a failure: semantic is false, but there is
  // no note and nothing counts as pending.
  auto got = search_now(store, "boathouse", 20, nullptr);
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].file, "MEMORY.md");
  EXPECT_EQ(got.hits[0].line, 3u);
  EXPECT_EQ(got.hits[0].text, "  - the boathouse key hangs by the door  ") << "untrimmed";
  EXPECT_EQ(got.hits[0].score, k61);
  EXPECT_EQ(got.hits[0].source, HitSource::Memory);
  EXPECT_FALSE(got.semantic);
  EXPECT_FALSE(got.note.has_value());
  EXPECT_EQ(got.pending, 0u);

  // A heading is a keyword hit; never a vector chunk. A long line is a keyword hit in full
  // but a vector chunk of its first 1500 characters.
  auto owner = store.search("owner", 5);
  ASSERT_FALSE(owner.empty());
  EXPECT_EQ(owner[0].text, "# Owner");
  EXPECT_GT(owner[0].score, 0.0f);
  auto long_line = store.search("zeppelin", 5);
  ASSERT_EQ(long_line.size(), 1u);
  EXPECT_EQ(long_line[0].text.size(), 2001u);
  for (const auto& src : store.sources()) {
    for (const auto& c : src.chunks) {
      EXPECT_FALSE(c.text.starts_with("#")) << src.name;
      if (src.name == "USER.md") {
        // The cut counts the bullet: 2 characters of "- " and 1498 of the run make 1500.
        EXPECT_EQ(c.text, "- " + std::string(1498, 'x'));
      }
      if (src.name == "MEMORY.md") {
        EXPECT_EQ(c.text, "- the boathouse key hangs by the door");
      }
    }
  }
}

TEST(MemorySearch, TheCorpusFollowsTranscriptsAndIsReusedWhileNothingChanged) {
  TempDir dir;
  MemoryStore store(dir.path());
  ASSERT_TRUE(store.seed().has_value());
  const fs::path main = dir / "sessions" / "main.jsonl";
  write_file(main, user_row(1, "what about the lighthouse"));
  auto first = store.keyword_corpus();
  // The corpus is handed out by pointer, so equality here means the very same object. An equal
  // corpus built a second time would fail.
  EXPECT_EQ(store.keyword_corpus(), first) << "unchanged stamps reuse the corpus";
  EXPECT_TRUE(store.search("walrus", 5).empty());

  // The row is the second in the file but carries seq 42. The hit's line must be 42, since for
  // transcripts that field holds the row's seq and not its position in the file.
  std::ofstream(main, std::ios::app) << user_row(42, "the walrus sleeps on the pier");
  auto found = store.search("walrus", 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "sessions/main.jsonl");
  EXPECT_EQ(found[0].line, 42u);
  EXPECT_EQ(found[0].source, HitSource::Session);
  EXPECT_NE(store.keyword_corpus(), first);

  // A transcript that is gone must take its turns out of the corpus as well, so a change is
  // noticed in the set of files and not just in the files still there.
  fs::remove(main);
  EXPECT_TRUE(store.search("walrus", 5).empty());
}

TEST(MemorySearch, BothLegsThroughTheStandinFuseOnFileAndLine) {
  embed_standin::EmbedStandin standin;
  TempDir dir;
  MemoryStore store(dir.path());
  // The first fact matches the whole query and the transcript turn two of its three words, so both
  // legs should rank them in that order. The cactus line shares no word with the query and serves
  // as the distant vector.
  write_file(dir / "MEMORY.md", "# Memory\n\n   harbour ferry timetable   \n- unrelated cactus watering\n");
  write_file(dir / "sessions" / "app-7.jsonl", user_row(9, "harbour ferry leaves at noon"));
  auto e = embedder_for(standin.base());

  auto got = search_now(store, "harbour ferry timetable", 20, e);
  EXPECT_TRUE(got.semantic);
  EXPECT_FALSE(got.note.has_value());
  EXPECT_EQ(got.pending, 0u);
  ASSERT_GE(got.hits.size(), 2u);
  EXPECT_EQ(got.hits[0].file, "MEMORY.md");
  EXPECT_EQ(got.hits[0].line, 3u);
  EXPECT_EQ(got.hits[0].text, "   harbour ferry timetable   ") << "the keyword hit's untrimmed text";
  // First place in both legs gives 1/61 + 1/61. The vector leg's chunk is trimmed while the
  // keyword hit is not, so this sum is reached because the legs meet on file and line.
  EXPECT_EQ(got.hits[0].score, k61 + k61);
  EXPECT_EQ(got.hits[1].file, "sessions/app-7.jsonl");
  EXPECT_EQ(got.hits[1].line, 9u);
  EXPECT_EQ(got.hits[1].score, k62 + k62) << "the session hit fused across both legs on its seq";
  EXPECT_EQ(store.text_index().stats(), 3u) << "two fact lines and one turn; the heading is no chunk";

  auto limited = search_now(store, "harbour ferry timetable", 1, e);
  EXPECT_EQ(limited.hits.size(), 1u);
}

TEST(MemorySearch, ALineAppendedWhileTheFileIsReadIsEmbeddedNextTime) {
  embed_standin::EmbedStandin standin;
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "- the quarry closes at dusk\n");
  bool appended = false;
  // The hook runs after a source has been read and is given its name. Appending from inside it
  // puts the new line on disk when the refresh already holds the older bytes. The appended flag
  // keeps the second search, which reads the file again, from adding another line.
  store.set_after_read([&](const std::string& name) {
    if (name != "MEMORY.md" || appended) return;
    appended = true;
    ASSERT_TRUE(store.append_core("the ferry leaves at noon").has_value());
  });
  auto e = embedder_for(standin.base());
  auto first = search_now(store, "ferry", 20, e);
  // An ASSERT inside the hook leaves just the hook, so the test checks here that the hook did run
  // before it draws conclusions from the counts.
  ASSERT_TRUE(appended);
  EXPECT_EQ(store.text_index().stats(), 1u) << "the first refresh saw the file before the line";

  // The first refresh must remember the file as it was when read. Had it recorded the state after
  // the append, this search would take MEMORY.md as unchanged and the second line would stay
  // without a vector.
  auto second = search_now(store, "ferry", 20, e);
  EXPECT_TRUE(second.semantic);
  EXPECT_EQ(store.text_index().stats(), 2u) << "the appended line got its vector";
  // The texts are copied out while with_state runs, so the comparison below does not touch the
  // index's state. The chunks must be in file order, with the appended line last.
  auto texts = store.text_index().with_state([](memory_index::State& st) {
    std::vector<std::string> out;
    for (const auto& c : st.manifest.sources.at("MEMORY.md").chunks) out.push_back(c.text);
    return out;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"- the quarry closes at dusk", "- the ferry leaves at noon"}));
}

// After one file changed, the vector leg reads that file alone; when a file it took as
// held changed in the index meanwhile (as another refresh would leave it), it reads them all.
TEST(MemorySearch, ASearchAfterAnAppendReadsOnlyTheFileThatChanged) {
  embed_standin::EmbedStandin standin;
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "- the quarry closes at dusk\n");
  write_file(dir / "USER.md", "- the owner rows on the river\n");
  write_file(dir / "memory" / "2025-01-30.md", "# 2025-01-30\n\n- 10:00 bought a lantern\n");
  std::vector<std::string> read;
  bool unhold = false;
  // The hook logs each read and, when unhold is set, marks USER.md as incomplete in the index.
  // std::exchange clears the flag in the same step, so this happens on the first read alone;
  // otherwise each following read would undo the refresh again.
  store.set_after_read([&](const std::string& name) {
    read.push_back(name);
    if (!std::exchange(unhold, false)) return;
    store.text_index().with_state([](memory_index::State& st) { st.manifest.sources.at("USER.md").complete = false; });
  });
  auto e = embedder_for(standin.base());
  ASSERT_TRUE(search_now(store, "quarry", 20, e).semantic);
  EXPECT_EQ(read.size(), 3u);

  read.clear();
  ASSERT_TRUE(store.append_core("the ferry leaves at noon").has_value());
  auto got = search_now(store, "ferry", 20, e);
  EXPECT_TRUE(got.semantic) << got.note.value_or("");
  EXPECT_EQ(read, (std::vector<std::string>{"MEMORY.md"}));
  // Three facts from the first search plus the appended one make 4; the daily note's heading has
  // no chunk.
  EXPECT_EQ(store.text_index().stats(), 4u);
  // A second index opened on the same folder knows just what is on disk. Equal manifests show that
  // the partial refresh saved the entries of the files it did not read as well.
  memory_index::MemoryIndex reopened(dir / "memory");
  EXPECT_EQ(reopened.with_state([](memory_index::State& st) { return st.manifest.to_json(); }),
            store.text_index().with_state([](memory_index::State& st) { return st.manifest.to_json(); }));

  read.clear();
  unhold = true;
  ASSERT_TRUE(store.append_core("the ferry returns at six").has_value());
  got = search_now(store, "ferry", 20, e);
  EXPECT_TRUE(got.semantic) << got.note.value_or("");
  // The first entry is the attempt to read the changed file alone. During it USER.md stops being
  // held, so the refresh starts over and reads all three files, MEMORY.md included. USER.md must
  // be marked complete again afterwards.
  EXPECT_EQ(read, (std::vector<std::string>{"MEMORY.md", "MEMORY.md", "USER.md", "memory/2025-01-30.md"}));
  EXPECT_EQ(store.text_index().stats(), 5u);
  EXPECT_TRUE(store.text_index().with_state(
      [](memory_index::State& st) { return st.manifest.sources.at("USER.md").complete; }));
}

// A turn appended to one transcript: the vector leg reads that transcript alone, neither
// the other transcripts nor the memory files.
TEST(MemorySearch, ASearchAfterATurnIsAppendedReadsOnlyThatTranscript) {
  embed_standin::EmbedStandin standin;
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "- the quarry closes at dusk\n");
  write_file(dir / "sessions" / "main.jsonl", user_row(1, "the lantern is blue"));
  write_file(dir / "sessions" / "app-1.jsonl", user_row(1, "the kettle whistles"));
  write_file(dir / "sessions" / "app-2.jsonl", user_row(1, "the heron waits"));
  std::vector<std::string> read;
  store.set_after_read([&](const std::string& name) { read.push_back(name); });
  auto e = embedder_for(standin.base());
  ASSERT_TRUE(search_now(store, "heron", 20, e).semantic);
  // The first search has nothing held, so it reads each source once: the memory file first, then
  // the transcripts by name.
  EXPECT_EQ(read, (std::vector<std::string>{"MEMORY.md", "sessions/app-1.jsonl", "sessions/app-2.jsonl",
                                            "sessions/main.jsonl"}));

  read.clear();
  // The append goes to the middle transcript in reading order, so reading just the first or the
  // last one could not pass by chance.
  std::ofstream(dir / "sessions" / "app-2.jsonl", std::ios::app) << user_row(2, "the heron caught a fish");
  auto got = search_now(store, "heron fish", 20, e);
  EXPECT_TRUE(got.semantic) << got.note.value_or("");
  EXPECT_EQ(read, (std::vector<std::string>{"sessions/app-2.jsonl"}));
  EXPECT_EQ(store.text_index().stats(), 5u);
  ASSERT_FALSE(got.hits.empty());
  EXPECT_EQ(got.hits[0].file, "sessions/app-2.jsonl");
  EXPECT_EQ(got.hits[0].line, 2u);

  read.clear();
  ASSERT_TRUE(search_now(store, "heron fish", 20, e).semantic);
  EXPECT_TRUE(read.empty()) << "nothing changed, nothing read";
}

// The search writes the vector index before it answers: a write that fails is that
// search's note, and the files hold every commit a search answered from.
TEST(MemorySearch, TheIndexIsWrittenBeforeTheSearchAnswers) {
  embed_standin::EmbedStandin standin;
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "- the quarry closes at dusk\n");
  auto e = embedder_for(standin.base());
  ASSERT_TRUE(search_now(store, "quarry", 20, e).semantic);
  // The temporary index is built from the folder, not from the store's memory, so its count of 1
  // proves that the row was saved before the search returned.
  EXPECT_EQ(memory_index::MemoryIndex(dir / "memory").stats(), 1u) << "on disk when the search answered";

  // A folder where the manifest's temporary file must go.
  const fs::path blocker = dir / "memory" / ".index.json.tmp";
  // A directory cannot be opened as a file for writing, so the manifest write fails while reading
  // and embedding still work. The append after it gives the next search something that has to be
  // saved.
  fs::create_directories(blocker);
  ASSERT_TRUE(store.append_core("the ferry leaves at noon").has_value());
  auto failed = search_now(store, "ferry", 20, e);
  // When saving fails, the vector results are given up for this search, even though the new line
  // could be embedded. The answer then rests on the keyword leg and the note says why.
  EXPECT_FALSE(failed.semantic);
  ASSERT_TRUE(failed.note.has_value());
  EXPECT_TRUE(failed.note->starts_with("semantic search unavailable: ")) << *failed.note;
  ASSERT_FALSE(failed.hits.empty());
  EXPECT_EQ(failed.hits[0].text, "- the ferry leaves at noon") << "the keyword hits stay";

  fs::remove(blocker);
  // No file has changed since the failed search, so this one must still know that rows are unsaved
  // and write them. Looking at changed files alone would leave the disk at 1 row.
  auto clean = search_now(store, "ferry", 20, e);
  EXPECT_TRUE(clean.semantic) << clean.note.value_or("");
  EXPECT_FALSE(clean.note.has_value());
  EXPECT_EQ(memory_index::MemoryIndex(dir / "memory").stats(), 2u) << "the owed rows were written with the next search";
}

TEST(MemorySearch, AFailingEmbedderLeavesKeywordHitsAndTheNote) {
  embed_standin::Script script;
  // The status and the body both have to appear in the note, so the user sees the server's own
  // reason and not just that the search failed.
  script.status = 500;
  script.body = "model crashed while loading";
  embed_standin::EmbedStandin standin(script);
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "- the quarry closes at dusk\n");
  auto got = search_now(store, "quarry", 20, embedder_for(standin.base()));
  EXPECT_FALSE(got.semantic);
  // The line has no vector yet, but a failed vector leg reports through the note and leaves the
  // pending count at 0.
  EXPECT_EQ(got.pending, 0u);
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].score, k61);
  ASSERT_TRUE(got.note.has_value());
  EXPECT_TRUE(got.note->starts_with("semantic search unavailable: embeddings: HTTP 500")) << *got.note;
  EXPECT_NE(got.note->find("model crashed while loading"), std::string::npos) << *got.note;
}

namespace {

// Embeds as the stand-in does, but throws when asked for `query` alone: a search's vector
// leg failing after its refresh embedded the files.
class ThrowingOnQuery : public embed::Embedder {
 public:
  explicit ThrowingOnQuery(std::string query) : query_(std::move(query)) {}
  std::string id() const override { return "throwing"; }
  embed::Modalities modalities() const override { return {}; }
  rt::Task<embed::Vectors> embed(std::vector<std::string> texts) const override {
    // The whole list is compared, so a batch of file lines passes and just a request for the query
    // by itself throws. It throws instead of returning an error value because the two differ: a
    // returned error becomes a note, an exception leaves the search.
    if (texts == std::vector<std::string>{query_}) throw std::runtime_error("embedder ran out of memory");
    std::vector<embed::Vector> out;
    for (const auto& t : texts) out.push_back(embed_standin::unit(embed_standin::text_vector(t)));
    co_return out;
  }
  rt::Task<embed::Vectors> embed_parts(std::vector<embed::Item>) const override {
    co_return std::unexpected(std::string("no media"));
  }

 private:
  std::string query_;
};

}  // namespace

// A leg that throws reaches the caller as its own exception, and the work the vector leg
// finished before it threw is kept.
TEST(MemorySearch, AThrowingLegReachesTheCallerAndTheRefreshIsKept) {
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "- the quarry closes at dusk\n- the ferry leaves at noon\n");
  // The query is not the text of either line. If it equalled a chunk that was embedded alone, the
  // refresh itself would throw and nothing would have been saved.
  auto e = std::make_shared<ThrowingOnQuery>("quarry dusk");
  try {
    search_now(store, "quarry dusk", 20, e);
    ADD_FAILURE() << "the search did not throw";
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "embedder ran out of memory");
  }
  // The refresh comes before the query is embedded, and its two rows must be on disk although the
  // search ended in an exception. Losing them would mean embedding the same lines again.
  EXPECT_EQ(memory_index::MemoryIndex(dir / "memory").stats(), 2u) << "the refresh wrote its rows";
  EXPECT_EQ(store.pending(), 0u);

  // The same embedder works for another query, so this also shows that the exception left the
  // store usable.
  auto next = search_now(store, "ferry", 20, e);
  EXPECT_TRUE(next.semantic) << next.note.value_or("");
  ASSERT_FALSE(next.hits.empty());
  EXPECT_EQ(next.hits[0].text, "- the ferry leaves at noon");
}

TEST(MemorySearch, PendingFallsBy64PerSearchOnTheRealServer) {
  ASSERT_TRUE(fs::exists(korvelith_testing::sidecar_dir() / "llama-server")) << "run scripts/setup";
  korvelith_testing::TinyLlamaServer server(korvelith_testing::TinyLlamaServer::embeddings());
  ASSERT_TRUE(server.healthy()) << server.log();
  TempDir dir;
  MemoryStore store(dir.path());
  std::string text;
  for (int i = 0; i < 300; ++i) text += "- remembered fact number " + std::to_string(i) + "\n";
  write_file(dir / "MEMORY.md", text);
  auto e = embedder_for(server.base() + "/v1", "tiny");
  // Each search embeds at most 64 waiting chunks: 300 - 64 = 236, then 172, 108 and 44, and the
  // fifth search takes the last 44. Results count as semantic from the first search on, while most
  // lines still wait, and waiting chunks cause no note.
  for (uint64_t want : {236u, 172u, 108u, 44u, 0u}) {
    auto got = search_now(store, "fact number 7", 20, e);
    EXPECT_TRUE(got.semantic) << got.note.value_or("");
    EXPECT_EQ(got.pending, want);
    EXPECT_EQ(store.pending(), want);
    EXPECT_FALSE(got.note.has_value());
  }
  EXPECT_EQ(store.text_index().stats(), 300u);
}

// The corpus follows changes file by file, reusing what did not change: after each change
// a search gives exactly what a store reading everything afresh gives (hits, scores,
// order), for files long enough to span several blocks.
TEST(MemorySearch, AnUpdatedCorpusSearchesLikeOneBuiltAfresh) {
  TempDir dir;
  const fs::path main = dir / "sessions" / "main.jsonl";
  const fs::path note = dir / "memory" / "2025-01-02.md";
  const char* words[] = {"harbour", "ferry", "invoice", "garden", "lantern", "quarry", "piano"};
  // The text follows from i alone, so each run gives the same corpus. Some lines repeat a word: i
  // = 3 picks words[3] twice and gives "garden garden 3", which varies the term counts behind the
  // scores.
  auto line = [&](int i) {
    return std::string(words[i % 7]) + " " + words[(i * 3 + 1) % 7] + " " + std::to_string(i % 50);
  };
  std::string rows, lines = "# 2025-01-02\n\n";
  for (int i = 0; i < 1300; ++i) rows += user_row(uint64_t(i + 1), line(i));
  for (int i = 0; i < 1100; ++i) lines += "- " + line(i * 5) + "\n";
  write_file(main, rows);
  write_file(note, lines);
  write_file(dir / "MEMORY.md", "# Memory\n\n- the harbour ferry leaves at noon\n");

  MemoryStore store(dir.path());
  auto same_as_afresh = [&](const char* step) {
    SCOPED_TRACE(step);
    // A new store has no corpus to reuse, so it reads all files and gives the reference. The hits
    // are compared with their scores and order, so a stale word count in a reused block would
    // show.
    MemoryStore afresh(dir.path());
    for (const char* query : {"harbour", "ferry piano 7", "invoice garden lantern", "quarry 49", "noon"}) {
      auto got = store.search(query, 40);
      auto want = afresh.search(query, 40);
      EXPECT_EQ(got, want) << query;
    }
  };
  same_as_afresh("first build");
  // Reaching the limit of 40 shows that the comparisons cover a full list, where a difference in
  // scores or ties would change which hits make the cut.
  EXPECT_EQ(store.search("quarry 49", 40).size(), 40u);
  auto before = store.keyword_corpus();

  // With blocks of 512, 1300 turns fill two blocks and put 276 in a third. One more turn fits
  // there, so the number of blocks stays the same and just the last one may differ.
  std::ofstream(main, std::ios::app) << user_row(5000, "harbour harbour quarry");
  same_as_afresh("a row appended to a transcript");
  // Only the transcript's last block was made again; the note's blocks are the same ones.
  auto after = store.keyword_corpus();
  ASSERT_EQ(after->files.size(), before->files.size());
  for (size_t f = 0; f < after->files.size(); ++f) {
    const auto& a = after->files[f].blocks;
    const auto& b = before->files[f].blocks;
    if (after->files[f].stamp.name != "sessions/main.jsonl") {
      EXPECT_EQ(a, b) << after->files[f].stamp.name;
      continue;
    }
    ASSERT_EQ(a.size(), b.size());
    // Blocks are compared by pointer: i + 1 < size leaves out the last one, which must be a new
    // object, while those before it must be the same objects as earlier.
    for (size_t i = 0; i + 1 < a.size(); ++i) EXPECT_EQ(a[i], b[i]);
    EXPECT_NE(a.back(), b.back());
  }

  // A line changed near the start of the note: its blocks from there on are read again.
  lines.replace(lines.find("- "), 2, "- piano piano ");
  // The first bullet has grown by two words, so all the bytes after it have moved, although the
  // later lines read the same.
  write_file(note, lines);
  same_as_afresh("a line of a note changed");
  // A newer note goes before the older one; a file emptied and one removed.
  write_file(dir / "memory" / "2025-01-03.md", "# 2025-01-03\n\n- ferry invoice 7\n- quarry harbour\n");
  same_as_afresh("a newer note");
  write_file(dir / "MEMORY.md", "");
  fs::remove(note);
  same_as_afresh("a file emptied and one removed");
  EXPECT_EQ(store.keyword_corpus()->size(), MemoryStore(dir.path()).keyword_corpus()->size());
}

// Turns appended to a transcript are added to its last keyword block and then to new ones,
// without the turns before them being read or indexed again; a transcript rewritten or
// replaced is read whole. After each change the corpus holds the blocks a fresh store
// builds and searches the same.
TEST(MemorySearch, AppendedTurnsGrowTheCorpusAsAFreshBuildWould) {
  TempDir dir;
  const fs::path main = dir / "sessions" / "main.jsonl";
  const char* words[] = {"harbour", "ferry", "invoice", "garden", "lantern", "quarry", "piano"};
  auto line = [&](int i) { return std::string(words[i % 7]) + " " + words[(i * 3 + 1) % 7] + " " + std::to_string(i % 40); };
  auto rows = [&](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += user_row(uint64_t(i + 1), line(i));
    return out;
  };
  write_file(main, rows(0, 500));
  write_file(dir / "MEMORY.md", "# Memory\n\n- the harbour ferry leaves at noon\n");
  MemoryStore store(dir.path());
  auto same_as_afresh = [&](const std::string& step) {
    SCOPED_TRACE(step);
    MemoryStore afresh(dir.path());
    const auto got = store.keyword_corpus();
    const auto want = afresh.keyword_corpus();
    ASSERT_EQ(got->files.size(), want->files.size());
    for (size_t f = 0; f < got->files.size(); ++f) {
      ASSERT_EQ(got->files[f].blocks.size(), want->files[f].blocks.size()) << got->files[f].stamp.name;
      for (size_t b = 0; b < got->files[f].blocks.size(); ++b) {
        // Equal search results could hide a difference for words not queried, so the hits, the
        // document lengths and their sum, on which the scoring rests, are compared block by block
        // too.
        const auto& g = *got->files[f].blocks[b];
        const auto& w = *want->files[f].blocks[b];
        EXPECT_EQ(g.hits, w.hits);
        EXPECT_EQ(g.bm25.doc_lens(), w.bm25.doc_lens());
        EXPECT_EQ(g.bm25.len_sum(), w.bm25.len_sum());
      }
    }
    for (const char* query : {"harbour", "ferry piano 7", "invoice garden lantern", "quarry 39", "noon"})
      EXPECT_EQ(store.search(query, 60), afresh.search(query, 60)) << query;
  };
  same_as_afresh("first build");
  // One turn, then enough to fill the last block and start two more (blocks of 512).
  std::ofstream(main, std::ios::app) << rows(500, 501);
  // Asking for the corpus between the two appends makes the store take in the single turn by
  // itself. Without this call both appends could be handled as one.
  auto one = store.keyword_corpus();
  same_as_afresh("one turn appended");
  std::ofstream(main, std::ios::app) << rows(501, 1600);
  same_as_afresh("turns past two block ends");
  auto grown = store.keyword_corpus();
  // 1600 turns are 3 * 512 + 64, so three full blocks and a partial one. The transcript is the
  // last of the two files in the corpus.
  ASSERT_EQ(grown->files.back().blocks.size(), 4u);
  EXPECT_NE(grown->files.back().blocks[0], one->files.back().blocks[0]) << "the partial block grew into a copy";
  std::ofstream(main, std::ios::app) << rows(1600, 1601);
  auto after = store.keyword_corpus();
  // The new turn goes into the fourth block, so the three full ones must be carried over as the
  // same objects.
  for (size_t b = 0; b < 3; ++b) EXPECT_EQ(after->files.back().blocks[b], grown->files.back().blocks[b]);
  // Another writer's rows and a row of the other kinds that gives no turn.
  std::ofstream(main, std::ios::app) << R"({"seq":1700,"id":"n","role":"user","content":"a note","created_at":"x","kind":"note"})"
                                     << "\n" << rows(1700, 1703);
  same_as_afresh("a note and more turns");
  // Rewritten with fewer turns (turns removed), then replaced by another file.
  write_file(main, rows(0, 520));
  same_as_afresh("rewritten shorter");
  // The replacement has 600 turns where the old file had 520, so by length it could pass for an
  // append. Its content starts at another turn, and keeping the old blocks would leave turns the
  // file no longer has.
  write_file(dir / "sessions" / "swap.jsonl", rows(100, 700));
  fs::rename(dir / "sessions" / "swap.jsonl", main);
  same_as_afresh("replaced");
  // The state saved for growing the corpus must now belong to the replacement; a position kept
  // from the earlier file would lose or repeat turns.
  std::ofstream(main, std::ios::app) << rows(700, 701);
  same_as_afresh("appended after the replacement");
  fs::remove(main);
  same_as_afresh("removed");
}

// A turn appended to a long transcript reaches the files before the search answers as one
// journal line: the manifest is not written again, and an index opened afresh holds it.
TEST(MemorySearch, ATurnAppendedToALongTranscriptIsSavedAsOneJournalLine) {
  embed_standin::EmbedStandin standin;
  TempDir dir;
  const fs::path main = dir / "sessions" / "main.jsonl";
  std::string rows;
  for (int i = 0; i < 400; ++i) rows += user_row(uint64_t(i + 1), "the harbour log entry number " + std::to_string(i));
  write_file(main, rows);
  MemoryStore store(dir.path());
  auto e = embedder_for(standin.base());
  // At 64 chunks a search, 400 turns take 7 searches, within the bound of 10. The i == 0 case runs
  // the first search without asking for the pending count, and the bound ends the loop if the
  // count does not fall.
  for (int i = 0; i < 10 && (i == 0 || store.pending() > 0); ++i) ASSERT_TRUE(search_now(store, "harbour", 20, e).semantic);
  ASSERT_EQ(store.pending(), 0u);
  // The copy is taken once nothing is pending; vectors still to come could change the manifest and
  // spoil the comparison below.
  const std::string manifest = korvelith_testing::read_file(dir / "memory" / ".index.json");

  std::ofstream(main, std::ios::app) << user_row(401, "the ferry to the quarry island");
  auto got = search_now(store, "quarry island", 20, e);
  EXPECT_TRUE(got.semantic) << got.note.value_or("");
  ASSERT_FALSE(got.hits.empty());
  EXPECT_EQ(got.hits[0].line, 401u);
  // The manifest must be byte for byte the same, so the new turn has to be in the journal. The
  // index opened next must combine the two to reach 401 rows and a manifest equal to the one in
  // memory.
  EXPECT_EQ(korvelith_testing::read_file(dir / "memory" / ".index.json"), manifest);
  EXPECT_TRUE(fs::exists(dir / "memory" / ".index.log"));
  memory_index::MemoryIndex reopened(dir / "memory");
  EXPECT_EQ(reopened.stats(), 401u) << "on disk when the search answered";
  EXPECT_EQ(reopened.with_state([](memory_index::State& st) { return st.manifest.to_json(); }),
            store.text_index().with_state([](memory_index::State& st) { return st.manifest.to_json(); }));
}
