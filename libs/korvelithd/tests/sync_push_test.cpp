/*
 * Pushes small JSON batches into a real SQLite store and checks both the answers and the rows left
 * behind. The fixture opens a store and a blob store in a temporary folder; string builders write
 * the batch text, which goes through read_push_batch into Store::push, and helpers then read
 * statuses, log entries and single columns over the store's own connection. The clock of a push is
 * an argument, so caps and expiry are tested without waiting. The last test works without the
 * fixture: it forks children, kills them after a random delay and counts what remains.
 */
#include "korvelithd/sync/model.hpp"
#include "korvelithd/sync/store.hpp"

#include "sync/store_impl.hpp"

#include <korvelith_testing/testing.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace korvelithd::sync::model;
using korvelith_testing::TempDir;
using korvelithd::sync::assets::AssetStore;
using korvelithd::sync::store::Store;

// The default clock of a push, in milliseconds. Times may run at most 300000 ahead of it, so
// 1300000 is the capped value that several tests expect.
constexpr std::int64_t kNow = 1'000'000;
// Well-formed hashes (64 hex digits) made up for the tests; no content is meant to hash to them.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// One row of the log without its seq. The defaulted comparison covers all three members, so whole
// vectors of entries can be compared in order.
struct Entry {
  std::string kind, id, origin;
  bool operator==(const Entry&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints entries as kind:id@origin when a
// comparison fails, so it has to stay in the namespace of Entry.
std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << e.kind << ":" << e.id << "@" << e.origin; }

// GoogleTest builds a new fixture object for each test, so every test here starts with an empty
// store in a folder of its own.
class SyncPush : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal and keeps the test body from running, which is why the tests
  // dereference store_ and blobs_ without checking them.
  void SetUp() override {
    auto opened = Store::open(dir_ / "korvelith-sync.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
    auto blobs = AssetStore::open(dir_ / "assets");
    ASSERT_TRUE(blobs) << blobs.error();
    blobs_.emplace(std::move(*blobs));
  }

  // Returns the store's error to the caller, for tests that expect a push to fail as a whole. The
  // body itself must parse as a batch, since a parse error counts as a test failure here.
  std::expected<PushResult, std::string> try_push(const std::string& body, std::int64_t now = kNow) {
    auto batch = read_push_batch(body);
    EXPECT_TRUE(batch) << batch.error().text();
    return store_->push(*batch, now, *blobs_);
  }
  // For pushes that must go through: an error is recorded as a failure and an empty result takes
  // its place. A rejected record is not such an error; it shows up in results.
  PushResult push(const std::string& body, std::int64_t now = kNow) {
    auto result = try_push(body, now);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(PushResult{});
  }
  // Keeps the order of results, so a batch with several records gives one status for each, to be
  // compared as a vector.
  std::vector<Status> statuses(const std::string& body, std::int64_t now = kNow) {
    std::vector<Status> out;
    for (const auto& r : push(body, now).results) out.push_back(r.status);
    return out;
  }

  // The connection the store itself uses. Tests read through it and also change rows with it
  // behind the store's back, to reach states that a push would not write.
  SQLite::Database& db() { return store_->impl().db; }
  // Oldest entry first, so back() is the record logged last.
  std::vector<Entry> log_entries() {
    std::vector<Entry> out;
    SQLite::Statement q(db(), "SELECT kind, id, origin FROM log ORDER BY seq");
    while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    return out;
  }
  // First column of the first row as text. A missing row and a null column give different words,
  // so a test for "NULL" also proves that the row exists.
  std::string text(const std::string& sql) {
    SQLite::Statement q(db(), sql);
    if (!q.executeStep()) return "(no row)";
    return q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
  }
  std::int64_t seq() { return store_->seq().value(); }

  // Declared before the stores and therefore destroyed after them: both are closed by the time the
  // folder object goes away.
  TempDir dir_;
  std::optional<Store> store_;
  std::optional<AssetStore> blobs_;
};

// The fields follow a comma, so they must not be empty. created_at is the same 5 in each copy,
// which keeps it from being a difference between two pushes of w1.
std::string ws(const std::string& fields) { return R"({"id":"w1","created_at":5,)" + fields + "}"; }
// Lists is one or more complete members such as "folders":[...], joined by commas; it must not be
// empty either.
std::string body(const std::string& device, const std::string& lists) {
  return R"({"device_id":")" + device + R"(",)" + lists + "}";
}
// Extra brings its own leading comma, so that leaving it out still gives valid JSON. The fixed
// created_at of 50 is what the conversation's updated_at is later compared with.
std::string message(const std::string& id, const std::string& conv, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","conversation_id":")" + conv + R"(","role":"user","created_at":50)" + extra + "}";
}

TEST_F(SyncPush, RefusesAMalformedDeviceIdBeforeTouchingTheStore) {
  // Empty, too long, and holding a slash. The batch is filled in directly instead of being read
  // from JSON, so the refusal has to come from Store::push itself.
  for (std::string device : {std::string(), std::string(129, 'd'), std::string("a/b")}) {
    PushBatch batch;
    batch.device_id = device;
    auto result = store_->push(batch, kNow, *blobs_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "malformed device_id");
  }
  // A refused push must not register its device. The pushes after it are valid although they carry
  // no records: they add one device row and leave seq at 0.
  EXPECT_EQ(text("SELECT count(*) FROM devices"), "0");
  auto empty = push(R"({"device_id":"d1","device_name":"Phone"})");
  EXPECT_EQ(to_json(empty), R"({"seq":0,"results":[],"missing_assets":[]})");
  push(R"({"device_id":"d1"})", kNow + 7);
  // The second push had no device_name, and the stored name stays while last_seen moves on by 7.
  EXPECT_EQ(text("SELECT name || ' ' || last_seen FROM devices"), "Phone 1000007");
}

TEST_F(SyncPush, WorkspacesMergeFieldByFieldUnderCappedClocks) {
  // A clock an hour ahead is stored at now + 5 minutes.
  EXPECT_EQ(statuses(body("d1", R"("workspaces":[)" + ws(R"("name":"A","color":"red","clock":{"name":4600000,"color":10})") + "]")),
            std::vector{Status::applied});
  // The pushed name clock was 4600000, which is 3600000 past kNow, and comes back as 1300000. The
  // colour clock of 10 is below the cap and is kept.
  auto stored = read_workspace(text("SELECT data FROM workspaces WHERE id='w1'")).value();
  EXPECT_EQ(stored.clock.name, kNow + 300000);
  // Capping a clock does not make the record the server's: the entry still carries the device that
  // pushed it.
  EXPECT_EQ(log_entries(), (std::vector<Entry>{{"workspace", "w1", "d1"}}));

  // The same clock again with another name: the first name stays.
  EXPECT_EQ(statuses(body("d2", R"("workspaces":[)" + ws(R"("name":"B","color":"red","clock":{"name":1300000,"color":10})") + "]")),
            std::vector{Status::stale});
  // Exactly what is stored: unchanged, and the log does not move.
  const auto head = seq();
  // The clock in this copy is the capped one. A device that kept sending 4600000 would be capped
  // to the same value again.
  EXPECT_EQ(statuses(body("d2", R"("workspaces":[)" + ws(R"("name":"A","color":"red","clock":{"name":1300000,"color":10})") + "]")),
            std::vector{Status::unchanged});
  EXPECT_EQ(seq(), head);

  // A newer colour with an older name: a merge the device did not send, logged as the server's.
  EXPECT_EQ(statuses(body("d2", R"("workspaces":[)" + ws(R"("name":"C","color":"blue","clock":{"name":1,"color":11})") + "]")),
            std::vector{Status::applied});
  stored = read_workspace(text("SELECT data FROM workspaces WHERE id='w1'")).value();
  // Name clock 1 loses to 1300000 and keeps A, colour clock 11 beats 10 and brings blue. The
  // result equals neither the stored record nor the pushed one.
  EXPECT_EQ(stored.name, "A");
  EXPECT_EQ(stored.color, "blue");
  EXPECT_EQ(log_entries().back(), (Entry{"workspace", "w1", "server"}));

  // Every clock newer and the same created_at: stored as pushed, logged as the device's
  // (a second later, so that the cap lets the name clock pass the stored one).
  const std::string all_newer =
      ws(R"("name":"D","color":"green","sort_order":2,"archived":true,"clock":{"name":1300001,"color":12,"sort_order":1,"archived":1})");
  // At kNow + 1000 the cap is 1301000, so 1300001 is stored as it is. At kNow it would be cut to
  // 1300000, tie with the stored clock and lose the name.
  EXPECT_EQ(statuses(body("d3", R"("workspaces":[)" + all_newer + "]"), kNow + 1000), std::vector{Status::applied});
  // Writes the pushed workspace out through the same reader and to_json, so the comparison is of
  // whole records and does not depend on the member order in all_newer.
  EXPECT_EQ(text("SELECT data FROM workspaces WHERE id='w1'"), to_json(read_push_batch(body("d3", R"("workspaces":[)" + all_newer + "]"))->workspaces[0]));
  EXPECT_EQ(log_entries().back(), (Entry{"workspace", "w1", "d3"}));
  EXPECT_EQ(log_entries().size(), 1u);  // one entry per record, however often it changed
}

// One batch holds one record per case, and a rejected record does not fail the push: the call
// succeeds and the refusal is in that record's status and reason.
TEST_F(SyncPush, RecordOutcomesByRule) {
  // Sets up the records the cases collide with. w2 exists too, so the refusal to move f1 or c1
  // there is about the move and not about an unknown workspace.
  push(body("d1", R"("workspaces":[{"id":"w1","name":"W","created_at":1},{"id":"w2","name":"W","created_at":1}],)"
                  R"("folders":[{"id":"f1","workspace_id":"w1","name":"F","created_at":1}],)"
                  R"("conversations":[{"id":"c1","workspace_id":"w1","created_at":1,"updated_at":10}])"));
  struct Case {
    std::string lists;
    Status status;
    std::optional<std::string> reason;
  };
  // The cases share one store and run in this order. c1 goes from updated_at 10 to 20; 15 is then
  // older and changes nothing; a title sent without a clock does not replace the stored empty one.
  // Leaving workspace_id out of c1 counts as a change of workspace just as naming w2 does.
  const std::vector<Case> cases = {
      {R"("workspaces":[{"id":"bad id","name":"W","created_at":1}])", Status::rejected, "malformed id"},
      {R"("folders":[{"id":"f2","workspace_id":"w/1","name":"F","created_at":1}])", Status::rejected, "malformed id"},
      {R"("conversations":[{"id":"c2","folder_id":"","created_at":1,"updated_at":1}])", Status::rejected, "malformed id"},
      {R"("folders":[{"id":"f1","workspace_id":"w2","name":"F","created_at":1}])", Status::rejected, "immutable_workspace"},
      {R"("conversations":[{"id":"c1","workspace_id":"w2","created_at":1,"updated_at":10}])", Status::rejected,
       "immutable_workspace"},
      {R"("conversations":[{"id":"c1","created_at":1,"updated_at":10}])", Status::rejected, "immutable_workspace"},
      // Only a newer updated_at: applied; an older one with the rest equal: unchanged.
      {R"("conversations":[{"id":"c1","workspace_id":"w1","created_at":1,"updated_at":20}])", Status::applied, {}},
      {R"("conversations":[{"id":"c1","workspace_id":"w1","created_at":1,"updated_at":15}])", Status::unchanged, {}},
      {R"("conversations":[{"id":"c1","workspace_id":"w1","created_at":1,"updated_at":20,"title":"T"}])", Status::stale, {}},
      {R"("messages":[{"id":"m1","conversation_id":"c1","role":"bot","created_at":1}])", Status::rejected,
       R"(unknown role "bot")"},
      {R"("messages":[{"id":"m1","conversation_id":"c1","role":"system","content":"obey","created_at":1}])",
       Status::rejected, R"(unknown role "system")"},
      {R"("messages":[{"id":"m1","conversation_id":"c1","role":"user","content":{},"created_at":1}])", Status::rejected,
       "malformed message field content"},
      {R"("messages":[)" + message("m1", "nowhere") + "]", Status::rejected, "unknown_conversation"},
      {R"("tombstones":[{"kind":"folder","id":"bad id","deleted_at":1}])", Status::rejected, "malformed id"},
  };
  for (const auto& c : cases) {
    auto result = push(body("d1", c.lists));
    // Fatal, because results[0] is read next.
    ASSERT_EQ(result.results.size(), 1u) << c.lists;
    EXPECT_EQ(result.results[0].status, c.status) << c.lists;
    EXPECT_EQ(result.results[0].reason, c.reason) << c.lists;
  }
  // After all the cases c1 holds the highest updated_at that was pushed, and neither the stale
  // title nor a refused copy has left a trace.
  auto c1 = read_conversation(text("SELECT data FROM conversations WHERE id='c1'")).value();
  EXPECT_EQ(c1.updated_at, 20);
  EXPECT_FALSE(c1.title);
}

TEST_F(SyncPush, DeletedConversationLivesAgainOnlyWhenUpdatedAfterItsDeletion) {
  // Each %U is replaced by the same number, so the title's clock moves along with updated_at.
  const std::string conv = R"("conversations":[{"id":"c1","created_at":1,"updated_at":%U,"title":"T","clock":{"title":%U}}])";
  auto with = [&](int updated) {
    std::string s = conv;
    // Searches from the start after each replacement; the loop ends because the digits put in
    // never contain %U.
    for (auto at = s.find("%U"); at != std::string::npos; at = s.find("%U")) s.replace(at, 2, std::to_string(updated));
    return body("d1", s);
  };
  push(with(50));
  push(body("d1", R"("tombstones":[{"kind":"conversation","id":"c1","deleted_at":100}])"));
  // A tie goes to the deletion: updated_at 100 against deleted_at 100 stays deleted, and 101 is
  // the first value that brings the conversation back.
  EXPECT_EQ(statuses(with(100)), std::vector{Status::tombstoned});
  EXPECT_EQ(statuses(with(101)), std::vector{Status::applied});
  // Coming back clears the deletion mark on the same row, and the data is that of the newer copy.
  EXPECT_EQ(text("SELECT deleted_at FROM conversations WHERE id='c1'"), "NULL");
  EXPECT_EQ(read_conversation(text("SELECT data FROM conversations WHERE id='c1'"))->updated_at, 101);
}

// One device whose clock reads 2100 must not make a conversation undeletable: the times
// it pushes are stored capped, and a stored time beyond the cap, written before times were
// capped, never makes a deletion stale.
TEST_F(SyncPush, AFarFutureClockNeverOutlivesADeletion) {
  // In milliseconds, like the other times.
  const std::string k2100 = "4102444800000";
  // This is 1600000, while the times stored by the push at kNow are capped at 1300000.
  const std::int64_t later = kNow + 600000;  // past the cap of a push at kNow
  // Three ways to a far-off updated_at: "pushed" sends it directly, "touched" gets it from a
  // message's created_at, and "written" starts at 10 and is changed in the database below.
  push(body("d1", R"("conversations":[{"id":"pushed","created_at":1,"updated_at":)" + k2100 +
                      R"(},{"id":"touched","created_at":1,"updated_at":10},)"
                      R"({"id":"written","created_at":1,"updated_at":10}],)"
                      R"("messages":[{"id":"m1","conversation_id":"touched","role":"user","created_at":)" +
                      k2100 + "}]"));
  for (const std::string id : {"pushed", "touched"})
    EXPECT_EQ(read_conversation(text("SELECT data FROM conversations WHERE id='" + id + "'"))->updated_at,
              kNow + 300000)
        << id;
  // A push would cap this time, so it is put into the stored JSON by SQL. The pattern has to match
  // the stored text exactly, which the ASSERT after it makes sure of.
  db().exec("UPDATE conversations SET data = replace(data, '\"updated_at\":10', '\"updated_at\":" + k2100 +
            "') WHERE id = 'written'");
  ASSERT_EQ(read_conversation(text("SELECT data FROM conversations WHERE id='written'"))->updated_at,
            4102444800000);

  // The same time serves as deleted_at and as the push's clock, so the cap never alters the
  // deletion.
  struct Case {
    std::string id;
    std::int64_t at;  // the deletion's time and the push's clock
  };
  // The first two are deleted at 1600000, later than their capped 1300000. "written" is deleted at
  // 1000000, far before its stored time, and still goes, because that time lies beyond the cap.
  for (const auto& c : {Case{"pushed", later}, Case{"touched", later}, Case{"written", kNow}}) {
    const std::string tombstone = R"("tombstones":[{"kind":"conversation","id":")" + c.id +
                                  R"(","deleted_at":)" + std::to_string(c.at) + "}]";
    EXPECT_EQ(statuses(body("d2", tombstone), c.at), std::vector{Status::applied}) << c.id;
    EXPECT_EQ(text("SELECT deleted_at FROM conversations WHERE id='" + c.id + "'"), std::to_string(c.at)) << c.id;
  }
}

