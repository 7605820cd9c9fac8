// The mailbox mirror on real folders: opening accounts from their files, storing,
// relabelling and dropping messages, the files' exact bytes and modes, the readers,
// the generation, cancelling and forgetting, rests and the progress broadcast.

#include "korvelith_build_paths.h"
#include <gtest/gtest.h>

#include <korvelith_agent/mail/mailbox.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace mailbox = korvelith_agent::mailbox;
namespace rt = korvelith_core::rt;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using mailbox::FullMessage;
using namespace std::chrono_literals;

namespace {

const fs::path kFixtures = fs::path(KORVELITH_SOURCE_DIR) / "libs/korvelith-agent/tests/data/mailbox";

class NoTokens : public mailbox::TokenSource {
 public:
  rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return std::unexpected(std::string("no tokens here"));
  }
};

struct World {
  TempDir dir;
  std::shared_ptr<mailbox::Mailboxes> boxes = mailbox::Mailboxes::create(
      dir.path(), "http://127.0.0.1:9/gmail/v1/users/me", korvelith_agent::http::client(), std::make_shared<NoTokens>());

  std::shared_ptr<mailbox::Account> open(std::string_view id = "acc", std::string_view email = "Ann@Example.com") {
    auto account = boxes->account(id, email);
    EXPECT_TRUE(account) << account.error();
    return account.value_or(nullptr);
  }
  fs::path folder(std::string_view id = "acc") const { return dir.path() / id; }
};

FullMessage message(std::string id, std::vector<std::string> labels = {"INBOX"}, std::string body = "the body") {
  return FullMessage{id, "t-" + id, "ann@example.com", "bob@example.com", "Subject " + id, "", "snip", std::move(body),
                     std::move(labels)};
}

