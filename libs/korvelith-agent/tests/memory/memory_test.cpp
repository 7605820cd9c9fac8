/*
 * Checks the memory files against a real temporary folder made for the test, so that modes,
 * inodes, symbolic links and error texts come from the file system itself. The first tests cover
 * the write-then-rename primitive, and the later ones drive a MemoryStore through seeding,
 * appending, replacing, retracting and listing, then read the files back. A store is built on the
 * folder path alone and several tests leave it unseeded, which shows which calls make their own
 * folders. One test shares a store between threads and relies on appends and retracts excluding
 * each other.
 */
#include "korvelith_agent/memory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using korvelith_testing::names_in;
using namespace std::chrono;
using korvelith_agent::memory::atomic_temp_path;
using korvelith_agent::memory::atomic_write;
using korvelith_agent::memory::memory_file_path;
using korvelith_agent::memory::MemoryStore;
using korvelith_agent::memory::one_line;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {
// Uses lstat, so a symbolic link reports its own mode and not that of the file it points to. The
// mask drops the file type bits and keeps the permission bits along with setuid, setgid and
// sticky. The struct starts zeroed, so a path that can't be read gives 0 and fails a comparison
// with 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Tells a rewrite in place from a replacement: a file renamed over the old one brings a different
// inode, while an untouched file keeps its own.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}
// A fixed day keeps the note's name, memory/2025-01-31.md, and its heading independent of the
// clock.
constexpr year_month_day kDay{year(2025), month(1), day(31)};
}  // namespace

// The last extension gives way to .md.tmp and the folder stays the same, which keeps the rename
// within one directory. Only the final extension goes, so backup.tar.gz becomes backup.tar.md.tmp.
// A leading dot starts a name and not an extension, so .env gains the suffix whole.
TEST(AtomicWrite, TemporaryName) {
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // bare braces after it convert to that type.
  for (auto [target, temp] : {std::pair{"inbox.json", "inbox.md.tmp"}, {"MEMORY.md", "MEMORY.md.tmp"},
                              {"notes", "notes.md.tmp"}, {".env", ".env.md.tmp"},
                              {"backup.tar.gz", "backup.tar.md.tmp"}})
    EXPECT_EQ(atomic_temp_path(fs::path("/s") / target), fs::path("/s") / temp) << target;
}

TEST(AtomicWrite, WritesWholeFilesAndLeavesOnlyTheTarget) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "jobs.json", "[1,2]").has_value());
  EXPECT_EQ(read_file(dir / "jobs.json"), "[1,2]");
  // Empty contents are a valid write: the file is truncated to nothing, not kept or removed.
  ASSERT_TRUE(atomic_write(dir / "jobs.json", "").has_value());
  EXPECT_EQ(read_file(dir / "jobs.json"), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"jobs.json"});
}

// The replacement is a new file, so the old mode survives only if it is carried over before the
// rename. Without that step the second write would turn 0640 back into 0600.
TEST(AtomicWrite, NewFilesAreOwnerOnlyAndReplacedFilesKeepTheirMode) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "a").has_value());
  EXPECT_EQ(mode_of(dir / "inbox.json"), 0600u);
  ::chmod((dir / "inbox.json").c_str(), 0640);
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "b").has_value());
  EXPECT_EQ(mode_of(dir / "inbox.json"), 0640u);
}

TEST(AtomicWrite, StaleOrPlantedTemporaryFileIsNeverWrittenThrough) {
  TempDir dir;
  // A leftover under the temporary name must neither block the next write nor mix its bytes into
  // the result, and it is gone once the write succeeds.
  write_file(dir / "inbox.md.tmp", "stale leftover of an interrupted write");
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "new").has_value());
  EXPECT_EQ(read_file(dir / "inbox.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "inbox.md.tmp"));

  // A symbolic link under the temporary name must not redirect the write.
  auto victim = write_file(dir / "victim", "keep");
  fs::create_symlink(victim, dir / "inbox.md.tmp");
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "again").has_value());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir / "inbox.json"), "again");
}

