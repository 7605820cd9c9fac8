/*
 * Checks a transcript kept as a file of one JSON row per line: how rows are written, read back,
 * numbered, repaired after damage and summarised. Tests append through Transcript or write raw
 * text into a temporary folder, and several then open the same path a second time, so that what
 * reached the disk is compared with what the live object holds. Raw rows come from row_line, whose
 * extra argument adds or repeats keys. The last two tests hold the quick readings, outline and
 * outline_grown, against a full reading of the same file.
 */
#include "korvelith_agent/state/transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "korvelith_testing/testing.hpp"
#include "korvelith_testing/file_size_limit.hpp"

namespace fs = std::filesystem;
using namespace korvelith_agent;
using namespace korvelith_agent::transcript;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

// Calls value() on the result, so a transcript that fails to open throws and ends the test; a test
// that expects a failure has to call Transcript::open itself.
Transcript open(const fs::path& p) { return std::move(Transcript::open(p).value()); }

std::vector<uint64_t> seqs(const std::vector<TranscriptRow>& rows) {
  std::vector<uint64_t> out;
  for (const auto& r : rows) out.push_back(r.seq);
  return out;
}

// Builds a user row with fixed id and time. The extra text is spliced in just before the closing
// brace, so it must begin with a comma; row_line(2, R"(,"kind":"note")") ends in ,"kind":"note"}.
// Giving a key that is already there, such as role, makes the row unreadable.
std::string row_line(uint64_t seq, std::string extra = "") {
  return R"({"seq":)" + std::to_string(seq) + R"(,"id":"x","role":"user","content":"c)" + std::to_string(seq) +
         R"(","created_at":"2025-03-01T09:30:05.123Z")" + extra + "}";
}

}  // namespace

TEST(Transcript, FirstAppendCreatesFolderAndFileInTheRowFormat) {
  TempDir dir;
  auto path = dir / "sessions" / "main.jsonl";
  auto t = open(path);
  EXPECT_EQ(t.len(), 0u);
  // Opening a path that does not exist succeeds with no rows and leaves the disk untouched; the
  // folder and file appear with the first append.
  EXPECT_FALSE(fs::exists(path));

  auto user = t.append(NewRow::user("hello", "run-1", run::Origin::app())).value();
  EXPECT_EQ(user.seq, 1u);
  EXPECT_TRUE(std::regex_match(user.id, std::regex("[0-9a-f]+-[0-9a-f]{8,}")));
  EXPECT_TRUE(std::regex_match(user.created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")));
  auto a = NewRow::assistant("", {oai::ToolCall{"c1", "read_file", korvelith_core::json::Json{{"path", "a"}}}}, "run-1");
  a.thinking = "hmm";
  a.input_tokens = 10;
  a.output_tokens = 2;
  // A time given by the caller is kept as written, offset included, and is not converted to UTC.
  // The first row leaves it unset and gets one filled in, with milliseconds.
  a.created_at = "2025-03-01T09:30:05.123+01:00";
  auto assistant = t.append(a).value();
  EXPECT_EQ(assistant.created_at, "2025-03-01T09:30:05.123+01:00");
  t.append(NewRow::tool("c1", "body", true, "run-1")).value();

  const auto text = read_file(path);
  // The text after the first newline begins with row 2, and the next newline ends it.
  const auto second = text.substr(text.find('\n') + 1);
  // Compares the whole line, so key order counts, and so does leaving out optional keys that were
  // not set: tool_call_id, is_error and origin are absent here.
  EXPECT_EQ(second.substr(0, second.find('\n')),
            R"({"seq":2,"id":")" + assistant.id +
                R"(","role":"assistant","content":"","created_at":"2025-03-01T09:30:05.123+01:00","tool_calls":[{"id":"c1","name":"read_file","arguments":{"path":"a"}}],"thinking":"hmm","input_tokens":10,"output_tokens":2,"run_id":"run-1","kind":"message"})");
  EXPECT_NE(text.find(R"("origin":{"kind":"app"},"kind":"message"})"), std::string::npos);
  EXPECT_NE(text.find(R"("tool_call_id":"c1","is_error":true,"run_id":"run-1","kind":"message"})"), std::string::npos);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The transcript holds the conversation, so its file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = open(path);
  // The reopened rows must equal the ones in memory, which shows that no field is lost on the way
  // through the file.
  EXPECT_EQ(again.rows_after(0), t.rows_after(0));
  EXPECT_EQ(again.last()->seq, 3u);
}