FullMessage m1() {
  return FullMessage{"m1",        "t1",       "Ann <ann@example.com>", "bob@example.com",
                     "Café \"menu\"", "Tue, 14 Nov 2023 22:13:20 +0000", "Lunch &amp; more", "Line one\r\nLine two",
                     {"INBOX", "UNREAD"}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// The account files are what the web UI reads: they must match the fixtures to the byte,
// be private, and read back into the same account.
TEST(Mailbox, FilesMatchTheFixturesAndReadBack) {
  World w;
  auto account = w.open();
  ASSERT_TRUE(account->put(m1()));
  ASSERT_TRUE(account->put(FullMessage{"m2_x", "t1", "", "", "", "", "", "", {}}));
  account->update_store([](mailbox::Store& s) {
    s.labels = {{"INBOX", "INBOX", "system", std::nullopt, std::nullopt},
                {"Label_1", "Receipts", "user", "show", "labelShow"}};
    s.state.history_id = "1234";
    s.state.last_synced_at = 1700000000;
    s.state.backfill_complete = true;
    s.state.backfill_total = 2;
  });
  ASSERT_TRUE(account->persist_index());
  ASSERT_TRUE(account->persist_labels());
  ASSERT_TRUE(account->persist_state());

  for (const char* name : {"index.json", "labels.json", "sync-state.json", "messages/m1.json"}) {
    EXPECT_EQ(read_file(w.folder() / name), read_file(kFixtures / name)) << name;
    EXPECT_EQ(mode_of(w.folder() / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(w.folder()), 0700u);
  EXPECT_EQ(mode_of(w.folder() / "messages"), 0700u);
  // The body stays on disk only.
  EXPECT_EQ(account->read_store([](const mailbox::Store& s) { return s.index.at("m1").body; }), "");
  for (const auto& entry : fs::directory_iterator(w.folder()))
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();

  // The fixture folder opened by another mirror gives the same account.
  TempDir other;
  fs::copy(kFixtures, other.path() / "acc", fs::copy_options::recursive);
  auto reopened = mailbox::Mailboxes::create(other.path(), "", korvelith_agent::http::client(), std::make_shared<NoTokens>());
  auto again = reopened->account("acc", "ann@example.com");
  ASSERT_TRUE(again);
  auto [index, labels, state] = (*again)->read_store([](const mailbox::Store& s) { return std::tuple(s.index, s.labels, s.state); });
  EXPECT_EQ(index, account->read_store([](const mailbox::Store& s) { return s.index; }));
  EXPECT_EQ(labels, account->read_store([](const mailbox::Store& s) { return s.labels; }));
  EXPECT_EQ(state, account->read_store([](const mailbox::Store& s) { return s.state; }));
  EXPECT_EQ(reopened->message("ANN@example.com", "m1"), m1());
}

TEST(Mailbox, PutStoresOnlyUsableIds) {
  World w;
  auto account = w.open();
  const std::string sixty_four(64, 'a');
  struct Case {
    std::string id;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
                                         {"a/b", "\"a/b\""},
                                         {"", "\"\""},
                                         {"a.b", "\"a.b\""},
                                         {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
                                         {"back\\slash", "\"back\\\\slash\""}}) {
    auto put = account->put(message(c.id));
    ASSERT_FALSE(put) << c.id;
    EXPECT_EQ(put.error(), "unusable message id " + c.shown);
  }
  EXPECT_FALSE(fs::exists(w.folder())) << "nothing may be written for a refused id";

  ASSERT_TRUE(account->put(message(sixty_four)));
  EXPECT_TRUE(account->holds(sixty_four));
  EXPECT_TRUE(fs::exists(w.folder() / "messages" / (sixty_four + ".json")));
}

// Root ignores permission bits, so the writes are made to fail by what stands in the way.
TEST(Mailbox, WriteFailuresAreReported) {
  World w;
  auto account = w.open();
  write_file(w.folder() / "messages", "a file where the folder must go");
  auto put = account->put(message("m1"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().starts_with("mailbox dir: ")) << put.error();
  EXPECT_FALSE(account->holds("m1")) << "a failed put leaves the index as it was";

  fs::create_directories(w.folder() / "index.json" / "in-the-way");
  const auto revision = account->index_revision();
  auto persisted = account->persist_index();
  ASSERT_FALSE(persisted);
  EXPECT_TRUE(persisted.error().starts_with("write index.json: ")) << persisted.error();
  EXPECT_EQ(account->index_revision(), revision + 1) << "a failed save still counts as a change";

  write_file(w.dir.path() / "file-root", "");
  auto under_a_file = mailbox::Mailboxes::create(w.dir.path() / "file-root", "", korvelith_agent::http::client(),
                                                 std::make_shared<NoTokens>());
  auto other = under_a_file->account("acc", "");
  ASSERT_TRUE(other) << "opening reads only; nothing is created";
  auto state = (*other)->persist_state();
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("mailbox dir: ")) << state.error();
}

TEST(Mailbox, AccountIdsMustBePlainFolderNames) {
  World w;
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("..\\x"),
                         std::string("a\0b", 3), std::string("/abs")}) {
    auto account = w.boxes->account(id, "ann@example.com");
    ASSERT_FALSE(account) << id;
    EXPECT_EQ(account.error(), "unusable account id " + korvelith_core::decode::quote(id));
  }
  EXPECT_EQ(w.boxes->generation(), 0u);
  EXPECT_TRUE(fs::is_empty(w.dir.path()));
  EXPECT_TRUE(w.boxes->account("a..b", ""));
}

TEST(Mailbox, OpeningFallsBackFileByFile) {
  World w;
  // A state that says the download completed, but no index: start over.
  write_file(w.folder("no-index") / "sync-state.json",
             R"({"history_id":"9","backfill_complete":true,"last_synced_at":5,"extra":1})");
  auto fresh = w.open("no-index");
  EXPECT_EQ(fresh->read_store([](const mailbox::Store& s) { return s.state; }), mailbox::SyncState{});

  // Damaged labels keep the index and the state; unknown state keys are ignored, missing
  // ones take their defaults; of a message id given twice the later entry counts.
  const std::string entry = R"({"id":"m1","thread_id":"t","from":"","to":"","subject":"","date":"","snippet":"","body":"","label_ids":)";
  write_file(w.folder("bad-labels") / "index.json", "{\"m1\":" + entry + "[\"A\"]},\"m1\":" + entry + "[\"B\"]}}");
  write_file(w.folder("bad-labels") / "labels.json", "[{\"id\":\"INBOX\"");
  write_file(w.folder("bad-labels") / "sync-state.json", R"({"history_id":"77","future_key":[1,2]})");
  auto damaged = w.open("bad-labels");
  damaged->read_store([](const mailbox::Store& s) {
    EXPECT_TRUE(s.labels.empty());
    ASSERT_EQ(s.index.size(), 1u);
    EXPECT_EQ(s.index.at("m1").label_ids, std::vector<std::string>{"B"});
    EXPECT_EQ(s.state.history_id, "77");
    EXPECT_FALSE(s.state.backfill_complete);
  });

  // An index entry that is not a whole message makes the index unreadable: start over.
  write_file(w.folder("short-entry") / "index.json", R"({"m1":{"id":"m1"}})");
  write_file(w.folder("short-entry") / "sync-state.json", R"({"backfill_complete":true})");
  auto reset = w.open("short-entry");
  reset->read_store([](const mailbox::Store& s) {
    EXPECT_TRUE(s.index.empty());
    EXPECT_FALSE(s.state.backfill_complete);
  });
}

TEST(Mailbox, LabelsDropsAndReaders) {
  World w;
  auto account = w.open();
  ASSERT_TRUE(account->put(message("m1", {"INBOX", "UNREAD"})));

  EXPECT_FALSE(account->set_labels("m1", {"INBOX", "UNREAD"}));
  EXPECT_TRUE(account->set_labels("m1", {"UNREAD", "INBOX"}));
  EXPECT_FALSE(account->set_labels("unheld", {"INBOX"}));
  // The file keeps its ids; readers get the index's.
  auto read = w.boxes->message("ann@EXAMPLE.com", "m1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->label_ids, (std::vector<std::string>{"UNREAD", "INBOX"}));
  EXPECT_EQ(read->body, "the body");
  EXPECT_NE(read_file(w.folder() / "messages/m1.json").find(R"(["INBOX","UNREAD"])"), std::string::npos);

  auto view = w.boxes->view("ANN@example.COM");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->messages.size(), 1u);
  EXPECT_EQ(view->messages[0].body, "");
  EXPECT_FALSE(w.boxes->view("never@example.com"));
  EXPECT_FALSE(w.boxes->message("never@example.com", "m1"));

  // A held id whose file is gone reads as none.
  ASSERT_TRUE(account->put(message("m2")));
  fs::remove(w.folder() / "messages/m2.json");
  EXPECT_FALSE(w.boxes->message("ann@example.com", "m2"));

  // Dropping an id that is not held still deletes its file.
  write_file(w.folder() / "messages/stray.json", "{}");
  EXPECT_FALSE(account->drop_message("stray"));
  EXPECT_FALSE(fs::exists(w.folder() / "messages/stray.json"));
  EXPECT_TRUE(account->drop_message("m1"));
  EXPECT_FALSE(account->holds("m1"));
  EXPECT_FALSE(fs::exists(w.folder() / "messages/m1.json"));
  // An unusable id names no file, whatever lies beside the folder.
  write_file(w.dir.path() / "outside.json", "{}");
  EXPECT_FALSE(account->drop_message("../../outside"));
  EXPECT_TRUE(fs::exists(w.dir.path() / "outside.json"));
}

TEST(Mailbox, GenerationCancelAndForget) {
  World w;
  const auto g0 = w.boxes->generation();
  auto account = w.open();
  const auto g1 = w.boxes->generation();
  EXPECT_NE(g1, g0) << "opening alone changes the generation";
  EXPECT_EQ(g1, 1ull << 40);
  ASSERT_TRUE(account->persist_index());
  EXPECT_EQ(w.boxes->generation(), g1 + 1);
  // The same account is opened once; an address given later replaces the old one.
  EXPECT_EQ(w.open("acc", "Other@Example.com").get(), account.get());
  EXPECT_EQ(account->email(), "other@example.com");
  EXPECT_EQ(w.open("acc", "").get(), account.get());
  EXPECT_EQ(account->email(), "other@example.com");

  // Cancel stops the runs made so far, not later ones.
  auto before = account->run_token();
  w.boxes->cancel("acc");
  EXPECT_TRUE(before.is_cancelled());
  EXPECT_FALSE(account->run_token().is_cancelled());

  w.boxes->cancel("unknown");
  w.boxes->forget("unknown");
  EXPECT_EQ(w.boxes->generation(), g1 + 1);

  ASSERT_TRUE(account->put(message("kept")));
  ASSERT_TRUE(account->persist_index());
  auto during = account->run_token();
  w.boxes->forget("acc");
  EXPECT_TRUE(during.is_cancelled());
  EXPECT_EQ(w.boxes->generation(), 0u) << "forgetting closes the account";
  auto put = account->put(message("late"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "sync cancelled");
  auto persisted = account->persist_index();
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error(), "sync cancelled");
  EXPECT_FALSE(account->holds("late"));
  EXPECT_FALSE(fs::exists(w.folder() / "messages/late.json"));
  EXPECT_FALSE(w.boxes->view("other@example.com"));

  // The folder stays, and a later open reads whatever it holds.
  auto reopened = w.open("acc", "other@example.com");
  EXPECT_NE(reopened.get(), account.get());
  EXPECT_TRUE(reopened->holds("kept"));
}

TEST(Mailbox, RestsAndCooldown) {
  World w;
  EXPECT_EQ(w.boxes->cooldown_left("acc"), std::nullopt);
  EXPECT_FALSE(w.boxes->cooling("acc"));

  EXPECT_FALSE(w.boxes->rest_until("acc", w.boxes->now() + 60s));
  auto left = w.boxes->cooldown_left("acc");
  ASSERT_TRUE(left && *left);
  EXPECT_GT(**left, 50s);
  EXPECT_LE(**left, 60s);
  EXPECT_TRUE(w.boxes->cooling("acc"));
  // A shorter rest never shortens it.
  EXPECT_TRUE(w.boxes->rest_until("acc", w.boxes->now() + 1s));
  EXPECT_GT(**w.boxes->cooldown_left("acc"), 50s);

  w.boxes->advance_clock(61s);
  left = w.boxes->cooldown_left("acc");
  ASSERT_TRUE(left) << "an expired entry is still an entry";
  EXPECT_EQ(*left, std::nullopt);
  EXPECT_FALSE(w.boxes->cooling("acc"));
  EXPECT_EQ(w.boxes->cooldown_left("acc"), std::nullopt) << "cooling removed the expired entry";
}

TEST(Mailbox, AnnounceSendsTheAccountsProgress) {
  World w;
  auto account = w.open("acc", "Ann@Example.com");
  w.boxes->announce("acc", *account);  // nobody listens: lost, not an error

  auto sub = w.boxes->subscribe();
  ASSERT_TRUE(account->put(message("m1")));
  account->update_store([](mailbox::Store& s) {
    s.state.backfill_total = 10;
    s.state.last_error = "boom";
  });
  account->downloading() = true;
  ASSERT_TRUE(account->persist_index());
  w.boxes->announce("acc", *account);
  auto got = sub.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(korvelith_core::json::dump(mailbox::to_json(*got)),
            R"({"account_id":"acc","email":"ann@example.com","held":1,"total":10,"downloading":true,)"
            R"("backfill_complete":false,"last_error":"boom","last_synced_at":null,"index_revision":1})");
  EXPECT_FALSE(sub.try_recv()) << "the message sent before subscribing is not delivered";
  EXPECT_EQ(korvelith_core::json::dump(mailbox::to_json(mailbox::SyncResult{3, 1, false})),
            R"({"added":3,"deleted":1,"downloading":false})");
}

// A sync and a download may replace one file at once: every version a reader sees is
// whole, and no temporary file is left behind.
TEST(Mailbox, ConcurrentPersistsAlwaysLeaveAWholeFile) {
  World w;
  auto account = w.open();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(account->put(message("m" + std::to_string(i), {"INBOX"}, "")));
  ASSERT_TRUE(account->persist_index());

  std::atomic<int> writers = 2;
  std::atomic<int> torn = 0, reads = 0;
  auto writer = [&](std::string label) {
    for (int i = 0; i < 1000; ++i) {
      account->set_labels("m" + std::to_string(i % 200), {label});
      if (!account->persist_index()) ++torn;
    }
    --writers;
  };
  std::thread reader([&] {
    while (writers > 0) {
      auto text = read_file(w.folder() / "index.json");
      ++reads;
      if (!korvelith_core::decode::from_bytes<std::map<std::string, FullMessage>>(text)) ++torn;
    }
  });
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(account->index_revision(), 2001u);
  for (const auto& entry : fs::directory_iterator(w.folder()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}