TEST(AtomicWrite, FailuresLeaveTheTargetAlone) {
  TempDir dir;
  // Missing parent folders are an error here and are not created. Callers that want a folder, such
  // as the daily notes, have to make it first.
  auto missing = atomic_write(dir / "no" / "such" / "f.json", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_FALSE(fs::exists(dir / "no"));

  // The rename fails when the target is a non-empty folder.
  fs::create_directories(dir / "plan.json" / "inside");
  EXPECT_FALSE(atomic_write(dir / "plan.json", "x").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "plan.json" / "inside"));
}

// ---- the memory files on a real state folder ----

TEST(MemoryFiles, SeedWritesTheDefaultsOnceOwnerOnlyAndKeepsEdits) {
  TempDir dir;
  MemoryStore store(dir.path());
  EXPECT_FALSE(fs::exists(dir / "memory")) << "constructing touches no file";
  ASSERT_TRUE(store.seed().has_value());
  // The sizes pin the default texts byte for byte, so an edit to a seed text has to change the
  // number here as well.
  EXPECT_EQ(fs::file_size(dir / "persona.md"), 477u);
  EXPECT_EQ(fs::file_size(dir / "MEMORY.md"), 53u);
  EXPECT_EQ(fs::file_size(dir / "USER.md"), 51u);
  EXPECT_EQ(read_file(dir / "MEMORY.md"), "# Memory\n\nDurable facts and decisions, one per line.\n");
  EXPECT_TRUE(fs::is_directory(dir / "memory"));
  EXPECT_EQ(mode_of(dir / "memory"), 0700u);
  EXPECT_EQ(mode_of(dir / "MEMORY.md"), 0600u);

  // The second seed meets one edited file and one missing file. It must fill the gap in USER.md
  // and leave the edited persona alone, so the decision is made per file and not once for the
  // folder.
  write_file(dir / "persona.md", "# Persona\n\nSpeak like a pirate.\n");
  fs::remove(dir / "USER.md");
  ASSERT_TRUE(store.seed().has_value());
  EXPECT_EQ(read_file(dir / "persona.md"), "# Persona\n\nSpeak like a pirate.\n");
  EXPECT_EQ(store.read_persona(), "# Persona\n\nSpeak like a pirate.\n");
  EXPECT_EQ(read_file(dir / "USER.md"), korvelith_agent::memory::kSeedUser);

  // A planted link is something of that name: seed never writes through it.
  fs::remove(dir / "MEMORY.md");
  auto victim = write_file(dir / "victim", "keep");
  fs::create_symlink(victim, dir / "MEMORY.md");
  ASSERT_TRUE(store.seed().has_value());
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(MemoryFiles, PromptReadsFallBack) {
  TempDir dir;
  MemoryStore store(dir.path());
  ASSERT_TRUE(store.seed().has_value());
  // A persona of nothing but white space counts as absent and yields the default, whereas a
  // missing MEMORY.md reads as empty text with no default in its place.
  write_file(dir / "persona.md", "  \n\n \t\n");
  EXPECT_EQ(store.read_persona(), korvelith_agent::memory::kDefaultPersona);
  fs::remove(dir / "MEMORY.md");
  EXPECT_EQ(store.read_core(), "");
  EXPECT_EQ(store.read_or_empty("no/such.md"), "");
  EXPECT_FALSE(store.read_daily(kDay).has_value());
}

TEST(MemoryFiles, OneLineFoldsEveryRunOfUnicodeWhiteSpace) {
  EXPECT_EQ(one_line("  owner\nprefers \t tea\r\n"), "owner prefers tea");
  // The no-break space and the ideographic space stand side by side and fold into one space; the
  // line separator between b and c becomes a space as well. Folding only ASCII white space would
  // leave all three in the text.
  EXPECT_EQ(one_line("a\u00a0\u3000b\u2028c"), "a b c");
  EXPECT_EQ(one_line(" \n "), "");
}

TEST(MemoryFiles, AppendsAddWholeLinesAndNewFilesAreOwnerOnly) {
  TempDir dir;
  MemoryStore store(dir.path());
  ASSERT_TRUE(store.seed().has_value());
  // The inner newline has to be folded, or one fact would spread over two lines and its second
  // half would lack the "- " that marks a fact.
  ASSERT_TRUE(store.append_core("Project  Lark\nships in   May ").has_value());
  // Empty text still adds a line, a bare "- ".
  ASSERT_TRUE(store.append_core("").has_value());
  EXPECT_EQ(read_file(dir / "MEMORY.md"), std::string(korvelith_agent::memory::kSeedMemory) +
                                             "- Project Lark ships in May\n- \n");

  fs::remove(dir / "USER.md");
  ASSERT_TRUE(store.append_user("likes tea").has_value());
  EXPECT_EQ(read_file(dir / "USER.md"), "- likes tea\n") << "a new file gets no heading";
  EXPECT_EQ(mode_of(dir / "USER.md"), 0600u);

  fs::remove(dir / "MEMORY.md");
  fs::create_directory(dir / "MEMORY.md");  // a folder where the file must go
  EXPECT_FALSE(store.append_core("lost").has_value());
}

TEST(MemoryFiles, TheFirstDailyLineOfADayBringsTheHeading) {
  TempDir dir;
  MemoryStore store(dir.path());  // not seeded: the note's folder is made on demand
  ASSERT_TRUE(store.append_daily(kDay, "09:15", "reported the\nbuild").has_value());
  ASSERT_TRUE(store.append_daily(kDay, "17:40", "done").has_value());
  // The heading appears once although two lines were appended, so it is tied to the file being
  // new. The line break inside the first text is folded as for the other appends.
  EXPECT_EQ(read_file(dir / "memory" / "2025-01-31.md"), "# 2025-01-31\n\n- 09:15 reported the build\n- 17:40 done\n");
  EXPECT_EQ(mode_of(dir / "memory"), 0700u);
  EXPECT_EQ(mode_of(dir / "memory" / "2025-01-31.md"), 0600u);
  EXPECT_EQ(store.read_daily(kDay), read_file(dir / "memory" / "2025-01-31.md"));
}

// Accepted names come back in one canonical spelling: memory/2025-1-5 is padded and given its
// extension, becoming memory/2025-01-05.md. Dates must exist in the calendar, so 29 February
// passes for 2024 while 30 February is refused. Because only the listed forms match, names with ..
// in them and absolute paths fail with the same message.
TEST(MemoryFiles, NamesAreCheckedAndMadeCanonical) {
  // Follows the quoted name in a refusal. Quotes and newlines inside the name are escaped, which
  // keeps the message on one line.
  const std::string refusal = " is not a memory file (MEMORY.md, USER.md, persona.md or memory/YYYY-MM-DD.md)";
  struct Case {
    std::string name;
    std::string want;  // the path, or the quoted name of the refusal
    bool ok;
  };
  const Case cases[] = {
      {"MEMORY.md", "MEMORY.md", true},
      {"USER.md", "USER.md", true},
      {"persona.md", "persona.md", true},
      {"memory/2025-01-05.md", "memory/2025-01-05.md", true},
      {"memory/2025-1-5", "memory/2025-01-05.md", true},
      {"memory/2024-02-29.md", "memory/2024-02-29.md", true},
      {"memory.md", "\"memory.md\"", false},
      {"memory/notes.md", "\"memory/notes.md\"", false},
      {"memory/2025-02-30", "\"memory/2025-02-30\"", false},
      {"memory/2025-13-01.md", "\"memory/2025-13-01.md\"", false},
      {"memory/2025-01-05.txt", "\"memory/2025-01-05.txt\"", false},
      {"memory/.md", "\"memory/.md\"", false},
      {"../MEMORY.md", "\"../MEMORY.md\"", false},
      {"memory/../MEMORY.md", "\"memory/../MEMORY.md\"", false},
      {"/etc/passwd", "\"/etc/passwd\"", false},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\"", false},
  };
  for (const auto& c : cases) {
    auto got = memory_file_path(c.name);
    if (c.ok) {
      // The streamed text is evaluated only when the check fails, so got.error() here and *got in
      // the other branch are read only in the state where they exist.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " -> " << *got;
      EXPECT_EQ(got.error(), c.want + refusal) << c.name;
    }
  }
}