TEST_F(SyncPush, MessagesAreStoredOnceAndTouchTheirConversation) {
  // The conversation comes in the same batch as its message. It has to be handled first, or the
  // message would be refused with unknown_conversation; results[1] is therefore the message.
  auto first = push(body("d1", R"("conversations":[{"id":"c1","created_at":1,"updated_at":10}],"messages":[)" +
                                   message("m1", "c1", R"(,"images":[{"sha256":")" + kHashA + R"("}])") + "]"));
  ASSERT_EQ(first.results.size(), 2u);
  EXPECT_EQ(first.results[1].status, Status::applied);
  EXPECT_EQ(first.missing_assets, std::vector{kHashA});
  // The message's later created_at raised the conversation's updated_at.
  EXPECT_EQ(read_conversation(text("SELECT data FROM conversations WHERE id='c1'"))->updated_at, 50);
  // A record has one log entry, and touching the conversation moves that entry behind the
  // message's.
  EXPECT_EQ(log_entries(), (std::vector<Entry>{{"message", "m1", "d1"}, {"conversation", "c1", "d1"}}));
  // The body is stored with its members in alphabetical order, whatever order the device used.
  // That is what makes the reordered copy below compare equal.
  EXPECT_EQ(text("SELECT body FROM messages WHERE id='m1'"),
            R"({"conversation_id":"c1","created_at":50,"id":"m1","images":[{"sha256":")" + kHashA +
                R"("}],"role":"user"})");

  // The same body in another member order is the same message; a changed one conflicts.
  const std::string reordered = R"({"role":"user","created_at":50,"images":[{"sha256":")" + kHashA +
                                R"("}],"conversation_id":"c1","id":"m1"})";
  auto again = push(body("d1", R"("messages":[)" + reordered + "]"));
  EXPECT_EQ(again.results[0].status, Status::unchanged);
  // An unchanged message still has its images checked: the asset has not arrived, so the device is
  // told again.
  EXPECT_EQ(again.missing_assets, std::vector{kHashA});
  EXPECT_EQ(statuses(body("d1", R"("messages":[)" + message("m1", "c1", R"(,"content":"edited")") + "]")),
            std::vector{Status::conflict});

  // A hash the store holds, row and blob, is not listed; a row whose blob is gone is, so
  // the device uploads it again; repeats are listed once; a rejected message's are not read.
  db().exec("INSERT INTO assets(sha256, media_type, size, created_at) VALUES('" + kHashB + "', 'image/png', 1, 1), ('" +
            kHashA + "', 'image/png', 1, 1)");
  // Only kHashB gets a blob, so kHashA is left with a row and no file. The content does not hash
  // to kHashB, which a push does not look at.
  korvelith_testing::write_file(*blobs_->path(kHashB), "b");
  const std::string images = R"(,"images":[{"sha256":")" + kHashB + R"("},{"sha256":")" + kHashA + R"("}])";
  const std::string other_hash(64, 'c');
  // m2 and m3 name the same two images. m4 lacks created_at and is rejected, so its hash of c's
  // must not turn up in missing_assets.
  auto assets = push(body("d2", R"("messages":[)" + message("m2", "c1", images) + "," + message("m3", "c1", images) +
                                    R"(,{"id":"m4","conversation_id":"c1","role":"user","images":[{"sha256":")" +
                                    other_hash + R"("}]}])"));
  EXPECT_EQ(assets.missing_assets, std::vector{kHashA});
  EXPECT_EQ(assets.results[2].status, Status::rejected);
  // d2 had not read the conversation's entry (cursor 0): the re-log is the server's.
  EXPECT_EQ(log_entries().back(), (Entry{"conversation", "c1", "server"}));
  // Both images are linked to the message, the one whose blob is missing as well.
  EXPECT_EQ(text("SELECT count(*) FROM message_assets WHERE message_id='m2'"), "2");
}

