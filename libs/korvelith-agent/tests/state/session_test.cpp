#include "korvelith_agent/state/session.hpp"
#include <korvelith_core/runtime.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <thread>

#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using namespace korvelith_agent;
using namespace korvelith_agent::session;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

SessionKey key(std::string_view k) { return SessionKey::parse(k).value(); }

std::unique_ptr<SessionStore> open_store(const TempDir& dir) { return SessionStore::open(dir / "sessions").value(); }

void add_row(SessionStore& store, std::string_view k, std::string created_at) {
  auto s = store.get_or_create(key(k)).value();
  auto row = transcript::NewRow::user("hi", "run-1", run::Origin::app());
  row.run_id.reset();  // outside any run: a fresh store finds nothing to mark
  row.created_at = std::move(created_at);
  s->transcript().append(std::move(row)).value();
}

std::vector<std::string> listed(SessionStore& store) {
  std::vector<std::string> out;
  for (const auto& s : store.list()) out.push_back(s.key.str());
  return out;
}

}  // namespace

TEST(SessionKey, Rules) {
  for (const std::string& ok : std::vector<std::string>{"main", "a", "7", "chat-1.two_3", std::string(80, 'k')})
    EXPECT_TRUE(SessionKey::parse(ok).has_value()) << ok;
  for (const std::string& bad : std::vector<std::string>{"", std::string(81, 'k'), ".a", "_a", "-a", "a b", "a/b", "caf\xC3\xA9"})
    EXPECT_FALSE(SessionKey::parse(bad).has_value()) << bad;
  EXPECT_EQ(SessionKey::parse("a b").error(), "invalid session key \"a b\"");
  EXPECT_EQ(SessionKey::parse("q\"\\\t\r\n").error(), R"(invalid session key "q\"\\\t\r\n")");
  EXPECT_EQ(SessionKey::parse(std::string("a\0b\x01", 4)).error(), R"(invalid session key "a\0b\u{1}")");
  EXPECT_EQ(SessionKey::main().str(), "main");
}

TEST(Session, RunSlot) {
  TempDir dir;
  auto store = open_store(dir);
  auto s = store->get_or_create(key("s")).value();
  EXPECT_FALSE(s->cancel());
  auto first = s->try_begin_run();
  ASSERT_TRUE(first);
  EXPECT_FALSE(s->try_begin_run());
  EXPECT_TRUE(s->cancel());
  EXPECT_TRUE(first->cancel.is_cancelled());
  EXPECT_TRUE(s->running());
  EXPECT_FALSE(s->try_begin_run());
  EXPECT_EQ(store->running(), std::vector<SessionKey>{key("s")});
  s->end_run(*first);
  auto second = s->try_begin_run();
  ASSERT_TRUE(second);
  EXPECT_GT(second->ticket, first->ticket);
  EXPECT_FALSE(second->cancel.is_cancelled());
  s->end_run(*first);  // a late end of the older run
  EXPECT_TRUE(s->running());
  s->end_run(*second);
  EXPECT_FALSE(s->running());
  EXPECT_TRUE(store->running().empty());
}

// A row from outside any run waits while a run has the slot, and is written when that
// run ends, before the next claim can be had.
TEST(Session, ARowBetweenRunsWaitsForTheClaimedRunsEnd) {
  TempDir dir;
  auto store = open_store(dir);
  auto s = store->get_or_create(key("s")).value();
  auto kept = s->append_between_runs(transcript::NewRow::note("before", ""));
  ASSERT_TRUE(kept && *kept);
  auto claim = s->try_begin_run();
  ASSERT_TRUE(claim);
  ASSERT_TRUE(s->transcript().append(transcript::NewRow::user("question", "run-1", run::Origin::app())));
  auto held = s->append_between_runs(transcript::NewRow::note("posted", ""));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  ASSERT_TRUE(s->transcript().append(transcript::NewRow::assistant("answer", {}, "run-1")));
  auto written = s->end_run(*claim);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].content, "posted");
  EXPECT_TRUE(s->end_run(*claim).empty()) << "a late end writes nothing again";
  std::vector<std::string> contents;
  for (const auto& row : s->transcript().rows_after(0)) contents.push_back(row.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"before", "question", "answer", "posted"}));
}

// A session dropped while a row waits for a run that never ended writes the row.
TEST(Session, RowsStillHeldAreWrittenWhenTheSessionIsDropped) {
  TempDir dir;
  {
    auto store = open_store(dir);
    auto s = store->get_or_create(key("s")).value();
    auto claim = s->try_begin_run();
    ASSERT_TRUE(claim);
    auto held = s->append_between_runs(transcript::NewRow::note("posted", ""));
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held);
  }
  auto store = open_store(dir);
  std::vector<std::string> contents;
  for (const auto& row : store->get_or_create(key("s")).value()->transcript().rows_after(0))
    contents.push_back(row.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"posted"}));
}