// With no bounds the file comes back byte for byte. With either bound it is cut into lines,
// counted from 1 with both ends included, and joined by "\n" without carriage returns or a final
// newline: 2 to 3 gives "two\nthree". A start of 0 acts as 1, and a reversed range or one past the
// end is empty text and not an error.
TEST(MemoryFiles, GetReadsWholeFilesAndLineRanges) {
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "one\ntwo\r\nthree\nfour\nfive\n");
  struct Case {
    std::optional<uint32_t> from, to;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "one\ntwo\r\nthree\nfour\nfive\n"},
      {2, 3, "two\nthree"},
      {0, std::nullopt, "one\ntwo\nthree\nfour\nfive"},
      {std::nullopt, 2, "one\ntwo"},
      {4, 2, ""},
      {9, std::nullopt, ""},
      {5, 5, "five"},
  };
  for (const auto& c : cases) {
    auto got = store.get("MEMORY.md", c.from, c.to);
    ASSERT_TRUE(got.has_value()) << got.error();
    // An absent bound prints as 4294967295, since -1 converts to uint32_t.
    EXPECT_EQ(*got, c.want) << c.from.value_or(-1) << ".." << c.to.value_or(-1);
  }

  // A day without a note is ordinary and reads as empty, even before the memory folder exists. A
  // missing persona.md is an error instead.
  auto missing_day = store.get("memory/2025-1-5", std::nullopt, std::nullopt);
  ASSERT_TRUE(missing_day.has_value());
  EXPECT_EQ(*missing_day, "");
  EXPECT_EQ(store.get("persona.md", std::nullopt, std::nullopt).error(), "persona.md: No such file or directory");
  EXPECT_EQ(store.get("notes.txt", 1, 2).error().substr(0, 12), "\"notes.txt\" ");
  fs::create_directories(dir / "memory" / "2025-01-06.md");
  // The error repeats the name as the caller gave it, not the canonical path with .md.
  EXPECT_EQ(store.get("memory/2025-01-06", std::nullopt, std::nullopt).error(),
            "memory/2025-01-06: Is a directory");
}