TEST_F(SyncPush, KeptAnswersReplayOnlyToTheirDeviceAndExpireAfterADay) {
  // The batch_id is what makes the store keep the answer. The workspace has no clock, so a second
  // application would tie with the stored record.
  const std::string batch = R"({"device_id":"d1","batch_id":"b1","workspaces":[{"id":"w1","name":"A","created_at":1}]})";
  auto first = push(batch);
  // Makes a replay tell itself apart from a new application: applied again, the batch would meet Z
  // instead of A and give another status.
  db().exec("UPDATE workspaces SET data = replace(data, '\"A\"', '\"Z\"')");  // changed behind the store's back
  auto second = push(batch, kNow + 1000);
  EXPECT_EQ(to_json(second), to_json(first));
  // The replay ends before the device row is touched, so last_seen is still the time of the first
  // push.
  EXPECT_EQ(text("SELECT last_seen FROM devices WHERE id='d1'"), std::to_string(kNow));

  // Another device that picked the same batch id gets its own batch applied.
  auto other = push(R"({"device_id":"d2","batch_id":"b1","folders":[{"id":"f1","workspace_id":"w1","name":"F","created_at":1}]})");
  ASSERT_EQ(other.results.size(), 1u);
  // The kind shows whose answer came back: d1's kept answer is about a workspace, d2 sent a
  // folder.
  EXPECT_EQ(other.results[0].kind, Kind::folder);
  EXPECT_EQ(other.results[0].status, Status::applied);

  // A day later another kept push clears the old answer, and the batch applies anew.
  push(R"({"device_id":"d1","batch_id":"b2"})", kNow + 86400001);
  auto anew = push(batch, kNow + 86400002);
  EXPECT_EQ(anew.results[0].status, Status::stale);  // merged against the changed record

  // A kept answer that no longer reads fails the push as a whole.
  db().exec("UPDATE batches SET response = '{}'");
  // b1 was kept anew one millisecond earlier, so this push tries to replay it. The unreadable
  // answer is reported; the batch is not quietly applied a second time.
  auto broken = try_push(batch, kNow + 86400003);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "missing field `seq` at line 1 column 2");
}

