#include "korvelithd/sync/store.hpp"
#include "korvelithd/sync/sync_store.hpp"

#include "sync/store_impl.hpp"

#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_testing::TempDir;
using korvelithd::sync::SyncConfig;
using korvelithd::sync::SyncStore;
using korvelithd::sync::store::Store;

std::string pragma(Store& store, const std::string& name) {
  SQLite::Statement q(store.impl().db, "PRAGMA " + name);
  q.executeStep();
  return q.getColumn(0).getString();
}

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(SyncDatabase, CreatesTheSchemaWithWalAndKeepsItsEpoch) {
  TempDir dir;
  const fs::path file = dir / "korvelith-sync.sqlite3";
  std::string epoch;
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error();
    epoch = store->epoch();
    EXPECT_TRUE(is_uuid_v4(epoch)) << epoch;
    EXPECT_EQ(pragma(*store, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*store, "busy_timeout"), "5000");
    EXPECT_EQ(pragma(*store, "synchronous"), "1");  // NORMAL
    EXPECT_EQ(pragma(*store, "user_version"), "1");
    EXPECT_EQ(store->seq().value(), 0);
  }
  auto again = Store::open(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->epoch(), epoch);
  auto other = Store::open(dir / "other.sqlite3");
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->epoch(), epoch);

  // What the sqlite3 tool shows of the file.
  auto run = korvelith_testing::run_program("/usr/bin/sqlite3", {file.string(), ".schema"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (std::string table : {"meta", "log", "workspaces", "folders", "conversations", "messages", "message_assets",
                            "assets", "devices", "batches"})
    EXPECT_NE(run.out.find("CREATE TABLE " + table + "("), std::string::npos) << table;
  for (std::string index : {"folders_ws", "conversations_ws", "conversations_folder", "messages_conv"})
    EXPECT_NE(run.out.find("CREATE INDEX " + index + " ON"), std::string::npos) << index;
  SQLite::Statement count(again->impl().db,
                          "SELECT (SELECT count(*) FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence'),"
                          " (SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL),"
                          " (SELECT count(*) FROM meta)");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 10);
  EXPECT_EQ(count.getColumn(1).getInt(), 4);
  EXPECT_EQ(count.getColumn(2).getInt(), 1);
}

TEST(SyncDatabase, RefusesANewerSchemaAndLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path file = dir / "korvelith-sync.sqlite3";
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE future(x); PRAGMA user_version = 2;");
  }
  const std::string before = korvelith_testing::read_file(file);
  auto store = Store::open(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "sync store schema v2 is newer than this daemon understands (v1)");
  EXPECT_EQ(korvelith_testing::read_file(file), before);
  EXPECT_FALSE(fs::exists(dir / "korvelith-sync.sqlite3-wal"));
}

TEST(SyncDatabase, FailuresOfTheLayerBelowAreSqliteTexts) {
  TempDir dir;
  fs::create_directory(dir / "folder.sqlite3");  // a folder where the file must go
  auto store = Store::open(dir / "folder.sqlite3");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("sqlite: ")) << store.error();

  korvelith_testing::write_file(dir / "junk.sqlite3", std::string(4096, 'x'));
  auto junk = Store::open(dir / "junk.sqlite3");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "sqlite: file is not a database");
}

// A creation killed at any point leaves a file that opens, with its epoch.
TEST(SyncDatabase, CreationKilledAtRandomPointsLeavesAFileThatOpens) {
  TempDir dir;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 25; ++round) {
    const fs::path file = dir / ("store-" + std::to_string(round) + ".sqlite3");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = Store::open(file);
      _exit(store ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    auto store = Store::open(file);
    ASSERT_TRUE(store) << "round " << round << ": " << store.error();
    EXPECT_TRUE(is_uuid_v4(store->epoch()));
    EXPECT_EQ(pragma(*store, "user_version"), "1");
  }
}

