/*
 * Runs the sync store against a fresh SQLite file: JSON bodies are pushed in, then read back as
 * feed pages, single records, a conversation's messages and the device list. Logged changes are
 * numbered upward from 1, so the expected strings depend on which pushes came before and in what
 * order; adding or moving a push shifts the numbers after it. Raw SQL sets up states that these
 * tests do not reach by pushing, such as a damaged row or a missing table.
 */
#include "korvelithd/sync/model.hpp"
#include "korvelithd/sync/store.hpp"

#include "sync/store_impl.hpp"

#include <korvelith_testing/testing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvelithd::sync::model;
using korvelith_testing::TempDir;
using korvelithd::sync::store::Store;

class SyncFeed : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use both optionals without
  // checking them.
  void SetUp() override {
    auto opened = Store::open(dir_ / "korvelith-sync.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
    auto blobs = korvelithd::sync::assets::AssetStore::open(dir_ / "assets");
    ASSERT_TRUE(blobs) << blobs.error();
    blobs_.emplace(std::move(*blobs));
  }
  // The lists argument holds whole members without a leading comma, because the device part
  // already ends in one. An ASSERT here leaves only this helper, so the test goes on after a
  // failed push. The fixed time 1'000'000 shows up later as the device's last_seen.
  void push(const std::string& lists, const std::string& device = "d1") {
    auto batch = read_push_batch(R"({"device_id":")" + device + R"(",)" + lists + "}");
    ASSERT_TRUE(batch) << batch.error().text();
    auto result = store_->push(*batch, 1'000'000, *blobs_);
    ASSERT_TRUE(result) << result.error();
  }
  // "kind:id@seq" per change, then " | " and the parents.
  std::string page(std::int64_t since, std::uint64_t limit, std::optional<std::vector<Kind>> kinds = std::nullopt,
                   ChangesPage* out = nullptr) {
    auto p = store_->changes(since, limit, kinds ? std::optional<std::span<const Kind>>(*kinds) : std::nullopt);
    EXPECT_TRUE(p) << p.error();
    // A failed read is recorded as a test failure but does not stop the test; the caller gets an
    // empty string and its out page stays as it was.
    if (!p) return "";
    auto list = [](const std::vector<Change>& changes) {
      std::string s;
      for (const auto& c : changes) s += (s.empty() ? "" : " ") + std::string(name(c.kind)) + ":" + c.id + "@" + std::to_string(c.seq);
      return s;
    };
    if (out) *out = *p;
    return list(p->changes) + " | " + list(p->parents) + " next " + std::to_string(p->next) +
           (p->has_more ? " more" : "");
  }
  void sql(const std::string& text) { store_->impl().db.exec(text); }

  // Declared first so that it is destroyed last, after both stores that keep their files in it.
  TempDir dir_;
  std::optional<Store> store_;
  std::optional<korvelithd::sync::assets::AssetStore> blobs_;
};

const std::string kWorkspace = R"({"id":"W","name":"Home","created_at":1,"clock":{"name":10}})";
// Carries a higher name clock than kWorkspace, 20 over 10; once it is pushed the feed serves
// House.
const std::string kRenamed = R"({"id":"W","name":"House","created_at":1,"clock":{"name":20}})";
const std::string kFolder = R"({"id":"F","workspace_id":"W","name":"Trips","created_at":1})";
// The extra text must bring its own leading comma, as it follows the last fixed member.
std::string conversation(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","created_at":1,"updated_at":1)" + extra + "}";
}
std::string message(const std::string& id, const std::string& conv, int created) {
  return R"({"id":")" + id + R"(","conversation_id":")" + conv + R"(","role":"user","created_at":)" +
         std::to_string(created) + "}";
}

TEST_F(SyncFeed, PagesCarryTheRecordsTheyNameAlong) {
  EXPECT_EQ(page(0, 500), " |  next 0");
  EXPECT_EQ(store_->seq().value(), 0);

  push(R"("workspaces":[)" + kWorkspace + "]");
  push(R"("folders":[)" + kFolder + "]");
  push(R"("workspaces":[)" + kRenamed + "]");
  ChangesPage first;
  // W was logged at 1 and again at 3, and it is listed only at its latest number, so the first
  // change after 0 is F at 2. W lies past the page and comes along as a parent with its current
  // data.
  EXPECT_EQ(page(0, 1, std::nullopt, &first), "folder:F@2 | workspace:W@3 next 2 more");
  EXPECT_EQ(first.changes[0].parent_id, "W");
  EXPECT_EQ(first.parents[0].data->at("name"), "House");
  EXPECT_EQ(page(2, 1), "workspace:W@3 |  next 3");
  // Reading from the head hands the same cursor back. A limit of 0 does not move the cursor
  // either, but still reports that more is waiting.
  EXPECT_EQ(page(3, 1), " |  next 3");
  EXPECT_EQ(page(0, 0), " |  next 0 more");
  // The folder's workspace is not wanted when only folders are.
  EXPECT_EQ(page(0, 1, std::vector{Kind::folder}), "folder:F@2 |  next 2");

  // A message's conversation whose own change lies beyond the page is carried along once,
  // and only when conversations are wanted; one inside the page is not repeated.
  push(R"("conversations":[)" + conversation("C", R"(,"workspace_id":"W","folder_id":"F")") + "," +
       conversation("D") + "]");                                       // C 4, D 5
  push(R"("messages":[)" + message("m1", "C", 5) + "," + message("m2", "C", 6) + "]");  // m1 6, C 7, m2 8, C 9
  push(R"("messages":[)" + message("m3", "D", 7) + "]");                             // m3 10, D 11
  push(R"("folders":[{"id":"F","workspace_id":"W","name":"Travel","created_at":1,"clock":{"name":30}}])");  // F 12
  push(R"("workspaces":[{"id":"W","name":"Flat","created_at":1,"clock":{"name":40}}])");                 // W 13
  // C was logged at 4, 7 and 9 and counts only at 9, so the two changes after 5 are m1 and m2, and
  // next is 8. Parents reach one step: C comes along for its messages, but C's own workspace and
  // folder do not.
  EXPECT_EQ(page(5, 2), "message:m1@6 message:m2@8 | conversation:C@9 next 8 more");
  EXPECT_EQ(page(5, 3), "message:m1@6 message:m2@8 conversation:C@9 | workspace:W@13 folder:F@12 next 9 more");
  EXPECT_EQ(page(5, 2, std::vector{Kind::message}), "message:m1@6 message:m2@8 |  next 8 more");
  EXPECT_EQ(page(5, 2, std::vector{Kind::conversation, Kind::message}),
            "message:m1@6 message:m2@8 | conversation:C@9 next 8 more");
  // A conversation names its workspace and folder; parents go out workspaces first.
  EXPECT_EQ(page(8, 1), "conversation:C@9 | workspace:W@13 folder:F@12 next 9 more");
  EXPECT_EQ(page(9, 1), "message:m3@10 | conversation:D@11 next 10 more");
}

