/*
 * Checks how the daemon identifies itself, first at the source and then over HTTP. The identity
 * functions are called directly: one keeps an id in a file in the models folder, the other derives
 * a display name from the configuration or the hostname program. The remaining tests put such
 * values into a daemon state, serve the real router and compare what /healthz and /connection
 * reveal with and without the key. The state is shared with the running server, so changes made to
 * it between requests show up in the next answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <korvelith_core/json.hpp>
#include <korvelith_testing/testing.hpp>

#include <filesystem>
#include <regex>

#include "korvelithd/identity.hpp"
#include "korvelithd/router.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/sync/sync_store.hpp"
#include "support/daemon_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace identity = korvelithd::identity;
using korvelith_testing::read_file;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using ::testing::HasSubstr;
using Json = korvelith_core::json::Json;

// This describes only ids the daemon makes itself: lower case, with 4 as the version digit and 8,
// 9, a or b as the variant digit. Ids already on disk may be in other forms.
const std::regex kLowerV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Identity, DaemonIdKeptReplacedOrMade) {
  TempDir dir;
  const fs::path file = dir / ".korvelith-daemon-id";

  // The upper-case id is valid and must be returned as written, without the newline. Comparing
  // inodes catches a rewrite that replaces the file with identical content.
  write_file(file, "0E6B3C1A-94F2-4D7B-8C55-1F2E3D4C5B6A\n");
  struct stat before{};
  ::stat(file.c_str(), &before);
  EXPECT_EQ(identity::daemon_id(dir.path()), "0E6B3C1A-94F2-4D7B-8C55-1F2E3D4C5B6A");
  struct stat after{};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_EQ(read_file(file), "0E6B3C1A-94F2-4D7B-8C55-1F2E3D4C5B6A\n");

  // Braced, URN and undashed forms also count as valid. They come back exactly as stored, apart
  // from the surrounding blanks, so an existing daemon keeps the id it is known by.
  for (std::string stored : {"{0e6b3c1a-94f2-4d7b-8c55-1f2e3d4c5b6a}", "urn:uuid:0e6b3c1a-94f2-4d7b-8c55-1f2e3d4c5b6a",
                             "0e6b3c1a94f24d7b8c551f2e3d4c5b6a"}) {
    write_file(file, "  " + stored + "\n");
    EXPECT_EQ(identity::daemon_id(dir.path()), stored);
  }

  // Text that is no UUID is replaced by a new id, which is written back with a newline.
  write_file(file, "hello\n");
  std::string made = identity::daemon_id(dir.path());
  EXPECT_TRUE(std::regex_match(made, kLowerV4)) << made;
  EXPECT_EQ(read_file(file), made + "\n");
  EXPECT_EQ(identity::daemon_id(dir.path()), made);  // stable from then on

  // A file where the folder must be: the new id is used but cannot be kept.
  const fs::path blocked = write_file(dir / "blocked", "");
  // The failure to save is only a warning on stderr, captured here, and the caller still gets a
  // usable id.
  testing::internal::CaptureStderr();
  std::string unsaved = identity::daemon_id(blocked);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(unsaved, kLowerV4));
  EXPECT_THAT(err, HasSubstr("[korvelithd] warning: could not persist daemon id to " + (blocked / ".korvelith-daemon-id").string() + ": "));
}

TEST(Identity, NameFromConfigurationThenHostname) {
  TempDir bin;
  // The output is placed in a printf format, so the doubled backslash in the calls reaches the
  // shell as an escape for a newline.
  auto fake = [&](const std::string& output) {
    auto script = write_file(bin / "hostname", "#!/bin/sh\nprintf '" + output + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  };
  // PATH holds only the temporary folder, so the lookup finds the fake program or, once it is
  // removed, none at all. The machine's real name cannot leak in.
  ScopedEnv path("PATH", bin.path().string());
  fake("studio.local.local\\n");
  EXPECT_EQ(identity::name(std::string_view("  Desk box ")), "Desk box");
  // A blank name counts as not configured. Every trailing ".local" is then cut, so
  // "studio.local.local" becomes "studio".
  EXPECT_EQ(identity::name(std::string_view("   ")), "studio");
  EXPECT_EQ(identity::name(std::nullopt), "studio");
  fake("  \\n");
  EXPECT_EQ(identity::name(std::nullopt), "korvelithd");
  fs::remove(bin / "hostname");
  EXPECT_EQ(identity::name(std::nullopt), "korvelithd");
}

TEST(HealthAndConnection, FullWithTheKeyReducedWithout) {
  korvelith_testing::TempDir dir;
  auto state = daemon_test::make_state("sekrit");
  state->daemon_id = "id-1";
  state->name = "desk";
  korvelithd::routes::measure_hardware();
  daemon_test::Served s(korvelithd::router::build(state), state);

  auto reduced = daemon_test::curl(s.url("/healthz"));
  EXPECT_EQ(reduced.status, 200);
  EXPECT_EQ(reduced.body, R"({"daemon_id":"id-1","status":"ok"})");
  // A wrong key gets the same 200 and the same body as no key, so health does not tell the caller
  // that the key was wrong.
  auto wrong = daemon_test::curl(s.url("/healthz"), {"-H", "Authorization: Bearer nope"});
  EXPECT_EQ(wrong.body, reduced.body);

  auto full = daemon_test::curl(s.url("/healthz"), {"-H", "Authorization: Bearer sekrit"});
  ASSERT_EQ(full.status, 200);
  auto body = Json::parse(full.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // The full set of keys is compared, in alphabetical order, so a field added to the health answer
  // has to be added here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"assistant_enabled", "config_path", "daemon_id", "host",
                                            "loaded_embedding_model", "loaded_model", "models_dir", "name",
                                            "pending_approvals", "pull_enabled", "speech", "status", "sync_enabled",
                                            "total_ram_bytes", "total_vram_bytes", "upstream_port"}));
  EXPECT_THAT(full.body, HasSubstr(R"("assistant_enabled":false,"config_path":"/nonexistent/models/.korvelithd/overrides.toml")"));
  EXPECT_EQ(body["host"], "daemon");
  // With no model loaded the fields are present and null; they are not left out.
  EXPECT_EQ(body["loaded_model"], nullptr);
  EXPECT_EQ(body["upstream_port"], nullptr);
  EXPECT_EQ(body["pending_approvals"], 0);
  EXPECT_EQ(body["sync_enabled"], false);
  EXPECT_EQ(body["name"], "desk");
  EXPECT_TRUE(body["total_ram_bytes"].is_number());
  EXPECT_EQ(body["total_vram_bytes"], nullptr);

  auto store = korvelithd::sync::SyncStore::open(dir / "sync", {});
  ASSERT_TRUE(store) << store.error();
  // The server is already running, and the setters change the state it reads, so the next health
  // answer reports sync as on.
  state->set_sync(*store);
  state->set_addresses({{"lan", "http://desk.lan:8192", "http://192.168.1.5:8192"}});
  state->set_tls_pin("pin43");
  auto again = Json::parse(daemon_test::curl(s.url("/healthz"), {"-H", "Authorization: Bearer sekrit"}).body);
  EXPECT_EQ(again["sync_enabled"], true);

  // Unlike health, this route has no reduced form: without the key it refuses outright.
  EXPECT_EQ(daemon_test::curl(s.url("/connection")).status, 401);
  auto connection = daemon_test::curl(s.url("/v1/connection"), {"-H", "Authorization: Bearer sekrit"});
  EXPECT_EQ(connection.body,
            R"({"addresses":[{"ip_url":"http://192.168.1.5:8192","kind":"lan","url":"http://desk.lan:8192"}],)"
            R"("daemon_id":"id-1","name":"desk","tls_pin":"pin43"})");
}

TEST(HealthAndConnection, WithoutAKeyLoopbackCallersSeeEverything) {
  // With no key configured there is nothing to present, so access rests on where the caller is and
  // which host name it asked for.
  auto state = daemon_test::make_state(std::nullopt);
  daemon_test::Served s(korvelithd::router::build(state), state);
  EXPECT_THAT(daemon_test::curl(s.url("/healthz")).body, HasSubstr("models_dir"));
  // A name beyond loopback would be refused by every other route; health tells it only the id.
  EXPECT_EQ(daemon_test::curl(s.url("/healthz"), {"-H", "Host: desk.lan"}).body, R"({"daemon_id":"","status":"ok"})");
}

}  // namespace