TEST(SyncStoreHandle, HoldsItsFolderAloneUntilClosed) {
  TempDir dir;
  const fs::path folder = dir / "state" / "sync";
  auto first = SyncStore::open(folder, SyncConfig{});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::is_directory(folder / "assets" / "tmp"));
  EXPECT_TRUE(fs::exists(folder / "korvelith-sync.sqlite3"));
  EXPECT_TRUE(is_uuid_v4((*first)->epoch()));

  // An upload in flight: an open refused by the lock leaves it alone.
  const fs::path partial = folder / "assets" / "tmp" / (std::string(64, 'a') + ".6f1c0e1e-8a5b-4c1d-9e2f-0a1b2c3d4e5f");
  korvelith_testing::write_file(partial, "half an upload");
  auto second = SyncStore::open(folder, SyncConfig{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), folder.string() + " is open in another process");
  EXPECT_TRUE(fs::exists(partial));

  auto seq = rt::block_on((*first)->with([](Store& store) { return store.seq(); }));
  EXPECT_EQ(seq, 0);

  const std::string epoch = (*first)->epoch();
  rt::block_on((*first)->close());
  auto closed = rt::block_on((*first)->with([](Store& store) { return store.seq(); }));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "sync store is closed");

  auto reopened = SyncStore::open(folder, SyncConfig{});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)->epoch(), epoch);
  EXPECT_FALSE(fs::exists(partial)) << "an earlier process's partial upload goes at the next open";
  EXPECT_TRUE(fs::is_directory(folder / "assets" / "tmp"));
}

// Store calls queued behind a long one wait without a thread: the process's one blocking
// pool (16 threads) stays free for everything else, and so does a close queued with them.
// The close then waits only for the call that runs: the queued ones answer closed without
// running, so twenty long pushes never hold up a shut-down.
TEST(SyncStoreHandle, CallsWaitingForTheStoreHoldNoThread) {
  namespace asio = boost::asio;
  TempDir dir;
  auto opened = SyncStore::open(dir / "sync", SyncConfig{});
  ASSERT_TRUE(opened) << opened.error();
  auto store = *opened;
  std::promise<void> entered, release, release_queued;
  std::shared_future<void> released = release.get_future().share();
  std::shared_future<void> queued_released = release_queued.get_future().share();
  auto long_one = store->with([&entered, released](Store&) -> std::expected<int, std::string> {
    entered.set_value();
    released.wait();
    return 1;
  });
  auto holder = asio::co_spawn(rt::io(), std::move(long_one), asio::use_future);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // Each queued call would be as long as the first if it ran.
  std::atomic<int> ran{0};
  std::vector<std::future<std::expected<int, std::string>>> queued;
  for (int i = 0; i < 20; ++i) {
    auto call = store->with([i, &ran, queued_released](Store&) -> std::expected<int, std::string> {
      ++ran;
      queued_released.wait();
      return 100 + i;
    });
    queued.push_back(asio::co_spawn(rt::io(), std::move(call), asio::use_future));
  }
  // A wait that took a pool thread each would find the pool's sixteen threads used up first.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return store->waiting() == 20; }))
      << "calls waiting for the store: " << store->waiting();
  auto closing = asio::co_spawn(rt::io(), store->close(), asio::use_future);
  ASSERT_TRUE(korvelith_testing::eventually([&] { return store->waiting() == 21; })) << store->waiting();

  auto no_op = rt::blocking([] { return 7; });
  auto unrelated = asio::co_spawn(rt::io(), std::move(no_op), asio::use_future);
  const bool quick = unrelated.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(quick) << "an unrelated blocking job waited for the store's queue";
  EXPECT_EQ(unrelated.get(), 7);

  // The running call finishes, and the close with it, while the queued calls' work is
  // still held back: none of it runs.
  EXPECT_EQ(holder.get(), 1);
  const bool closed_soon = closing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release_queued.set_value();
  std::vector<std::expected<int, std::string>> answers;
  for (auto& call : queued) answers.push_back(call.get());
  closing.get();
  EXPECT_TRUE(closed_soon) << "the close waited for the queued calls; " << ran.load() << " of them ran";
  EXPECT_EQ(ran.load(), 0);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(answers[i] ? "answered " + std::to_string(*answers[i]) : answers[i].error(), "sync store is closed") << i;
  EXPECT_EQ(rt::block_on(store->with([](Store& s) { return s.seq(); })).error(), "sync store is closed");
  EXPECT_TRUE(SyncStore::open(dir / "sync", SyncConfig{}));  // the close let go of the folder
}