TEST(Transcript, ReadingRowsByTheirRules) {
  // Unknown keys and a null origin are accepted, and so is white space around the object. An
  // unknown kind, a repeated key, a negative seq, a missing created_at and text after the object
  // are refused. 4294967296 is 2^32, one more than 32 unsigned bits hold, and is refused rather
  // than wrapped to 0.
  struct Case {
    std::string line;
    bool readable;
  } cases[] = {
      {row_line(1), true},
      {row_line(1, R"(,"kind":"directive","is_error":false,"origin":null,"unknown":1)"), true},
      {row_line(1, R"(,"kind":"summary")"), false},
      {row_line(1, R"(,"input_tokens":4294967296)"), false},
      {row_line(1, R"(,"role":"user")"), false},  // a key given twice
      {R"({"seq":1,"id":"x","role":"user","content":"c"})", false},
      {R"({"seq":-1,"id":"x","role":"user","content":"c","created_at":"t"})", false},
      {"  " + row_line(1) + "  ", true},
      {row_line(1) + " x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TranscriptRow::parse(c.line).has_value(), c.readable) << c.line;
  auto r = TranscriptRow::parse(row_line(1, R"(,"kind":"directive","is_error":false)")).value();
  EXPECT_EQ(r.kind, RowKind::Directive);
  EXPECT_EQ(r.is_error, false);
  // A row without a kind reads as an ordinary message.
  EXPECT_EQ(TranscriptRow::parse(row_line(1)).value().kind, RowKind::Message);
}

TEST(Transcript, DamagedLinesCostOnlyThemselvesAndNeverRepeatASeq) {
  TempDir dir;
  // Two good rows stand among a CRLF ending, an empty line, a line of spaces, text that is not
  // JSON and a byte that is not valid UTF-8. The last line stops inside a key and has no newline.
  auto path = write_file(dir / "s.jsonl", row_line(1) + "\r\n\n   \n" + "not json\n" + "bad \xFF utf8\n" +
                                               row_line(2) + "\n" + R"({"seq":7,"id":"torn","ro)");
  auto t = open(path);
  EXPECT_EQ(seqs(t.rows_after(0)), (std::vector<uint64_t>{1, 2}));
  // The torn last line held seq 7: the next row is 8, on a line of its own.
  auto next = t.append(NewRow::note("after the tear", "run-2")).value();
  EXPECT_EQ(next.seq, 8u);
  // Reopening shows that the new row was not glued to the torn text, which would have made both
  // unreadable.
  auto reread = open(path);
  EXPECT_EQ(seqs(reread.rows_after(0)), (std::vector<uint64_t>{1, 2, 8}));
  EXPECT_EQ(reread.last()->content, "after the tear");
}

// A missing file opens as an empty transcript, but a path that exists and cannot be read as a file
// must give an error, not an empty history.
TEST(Transcript, UnreadableFileFailsToOpen) {
  TempDir dir;
  fs::create_directories(dir / "s.jsonl");  // a folder where the file should be
  EXPECT_FALSE(Transcript::open(dir / "s.jsonl").has_value());
}

TEST(Transcript, TailForPrompt) {
  TempDir dir;
  auto t = open(dir / "s.jsonl");
  // Each append takes the next seq, so i is also the seq of the row it writes: the summaries land
  // at 10 and 20.
  for (uint64_t i = 1; i <= 22; ++i) {
    if (i == 10) t.append(NewRow::compaction("first summary", 8, "r")).value();
    else if (i == 20) t.append(NewRow::compaction("second summary", 15, "r")).value();
    else t.append(NewRow::user("m", "r", run::Origin::app())).value();
  }
  auto [summary, rows] = t.tail_for_prompt();
  EXPECT_EQ(summary, "second summary");
  // The newest summary wins. It covers rows up to 15, so the tail starts at 16, and the summary's
  // own row 20 is left out because its text is returned separately. Rows 16 to 19 stay although
  // they were written before the summary.
  EXPECT_EQ(seqs(rows), (std::vector<uint64_t>{16, 17, 18, 19, 21, 22}));

  TempDir dir2;
  auto u = open(dir2 / "s.jsonl");
  u.append(NewRow::user("a", "r", run::Origin::app())).value();
  // With no covered seq given, the summary stands for everything before its own row: row 1 drops
  // out and only row 3 is left.
  u.append(NewRow::compaction("s", std::nullopt, "r")).value();
  u.append(NewRow::user("b", "r", run::Origin::app())).value();
  auto [s2, rows2] = u.tail_for_prompt();
  EXPECT_EQ(s2, "s");
  EXPECT_EQ(seqs(rows2), (std::vector<uint64_t>{3}));
  // The bound is exclusive, so asking for rows after the last seq gives an empty list.
  EXPECT_TRUE(u.rows_after(3).empty());
  EXPECT_EQ(u.rows_after(0).size(), 3u);
}

TEST(Transcript, RecoverAnswersOnlyTheNewestAssistantRow) {
  TempDir dir;
  auto t = open(dir / "s.jsonl");
  using oai::ToolCall;
  // Three calls in one assistant row, of which only B gets a result. Recovery has to fill the gaps
  // for A and C, in the order of the calls.
  t.append(NewRow::assistant("", {ToolCall{"A", "read_file", {}}, ToolCall{"B", "list", {}}, ToolCall{"C", "grep", {}}},
                             "r"))
      .value();
  t.append(NewRow::tool("B", "ok", false, "r")).value();
  EXPECT_EQ(t.recover().value(), 2u);
  // The assistant row has seq 1 and B's result seq 2, so this picks out just the rows that recover
  // added.
  auto rows = t.rows_after(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tool_call_id, "A");
  EXPECT_EQ(rows[0].content, "Error: read_file was interrupted before it produced a result");
  EXPECT_EQ(rows[0].is_error, true);
  EXPECT_FALSE(rows[0].run_id);
  EXPECT_EQ(rows[1].tool_call_id, "C");
  // The rows added by the first recovery count as answers, so running it again adds nothing.
  EXPECT_EQ(t.recover().value(), 0u);

  t.append(NewRow::assistant("done", {}, "r2")).value();
  // Call D stays unanswered, but a later assistant row follows it. Recovery looks at the newest
  // assistant row, which has no calls, and so adds nothing.
  t.append(NewRow::assistant("", {ToolCall{"D", "x", {}}}, "r2")).value();
  t.append(NewRow::assistant("later, no calls", {}, "r2")).value();
  EXPECT_EQ(t.recover().value(), 0u);
}

TEST(Transcript, ChatMessageOfEachKind) {
  auto note = NewRow::approval_note("Approved send_email", "send_email", "sent", false, "r");
  // The message is made from a stored row, so the fields that matter are copied over from the
  // NewRow by hand.
  TranscriptRow r;
  r.kind = note.kind;
  r.role = note.role;
  r.content = note.content;
  r.tool_result = note.tool_result;
  // A tool result is put on a line of its own below the note's text.
  EXPECT_EQ(r.to_chat_message(), oai::ChatMessage::user("[note] Approved send_email\nsent"));
  r.tool_result.reset();
  // A directive gets the same prefix as a note, and without a tool result nothing follows the
  // content.
  r.kind = RowKind::Directive;
  EXPECT_EQ(r.to_chat_message().content, "[note] Approved send_email");

  TranscriptRow tool;
  tool.role = oai::Role::Tool;
  tool.content = "out";
  // A tool row without a call id yields an empty id instead of failing.
  EXPECT_EQ(tool.to_chat_message(), oai::ChatMessage::tool("out", ""));
  TranscriptRow compaction;
  compaction.role = oai::Role::System;
  compaction.kind = RowKind::Compaction;
  compaction.content = "sum";
  EXPECT_EQ(compaction.to_chat_message(), oai::ChatMessage::system("sum"));
  TranscriptRow assistant;
  assistant.role = oai::Role::Assistant;
  assistant.content = "a";
  // An assistant row without calls leaves tool_calls unset, which is not the same as an empty
  // list.
  EXPECT_FALSE(assistant.to_chat_message().tool_calls);
}

TEST(Transcript, ConcurrentAppendsGetUniqueIncreasingSeqs) {
  TempDir dir;
  auto t = open(dir / "s.jsonl");
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      // The threads share one Transcript, so taking a seq and writing its line must not interleave
      // between them. A failed append would throw out of the thread and end the whole process.
      for (int i = 0; i < 50; ++i) t.append(NewRow::user("x", "r", run::Origin::app())).value();
    });
  for (auto& th : threads) th.join();
  auto reread = open(dir / "s.jsonl");
  auto got = seqs(reread.rows_after(0));
  ASSERT_EQ(got.size(), 200u);
  // Four threads of 50 appends give 200 rows. Matching i + 1 at every index rules out gaps,
  // duplicates and rows out of order in the reopened file.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1);
}