TEST(MemoryFiles, PutReplacesAllowedFilesOnly) {
  TempDir dir;
  MemoryStore store(dir.path());
  // The name is made canonical and the folder is created on the way, yet the text is stored as
  // given, with no heading added.
  ASSERT_TRUE(store.put("memory/2025-1-31", "# 2025-01-31\n\n- 08:00 wrote by hand\n").has_value());
  EXPECT_EQ(read_file(dir / "memory" / "2025-01-31.md"), "# 2025-01-31\n\n- 08:00 wrote by hand\n");
  EXPECT_EQ(mode_of(dir / "memory"), 0700u);
  ASSERT_TRUE(store.put("USER.md", "").has_value());
  EXPECT_EQ(read_file(dir / "USER.md"), "");
  EXPECT_EQ(store.put("../escape.md", "x").error().substr(0, 15), "\"../escape.md\" ");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.md"));

  TempDir other;
  MemoryStore blocked(other.path());
  // Two failures are told apart by their text. When the folder can't be made, the message doesn't
  // name the note; when the folder is fine but the note can't be replaced, the message starts with
  // the note's name.
  write_file(other / "memory", "a file where the folder must go");
  auto folder = blocked.put("memory/2025-01-31.md", "x");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().find("memory/2025-01-31.md:"), std::string::npos) << "the folder's error alone";
  fs::remove(other / "memory");
  // A non-empty folder under the note's own name makes the final rename fail.
  fs::create_directories(other / "memory" / "2025-01-31.md" / "inside");
  auto file = blocked.put("memory/2025-01-31.md", "x");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().starts_with("memory/2025-01-31.md: ")) << file.error();
}

