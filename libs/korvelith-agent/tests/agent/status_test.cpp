// The agent's status, session deletion (into a real freedesktop Trash of the test's
// own), and the Google account operations over in-memory roster and mail index.

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent_testing/mcp_servers.hpp"
#include "tiny_server.hpp"

using namespace run_fixture;
using korvelith_agent_testing::at;
using korvelith_testing::eventually;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;

namespace {

// The clock the tests hand to the host. Status prints last_run and next_run as text with an
// offset, so the +01:00 here comes back word for word in the expected values below.
const clock::LocalTime kNow = at("2025-03-01T10:00:00+01:00");

// Drains the subscription without waiting: events of other types are read and dropped, so a call
// also clears the way for the next check. It sees what has been sent by now, which is enough after
// a call that announces before it returns; an event sent later would be missed.
std::vector<Json> events_of_type(korvelith_core::Subscriber<events::AgentEvent>& sub, std::string_view type) {
  std::vector<Json> out;
  while (auto e = sub.try_recv()) {
    auto j = Json::parse(e->to_line());
    if (j["type"] == type) out.push_back(j);
  }
  return out;
}

}  // namespace

TEST(AgentStatus, AFreshAgentThenAfterAHeartbeat) {
  TempDir mcp_dir;
  // The folder is declared before the client, so it is removed after the client is gone.
  auto client = mcp_servers::start(mcp_servers::standin("s", Json{{"tools", Json::array({{{"name", "echo"}}})}}, mcp_dir));
  ASSERT_TRUE(client);
  World w;
  w.host->clock = kNow;
  w.roots = {{"/data/notes"}};
  w.registry = std::make_shared<tools::ToolRegistry>(tools::ToolRegistry::builtin());
  ASSERT_EQ(w.registry->add_mcp_server(client, "Stand-in", {}, client->cached_tools_now()), 1u);
  config::AssistantConfig cfg;
  // Zero rounds would leave a run nothing to do; status shows the limit raised to 1.
  cfg.max_iterations = 0;
  cfg.model = "tiny-chat";
  w.open(cfg);
  w.agent->router().register_owner(std::make_shared<RecordingChannel>(std::nullopt, "phone"));

  // The whole object is compared, so a field added to, dropped from or renamed in the status fails
  // here until this list follows. With no heartbeat run yet, last_run is null and the next one is
  // due at once, at kNow itself.
  const Json expected{
      {"model", "tiny-chat"},
      {"roots", {"/data/notes"}},
      {"running", Json::array()},
      {"tools", w.registry->names()},
      {"max_iterations", 1},
      {"owner_channels", {"phone"}},
      {"heartbeat",
       {{"every_secs", 1800}, {"active_hours", nullptr}, {"last_run", nullptr}, {"next_run", "2025-03-01T10:00:00+01:00"}}},
      {"jobs", 0},
      {"pending_approvals", 0},
      {"outcome_unknown_approvals", 0},
      {"google_accounts", Json::array()},
      {"google_configured", false},
      {"mcp_servers",
       {{{"id", "s"}, {"name", "Stand-in"}, {"running", true}, {"tools", {"echo"}}, {"last_error", nullptr}}}},
      {"memory_index", {{"chunks", 0}, {"pending", 0}}},
      {"orders_enabled", true},
      {"follow_ups_enabled", true},
      {"decision_screen", false},
      {"mail_index",
       {{"enabled", true}, {"limit", 3000}, {"messages", 0}, {"summarized", 0}, {"pending", 0}, {"unembedded", 0},
        {"target", 0}, {"downloading", nullptr}}},
      {"detect", {{"pending", 0}, {"done", 0}}},
      {"activity", Json::object()},
  };
  const auto status = w.agent->status();
  EXPECT_EQ(status, expected) << status.dump(1);
  // The written text has its keys in alphabetical order, although the list above begins with
  // model.
  EXPECT_TRUE(korvelith_core::json::dump(status).starts_with(R"({"activity":{},"decision_screen":false,"detect":)"));

  // The one scripted answer of this test. A heartbeat answered with NO_REPLY counts as a success
  // and is recorded below as "Nothing to report".
  w.client->push(text("NO_REPLY"));
  ASSERT_TRUE(rt::block_on(w.agent->background().run_heartbeat()).has_value());
  const auto after = w.agent->status();
  // The host's clock stands still at kNow, so the run is stamped 10:00. The next is due 1800
  // seconds later, at 10:30+01:00, which is 09:30 UTC whatever zone it is printed in.
  EXPECT_EQ(after["heartbeat"]["last_run"], "2025-03-01T10:00:00+01:00");
  // Shown in the machine's zone: compared as instants.
  EXPECT_EQ(clock::parse_rfc3339(after["heartbeat"]["next_run"].get<std::string>()).value().instant,
            kNow.plus(std::chrono::minutes(30)).instant);
  EXPECT_EQ(after["activity"],
            Json({{"heartbeat", {{"at", "2025-03-01T10:00:00+01:00"}, {"ok", true}, {"detail", "Nothing to report"}}}}));
  rt::block_on(client->stop());
}