TEST(Session, TurnPermitIsExclusive) {
  TempDir dir;
  auto store = open_store(dir);
  auto s = store->get_or_create(key("s")).value();
  auto held = s->turn_permit().try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(s->turn_permit().try_acquire());
  auto waiting = std::async(std::launch::async, [&] {
    return korvelith_core::rt::block_on([](Session& session) -> korvelith_core::rt::Task<bool> {
      auto g = co_await session.turn_permit().acquire();
      co_return static_cast<bool>(g);
    }(*s));
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held->release();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(s->turn_permit().try_acquire());
}

TEST(SessionStore, GetCreatesNothingAndGetOrCreateIsUnique) {
  TempDir dir;
  auto store = open_store(dir);
  EXPECT_EQ(store->get(key("nope")).value(), nullptr);
  EXPECT_FALSE(fs::exists(store->path_of(key("nope"))));

  std::vector<std::shared_ptr<Session>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = store->get_or_create(key("new")).value(); });
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_FALSE(fs::exists(store->path_of(key("new"))));
  auto summaries = store->list();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(korvelith_core::json::dump(summaries[0].to_json()), R"({"key":"new","rows":0,"running":false})");

  // A session with a file is found by a fresh store.
  add_row(*store, "disk", "2025-01-01T00:00:00.000Z");
  auto other = open_store(dir);
  auto found = other->get(key("disk")).value();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->transcript().len(), 1u);
}

TEST(SessionStore, ListOrderAndIgnoredFiles) {
  TempDir dir;
  {
    auto store = open_store(dir);
    add_row(*store, "main", "2024-01-01T00:00:00.000Z");
    add_row(*store, "older", "2025-01-01T00:00:00.000Z");
    add_row(*store, "newer", "2025-06-01T00:00:00.000Z");
  }
  write_file(dir / "sessions" / "notes.txt", "x");
  write_file(dir / "sessions" / "bad key.jsonl", "");
  write_file(dir / "sessions" / ".jsonl", "");
  auto store = open_store(dir);
  store->get_or_create(key("empty")).value();
  EXPECT_EQ(listed(*store), (std::vector<std::string>{"main", "newer", "older", "empty"}));
  auto summaries = store->list();
  EXPECT_EQ(summaries[1].rows, 1u);
  EXPECT_EQ(summaries[1].updated_at, "2025-06-01T00:00:00.000Z");
}