// The query is trimmed, then compared without regard to case as a substring of the "- " lines in
// MEMORY.md and USER.md. Here two facts match in the first file and one in the second, hence 3.
// The persona and the daily notes hold the same words and must stay as they are.
TEST(MemoryFiles, RetractRemovesMatchingFactsOnlyAndOnlyOnce) {
  TempDir dir;
  MemoryStore store(dir.path());
  write_file(dir / "MEMORY.md", "# Tea notes\n\n- prefers green tea\n- Lunch at noon\n- green TEA on fridays\n");
  write_file(dir / "USER.md", "# Owner\n- drinks green tea daily\n\n- lives in Oslo");
  write_file(dir / "persona.md", "green tea persona\n");
  ASSERT_TRUE(store.append_daily(kDay, "10:00", "green tea").has_value());
  const auto user_inode = inode_of(dir / "USER.md");

  auto removed = store.retract("  Green Tea ");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(read_file(dir / "MEMORY.md"), "# Tea notes\n\n- Lunch at noon\n");
  // The last line had no newline before; the rewrite ends every line it keeps with one.
  EXPECT_EQ(read_file(dir / "USER.md"), "# Owner\n\n- lives in Oslo\n");
  EXPECT_EQ(read_file(dir / "persona.md"), "green tea persona\n");
  EXPECT_NE(read_file(dir / "memory" / "2025-01-31.md").find("green tea"), std::string::npos);
  // A new inode shows that the file was replaced as a whole, so a reader sees either the old text
  // or the new one.
  EXPECT_NE(inode_of(dir / "USER.md"), user_inode);

  const auto memory_inode = inode_of(dir / "MEMORY.md");
  EXPECT_EQ(store.retract("green tea").value(), 0u);
  // A blank query trims to an empty string, which is a substring of every fact. It must therefore
  // count as no match, or it would wipe both files.
  EXPECT_EQ(store.retract(" \t ").value(), 0u);
  EXPECT_EQ(inode_of(dir / "MEMORY.md"), memory_inode) << "nothing removed: nothing rewritten";

  // Full lower-casing: a capital sigma at the end of a word matches its final form.
  write_file(dir / "MEMORY.md", "- ΟΔΥΣΣΕΥΣ sailed\n");
  EXPECT_EQ(store.retract("οδυσσευς").value(), 1u);

  // A rewrite that cannot be made is an error and leaves the file whole.
  write_file(dir / "MEMORY.md", "- keep me\n- drop me\n");
  // A non-empty folder occupies the temporary name, so the new text can't be prepared and the
  // rename is never reached.
  fs::create_directories(dir / "MEMORY.md.tmp" / "inside");
  EXPECT_FALSE(store.retract("drop").has_value());
  EXPECT_EQ(read_file(dir / "MEMORY.md"), "- keep me\n- drop me\n");
}

// A retract reads a file, filters it and replaces it. An append landing between the read and the
// replacement would vanish with the old file, so the two must exclude each other. Four threads add
// 50 distinct facts each, and all 200 must remain after the retracts.
TEST(MemoryFiles, ConcurrentAppendsSurviveRetracts) {
  TempDir dir;
  MemoryStore store(dir.path());
  ASSERT_TRUE(store.seed().has_value());
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> writers{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd rounds go to MEMORY.md and even ones to USER.md, so both files are under append
        // while a retract goes through them.
        auto append = (i % 2) ? &MemoryStore::append_core : &MemoryStore::append_user;
        EXPECT_TRUE((store.*append)("keep " + std::to_string(t) + "-" + std::to_string(i)).has_value());
        EXPECT_TRUE((store.*append)("drop this").has_value());  // gives every retract work
      }
      --writers;
    });
  size_t retracts = 0;
  while (writers > 0) {
    ASSERT_TRUE(store.retract("DROP").has_value());
    ++retracts;
  }
  for (auto& t : threads) t.join();
  // A thread may append "drop this" after the loop's last retract, so one more pass after the
  // joins is needed before the lines are counted.
  ASSERT_TRUE(store.retract("drop").has_value());
  // A multiset keeps duplicates, so a line written twice shows up as well as a lost one.
  std::multiset<std::string> kept;
  for (auto file : {"MEMORY.md", "USER.md"}) {
    const std::string text = read_file(dir / file);
    for (auto line : korvelith_agent::memory::split_lines(text))
      if (line.starts_with("- ")) kept.insert(std::string(line.substr(2)));
  }
  EXPECT_EQ(kept.size(), size_t(kThreads * kEach)) << "after " << retracts << " retracts";
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(kept.count("keep " + std::to_string(t) + "-" + std::to_string(i)), 1u);
}