TEST(AgentStatus, AHeartbeatWindowAcrossMidnight) {
  World w;
  config::AssistantConfig cfg;
  cfg.heartbeat.active_hours = "22:00-06:00";
  cfg.heartbeat.every = "off";
  w.open(cfg);
  // An interval of "off" makes the whole heartbeat entry null, even with active hours set.
  EXPECT_EQ(w.agent->status()["heartbeat"], nullptr);
  World windowed;
  cfg.heartbeat.every = "2h";
  windowed.open(cfg);
  // The window ends at an earlier hour than it starts; it is accepted and shown as it was written.
  EXPECT_EQ(windowed.agent->status()["heartbeat"]["active_hours"], "22:00-06:00");
  EXPECT_EQ(windowed.agent->status()["heartbeat"]["every_secs"], 7200);
}

// A detector is on in the status only while it is switched on and has an interval: "off"
// as its interval, or the switch turned off, shows it off.
TEST(AgentStatus, DetectorsWithoutAnIntervalOrSwitchedOffShowOff) {
  World w;
  config::AssistantConfig cfg;
  cfg.heartbeat.every = "off";
  cfg.orders.every = "off";
  w.open(cfg);
  // Orders are off through their interval, while follow-ups, left at their defaults, stay on: one
  // detector's setting doesn't reach the other.
  EXPECT_EQ(w.agent->status()["orders_enabled"], false);
  EXPECT_EQ(w.agent->status()["follow_ups_enabled"], true);
  // Flipped on the open agent: the next status shows it without reopening.
  w.agent->follow_up_scanner()->set_enabled(false);
  EXPECT_EQ(w.agent->status()["follow_ups_enabled"], false);
}