// Under a state folder others can read, the sync data still is the owner's alone: a new
// store is made private, and an older one is tightened when it opens.
TEST(SyncStoreHandle, FolderDatabaseAndBlobsAreTheOwnersAlone) {
  const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  korvelith_testing::ScopedUmask umask(022);
  TempDir dir;
  const fs::path older = dir / "older";
  {
    auto made = SyncStore::open(older, SyncConfig{});
    ASSERT_TRUE(made) << made.error();
    rt::block_on((*made)->close());
    for (const auto& [path, mode] : {std::pair{older, 0755}, std::pair{older / "korvelith-sync.sqlite3", 0644},
                                     std::pair{older / "assets", 0755}, std::pair{older / "assets" / "tmp", 0755}})
      fs::permissions(path, fs::perms(mode));
  }
  auto mode = [](const fs::path& path) {
    std::error_code ec;
    const auto perms = fs::symlink_status(path, ec).permissions() & fs::perms::all;
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(perms));
    return ec ? std::string("missing") : std::string(text);
  };
  for (const fs::path& folder : {dir / "fresh", older}) {
    auto store = SyncStore::open(folder, SyncConfig{});
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->assets().put(kAbc, "abc"));
    for (const auto& [path, expected] :
         {std::pair{folder, "700"}, std::pair{folder / "korvelith-sync.sqlite3", "600"},
          std::pair{folder / "korvelith-sync.sqlite3-wal", "600"}, std::pair{folder / "korvelith-sync.sqlite3-shm", "600"},
          std::pair{folder / "assets", "700"}, std::pair{folder / "assets" / "tmp", "700"},
          std::pair{folder / "assets" / "ba", "700"}, std::pair{folder / "assets" / "ba" / kAbc, "600"}})
      EXPECT_EQ(mode(path), expected) << path;
    rt::block_on((*store)->close());
  }
}

TEST(SyncStoreHandle, OpenFailsWithTheTextOfTheStepThatFailed) {
  TempDir dir;
  korvelith_testing::write_file(dir / "file", "x");
  auto under_file = SyncStore::open(dir / "file" / "sync", SyncConfig{});
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("create " + (dir / "file" / "sync").string() + ": "))
      << under_file.error();

  korvelith_testing::write_file(dir / "s1" / "assets", "a file where the asset folder goes");
  auto assets = SyncStore::open(dir / "s1", SyncConfig{});
  ASSERT_FALSE(assets);
  EXPECT_TRUE(assets.error().starts_with("create " + (dir / "s1" / "assets").string() + ": "))
      << assets.error();
  // The failed open let go of the lock.
  fs::remove(dir / "s1" / "assets");
  EXPECT_TRUE(SyncStore::open(dir / "s1", SyncConfig{}));
}

TEST(SyncStoreHandle, DefaultFolderAndClock) {
  EXPECT_EQ(korvelithd::sync::default_dir(fs::path("/state")).value(), fs::path("/state/sync"));
  TempDir home;
  korvelith_testing::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(korvelithd::sync::default_dir(std::nullopt).value(), home / ".config/korvelith/assistant/sync");

  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto now = korvelithd::sync::now_ms();
  EXPECT_GE(now, before);
}

}  // namespace