TEST(MemoryFiles, ListingsOrderAndFilterTheirNames) {
  TempDir dir;
  MemoryStore store(dir.path());
  ASSERT_TRUE(store.seed().has_value());
  ASSERT_TRUE(store.append_daily(year_month_day{year(2025), month(1), day(30)}, "08:00", "earlier").has_value());
  ASSERT_TRUE(store.append_daily(kDay, "08:00", "later").has_value());
  write_file(dir / "memory" / ".draft.md", "hidden");
  write_file(dir / "memory" / ".index.json", "{}");
  write_file(dir / "memory" / ".index.vec", "");
  write_file(dir / "memory" / "todo.txt", "");
  write_file(dir / "memory" / "ideas.md", "");
  // The two fixed files come first, then the notes by descending name. That puts the newest day
  // ahead of older ones, and ideas.md ahead of both because letters sort after digits. Names
  // starting with a dot and names without .md are left out.
  EXPECT_EQ(store.memory_file_names(), (std::vector<std::string>{"MEMORY.md", "USER.md", "memory/ideas.md",
                                                                  "memory/2025-01-31.md", "memory/2025-01-30.md"}));

  for (auto name : {"main.jsonl", "app-b.jsonl", "app-.jsonl", "app-a.jsonl", "telegram-1.jsonl", "app-a.txt",
                    "main.jsonl.bak", "mainx.jsonl"})
    write_file(dir / "sessions" / name, "");
  // Only main.jsonl and names of the form app-*.jsonl count, in ascending order; app-.jsonl leads
  // because a dot sorts before letters.
  EXPECT_EQ(store.session_file_names(), (std::vector<std::string>{"sessions/app-.jsonl", "sessions/app-a.jsonl",
                                                                   "sessions/app-b.jsonl", "sessions/main.jsonl"}));
  // The switch hides the sessions from the listing while their files stay on disk.
  store.set_index_sessions(false);
  EXPECT_TRUE(store.session_file_names().empty());

  // An empty USER.md drops out of memory_files, but an empty note under memory/ stays listed with
  // empty text, as files[1] shows.
  write_file(dir / "USER.md", "");
  auto files = store.memory_files();
  std::vector<std::string> listed;
  for (auto& [n, text] : files) listed.push_back(n);
  EXPECT_EQ(listed, (std::vector<std::string>{"MEMORY.md", "memory/ideas.md", "memory/2025-01-31.md",
                                              "memory/2025-01-30.md"}));
  EXPECT_EQ(files[1].second, "");
}

// The result is the last 256 bytes of both strings joined. With 300 old bytes and 10 new ones, 246
// old bytes remain. When the new text alone has 400 bytes, nothing of the old is left and its own
// first 144 are cut. Shorter input comes back whole.
TEST(MemoryFiles, TailKeepsTheLast256Bytes) {
  const std::string prev(300, 'p');
  const std::string ten = "0123456789";
  EXPECT_EQ(MemoryStore::tail_of(prev, ten), std::string(246, 'p') + ten);
  const std::string many = std::string(144, 'a') + std::string(256, 'b');
  EXPECT_EQ(MemoryStore::tail_of(prev, many), std::string(256, 'b'));
  EXPECT_EQ(MemoryStore::tail_of("short", ten), "short" + ten);
  EXPECT_EQ(MemoryStore::tail_of({}, {}), "");
}