// A full disk in the middle of a row: the file keeps ending in the last whole row, and
// the next row after space comes back lands on a line of its own.
TEST(Transcript, ARowThatDoesNotFitIsNotLeftHalfWritten) {
  TempDir dir;
  const fs::path path = dir / "s.jsonl";
  auto t = open(path);
  t.append(NewRow::user("first", "run-1", run::Origin::app())).value();
  const std::string before = read_file(path);
  {
    // Leaves room for 40 more bytes, while the row carries 200 characters of content, so the write
    // starts but cannot finish. The block ends the limit before the next append.
    korvelith_testing::ScopedFileSizeLimit full(before.size() + 40);
    auto cut = t.append(NewRow::user(std::string(200, 'x'), "run-2", run::Origin::app()), true);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, std::errc::file_too_large) << cut.error().message;
  }
  EXPECT_EQ(read_file(path), before);
  auto after = t.append(NewRow::user("third", "run-3", run::Origin::app())).value();
  // The failed row used up seq 2, so the file goes from 1 to 3; readers must accept such a gap.
  EXPECT_EQ(after.seq, 3u) << "the failed row's seq is not handed out again";
  auto reread = open(path);
  EXPECT_EQ(seqs(reread.rows_after(0)), (std::vector<uint64_t>{1, 3}));
  // A byte for byte comparison, which would also show stray bytes of the failed row between the
  // two good ones.
  EXPECT_EQ(read_file(path), before + after.to_line() + "\n");
}