TEST_F(SyncFeed, ChangesOfDeletedMissingAndUnreadableRecords) {
  push(R"("workspaces":[)" + kWorkspace + "],\"folders\":[" + kFolder + "],\"conversations\":[" + conversation("C") + "]");
  push(R"("messages":[)" + message("m1", "C", 5) + "]");
  push(R"("tombstones":[{"kind":"folder","id":"F","deleted_at":7},{"kind":"message","id":"m1","deleted_at":8,"conversation_id":"C"}])");
  ChangesPage p;
  page(0, 10, std::nullopt, &p);
  std::string text;
  // Each change is written as a page of its own, so the checks see the served JSON. A deleted
  // record keeps its parent_id and loses only its data.
  for (const auto& c : p.changes) text += to_json(ChangesPage{"", {c}, {}, 0, false}) + "\n";
  EXPECT_NE(text.find(R"("kind":"folder","id":"F","origin":"d1","parent_id":"W","deleted_at":7,"data":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("kind":"message","id":"m1","origin":"d1","parent_id":"C","deleted_at":8,"data":null)"), std::string::npos) << text;

  // A stored text that does not read is served without data and names no parent; a log
  // entry without its row is served with nulls; an unknown kind is skipped.
  sql("UPDATE conversations SET data = '{\"workspace_id\":\"W\",' WHERE id = 'C'");
  sql("INSERT INTO log(kind, id, origin) VALUES('workspace', 'gone', 'd9'), ('note', 'x', 'd9')");
  // The two rows just inserted took the last two numbers: the missing workspace is head - 1 and
  // the unknown kind is head.
  auto head = store_->seq().value();
  auto c = store_->load_change(Kind::conversation, "C", 4, "o");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->data);
  auto gone = store_->load_change(Kind::workspace, "gone", head - 1, "d9");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->origin, "d9");
  EXPECT_FALSE(gone->parent_id || gone->deleted_at || gone->data);
  // The skipped entry at head neither moves the cursor nor counts as more, so next stays at head -
  // 1.
  EXPECT_EQ(page(head - 2, 10), "workspace:gone@" + std::to_string(head - 1) + " |  next " + std::to_string(head - 1) + "");

  // The log still names workspaces, so the lost table has to surface as an error rather than as a
  // shorter page.
  sql("DROP TABLE workspaces");
  auto broken = store_->changes(0, 10, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("sqlite: ", 0), 0u) << broken.error();
}

TEST_F(SyncFeed, ConversationMessagesAndDevices) {
  auto devices = store_->devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  push(R"("conversations":[)" + conversation("C") + "," + conversation("E") + "]", "phone");
  push(R"("messages":[)" + message("b", "C", 5) + "," + message("a", "C", 5) + "," + message("z", "C", 1) + "," +
       message("gone", "C", 2) + "]");
  push(R"("tombstones":[{"kind":"message","id":"gone","deleted_at":9,"conversation_id":"C"},{"kind":"conversation","id":"E","deleted_at":9}])");
  sql("UPDATE devices SET name = 'Phone', last_seen = 1 WHERE id = 'phone'");

  auto read = store_->conversation_messages("C");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->first, store_->seq().value());
  std::string ids;
  for (const auto& body : (*read)->second) ids += body.at("id").get<std::string>() + " ";
  // Messages come by created_at, then by id: z at 1 leads, and a precedes b at 5 although b was
  // pushed first. The tombstoned one is left out.
  EXPECT_EQ(ids, "z a b ");
  // A deleted conversation and an unknown one answer alike: the read succeeds and holds nothing.
  for (std::string id : {"E", "nobody"}) {
    auto none = store_->conversation_messages(id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << id;
  }
  EXPECT_EQ(korvelith_core::json::dump(Json(store_->devices().value())),
            R"([{"id":"d1","last_seen":1000000,"name":null},{"id":"phone","last_seen":1,"name":"Phone"}])");
}

}  // namespace
