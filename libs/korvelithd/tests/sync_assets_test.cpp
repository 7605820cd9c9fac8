/*
 * Checks an image store keyed by SHA-256 at three levels: the folder of blobs alone, the database
 * rows that go with the blobs, and the HTTP routes driven by curl. An image counts as held when it
 * has both a blob file and a row, so many cases set the two at odds and look at what is reported
 * missing, collected or served. The row tests inject a clock to hit age limits exactly. The route
 * tests run either a standalone daemon process or a router served in this process, the latter when
 * the test must reach into the store while requests are under way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "korvelithd/router.hpp"
#include "korvelithd/state.hpp"
#include "korvelithd/sync/assets.hpp"
#include "korvelithd/sync/store.hpp"
#include "korvelithd/sync/sync_store.hpp"
#include "support/daemon_harness.hpp"
#include "sync/store_impl.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::names_in;
namespace rt = korvelith_core::rt;
using korvelith_core::json::Json;
using korvelith_testing::TempDir;
using korvelithd::sync::SyncConfig;
using korvelithd::sync::SyncStore;
using korvelithd::sync::assets::AssetStore;
using korvelithd::sync::assets::PutOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Known SHA-256 digests.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The first two digits of a digest name its fan-out folder, which is why the tests look into "ba",
// "2c" and "e3".
const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(AssetStore, NamesPutReadAndRemove) {
  TempDir dir;
  auto store = AssetStore::open(dir / "assets");
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(fs::is_directory(dir / "assets" / "tmp"));

  // Five malformed names: an uppercase digit, 63 characters, 65 characters, and two of exactly 64
  // that hold a slash or start with "../". The last two pass a length check, so only a check of
  // each character keeps them from becoming paths.
  std::string upper = kAbc;
  upper[0] = 'B';
  for (const std::string& no_name : {upper, kAbc.substr(1), kAbc + "0", kAbc.substr(0, 30) + "/" + kAbc.substr(31),
                                     std::string("../") + kAbc.substr(3)}) {
    EXPECT_FALSE(store->path(no_name)) << no_name;
    EXPECT_EQ(store->put(no_name, "abc").error(), "not a sha256") << no_name;
    EXPECT_FALSE(store->read(no_name)) << no_name;
    // Removal reports nothing, so the folder listing after the loop is what shows that it had no
    // effect.
    store->remove(no_name);
  }
  EXPECT_EQ(names_in(dir / "assets"), std::vector<std::string>{"tmp"});  // nothing touched

  EXPECT_EQ(store->put(kAbc, "abc"), PutOutcome::Written);
  EXPECT_EQ(store->path(kAbc), dir / "assets" / "ba" / kAbc);
  EXPECT_EQ(korvelith_testing::read_file(dir / "assets" / "ba" / kAbc), "abc");
  EXPECT_EQ(store->read(kAbc), "abc");
  // A stored name is not hashed again, whatever the bytes.
  EXPECT_EQ(store->put(kAbc, "other bytes"), PutOutcome::AlreadyStored);
  EXPECT_EQ(store->read(kAbc), "abc");

  EXPECT_EQ(store->put(kHello, "not hello").error(),
            "hash_mismatch: body hashes to abcdc126dfa0c64d45a1d4572d21518c73789eb369035855855aca519121922e");
  // A refused body must not even leave an empty fan-out folder behind.
  EXPECT_FALSE(fs::exists(dir / "assets" / "2c"));

  // A file where the fan-out folder goes: the temporary file does not stay behind.
  korvelith_testing::write_file(dir / "assets" / "e3", "in the way");
  // An empty body really does hash to kEmpty, so this put passes the hash check and fails later,
  // at the file that blocks folder "e3".
  auto failed = store->put(kEmpty, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("store asset: ")) << failed.error();
  EXPECT_TRUE(names_in(dir / "assets" / "tmp").empty());

  store->remove(kHello);  // missing: silent
  store->remove(kAbc);
  EXPECT_FALSE(fs::exists(dir / "assets" / "ba" / kAbc));
  EXPECT_FALSE(store->read(kAbc));
}

TEST(AssetStore, SweepTakesOnlyTemporaryFilesOlderThanTheAge) {
  TempDir dir;
  auto store = AssetStore::open(dir / "assets");
  ASSERT_TRUE(store);
  // One reading of the clock serves both the file times and the sweep, otherwise the file aged
  // exactly one day would drift past the limit.
  const auto now = fs::file_time_type::clock::now();
  const auto day = std::chrono::hours(24);
  const auto tmp = dir / "assets" / "tmp";
  // The limit is strict: 24 h stays, 24 h and 1 s goes. A modification time in the future gives a
  // negative age and stays too.
  for (auto [name, modified] : {std::pair{"exactly", now - day}, std::pair{"older", now - day - std::chrono::seconds(1)},
                                std::pair{"young", now - std::chrono::hours(1)},
                                std::pair{"future", now + std::chrono::hours(1)}}) {
    korvelith_testing::write_file(tmp / name, "x");
    fs::last_write_time(tmp / name, modified);
  }
  store->sweep_tmp(std::chrono::duration_cast<std::chrono::seconds>(day), now);
  EXPECT_THAT(names_in(tmp), UnorderedElementsAre("exactly", "young", "future"));
}

// Gives each test a fresh SyncStore in its own folder, with helpers that block until the store's
// asynchronous work is done, so the tests read as straight-line code.
class AssetRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SyncStore::open(dir_ / "sync", SyncConfig{});
    ASSERT_TRUE(opened) << opened.error();
    store_ = *opened;
  }
  // Hands `work` to the store and waits for its result. The outcome can be an error, for instance
  // once the store is closed, so callers either test it or call value(), which throws on an error.
  template <typename F>
  auto with(F work) {
    return rt::block_on(store_->with(std::move(work)));
  }
  // Goes past the store's own methods to the database beneath, to seed conversations, messages and
  // their image references directly.
  void sql(const std::string& text) {
    auto done = with([text](korvelithd::sync::store::Store& s) -> std::expected<void, std::string> {
      s.impl().db.exec(text);
      return {};
    });
    ASSERT_TRUE(done) << done.error();
  }
  // A name without a row gives a successful but empty optional. Calling value() first keeps a
  // failed query from passing for an absent row.
  bool row(const std::string& name) {
    return with([name](korvelithd::sync::store::Store& s) { return s.asset_media_type(name); }).value().has_value();
  }
  // `name` must be a well-formed digest: path() yields nothing for others, and the result is
  // dereferenced unchecked.
  bool file(const std::string& name) { return fs::exists(*store_->assets().path(name)); }
  // A blob of the store: a name made of one repeated digit, its file holding `name`.
  std::string blob(char digit) {
    // Sixty-four equal digits form a valid name, but the content does not hash to it. The file is
    // therefore written directly, since put() would answer hash_mismatch.
    std::string name(64, digit);
    fs::create_directories(store_->assets().path(name)->parent_path());
    korvelith_testing::write_file(*store_->assets().path(name), name);
    return name;
  }

  // Declared before store_, so that on destruction the fixture lets go of the store first and of
  // the folder after it.
  TempDir dir_;
  std::shared_ptr<SyncStore> store_;
};

TEST_F(AssetRows, RecordMissingAndMediaType) {
  using Store = korvelithd::sync::store::Store;
  EXPECT_TRUE(with([](Store& s) { return s.record_asset(kAbc, "image/png", 3, 10); }));
  // The first record wins: a second one for the same name succeeds, yet the type stays image/png.
  EXPECT_TRUE(with([](Store& s) { return s.record_asset(kAbc, "image/gif", 9, 20); }));  // ignored
  EXPECT_EQ(with([](Store& s) { return s.asset_media_type(kAbc); }).value(), std::optional<std::string>("image/png"));
  EXPECT_EQ(with([](Store& s) { return s.asset_media_type(kHello); }).value(), std::optional<std::string>());

  // Missing: no row (kHello), a row whose blob is gone (kEmpty), a blob without a row.
  ASSERT_EQ(store_->assets().put(kAbc, "abc"), PutOutcome::Written);
  ASSERT_TRUE(with([](Store& s) { return s.record_asset(kEmpty, "image/png", 0, 10); }));
  const std::string unrecorded = blob('7');
  // Turns the leading 2 into an uppercase C, which makes the name malformed.
  std::string upper = kHello;
  upper[0] = 'C';
  auto missing = with([&](Store& s) {
    return s.missing_assets({kHello, kAbc, upper, "x", kEmpty, unrecorded, kHello}, store_->assets());
  });
  // The answer keeps the order of the question and its duplicates, so kHello appears twice. kAbc
  // has both row and blob and drops out; the malformed `upper` and "x" are left out without an
  // error.
  EXPECT_THAT(missing.value(), ElementsAre(kHello, kEmpty, unrecorded, kHello));
  EXPECT_TRUE(with([&](Store& s) { return s.missing_assets({}, store_->assets()); }).value().empty());
}

TEST_F(AssetRows, CollectionPassesWithAnInjectedClock) {
  using Store = korvelithd::sync::store::Store;
  // Milliseconds, the unit of created_at and of the clock passed to the collector.
  constexpr std::int64_t kDay = 86'400'000;
  const std::int64_t now = 10 * kDay;
  // One blob for each reason to collect or keep: named only by a deleted message, named only by a
  // message of a deleted conversation, named by a live message, too recent, and without a row.
  // `no_file` is the reverse, a row without a blob.
  const std::string deleted_message = blob('1'), deleted_conversation = blob('2'), live = blob('3'),
                    young = blob('4'), no_row = blob('5');
  const std::string no_file(64, '6');
  // A non-null deleted_at marks a deletion. 'm-in-gone' is not deleted itself; only its
  // conversation is, and that must be enough to free its image.
  sql("INSERT INTO conversations(id, deleted_at) VALUES('alive', NULL), ('gone', 7)");
  sql("INSERT INTO messages(id, conversation_id, deleted_at) VALUES('m-del', 'alive', 5), ('m-live', 'alive', NULL),"
      " ('m-in-gone', 'gone', NULL)");
  sql("INSERT INTO message_assets(message_id, sha256) VALUES('m-del', '" + deleted_message + "'), ('m-in-gone', '" +
      deleted_conversation + "'), ('m-live', '" + live + "')");
  // Rows must be more than a day old to go. With now at 864,000,000, the row created at
  // 777,599,999 is collected, while `young` at 777,600,000 is exactly a day old and stays although
  // no message names it. `live` dates from 0 and stays only because a message holds it.
  for (const auto& [name, created] : {std::pair{deleted_message, now - kDay - 1}, std::pair{deleted_conversation, 0L},
                                      std::pair{live, 0L}, std::pair{young, now - kDay}, std::pair{no_file, 0L}}) {
    auto recorded = with([&](Store& s) { return s.record_asset(name, "image/png", 1, created); });
    ASSERT_TRUE(recorded) << recorded.error();
  }
  const auto tmp = store_->assets().root() / "tmp";
  // The injected time is converted to the file clock, so the sweep of tmp is measured against the
  // same instant as the rows: 24 h stays, one millisecond more goes.
  const auto at_now = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(now)));
  korvelith_testing::write_file(tmp / "exactly", "x");
  fs::last_write_time(tmp / "exactly", at_now - std::chrono::hours(24));
  korvelith_testing::write_file(tmp / "older", "x");
  fs::last_write_time(tmp / "older", at_now - std::chrono::hours(24) - std::chrono::milliseconds(1));

  testing::internal::CaptureStderr();
  auto first = rt::block_on(store_->collect_garbage(now));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  // The result lists collected rows, so `no_file` is among them although there was no file to
  // delete.
  EXPECT_THAT(*first, UnorderedElementsAre(deleted_message, deleted_conversation, no_file));
  EXPECT_THAT(log, HasSubstr("[korvelithd] sync: collected 3 unreferenced image(s)"));
  EXPECT_THAT(log, Not(HasSubstr("removing")));  // a row without its file goes quietly
  for (const auto& gone : {deleted_message, deleted_conversation}) {
    EXPECT_FALSE(row(gone));
    EXPECT_FALSE(file(gone));
  }
  EXPECT_FALSE(row(no_file));
  for (const auto& kept : {live, young}) {
    EXPECT_TRUE(row(kept));
    EXPECT_TRUE(file(kept));
  }
  EXPECT_TRUE(file(no_row));  // a file without a row is never this collector's
  EXPECT_THAT(names_in(tmp), ElementsAre("exactly"));

  // Same clock, nothing left to do: the first pass removed the rows, so a repeat finds no
  // candidates.
  auto second = rt::block_on(store_->collect_garbage(now));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());

  // A failed pass deletes no file and sweeps nothing.
  fs::last_write_time(tmp / "exactly", at_now - std::chrono::hours(48));
  // "exactly" has just been aged to 48 h, so a pass that got as far as the sweep would delete it.
  // Its survival shows that the error stops the pass before that.
  rt::block_on(store_->close());
  testing::internal::CaptureStderr();
  auto closed = rt::block_on(store_->collect_garbage(now + 10 * kDay));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(closed.error(), "sync store is closed");
  EXPECT_THAT(log, HasSubstr("[korvelithd] sync: asset collection failed: sync store is closed"));
  EXPECT_THAT(names_in(tmp), ElementsAre("exactly"));
}

// ---- the routes, against the standalone daemon -------------------------------------------

struct Assets {
  // A function rather than a fixed address, so that one client serves both Standalone and Served.
  std::function<std::string(const std::string&)> url;  // of a path on the daemon
  // Held by reference, so the folder must outlive this object. Each put() rewrites the same file
  // "body" in it, so two uploads through one scratch folder must not overlap.
  TempDir& scratch;

  // Without a type, the header argument is a bare "Content-Type:", which makes curl omit the
  // header instead of sending its default for posted data.
  daemon_test::CurlResult put(const std::string& name, const std::string& bytes,
                              std::optional<std::string> type = "image/png") const {
    auto body = korvelith_testing::write_file(scratch / "body", bytes);
    std::vector<std::string> args = {"-X", "PUT", "-H", "Authorization: Bearer K", "--data-binary", "@" + body.string(),
                                     "-H", "Content-Type:" + (type ? " " + *type : std::string())};
    return daemon_test::curl(url("/sync/assets/" + name), args);
  }
  // Uses the /v1 prefix where put() and missing() use the bare path, so both forms of the route
  // are exercised.
  daemon_test::CurlResult get(const std::string& name) const {
    return daemon_test::curl(url("/v1/sync/assets/" + name), {"-H", "Authorization: Bearer K"});
  }
  Json missing(const std::vector<std::string>& names) const {
    auto r = daemon_test::curl(url("/sync/assets/missing"),
                               {"-H", "Authorization: Bearer K", "-H", "Content-Type: application/json",
                                "--data-binary", Json{{"sha256", names}}.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    // A reply without the key gives null, which differs from the arrays the callers expect.
    return Json::parse(r.body, nullptr, false).value("missing", Json());
  }
};

// Asks the database file itself through the sqlite3 program, bypassing the daemon. `column` is
// pasted in as an SQL expression, so it can join several columns; the output ends with a newline.
std::string recorded(const fs::path& sync_dir, const std::string& name, const std::string& column) {
  auto run = korvelith_testing::run_program(
      "sqlite3", {(sync_dir / "korvelith-sync.sqlite3").string(),
                  "SELECT " + column + " FROM assets WHERE sha256 = '" + name + "'"});
  return run.out;
}

TEST(AssetRoutes, UploadDownloadAndMissingOverHttp) {
  TempDir home, scratch;
  const auto sync_dir = home / "sync";
  // The collector's first pass runs as the daemon starts: it sweeps a stale upload.
  const auto stale = korvelith_testing::write_file(sync_dir / "assets" / "tmp" / "stale", "x");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));
  daemon_test::Standalone d(home, {"--models-dir", (home / "models").string(), "--sync-dir", sync_dir.string(),
                                   "--api-key", "K", "--port", "0"});
  ASSERT_NE(d.port, 0) << d.first_line;
  // Polled, because the port being known does not mean that the first pass has finished.
  EXPECT_TRUE(korvelith_testing::eventually([&] { return !fs::exists(stale); }));
  Assets a{[&d](const std::string& path) { return d.url(path); }, scratch};

  // The type is normalised before it is stored: lowercased and stripped of its parameter, it comes
  // back below as image/png.
  auto first = a.put(kAbc, "abc", "IMAGE/PNG; x=y");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"stored":true})");
  // 200 instead of 201 tells that the blob was already there. The body does not match the name,
  // but it is not hashed, and the new type does not replace the recorded one.
  auto again = a.put(kAbc, "other bytes, longer", "image/gif");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"stored":true})");

  auto got = a.get(kAbc);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "abc");
  // Header names are case-insensitive, so everything is lowercased before comparing.
  const auto headers = korvelith_core::utf8::ascii_lower(got.headers);
  EXPECT_THAT(headers, HasSubstr("content-type: image/png\r\n"));
  EXPECT_THAT(headers, HasSubstr("cache-control: private, max-age=31536000, immutable\r\n"));
  EXPECT_THAT(headers, HasSubstr("x-content-type-options: nosniff\r\n"));
  EXPECT_THAT(headers, HasSubstr("content-security-policy: sandbox\r\n"));

  struct Refusal {
    std::optional<std::string> type;
    std::string name, body;
    int status;
    std::string text;
  };
  // Each case has a single fault, with the rest of the upload correct, so the status points to one
  // check. "text/plain; image/png" shows that only the part before the semicolon decides the type.
  for (const auto& r : std::vector<Refusal>{
           {std::nullopt, kHello, "hello", 415, R"("code":"bad_media_type")"},
           {"application/octet-stream", kHello, "hello", 415, "assets must be images (Content-Type: image/\u2026)"},
           {"text/plain; image/png", kHello, "hello", 415, "bad_media_type"},
           {"image/png", kHello, "jello", 400,
            R"("code":"hash_mismatch","message":"hash_mismatch: body hashes to )"
            "187c9bceeb919e1b3e6d20fa50ecabf7d9d50b5343e8f9a3d912abb13929102e"},
           {"image/png", "B" + kHello.substr(1), "hello", 400, R"("code":"bad_sha")"},
       }) {
    auto refused = a.put(r.name, r.body, r.type);
    EXPECT_EQ(refused.status, r.status) << r.body << " " << refused.body;
    EXPECT_THAT(refused.body, HasSubstr(r.text));
  }
  EXPECT_FALSE(fs::exists(sync_dir / "assets" / "2c"));  // no refused upload left a file
  EXPECT_EQ(a.put(kHello, "hello", "image/").status, 201);  // "image/" alone is an image type

  auto upper = a.get("A" + kAbc.substr(1));
  EXPECT_EQ(upper.status, 400);
  EXPECT_THAT(upper.body, HasSubstr("asset name must be a lowercase sha256"));
  auto unknown = a.get(kEmpty);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr(R"("code":"asset_not_found","message":"no such asset")"));

  // A blob without its row is missing, and so is a row without its blob, which reads as
  // 404 until it is uploaded again.
  fs::create_directories(sync_dir / "assets" / "e3");
  korvelith_testing::write_file(sync_dir / "assets" / "e3" / kEmpty, "");
  // Leaves the row of kHello in place without its blob, the opposite of kEmpty, which just got a
  // blob without a row.
  fs::remove(sync_dir / "assets" / "2c" / kHello);
  EXPECT_EQ(a.missing({kEmpty, "A" + kAbc.substr(1), kHello, kAbc, kEmpty}), Json::array({kEmpty, kHello, kEmpty}));
  auto orphan = a.get(kHello);
  EXPECT_EQ(orphan.status, 404);
  EXPECT_THAT(orphan.body, HasSubstr("asset record without a blob"));
  // 201 although the row still exists: the status follows the file, which had to be written again.
  EXPECT_EQ(a.put(kHello, "hello").status, 201);
  EXPECT_EQ(a.get(kHello).body, "hello");

  // An upload answered "already stored" records the stored blob's size, not its own.
  EXPECT_EQ(a.put(kEmpty, "some other body", "image/webp").status, 200);
  // The size is 0, that of the stored empty blob, not the 15 bytes sent. The type does come from
  // this upload, since no row existed yet.
  EXPECT_EQ(recorded(sync_dir, kEmpty, "size || ' ' || media_type"), "0 image/webp\n");
  // The 19-byte repeat sent as image/gif changed neither value.
  EXPECT_EQ(recorded(sync_dir, kAbc, "size || ' ' || media_type"), "3 image/png\n");
  EXPECT_EQ(d.stop().first, 0);
}

// An upload that lands while a collection pass holds the store, after the pass committed
// the deletion of the blob's row and before it removed the file, never leaves a row that
// vouches for a file that is gone.
TEST(AssetRoutes, AnUploadDuringACollectionKeepsItsBlobOrIsAskedForAgain) {
  // Served in this process, because the test needs the store object for its collection hook and
  // its count of waiting callers.
  TempDir home, scratch;
  auto state = daemon_test::make_state("K");
  auto opened = SyncStore::open(home / "sync", SyncConfig{});
  ASSERT_TRUE(opened) << opened.error();
  auto store = *opened;
  state->set_sync(store);
  daemon_test::Served served(korvelithd::router::build(state), state);
  Assets a{[&served](const std::string& path) { return served.url(path); }, scratch};
  ASSERT_EQ(a.put(kAbc, "abc").status, 201);
  // Old, and named by no message: the pass below collects it.
  auto aged = rt::block_on(store->with([](korvelithd::sync::store::Store& s) -> std::expected<void, std::string> {
    s.impl().db.exec("UPDATE assets SET created_at = 0");
    return {};
  }));
  ASSERT_TRUE(aged) << aged.error();

  std::future<daemon_test::CurlResult> upload;
  // The hook runs inside the pass, which still holds the store. Waiting for the upload's answer
  // alone could therefore block for good: an upload queued for the store cannot finish until the
  // hook returns. A waiter on the store is accepted as enough progress.
  store->set_collect_hook([&] {
    // The explicit launch policy starts a thread at once. A deferred task would not run until
    // get(), and the wait below would not see it become ready.
    upload = std::async(std::launch::async, [&a] { return a.put(kAbc, "abc"); });
    // Until it is answered, or waits for the store this pass holds.
    EXPECT_TRUE(korvelith_testing::eventually([&] {
      return upload.wait_for(std::chrono::seconds(0)) == std::future_status::ready || store->waiting() > 0;
    }));
  });
  auto pass = rt::block_on(store->collect_garbage());
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_THAT(*pass, ElementsAre(kAbc));
  ASSERT_TRUE(upload.valid());
  auto answered = upload.get();
  // Both are legitimate: 200 if the upload still found the file, 201 if it wrote the blob anew.
  EXPECT_TRUE(answered.status == 200 || answered.status == 201) << answered.status << " " << answered.body;

  const bool asked_for = a.missing({kAbc}) == Json::array({kAbc});
  // The rule under test: either the blob is there, or the daemon asks for it, so a client can
  // repair the loss. A row hiding a lost file would fail both.
  EXPECT_TRUE(store->assets().holds(kAbc) || asked_for);
  // Does what a client would do on being asked, after which the download must work whichever way
  // the race went.
  if (asked_for) EXPECT_EQ(a.put(kAbc, "abc").status, 201);
  auto got = a.get(kAbc);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "abc");
  EXPECT_TRUE(served.stop());
}

// Each upload hashes, writes and syncs its blob on the blocking pool that every other
// blocking job of the process shares: many at once leave it room for the others.
TEST(AssetRoutes, ManyUploadsAtOnceLeaveTheBlockingPoolFree) {
  TempDir home, scratch;
  auto state = daemon_test::make_state("K");
  auto opened = SyncStore::open(home / "sync", SyncConfig{});
  ASSERT_TRUE(opened) << opened.error();
  state->set_sync(*opened);
  daemon_test::Served served(korvelithd::router::build(state), state);

  constexpr int kUploads = 32;
  std::vector<std::pair<std::string, fs::path>> bodies;
  for (int i = 0; i < kUploads; ++i) {
    // 24 MiB each, so that hashing and writing take long enough to crowd the pool.
    std::string bytes(24u << 20, static_cast<char>('a' + i % 26));
    // The fill letter repeats after 26 uploads, so 0 and 26 both use 'a'. The appended number
    // keeps the digests distinct; a duplicate could be answered 200 and break the expectation of
    // 201 for all.
    bytes += std::to_string(i);
    const auto name = korvelithd::sync::assets::sha256_name(bytes);
    bodies.emplace_back(name, korvelith_testing::write_file(scratch / ("body" + std::to_string(i)), bytes));
  }
  // Each thread writes only its own element, so no lock is needed, and -1 marks an upload that
  // never reported.
  std::vector<int> statuses(kUploads, -1);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i)
    clients.emplace_back([&, i] {
      // Calls curl directly with a body file per upload, because Assets::put would have all
      // threads overwrite one file.
      statuses[i] = daemon_test::curl(served.url("/sync/assets/" + bodies[i].first),
                                      {"-X", "PUT", "-H", "Authorization: Bearer K", "-H", "Content-Type: image/png",
                                       "--data-binary", "@" + bodies[i].second.string(), "--max-time", "300"})
                        .status;
      ++answered;
    });
  // A job that does nothing, again and again while the uploads run.
  std::chrono::steady_clock::duration worst{};
  int samples = 0;
  while (answered < kUploads) {
    const auto began = std::chrono::steady_clock::now();
    // The job is empty, so its round trip is essentially the wait for a free thread of the pool.
    // If uploads occupied them all, this would grow to the length of an upload's work.
    rt::block_on(rt::blocking([] { return 0; }));
    worst = std::max(worst, std::chrono::steady_clock::now() - began);
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined before `statuses` is read, so every write to it is finished and visible.
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kUploads, 201));
  // Without a sample, `worst` would still be zero and the bound below would pass without having
  // measured anything.
  EXPECT_GT(samples, 0);
  EXPECT_LT(worst, std::chrono::milliseconds(100))
      << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  EXPECT_TRUE(served.stop());
}

TEST(AssetRoutes, WithoutAStoreTheBodyLimitStillComesFirst) {
  TempDir home, scratch;
  // The limit is 8 bytes and sync is off, so an upload can be refused for either reason and the
  // answer shows which check came first.
  auto config = korvelith_testing::write_file(home / "daemon.toml", "[sync]\nenabled = false\nmax_asset_bytes = 8\n");
  daemon_test::Standalone d(home, {"--models-dir", (home / "models").string(), "--config", config.string(),
                                   "--api-key", "K", "--port", "0"});
  ASSERT_NE(d.port, 0) << d.first_line;
  Assets a{[&d](const std::string& path) { return d.url(path); }, scratch};
  // Nine bytes, one over the limit: 413. The three bytes of the next upload pass the limit and
  // reach the sync_disabled answer.
  auto large = a.put(kAbc, "nine byte");
  EXPECT_EQ(large.status, 413);
  auto small = a.put(kAbc, "abc");
  EXPECT_EQ(small.status, 404);
  EXPECT_THAT(small.body, HasSubstr(R"("code":"sync_disabled")"));
  EXPECT_EQ(a.get(kAbc).status, 404);
  EXPECT_EQ(d.stop().first, 0);
}

}  // namespace