// A session list reads only an outline of each transcript: it must count and date the
// same rows that opening the file keeps, and see the same interrupted run.
TEST(Transcript, OutlineAgreesWithAFullOpen) {
  const std::string run = R"(,"run_id":"r1")";
  // row_line already writes a role, and a repeated key would make the row unreadable, so the row
  // with the call is spelled out in the table.
  const std::string call = R"(,"role":"assistant","tool_calls":[{"id":"A","name":"read_file","arguments":{}}])";
  struct Case {
    const char* name;
    std::string text;
    bool cut_short;
  } cases[] = {
      {"empty file", "", false},
      {"rows outside any run", row_line(1) + "\n" + row_line(2) + "\n", false},
      {"a torn last line", row_line(1) + "\n" + row_line(2) + "\n" + R"({"seq":3,"id":"torn","ro)", false},
      {"damaged, blank and CRLF lines", row_line(1) + "\r\n\n  \nnot json\nbad \xFF\n" + row_line(4) + "\n", false},
      {"a run's question with no answer", row_line(1, run) + "\n", true},
      {"a run's question, then a torn answer", row_line(1, run) + "\n" + R"({"seq":2,"id":"y","role":"assi)", true},
      {"a note after the question", row_line(1, run) + "\n" + row_line(2, run + R"(,"kind":"note")") + "\n", true},
      {"a call with no result",
       row_line(1, run) + "\n" + R"({"seq":2,"id":"x","content":"","created_at":"2025-03-02T00:00:00.000Z")" + call +
           run + "}\n",
       true},
      {"a run already marked",
       row_line(1, run) + "\n" + R"({"seq":2,"id":"n","role":"user","content":")" + std::string(kInterruptedNote) +
           R"(","created_at":"2025-03-02T00:00:00.000Z","run_id":"r1","kind":"note"})" + "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = write_file(dir / "s.jsonl", c.text);
    auto outline = Transcript::outline(path).value();
    auto full = open(path);
    EXPECT_EQ(outline.rows, full.len());
    EXPECT_EQ(outline.updated_at, full.updated_at());
    // The size counts every byte of the file, including damaged and torn lines that add nothing to
    // the row count.
    EXPECT_EQ(outline.bytes, c.text.size());
    EXPECT_EQ(outline.cut_short, c.cut_short);
    // A full open must find a run to mark in just those cases where the outline reports one cut
    // short.
    EXPECT_EQ(full.mark_interrupted().value().has_value(), c.cut_short);
  }
  TempDir dir;
  // A missing file is not an error: it gives the default outline.
  EXPECT_EQ(Transcript::outline(dir / "none.jsonl").value(), Outline{});
}