// The steps build on each other. The refusals come first and must leave app-busy's file in place,
// because the Trash step moves that very file. The Trash is broken last, since no later deletion
// in this test could use it.
TEST(DeleteSession, RefusesWhatIsInUseAndTrashesTheRest) {
  TempDir home;
  // GIO reads these once per process: set before the first Trash call.
  ScopedEnv home_env("HOME", home.path().string());
  // Moves the Trash into the temporary folder, so the test never touches the one of whoever runs
  // it.
  ScopedEnv data_env("XDG_DATA_HOME", (home / "data").string());
  // No session bus can be reached at this address, so the outcome doesn't hang on the services of
  // a running desktop.
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  // The freedesktop layout: the file itself goes under files, its record under info with
  // .trashinfo added to the name.
  const fs::path trash = home / "data" / "Trash";

  std::string why;
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;
  World w;
  w.host->endpoint = server->endpoint();
  w.host->platform_trash = true;
  w.open();
  auto sub = w.agent->subscribe();
  // Folds both outcomes into one string, so that each refusal is checked by its exact text.
  auto deleted = [&](std::string_view key) {
    auto done = w.agent->delete_session(key);
    return done ? std::string("ok") : done.error().text();
  };
  auto session_file = [&](std::string_view key) { return w.dir / "sessions" / (std::string(key) + ".jsonl"); };

  // The main thread has no file yet and still gets its own answer rather than "no such session".
  EXPECT_EQ(deleted("main"), "the main thread can't be deleted");
  EXPECT_FALSE(fs::exists(session_file("main")));
  EXPECT_EQ(deleted("app-nobody"), "no such session");
  // Joined to the sessions folder this key would point outside it; it is answered like an unknown
  // one.
  EXPECT_EQ(deleted("../lock"), "no such session");

  // A run on the real server, held at the model permit while the deletion is tried.
  {
    // Taken before the run is submitted. Otherwise the run could reach the server and finish
    // before the deletion is tried.
    auto model = w.agent->try_acquire_model();
    ASSERT_TRUE(model);
    auto id = w.agent->runs().submit("app-busy", {"Hello"}, run::Origin::app());
    ASSERT_TRUE(id.has_value());
    auto busy = w.sessions->get(session::SessionKey::parse("app-busy").value()).value();
    ASSERT_TRUE(eventually([&] { return busy->running(); }));
    EXPECT_EQ(deleted("app-busy"), "a run is in progress on this session");
    // A writer holding the turn alone counts the same.
    model.reset();
    // The freed permit lets the run go to its end. The turn can't be taken below until the run has
    // let go of it.
    ASSERT_TRUE(eventually([&] { return !busy->running(); })) << server->log();
    // Held to the end of this block and then given back, which the later deletion of app-busy
    // needs.
    auto turn = busy->turn_permit().try_acquire();
    ASSERT_TRUE(turn);
    EXPECT_EQ(deleted("app-busy"), "a run is in progress on this session");
  }
  EXPECT_TRUE(fs::exists(session_file("app-busy")));

  // Two approvals waiting: nothing moves.
  auto waiting = w.sessions->get_or_create(session::SessionKey::parse("app-wait").value()).value();
  // A written row gives the session its file; app-memory below gets no row and has none.
  ASSERT_TRUE(waiting->transcript().append(transcript::NewRow::user("hi", "run-1", run::Origin::app())));
  for (const char* path : {"a.md", "b.md"})
    ASSERT_TRUE(w.agent->approvals().enqueue("app-wait", "run-1", "write_file", Json{{"path", path}},
                                             run::Origin::app(), w.host->now()));
  EXPECT_EQ(deleted("app-wait"), "2 approval(s) are waiting on this session");
  EXPECT_TRUE(fs::exists(session_file("app-wait")));

  // Held in memory, its file gone: forgotten, and announced.
  ASSERT_TRUE(w.sessions->get_or_create(session::SessionKey::parse("app-memory").value()));
  ASSERT_FALSE(fs::exists(session_file("app-memory")));
  (void)events_of_type(sub, "session_deleted");
  EXPECT_EQ(deleted("app-memory"), "ok");
  // The queue was emptied just before the deletion, so the single event is this deletion's.
  auto announced = events_of_type(sub, "session_deleted");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["session"], "app-memory");
  EXPECT_EQ(deleted("app-memory"), "no such session");

  // A normal session goes to the Trash with its record.
  EXPECT_EQ(deleted("app-busy"), "ok");
  EXPECT_FALSE(fs::exists(session_file("app-busy")));
  EXPECT_TRUE(fs::exists(trash / "files" / "app-busy.jsonl"));
  EXPECT_TRUE(fs::exists(trash / "info" / "app-busy.jsonl.trashinfo"));
  // Two layers: the lookup itself succeeds, and the session it returns is null.
  EXPECT_FALSE(w.sessions->get(session::SessionKey::parse("app-busy").value()).value());

  // A Trash that refuses: the session and its file stay, and its text is the answer.
  (void)events_of_type(sub, "session_deleted");
  auto kept = w.sessions->get_or_create(session::SessionKey::parse("app-kept").value()).value();
  ASSERT_TRUE(kept->transcript().append(transcript::NewRow::user("hi", "run-2", run::Origin::app())));
  // A plain file takes the place of the Trash folder, so the folders files and info can't be made
  // beneath it.
  fs::remove_all(trash);
  write_file(trash, "not a folder");
  const auto refused = deleted("app-kept");
  // The wording comes from the system and may differ between machines, so it is checked for being
  // there, not for its text.
  EXPECT_NE(refused, "ok");
  EXPECT_FALSE(refused.empty());
  EXPECT_TRUE(fs::exists(session_file("app-kept")));
  EXPECT_TRUE(w.sessions->get(session::SessionKey::parse("app-kept").value()).value());
  EXPECT_TRUE(events_of_type(sub, "session_deleted").empty());
}

// Dropping an address's mail whose save fails still empties the index in memory, and the
// event says the file is behind.
TEST(GoogleAccounts, ADropWhoseSaveFailsIsAnnounced) {
  World w;
  w.host->clock = kNow;
  w.open();
  auto index = w.agent->accounts().mail_index();
  ASSERT_TRUE(index);
  put_mail(*index, "bob@example.com", 2);
  // A folder with something in it now stands at the index's path, so the file can neither be
  // written nor be replaced by a rename. The old file goes first, as a folder can't be created
  // over it.
  fs::remove(index->path());
  fs::create_directories(index->path() / "kept");
  auto sub = w.agent->subscribe();
  ASSERT_TRUE(w.agent->accounts().forget_google("bob@example.com"));
  EXPECT_EQ(index->status().messages, 0u);
  auto told = events_of_type(sub, "mail_index");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["busy"], false);
  EXPECT_TRUE(told[0]["status"].contains("save_error")) << told[0];
}

