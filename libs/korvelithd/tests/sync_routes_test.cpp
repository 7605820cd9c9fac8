/*
 * Runs the real daemon as a separate process and talks to its sync routes over HTTP with curl.
 * Each test starts a daemon on a temporary folder, pushes records through Client and compares
 * pages, messages, limits and error bodies with exact text. State builds up within a test: later
 * expectations rest on the seq numbers and records of earlier pushes. The event stream is followed
 * by a Node script, whose printed lines are compared as a whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_core/json.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <string>
#include <vector>

#include "support/daemon_harness.hpp"

namespace {

using Daemon = daemon_test::Standalone;
using korvelith_core::json::Json;
using korvelith_testing::TempDir;
using ::testing::HasSubstr;

// Port 0 lets the system choose a free port, which the tests then read from the daemon. The key K
// has to match the header that Client sends. Extra arguments go last.
std::vector<std::string> daemon_args(const TempDir& home, const std::filesystem::path& sync_dir,
                                     std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--models-dir", (home / "models").string(), "--sync-dir", sync_dir.string(),
                                   "--api-key", "K", "--port", "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Sends the daemon's key with each request. It holds only a reference, so the daemon must outlive
// it.
struct Client {
  const Daemon& d;
  daemon_test::CurlResult get(const std::string& path) const {
    return daemon_test::curl(d.url(path), {"-H", "Authorization: Bearer K"});
  }
  daemon_test::CurlResult post(const std::string& path, const std::string& body) const {
    return daemon_test::curl(d.url(path), {"-H", "Authorization: Bearer K", "-H", "Content-Type: application/json",
                                           "--data-binary", body});
  }
  // The parse is told not to throw, so a body that is not JSON gives a discarded value after the
  // status has been checked.
  Json get_json(const std::string& path) const {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // Pushes as the device "phone" and checks only the HTTP status. Whether a single record was
  // applied or refused is in the returned results.
  Json push(const std::string& lists) const {
    auto r = post("/sync/push", R"({"device_id":"phone",)" + lists + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
};

// Writes a list as "kind:id kind:id" in its own order, so one string comparison covers both
// content and order.
std::string ids(const Json& list) {
  std::string s;
  for (const auto& c : list) s += (s.empty() ? "" : " ") + c.at("kind").get<std::string>() + ":" + c.at("id").get<std::string>();
  return s;
}

TEST(SyncRoutes, FeedPushAndMessagesOverHttp) {
  TempDir home;
  Daemon d(home, daemon_args(home, home / "sync"));
  ASSERT_NE(d.port, 0) << d.first_line;
  Client c{d};

  // The state is read here under /v1 and further down without it; both paths answer.
  auto state = c.get_json("/v1/sync/state");
  EXPECT_EQ(state.at("seq"), 0);
  EXPECT_EQ(state.at("devices"), Json::array());
  // The defaults: 32 MiB for an asset, 2000 entries for a page and 16 MiB for a push.
  EXPECT_EQ(state.at("limits").dump(), R"({"max_asset_bytes":33554432,"max_page":2000,"max_push_bytes":16777216})");
  const std::string epoch = state.at("epoch");

  c.push(R"("workspaces":[{"id":"W","name":"Home","created_at":1,"clock":{"name":10}}])");
  c.push(R"("folders":[{"id":"F","workspace_id":"W","name":"Trips","created_at":1}])");
  // The first two pushes took seq 1 and 2. Renaming W moves its only entry from 1 to 3, so the log
  // now holds F before its own workspace.
  c.push(R"("workspaces":[{"id":"W","name":"House","created_at":1,"clock":{"name":20}}])");
  for (std::string since : {"0", "-7"}) {
    // A negative since reads from the start, like 0. The page ends at F with next 2, and since W
    // comes only later in the feed, it is sent along under parents.
    auto page = c.get_json("/sync/changes?since=" + since + "&limit=1");
    EXPECT_EQ(ids(page.at("changes")), "folder:F") << since;
    EXPECT_EQ(ids(page.at("parents")), "workspace:W");
    EXPECT_EQ(page.at("next"), 2);
    EXPECT_EQ(page.at("has_more"), true);
    EXPECT_EQ(page.at("epoch"), epoch);
  }
  EXPECT_EQ(ids(c.get_json("/sync/changes?since=2&epoch=" + epoch).at("changes")), "workspace:W");

  // Conversations and messages: the page filter, and the live messages in creation order.
  c.push(R"("conversations":[{"id":"C","workspace_id":"W","created_at":1,"updated_at":1}])");
  // Pushed in the order b, a, z, x, with two equal creation times, so that feed order, creation
  // order and id order all differ.
  c.push(R"("messages":[{"id":"b","conversation_id":"C","role":"user","created_at":5},)"
         R"({"id":"a","conversation_id":"C","role":"user","created_at":5},)"
         R"({"id":"z","conversation_id":"C","role":"user","created_at":1},)"
         R"({"id":"x","conversation_id":"C","role":"user","created_at":2}])");
  c.push(R"("tombstones":[{"kind":"message","id":"x","deleted_at":9,"conversation_id":"C"}])");
  // The feed follows the log and still lists x, whose deletion is something devices have to learn.
  // The space after the comma in kinds is ignored.
  EXPECT_EQ(ids(c.get_json("/sync/changes?kinds=folder,%20message").at("changes")), "folder:F message:b message:a message:z message:x");
  // An empty kinds means no filter, not an empty page.
  EXPECT_EQ(ids(c.get_json("/sync/changes?kinds=").at("changes")), ids(c.get_json("/sync/changes").at("changes")));
  auto messages = c.get_json("/sync/conversations/C/messages");
  std::string order;
  for (const auto& m : messages.at("messages")) order += m.at("id").get<std::string>();
  // z was created at 1; a and b share 5 and are ordered by id; the deleted x is left out.
  EXPECT_EQ(order, "zab");
  EXPECT_EQ(messages.at("conversation_id"), "C");
  EXPECT_EQ(messages.at("seq"), c.get_json("/sync/state").at("seq"));

  // Page sizes: missing 500, 0 as 1, above 2000 as 2000.
  std::string many = R"("workspaces":[)";
  // 2100 records are more than the largest page, so the limit of 2000 can be seen to cut.
  for (int i = 0; i < 2100; ++i) many += (i ? "," : "") + std::string(R"({"id":"w)") + std::to_string(i) + R"(","name":"n","created_at":1})";
  c.push(many + "]");
  for (auto [query, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"", 500}, {"?limit=0", 1}, {"?limit=5000", 2000}, {"?limit=2000", 2000}, {"?limit=7", 7}})
    EXPECT_EQ(c.get_json("/sync/changes" + query).at("changes").size(), size) << query;

  struct Refusal {
    std::string method, path, body;
    int status;
    std::string text;
  };
  // One row checks one piece of text, so a request appears twice to check its code and its
  // message. In the row with %22 the kind is echoed with its leading space, and its quote is
  // escaped twice: once inside the quoted kind, once by JSON. Values that cannot be used give 400,
  // JSON of the wrong shape 422, and a foreign epoch 410.
  for (const auto& r : std::vector<Refusal>{
           {"GET", "/sync/changes?kinds=folder,,message", "", 400, R"("code":"bad_kind")"},
           {"GET", "/sync/changes?kinds=folder,,message", "", 400, R"(unknown kind \"\")"},
           {"GET", "/sync/changes?kinds=Folder", "", 400, R"(unknown kind \"Folder\")"},
           {"GET", "/sync/changes?kinds=folder,%20mess%22age", "", 400, R"(unknown kind \" mess\\\"age\")"},
           {"GET", "/sync/changes?epoch=x", "", 410, "this store's epoch is " + epoch + "; resync from 0"},
           {"GET", "/sync/changes?since=1&since=2", "", 400, "Failed to deserialize query string"},
           {"GET", "/sync/changes?limit=-1", "", 400, "Failed to deserialize query string"},
           {"GET", "/sync/conversations/a%2Fb/messages", "", 400, R"({"error":{"code":"bad_id","message":"malformed id")"},
           {"GET", "/sync/conversations/nobody/messages", "", 404, R"("code":"conversation_not_found","message":"no such conversation")"},
           {"POST", "/sync/push", R"({"device_id":")" + std::string(129, 'd') + "\"}", 400, R"("code":"bad_device_id","message":"malformed device_id")"},
           {"POST", "/sync/push", R"({"device_id":"a/b"})", 400, "bad_device_id"},
           {"POST", "/sync/push", R"({"device":"a"})", 422, "Failed to deserialize the JSON body into the target type"},
           {"POST", "/sync/assets/missing", R"({"sha":[]})", 422, "Failed to deserialize the JSON body"},
       }) {
    auto got = r.method == "GET" ? c.get(r.path) : c.post(r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.path << " " << got.body;
    EXPECT_THAT(got.body, HasSubstr(r.text)) << r.path;
  }
  // The refused pushes left no device behind. "phone" never sent a name, so its name is null.
  auto devices = c.get_json("/sync/state").at("devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("id"), "phone");
  EXPECT_EQ(devices[0].at("name"), nullptr);
  EXPECT_EQ(d.stop().first, 0);
}

TEST(SyncRoutes, PushLimitFromTheFileAndADaemonWithoutAStore) {
  TempDir home;
  // Both keys are read from the file, but the limits below change only for max_push_bytes;
  // max_page stays at 2000.
  auto config = korvelith_testing::write_file(home / "daemon.toml", "[sync]\nmax_push_bytes = 1024\nmax_page = 9\n");
  Daemon d(home, daemon_args(home, home / "sync", {"--config", config.string()}));
  ASSERT_NE(d.port, 0) << d.first_line;
  Client c{d};
  EXPECT_EQ(c.get_json("/sync/state").at("limits").dump(),
            R"({"max_asset_bytes":33554432,"max_page":2000,"max_push_bytes":1024})");
  // Builds a valid push of exactly the given size. The 2 stands for the closing quote and brace:
  // for 1024 bytes the head takes 36 and the name 986. The size must be at least head plus 2, or
  // the unsigned subtraction wraps.
  auto sized = [](std::size_t bytes) {
    std::string head = R"({"device_id":"phone","device_name":")";
    return head + std::string(bytes - head.size() - 2, 'n') + "\"}";
  };
  // The limit itself is still allowed; one byte more is refused.
  EXPECT_EQ(c.post("/sync/push", sized(1024)).status, 200);
  auto refused = c.post("/sync/push", sized(1025));
  EXPECT_EQ(refused.status, 413);
  EXPECT_THAT(refused.body, HasSubstr("length limit exceeded"));

  // A second daemon on the same folder runs without sync and says why.
  Daemon second(home, daemon_args(home, home / "sync"), {}, true);
  ASSERT_NE(second.port, 0) << second.first_line;
  Client other{second};
  auto off = other.get("/sync/state");
  EXPECT_EQ(off.status, 404);
  EXPECT_THAT(off.body, HasSubstr(R"("code":"sync_disabled")"));
  EXPECT_THAT(off.body, HasSubstr("[sync] enabled = false or --no-sync"));
  EXPECT_EQ(other.get("/sync/events").status, 404);
  // The body is parsed before the missing store is noticed, so broken JSON gives 400 here and not
  // 404.
  auto unparsed = other.post("/sync/push", "{");
  EXPECT_EQ(unparsed.status, 400);
  EXPECT_THAT(unparsed.body, HasSubstr("Failed to parse the request body as JSON"));
  // Stopped while the first daemon still runs and holds the folder. The reason is in the error
  // output, not in the HTTP answers.
  auto [code, err] = second.stop();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(err, HasSubstr((home / "sync").string() + " is open in another process"));
  EXPECT_EQ(d.stop().first, 0);
}

TEST(SyncRoutes, EventStreamAnnouncesPushesAndEndsWithTheDaemon) {
  TempDir home;
  Daemon d(home, daemon_args(home, home / "sync"));
  ASSERT_NE(d.port, 0) << d.first_line;
  Client c{d};
  // The stream's numbers are counted from this seq, the store's head before the script connects.
  auto head = c.push(R"("workspaces":[{"id":"W","name":"Home","created_at":1}])").at("seq").get<int>();
  auto script = korvelith_testing::source_dir() / "libs/korvelithd/tests/support/sync_events.mjs";
  // Nothing in this test stops the daemon, so the script gets its pid along with the address and
  // the key.
  auto run = korvelith_testing::run_program("node", {script.string(), d.url(""), "K", std::to_string(d.child->pid())});
  // Each of the two pushes during the script moves seq by one.
  const std::string s1 = std::to_string(head + 1), s2 = std::to_string(head + 2);
  // The whole transcript is compared, so order matters: a change is announced after its push, and
  // "ended" comes last, when the stream closes.
  EXPECT_EQ(run.out, "status 200 text/event-stream no-cache\nready " + std::to_string(head) + "\npush " + s1 +
                         "\nchanged " + s1 + "\nreplay " + s1 + "\npush " + s2 + "\nchanged " + s2 + "\nended\n")
      << run.err;
  // Waits for the exit instead of asking for it. Code 0 shows that the daemon shut down in order
  // although a client had been listening.
  auto status = d.child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
}

}  // namespace