TEST(SessionStore, Remove) {
  TempDir dir;
  auto store = open_store(dir);
  add_row(*store, "gone", "2025-01-01T00:00:00.000Z");
  fs::remove(store->path_of(key("gone")));
  EXPECT_TRUE(store->remove(key("gone")).has_value());
  EXPECT_TRUE(listed(*store).empty());
  EXPECT_TRUE(store->remove(key("never")).has_value());

  add_row(*store, "kept", "2025-01-01T00:00:00.000Z");
  auto refused = store->remove_with(key("kept"), [](const fs::path&) -> std::expected<void, util::IoError> {
    return std::unexpected(util::IoError::from_errno(EACCES, "trash"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(fs::exists(store->path_of(key("kept"))));
  EXPECT_EQ(listed(*store), std::vector<std::string>{"kept"});

  fs::path handed;
  ASSERT_TRUE(store->remove_with(key("kept"), [&](const fs::path& p) -> std::expected<void, util::IoError> {
                      handed = p;
                      fs::remove(p);
                      return {};
                    }).has_value());
  EXPECT_EQ(handed, store->path_of(key("kept")));
  EXPECT_TRUE(listed(*store).empty());
}

TEST(SessionStore, FoldersAreOwnerOnly) {
  TempDir dir;
  auto store = open_store(dir);
  auto t = transcript::Transcript::open(dir / "elsewhere" / "s.jsonl").value();
  ASSERT_TRUE(t.append(transcript::NewRow::user("hi", "run-1", run::Origin::app())));
  for (const auto& d : {dir / "sessions", dir / "elsewhere"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
}

// A store opening a transcript an earlier process left mid-run ends that run with a note
// (its unanswered calls answered first), dated when the run was last heard of; a run that
// answered, and one marked already, are left as they are.
TEST(SessionStore, ARunAnEarlierProcessLeftUnfinishedIsMarkedWhenItsSessionIsOpened) {
  using transcript::NewRow;
  using transcript::RowKind;
  auto user = [](std::string run) { return NewRow::user("question", std::move(run), run::Origin::app()); };
  struct Case {
    const char* name;
    std::vector<NewRow> rows;
    std::vector<std::string> added;  // content of the rows the open adds
  } cases[] = {
      {"only the owner's message", {user("run-1")}, {std::string(transcript::kInterruptedNote)}},
      {"a call that got no result",
       {user("run-1"), NewRow::assistant("", {oai::ToolCall{"A", "read_file", {}}}, "run-1")},
       {"Error: read_file was interrupted before it produced a result", std::string(transcript::kInterruptedNote)}},
      {"an answer", {user("run-1"), NewRow::assistant("done", {}, "run-1")}, {}},
      {"an answer, then a note about the run",
       {user("run-1"), NewRow::assistant("done", {}, "run-1"), NewRow::note("Approval #1 was dismissed", "run-1")},
       {}},
      {"rows outside any run", {NewRow::note("hello", "")}, {}},
      {"a run that ended without an answer", {user("run-1"), NewRow::note(std::string(transcript::kFailedNote), "run-1")},
       {}},
      {"another run's end", {user("run-1"), NewRow::note(std::string(transcript::kStoppedNote), "run-0")},
       {std::string(transcript::kInterruptedNote)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto writer = open_store(dir);
      auto s = writer->get_or_create(key("chat")).value();
      for (auto& row : c.rows) {
        if (row.run_id && row.run_id->empty()) row.run_id.reset();
        if (!row.created_at) row.created_at = "2025-01-01T10:00:05.000Z";
        s->transcript().append(std::move(row)).value();
      }
    }
    for (int open = 0; open < 2; ++open) {
      auto store = open_store(dir);
      auto s = store->get_or_create(key("chat")).value();
      auto rows = s->transcript().rows_after(c.rows.size());
      ASSERT_EQ(rows.size(), c.added.size()) << "open " << open;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].content, c.added[i]);
        EXPECT_EQ(rows[i].created_at, "2025-01-01T10:00:05.000Z");
      }
      if (!rows.empty()) {
        EXPECT_EQ(rows.back().kind, RowKind::Note);
        EXPECT_EQ(rows.back().run_id, "run-1");
      }
    }
  }
}

// Sessions on disk are listed from outlines, kept in a file for the next process: a list
// from them says what a list of the loaded sessions says, an outline whose transcript
// changed (or a file of outlines that does not read) is read again, and a session whose
// opening marks an interrupted run is still opened and marked by the list.
TEST(SessionStore, ListFromOutlinesMatchesTheLoadedSessions) {
  TempDir dir;
  {
    auto store = open_store(dir);
    add_row(*store, "main", "2024-01-01T00:00:00.000Z");
    add_row(*store, "a", "2025-01-01T00:00:00.000Z");
    add_row(*store, "a", "2025-02-01T00:00:00.000Z");
    add_row(*store, "b", "2025-06-01T00:00:00.000Z");
    auto asked = store->get_or_create(key("asked")).value();
    auto row = transcript::NewRow::user("cut short", "run-9", run::Origin::app());
    row.created_at = "2025-03-01T00:00:00.000Z";
    asked->transcript().append(std::move(row)).value();
  }
  // A torn last line: listed as opening the file reads it.
  std::ofstream(dir / "sessions" / "b.jsonl", std::ios::app) << R"({"seq":9,"id":"t","role":"us)";
  auto json_of = [](const std::vector<SessionSummary>& list) {
    std::string out;
    for (const auto& s : list) out += korvelith_core::json::dump(s.to_json()) + "\n";
    return out;
  };
  const std::string expected =
      "{\"key\":\"main\",\"rows\":1,\"running\":false,\"updated_at\":\"2024-01-01T00:00:00.000Z\"}\n"
      "{\"key\":\"b\",\"rows\":1,\"running\":false,\"updated_at\":\"2025-06-01T00:00:00.000Z\"}\n"
      "{\"key\":\"asked\",\"rows\":2,\"running\":false,\"updated_at\":\"2025-03-01T00:00:00.000Z\"}\n"
      "{\"key\":\"a\",\"rows\":2,\"running\":false,\"updated_at\":\"2025-02-01T00:00:00.000Z\"}\n";
  {
    auto store = open_store(dir);
    EXPECT_EQ(json_of(store->list()), expected);  // outlines read from the transcripts
    // The interrupted run was marked by the list, as opening its session does.
    auto asked = store->get(key("asked")).value();
    EXPECT_EQ(asked->transcript().last()->content, transcript::kInterruptedNote);
  }
  ASSERT_TRUE(fs::exists(dir / "sessions" / SessionStore::kOutlinesFile));
  EXPECT_EQ(fs::status(dir / "sessions" / SessionStore::kOutlinesFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    auto store = open_store(dir);
    EXPECT_EQ(json_of(store->list()), expected);  // from the kept outlines
    EXPECT_EQ(json_of(store->list()), expected);
  }
  // Another process appended to "a": its outline no longer matches the file.
  {
    auto other = open_store(dir);
    add_row(*other, "a", "2025-07-01T00:00:00.000Z");
  }
  auto store = open_store(dir);
  auto after = store->list();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1].key.str(), "a");
  EXPECT_EQ(after[1].rows, 3u);
  for (const std::string& bad : {std::string("not json"), std::string(R"({"sessions":{"a":{"rows":"x"}}})")}) {
    write_file(dir / "sessions" / SessionStore::kOutlinesFile, bad);
    EXPECT_EQ(json_of(open_store(dir)->list()), json_of(after)) << bad;
  }
  // A transcript swapped for another file of the same size and modification time (a
  // restore, an editor's save) is read again.
  {
    ASSERT_EQ(json_of(open_store(dir)->list()), json_of(after));  // the kept outlines are current
    const fs::path a = dir / "sessions" / "a.jsonl";
    struct stat before {};
    ASSERT_EQ(::stat(a.c_str(), &before), 0);
    std::ifstream in(a, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = text.rfind("2025-07-01T00:00:00.000Z");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 24, "2025-08-01T00:00:00.000Z");
    write_file(dir / "sessions" / "a.swap", text);
    fs::rename(dir / "sessions" / "a.swap", a);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    auto swapped = open_store(dir)->list();
    ASSERT_EQ(swapped.size(), 4u);
    EXPECT_EQ(swapped[1].key.str(), "a");
    EXPECT_EQ(swapped[1].updated_at.value_or(""), "2025-08-01T00:00:00.000Z");
    after = swapped;
  }
  // Loaded sessions list the same as the outlines did.
  for (const auto& s : after) store->get_or_create(s.key).value();
  EXPECT_EQ(json_of(store->list()), json_of(after));
}

// Rows another writer appends are taken into the kept outlines from where they ended, and
// outlines that were lost are read again from the transcripts and kept again; the list
// stays the one a store that loads every session gives.
TEST(SessionStore, KeptOutlinesFollowAppendsAndAreRebuiltWhenLost) {
  TempDir dir;
  const fs::path kept = dir / "sessions" / SessionStore::kOutlinesFile;
  {
    auto store = open_store(dir);
    add_row(*store, "a", "2025-01-01T00:00:00.000Z");
    add_row(*store, "b", "2025-02-01T00:00:00.000Z");
  }
  (void)open_store(dir)->list();
  ASSERT_TRUE(fs::exists(kept));
  auto loaded_list = [&] {
    auto store = open_store(dir);
    for (const char* k : {"a", "b"}) store->get_or_create(key(k)).value();
    std::string out;
    for (const auto& s : store->list()) out += korvelith_core::json::dump(s.to_json()) + "\n";
    return out;
  };
  auto listed = [&] {
    std::string out;
    for (const auto& s : open_store(dir)->list()) out += korvelith_core::json::dump(s.to_json()) + "\n";
    return out;
  };
  {
    auto other = open_store(dir);
    add_row(*other, "a", "2025-03-01T00:00:00.000Z");
    add_row(*other, "a", "2025-04-01T00:00:00.000Z");
  }
  const std::string grown = listed();
  EXPECT_NE(grown.find(R"({"key":"a","rows":3,"running":false,"updated_at":"2025-04-01T00:00:00.000Z"})"),
            std::string::npos)
      << grown;
  EXPECT_EQ(grown, loaded_list());
  EXPECT_EQ(listed(), grown) << "the outline carried on was kept";

  fs::remove(kept);
  EXPECT_EQ(listed(), grown);
  EXPECT_TRUE(fs::exists(kept)) << "the lost outlines are kept again";
  EXPECT_EQ(listed(), grown);
}

// A store that has listed its sessions sees, at its next list, what another writer did to
// the transcripts since — also with enough sessions on disk that their files are looked
// at by several threads at once: each list is the one a store that loads every session
// gives, and lists made at the same time agree.
TEST(SessionStore, AListSeesWhatAnotherWriterChangedSinceTheLastList) {
  TempDir dir;
  const fs::path folder = dir / "sessions";
  constexpr int kSessions = 300;
  auto stamp = [](int day, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "2025-%02d-%02dT%02d:%02d:00.000Z", 1 + day / 28, 1 + day % 28, i / 60 % 24,
                  i % 60);
    return std::string(text);
  };
  {
    auto writer = open_store(dir);
    for (int i = 0; i < kSessions; ++i) {
      add_row(*writer, "s" + std::to_string(i), stamp(0, i));
      add_row(*writer, "s" + std::to_string(i), stamp(1, i));
    }
  }
  auto json_of = [](const std::vector<SessionSummary>& list) {
    std::string out;
    for (const auto& s : list) out += korvelith_core::json::dump(s.to_json()) + "\n";
    return out;
  };
  auto loaded_list = [&] {
    auto store = open_store(dir);
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".jsonl") store->get_or_create(key(entry.path().stem().string())).value();
    return json_of(store->list());
  };
  auto text_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The newest row's date changed to one of the same length, leaving size and
  // modification time as they were.
  auto redated = [&](const fs::path& p) {
    std::string text = text_of(p);
    const auto at = text.rfind("\"created_at\":\"2025-");
    EXPECT_NE(at, std::string::npos);
    text.replace(at + 14, 4, "2026");
    return text;
  };
  auto keep_mtime = [](const fs::path& p, const struct stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto store = open_store(dir);
  ASSERT_EQ(json_of(store->list()), loaded_list());

  struct Change {
    const char* name;
    std::string session;
    std::function<void(const fs::path&)> apply;
  } changes[] = {
      {"rows appended", "s10",
       [&](const fs::path&) {
         auto other = open_store(dir);
         add_row(*other, "s10", "2025-09-01T00:00:00.000Z");
       }},
      {"cut back to its first row", "s11",
       [&](const fs::path& p) {
         const std::string text = text_of(p);
         write_file(p, text.substr(0, text.find('\n') + 1));
       }},
      {"removed", "s12", [&](const fs::path& p) { fs::remove(p); }},
      {"replaced by a file of the same size and modification time", "s13",
       [&](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         write_file(folder / "s13.swap", redated(p));
         fs::rename(folder / "s13.swap", p);
         keep_mtime(p, before);
       }},
      {"rewritten in place to the same size and modification time", "s14",
       [&](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         const std::string text = redated(p);
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
         ::close(fd);
         keep_mtime(p, before);
       }},
      {"a new session", "fresh",
       [&](const fs::path&) {
         auto other = open_store(dir);
         add_row(*other, "fresh", "2025-10-01T00:00:00.000Z");
       }},
  };
  for (auto& c : changes) c.apply(folder / (c.session + ".jsonl"));

  const auto after = store->list();
  EXPECT_EQ(json_of(after), loaded_list());
  std::map<std::string, SessionSummary> by_key;
  for (const auto& s : after) by_key.emplace(s.key.str(), s);
  EXPECT_EQ(by_key.size(), size_t(kSessions));  // one removed, one new
  EXPECT_EQ(by_key.at("s10").rows, 3u) << changes[0].name;
  EXPECT_EQ(by_key.at("s11").rows, 1u) << changes[1].name;
  EXPECT_EQ(by_key.at("s11").updated_at, stamp(0, 11)) << changes[1].name;
  EXPECT_FALSE(by_key.contains("s12")) << changes[2].name;
  EXPECT_TRUE(by_key.at("s13").updated_at.value_or("").starts_with("2026-")) << changes[3].name;
  EXPECT_TRUE(by_key.at("s14").updated_at.value_or("").starts_with("2026-")) << changes[4].name;
  EXPECT_EQ(by_key.at("fresh").rows, 1u) << changes[5].name;

  // Lists asked for at the same time, with nothing changed since (they take their turns
  // at the files).
  std::vector<std::future<std::string>> lists;
  for (int i = 0; i < 4; ++i) lists.push_back(std::async(std::launch::async, [&] { return json_of(store->list()); }));
  for (auto& l : lists) EXPECT_EQ(l.get(), json_of(after));

  // Lists that fill every thread of the blocking pool, whose help they would ask for: each
  // ends (its helpers are queued behind the others) with the same list.
  std::vector<std::future<std::string>> on_pool;
  for (int i = 0; i < 40; ++i)
    on_pool.push_back(korvelith_core::rt::asio::post(korvelith_core::rt::blocking_pool(),
                                                     std::packaged_task<std::string()>([&] { return json_of(store->list()); })));
  for (auto& l : on_pool) {
    ASSERT_EQ(l.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(l.get(), json_of(after));
  }
}