// A save that fails the way the last one did still leaves the counts changed: the drop
// is announced all the same.
TEST(GoogleAccounts, ADropThatFailsLikeTheLastSaveIsAnnounced) {
  World w;
  w.host->clock = kNow;
  w.open();
  auto index = w.agent->accounts().mail_index();
  ASSERT_TRUE(index);
  put_mail(*index, "bob@example.com", 2);
  put_mail(*index, "carol@example.com", 3);
  fs::remove(index->path());
  fs::create_directories(index->path() / "kept");
  // The first drop meets the blocked path and records the cause that the second must repeat.
  ASSERT_TRUE(w.agent->accounts().forget_google("bob@example.com"));
  const auto cause = index->status().save_error;
  ASSERT_TRUE(cause);
  const auto changes = index->save_changes();
  // Subscribed after the first drop, so the one event counted below belongs to the second.
  auto sub = w.agent->subscribe();
  ASSERT_TRUE(w.agent->accounts().forget_google("carol@example.com"));
  EXPECT_EQ(index->status().save_error, cause) << "the same cause";
  // This counter doesn't move when the same failure comes again, so it alone can't tell that the
  // counts changed: of 2 + 3 messages, 3 were left after bob and 0 after carol.
  EXPECT_EQ(index->save_changes(), changes);
  auto told = events_of_type(sub, "mail_index");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["status"]["messages"], 0) << told[0];
  EXPECT_TRUE(told[0]["status"].contains("save_error")) << told[0];
}

TEST(GoogleAccounts, ShareUnshareForgetAndAnnounce) {
  World w;
  w.host->clock = kNow;
  w.open();
  GoogleRoster roster;
  auto index = w.agent->accounts().mail_index();
  ASSERT_TRUE(index);
  w.agent->accounts().set_google(roster.accounts);
  auto boxes = empty_mailboxes(w.dir.path() / "mirrors");
  // A scan of empty mailboxes marks the index as scanned, so that the share below can be seen to
  // clear the mark.
  ASSERT_TRUE(index->scan(*boxes, {}, w.host->now()));
  ASSERT_TRUE(index->scanned());
  auto sub = w.agent->subscribe();

  auto shared =
      w.agent->accounts().share_google("ann@example.com", korvelith_core::SecretString("refresh"), {"gmail.readonly"});
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  EXPECT_EQ(*shared, (tools::google::AccountInfo{"ann@example.com", {"gmail.readonly"}, kNow, false}));
  EXPECT_FALSE(index->scanned()) << "the new account's mirror is read on the next scan";
  // Sharing also wakes the mail work; take finds the wakeup waiting.
  EXPECT_TRUE(w.agent->mail_work().mail_wakeup().take());
  EXPECT_EQ(w.agent->status()["google_accounts"][0]["email"], "ann@example.com");
  EXPECT_EQ(w.agent->status()["mail_index"]["enabled"], true);

  // Never shared: false, and nothing announced.
  put_mail(*index, "bob@example.com", 4);
  EXPECT_EQ(w.agent->accounts().unshare_google("bob@example.com"), false);
  EXPECT_EQ(index->status().messages, 4u);
  // The subscription is older than the share, so this shows that the share sent no such event
  // either.
  EXPECT_TRUE(events_of_type(sub, "mail_index").empty());
  // Forgetting purges the address's mail all the same.
  ASSERT_TRUE(w.agent->accounts().forget_google("Bob@Example.com"));
  EXPECT_EQ(index->status().messages, 0u);
  EXPECT_EQ(events_of_type(sub, "mail_index").size(), 1u);

  put_mail(*index, "ann@example.com", 2);
  // Unlike bob, ann is in the roster, so unsharing returns true and drops her 2 messages from the
  // count.
  EXPECT_EQ(w.agent->accounts().unshare_google("ann@example.com"), true);
  EXPECT_EQ(index->status().messages, 0u);
  EXPECT_FALSE(index->get("ann@example.com-0")) << "withheld entries are listed nowhere";
  auto changed = events_of_type(sub, "mail_index");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["busy"], false);
  EXPECT_TRUE(roster->list().empty());

  ASSERT_TRUE(w.agent->accounts().share_google("cy@example.com", korvelith_core::SecretString("r"), {}));
  roster->mark_needs_reshare("cy@example.com");
  w.agent->accounts().announce_broken_google();
  auto broken = events_of_type(sub, "google_account");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0]["email"], "cy@example.com");
  EXPECT_EQ(broken[0]["needs_reshare"], true);
  EXPECT_FALSE(broken[0].contains("session"));
  // Announcing took the mark off the account, which is why the second call below has nothing to
  // tell.
  EXPECT_TRUE(roster->take_needing_reshare().empty());
  w.agent->accounts().announce_broken_google();
  EXPECT_TRUE(events_of_type(sub, "google_account").empty());
}