// An outline carried on over the rows appended to its transcript equals one read from the
// whole file; where the file did not only grow by whole lines (or notes alone follow a
// run left open) nothing is carried on and the list reads the file whole.
TEST(Transcript, AGrownOutlineEqualsOneReadWhole) {
  const std::string run = R"(,"run_id":"r1")";
  const std::string note = run + R"(,"kind":"note")";
  // Written out in full because row_line can only make user rows. It carries the same run id as
  // the question, so it closes that run.
  const std::string answer =
      R"({"seq":2,"id":"y","role":"assistant","content":"done","created_at":"2025-03-02T00:00:00.000Z","run_id":"r1"})";
  const std::string rows = row_line(1) + "\n" + row_line(2) + "\n";
  struct Case {
    const char* name;
    std::string first, appended;
    bool carried;
  } cases[] = {
      {"rows after rows", rows, row_line(3) + "\n" + row_line(4, R"(,"created_at":"2025-04-01T00:00:00.000Z")") + "\n",
       true},
      {"a short first file", row_line(1) + "\n", row_line(2) + "\n", true},
      {"damaged and blank lines among them", rows, "not json\n\n" + row_line(5) + "\r\n", true},
      {"notes after rows outside a run", rows, row_line(3, R"(,"kind":"note")") + "\n", true},
      {"an answer to a question left open", row_line(1, run) + "\n", answer + "\n", true},
      {"a new question left open", rows, row_line(3, run) + "\n", true},
      {"a note after a question left open", row_line(1, run) + "\n", row_line(2, note) + "\n", false},
      {"a torn line before the rows", rows + R"({"seq":3,"id":"torn")", "\n" + row_line(4) + "\n", false},
      {"rows ending in a torn line", rows, row_line(3) + "\n" + R"({"seq":4,"id":"to)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = write_file(dir / "s.jsonl", c.first);
    const auto before = Transcript::outline(path).value();
    // Appends raw text past Transcript, so that torn and damaged lines can be added. The temporary
    // stream closes at the end of this statement, so the bytes are in the file before
    // outline_grown reads it.
    std::ofstream(path, std::ios::app | std::ios::binary) << c.appended;
    const auto grown = Transcript::outline_grown(path, before);
    // An empty result means that the caller has to read the file whole; it stands for the cases
    // marked as not carried.
    ASSERT_EQ(grown.has_value(), c.carried);
    if (grown) {
      EXPECT_EQ(*grown, Transcript::outline(path).value());
      EXPECT_EQ(grown->rows, open(path).len());
    }
  }
  // Another file in its place, or the same file rewritten at its end, is not carried on.
  TempDir dir;
  auto path = write_file(dir / "s.jsonl", rows);
  const auto before = Transcript::outline(path).value();
  // The new file starts with the same bytes as the old one and adds a whole row, so its content
  // alone looks like plain growth. It must still be refused, because the rename put a different
  // file at the path.
  write_file(dir / "other.jsonl", rows + row_line(3) + "\n");
  fs::rename(dir / "other.jsonl", path);
  EXPECT_FALSE(Transcript::outline_grown(path, before).has_value());
  const auto replaced = Transcript::outline(path).value();
  {
    // Opening for both reading and writing keeps the content. The last three bytes, a quote, a
    // brace and a newline, become 9, a brace and a newline, and row 4 follows. It is the same
    // file, longer, with a newline still at the old end; only the changed bytes before it tell
    // that it was rewritten.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(replaced.bytes - 3));
    f << "9}\n" << row_line(4) << "\n";
  }
  EXPECT_FALSE(Transcript::outline_grown(path, replaced).has_value());
}
