// Session transcripts as search chunks, and the cache that reads a grown transcript only
// from its saved tail on.

#include <gtest/gtest.h>

#include <fstream>

#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/state/transcript.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using namespace korvelith_agent;
using korvelith_agent::memory::MemoryStore;
using korvelith_agent::memory_index::Chunk;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

std::string row(uint64_t seq, oai::Role role, std::string content,
                transcript::RowKind kind = transcript::RowKind::Message) {
  transcript::TranscriptRow r;
  r.seq = seq;
  r.id = "r" + std::to_string(seq);
  r.role = role;
  r.content = std::move(content);
  r.created_at = "2025-01-31T10:00:00.000+01:00";
  r.kind = kind;
  return r.to_line() + "\n";
}

std::string user(uint64_t seq, std::string content) { return row(seq, oai::Role::User, std::move(content)); }

void append(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::app | std::ios::binary) << bytes;
}

// Each source's chunks as "line:text".
std::vector<std::string> chunk_texts(const std::vector<memory_index::Source>& sources, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (s.name == name)
      for (const auto& c : s.chunks) out.push_back(std::to_string(c.line) + ":" + c.text);
  return out;
}

}  // namespace

TEST(TranscriptChunks, OnlyTurnsAndSummariesWithContent) {
  using transcript::RowKind;
  const std::string text = row(1, oai::Role::System, "system prompt") + user(2, "  where is the key?  ") +
                           row(3, oai::Role::Tool, "tool output") + row(4, oai::Role::Assistant, "under the mat") +
                           row(5, oai::Role::User, "note text", RowKind::Note) +
                           row(6, oai::Role::User, "directive", RowKind::Directive) + user(7, " \n\t ") +
                           row(8, oai::Role::Assistant, "summary so far", RowKind::Compaction) +
                           "{\"seq\":9,\"id\":\"r9\",\"role\":\"user\",\"cont\n" + "not json at all\r\n" + "\n" +
                           user(5000000000ull, "far future") + user(11, std::string(2000, 'w'));
  auto chunks = MemoryStore::transcript_chunks(text);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].text, "where is the key?");
  EXPECT_EQ(chunks[0].line, 2u);
  EXPECT_FALSE(chunks[0].media.has_value());
  EXPECT_EQ(chunks[1].text, "under the mat");
  EXPECT_EQ(chunks[2].text, "summary so far");
  EXPECT_EQ(chunks[2].line, 8u);
  EXPECT_EQ(chunks[3].line, 4294967295u);
  EXPECT_EQ(chunks[4].text, std::string(1500, 'w'));
  EXPECT_EQ(chunks[4].line, 11u);
  EXPECT_TRUE(MemoryStore::transcript_chunks("").empty());
}

TEST(SessionSources, AGrownTranscriptIsReadFromItsTailOn) {
  TempDir dir;
  MemoryStore store(dir.path());
  const fs::path main = dir / "sessions" / "main.jsonl";
  // A long first row, so that editing it in place leaves the last 256 bytes alone.
  write_file(main, user(1, "alpha " + std::string(400, 'a')) + user(2, "bravo"));
  auto first = store.session_sources();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "sessions/main.jsonl");
  EXPECT_EQ(first[0].stamp.len, fs::file_size(main));
  ASSERT_EQ(chunk_texts(first, "sessions/main.jsonl").size(), 2u);

  // Edit the first row in place (same length), then append: only the new bytes are read,
  // so the cached first chunk keeps its old text.
  std::string bytes = read_file(main);
  bytes.replace(bytes.find("alpha"), 5, "ALPHA");
  write_file(main, bytes);
  append(main, user(3, "charlie"));
  auto grown = store.session_sources();
  auto texts = chunk_texts(grown, "sessions/main.jsonl");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[0].starts_with("1:alpha ")) << "re-read from the start";
  EXPECT_EQ(texts[2], "3:charlie");
  EXPECT_EQ(grown[0].stamp.len, fs::file_size(main));

  // Unchanged: served from the cache as it stands.
  EXPECT_EQ(chunk_texts(store.session_sources(), "sessions/main.jsonl"), texts);

  // Growth after a rewrite that changed the bytes before the old end: parsed in full.
  bytes = read_file(main);
  bytes.replace(bytes.find("charlie"), 7, "CHARLIE");
  write_file(main, bytes + user(4, "delta"));
  texts = chunk_texts(store.session_sources(), "sessions/main.jsonl");
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_TRUE(texts[0].starts_with("1:ALPHA "));
  EXPECT_EQ(texts[2], "3:CHARLIE");

  // Shrinking: parsed in full.
  write_file(main, user(1, "echo"));
  EXPECT_EQ(chunk_texts(store.session_sources(), "sessions/main.jsonl"), std::vector<std::string>{"1:echo"});
}

TEST(SessionSources, AnUnfinishedLastLineMakesTheNextReadAFullOne) {
  TempDir dir;
  MemoryStore store(dir.path());
  const fs::path app = dir / "sessions" / "app-1.jsonl";
  std::string second = user(2, "bravo");
  write_file(app, user(1, "alpha") + second.substr(0, 20));
  EXPECT_EQ(chunk_texts(store.session_sources(), "sessions/app-1.jsonl"), std::vector<std::string>{"1:alpha"});

  std::string bytes = read_file(app);
  bytes.replace(bytes.find("alpha"), 5, "ALPHA");
  write_file(app, bytes + second.substr(20) + user(3, "charlie"));
  EXPECT_EQ(chunk_texts(store.session_sources(), "sessions/app-1.jsonl"),
            (std::vector<std::string>{"1:ALPHA", "2:bravo", "3:charlie"}));
}

TEST(SessionSources, VanishedTranscriptsAndTheSwitch) {
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "sessions" / "main.jsonl", user(1, "alpha"));
  write_file(dir / "sessions" / "app-2.jsonl", user(1, "bravo"));
  write_file(dir / "sessions" / "telegram-3.jsonl", user(1, "never listed"));
  auto all = store.session_sources();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "sessions/app-2.jsonl");

  fs::remove(dir / "sessions" / "main.jsonl");
  EXPECT_EQ(store.session_sources().size(), 1u);
  // Created again under the same name: read in full, nothing of the old file left.
  write_file(dir / "sessions" / "main.jsonl", user(1, "again") + user(2, "more"));
  EXPECT_EQ(chunk_texts(store.session_sources(), "sessions/main.jsonl"),
            (std::vector<std::string>{"1:again", "2:more"}));

  // A transcript that cannot be read gives no source, and no cache entry.
  fs::remove(dir / "sessions" / "app-2.jsonl");
  fs::create_directories(dir / "sessions" / "app-2.jsonl");
  EXPECT_EQ(store.session_sources().size(), 1u);

  store.set_index_sessions(false);
  EXPECT_TRUE(store.session_sources().empty());
}