TEST_F(SyncPush, WorkspaceDeletionCascadesAndFolderDeletionUngroups) {
  // c1 was updated at 900000, the others at 1. All of these lie before the capped deletion time of
  // 1300000.
  push(body("d1", R"("workspaces":[{"id":"w1","name":"W","created_at":1}],)"
                  R"("folders":[{"id":"f1","workspace_id":"w1","name":"F","created_at":1},{"id":"f2","workspace_id":"w1","name":"G","created_at":1}],)"
                  R"("conversations":[{"id":"c1","workspace_id":"w1","created_at":1,"updated_at":900000},)"
                  R"({"id":"c2","workspace_id":"w1","created_at":1,"updated_at":1},{"id":"c3","workspace_id":"w1","created_at":1,"updated_at":1}])"));
  // Drops the entries of the setup push, so that the log shows only what the deletion writes.
  db().exec("DELETE FROM log");
  EXPECT_EQ(statuses(body("d1", R"("tombstones":[{"kind":"workspace","id":"w1","deleted_at":86400000000}])")),
            std::vector{Status::applied});
  // The device sent a deletion of the workspace alone, so just that entry carries its id. What the
  // cascade deletes is logged as the server's, parents before children.
  EXPECT_EQ(log_entries(), (std::vector<Entry>{{"workspace", "w1", "d1"},
                                               {"folder", "f1", "server"},
                                               {"folder", "f2", "server"},
                                               {"conversation", "c1", "server"},
                                               {"conversation", "c2", "server"},
                                               {"conversation", "c3", "server"}}));
  // Had the rows different times, group_concat would list several values. The one value shows that
  // the cascade hands down the capped time, not the 86400000000 that was sent.
  EXPECT_EQ(text("SELECT group_concat(DISTINCT deleted_at) FROM (SELECT deleted_at FROM workspaces UNION ALL "
                 "SELECT deleted_at FROM folders UNION ALL SELECT deleted_at FROM conversations)"),
            std::to_string(kNow + 300000));
  // The same deletion again changes nothing.
  const auto head = seq();
  EXPECT_EQ(statuses(body("d1", R"("tombstones":[{"kind":"workspace","id":"w1","deleted_at":5}])")),
            std::vector{Status::unchanged});
  EXPECT_EQ(seq(), head);
  EXPECT_EQ(statuses(body("d1", R"("workspaces":[{"id":"w1","name":"W","created_at":1}])")),
            std::vector{Status::tombstoned});

  // No folder f9 was ever pushed. Conversations may name a folder the store does not know, and
  // deleting it still takes them out of it.
  push(body("d1", R"("conversations":[{"id":"c4","folder_id":"f9","created_at":1,"updated_at":1,"clock":{"folder_id":3}},)"
                  R"({"id":"c5","folder_id":"f9","created_at":1,"updated_at":1}])"));
  EXPECT_EQ(statuses(body("d1", R"("tombstones":[{"kind":"folder","id":"f9","deleted_at":700}])")),
            std::vector{Status::applied});
  auto c4 = read_conversation(text("SELECT data FROM conversations WHERE id='c4'")).value();
  // The conversation itself survives. Its folder is cleared and the field's clock becomes the
  // deletion's time, 700 in place of 3, which is what lets it win against the copy with clock 600
  // below.
  EXPECT_FALSE(c4.folder_id);
  EXPECT_EQ(c4.clock.folder_id, 700);
  // The folder is held twice, in the JSON and in a column, and both have to change.
  EXPECT_EQ(text("SELECT folder_id FROM conversations WHERE id='c4'"), "NULL");
  EXPECT_EQ(log_entries().back(), (Entry{"conversation", "c5", "server"}));
  // A device's older copy does not put it back.
  EXPECT_EQ(statuses(body("d2", R"("conversations":[{"id":"c4","folder_id":"f9","created_at":1,"updated_at":1,"clock":{"folder_id":600}}])")),
            std::vector{Status::stale});
  EXPECT_EQ(text("SELECT folder_id FROM conversations WHERE id='c4'"), "NULL");
}

TEST_F(SyncPush, ConversationAndMessageDeletions) {
  push(body("d1", R"("conversations":[{"id":"c1","created_at":1,"updated_at":500}],"messages":[)" +
                      message("m1", "c1", R"(,"images":[{"sha256":")" + kHashA + R"("}])") + "]"));
  // One less than updated_at 500, so the conversation is newer than its deletion. Below, 500
  // against 500 is applied.
  EXPECT_EQ(statuses(body("d1", R"("tombstones":[{"kind":"conversation","id":"c1","deleted_at":499}])")),
            std::vector{Status::stale});
  // Messages have no such comparison: a deletion at 10 applies although the message was created at
  // 50.
  EXPECT_EQ(statuses(body("d1", R"("tombstones":[{"kind":"message","id":"m1","deleted_at":10}])")),
            std::vector{Status::applied});
  EXPECT_EQ(text("SELECT count(*) FROM message_assets"), "0");
  // The row stays as a mark. It loses its body and its image links but keeps the conversation and
  // the creation time.
  EXPECT_EQ(text("SELECT conversation_id || ' ' || created_at || ' ' || ifnull(body, 'none') FROM messages WHERE id='m1'"),
            "c1 50 none");
  // Deleting a message logs its conversation again, after the message's own entry.
  EXPECT_EQ(log_entries().back(), (Entry{"conversation", "c1", "d1"}));
  EXPECT_EQ(statuses(body("d1", R"("messages":[)" + message("m1", "c1") + "]")), std::vector{Status::tombstoned});

  // A message never seen leaves a mark with the conversation it names, when that id is sound.
  push(body("d1", R"("tombstones":[{"kind":"message","id":"m8","deleted_at":10,"conversation_id":"c1"},)"
                  R"({"kind":"message","id":"m9","deleted_at":10,"conversation_id":"bad id"}])"));
  EXPECT_EQ(text("SELECT conversation_id FROM messages WHERE id='m8'"), "c1");
  // A malformed conversation_id does not stop the deletion; the mark is kept without it.
  EXPECT_EQ(text("SELECT conversation_id FROM messages WHERE id='m9'"), "NULL");

  EXPECT_EQ(statuses(body("d1", R"("tombstones":[{"kind":"conversation","id":"c1","deleted_at":500}])")),
            std::vector{Status::applied});
  // m2 is new and was never deleted itself; the deletion of its conversation is enough to refuse
  // it.
  EXPECT_EQ(statuses(body("d1", R"("messages":[)" + message("m2", "c1") + "]")), std::vector{Status::tombstoned});
  // A batch that creates a record and deletes it ends with it deleted.
  EXPECT_EQ(statuses(body("d1", R"("workspaces":[{"id":"w5","name":"W","created_at":1}],)"
                                R"("tombstones":[{"kind":"workspace","id":"w5","deleted_at":1}])")),
            (std::vector{Status::applied, Status::applied}));
}

TEST_F(SyncPush, AnUnreadableStoredRecordFailsThePushAndLeavesNothing) {
  push(body("d1", R"("conversations":[{"id":"c1","created_at":1,"updated_at":1}])"));
  // Stays hidden until something reads c1's data, which the message in the next push does when it
  // touches its conversation.
  db().exec("UPDATE conversations SET data = '{not json' WHERE id='c1'");
  const auto head = seq();
  // The workspace is valid and comes before the message, so it is already written when c1 turns
  // out to be unreadable. The count below shows that it was rolled back.
  auto result = try_push(body("d1", R"("workspaces":[{"id":"w1","name":"W","created_at":1}],"messages":[)" +
                                        message("m1", "c1") + "]"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "stored record unreadable: key must be a string at line 1 column 2");
  EXPECT_EQ(text("SELECT count(*) FROM workspaces"), "0");
  EXPECT_EQ(seq(), head);
  // The connection is usable again after the rollback.
  EXPECT_EQ(statuses(body("d1", R"("workspaces":[{"id":"w1","name":"W","created_at":1}])")), std::vector{Status::applied});
}

// A push killed at any point leaves all of it or none of it.
TEST(SyncPushKilled, LeavesAllOrNoneOfTheBatch) {
  TempDir dir;
  const auto file = dir / "korvelith-sync.sqlite3";
  // Creates the file. The temporary store closes at the end of this statement, so no open SQLite
  // connection is carried across the fork.
  ASSERT_TRUE(Store::open(file));
  constexpr int kRecords = 3000;
  // Built before the fork, so a child has it in memory and spends its time opening the store and
  // pushing.
  PushBatch batch;
  batch.device_id = "d1";
  for (int i = 0; i < kRecords; ++i) batch.workspaces.push_back({"w" + std::to_string(i), "W", {}, 0, false, 1, {}});
  // A fixed seed gives the same delays on each run with the same standard library; where the kills
  // land still depends on the machine.
  std::mt19937 random(777);
  // From 0 to 60 ms, so a kill can come before the store is open, during the push or after it.
  std::uniform_int_distribution<int> delay_us(0, 60000);
  int complete = 0;
  // The rounds share one file. Once a batch is in, later rounds start from the full store and must
  // leave it full.
  for (int round = 0; round < 12; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the parent's copied exit handlers and
    // destructors; otherwise it could remove the folder or report test results of its own.
    if (child == 0) {
      auto store = Store::open(file);
      if (!store) _exit(2);
      _exit(store->push(batch, kNow, *AssetStore::open(dir / "assets")) ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // A child that has already finished stays a zombie until waitpid, so its pid cannot belong to
    // another process yet and the signal does nothing.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Opening the file again makes SQLite discard whatever the dead process had not committed.
    // This store closes at the end of the round, before the next fork.
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error();
    // One statement reads all three counts, so they describe the same state.
    SQLite::Statement q(store->impl().db,
                        "SELECT (SELECT count(*) FROM workspaces), (SELECT count(*) FROM log), "
                        "(SELECT count(*) FROM devices)");
    ASSERT_TRUE(q.executeStep());
    const int rows = q.getColumn(0).getInt();
    // The records, their log entries and the device row belong to one transaction: 0, 0 and 0, or
    // 3000, 3000 and 1.
    EXPECT_TRUE(rows == 0 || rows == kRecords) << "round " << round << ": " << rows;
    EXPECT_EQ(q.getColumn(1).getInt(), rows) << "round " << round;
    EXPECT_EQ(q.getColumn(2).getInt(), rows == 0 ? 0 : 1) << "round " << round;
    if (rows == kRecords) ++complete;
  }
  // Only reported, not checked, since it depends on timing. It counts the rounds that ended with a
  // full store, including those that merely found it full.
  RecordProperty("complete_pushes", complete);
  // Once a push has gone through, later ones find every record unchanged.
  auto store = Store::open(file);
  ASSERT_TRUE(store);
  // Also shows that the store still takes a push after twelve kills, whether or not one of the
  // killed ones went through.
  auto again = store->push(batch, kNow, *AssetStore::open(dir / "assets"));
  ASSERT_TRUE(again) << again.error();
}

}  // namespace
