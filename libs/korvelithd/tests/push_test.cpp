// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Push for a daemon instance: which runs and decisions the watcher pushes, what the
// start-up says and does for each configuration and key, and the watcher's pushes reaching
// the push-service stand-in.

#include "korvelithd/assistant/push.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_agent/channels/apns_channel.hpp>
#include <korvelith_agent/channels/devices.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent_testing/apns_standin.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelithd/state.hpp"
#include "support/daemon_harness.hpp"

namespace {

namespace apns = korvelith_agent::channels::apns;
namespace events = korvelith_agent::events;
namespace push = korvelithd::assistant::push;
namespace run = korvelith_agent::run;
using apns_standin::Json;
using daemon_test::make_state;
using korvelith_agent::approvals::Outcome;
using korvelith_agent::oai::Role;
using korvelith_testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// The defaults give an app-origin run in session "s", which is what the table tests need for a run
// that may be pushed. A case that is about another origin or session overrides just that argument.
events::AgentEvent started(std::string run_id, run::Origin origin = run::Origin::app(), std::string session = "s") {
  return {session, run_id, {events::EventKind::RunStarted{std::move(origin)}}};
}
// Only role and content are set on the row; the rest keeps its defaults. The role matters because
// user and tool rows travel as the same event kind as replies, and the table has to tell them
// apart.
events::AgentEvent said(std::string run_id, std::string text, Role role = Role::Assistant, std::string session = "s") {
  korvelith_agent::transcript::TranscriptRow row;
  row.role = role;
  row.content = std::move(text);
  return {session, run_id, {events::EventKind::Message{row}}};
}
// The session is optional here, unlike in the other builders, so that a case can send a finish
// that names no session. The defaults describe a run that completed and was not suppressed.
events::AgentEvent finished(std::string run_id, run::RunStop stop = {run::RunStop::Completed{}}, bool suppressed = false,
                            std::optional<std::string> session = "s") {
  return {std::move(session), run_id, {events::EventKind::RunFinished{std::move(stop), std::nullopt, suppressed}}};
}
// An approval's resolution carries no run id, so it cannot be tied to a tracked run. That is why
// the cases using it need no started event before it.
events::AgentEvent resolved(std::string id, Outcome outcome, std::string session = "s") {
  return {session, std::nullopt, {events::EventKind::ApprovalResolved{std::move(id), outcome}}};
}

TEST(PushWatcher, OnlyTheFinalReplyOfAnAppRunThatEndedWellAndIsNotWatchedIsPushed) {
  using Events = std::vector<events::AgentEvent>;
  // Each case feeds its events in order to a fresh table. Only the last event may call for a push,
  // so `last` is compared with that one result and every earlier event must yield nothing.
  struct Row {
    std::string what;
    Events events;
    std::optional<push::WatcherPush> last;  // what the last event calls for
  };
  const push::WatcherPush reply = push::ReplyPush{"s", "Done."};
  // Some cases pin finer rules. A blank message does not replace the reply before it: after
  // "First.", "  Second.\n" and " \n " the push is "  Second.\n", with its whitespace kept. The
  // no-reply marker is recognised in either case and with a trailing full stop or backticks around
  // it. A second start under the same id replaces the first, so the job's origin decides and the
  // earlier "Done." is not pushed.
  const std::vector<Row> rows = {
      {"completed", {started("r"), said("r", "Done."), finished("r")}, reply},
      {"at the iteration limit", {started("r"), said("r", "Done."), finished("r", {run::RunStop::MaxIterations{}})}, reply},
      {"the later of two messages, untrimmed",
       {started("r"), said("r", "First."), said("r", "  Second.\n"), said("r", " \n "), finished("r")},
       push::ReplyPush{"s", "  Second.\n"}},
      {"cancelled", {started("r"), said("r", "Done."), finished("r", {run::RunStop::Cancelled{}})}, std::nullopt},
      {"failed", {started("r"), said("r", "Done."), finished("r", {run::RunStop::Error{"boom"}})}, std::nullopt},
      {"suppressed", {started("r"), said("r", "Done."), finished("r", {run::RunStop::Completed{}}, true)}, std::nullopt},
      {"NO_REPLY.", {started("r"), said("r", "NO_REPLY."), finished("r")}, std::nullopt},
      {"`no_reply`", {started("r"), said("r", "`no_reply`"), finished("r")}, std::nullopt},
      {"only blank messages", {started("r"), said("r", " \n\t"), finished("r")}, std::nullopt},
      {"no assistant message", {started("r"), said("r", "hello", Role::User), said("r", "out", Role::Tool), finished("r")},
       std::nullopt},
      {"a job's run", {started("r", run::Origin::job("j")), said("r", "Done."), finished("r")}, std::nullopt},
      {"the heartbeat's run", {started("r", run::Origin::heartbeat()), said("r", "Done."), finished("r")}, std::nullopt},
      {"a resumed run", {started("r", run::Origin::approval_resume("apv-1")), said("r", "Done."), finished("r")},
       std::nullopt},
      {"started before the watcher", {said("r", "Done."), finished("r")}, std::nullopt},
      {"a finish without a session",
       {started("r"), said("r", "Done."), finished("r", {run::RunStop::Completed{}}, false, std::nullopt)}, std::nullopt},
      {"restarted with the same id by a job", {started("r"), said("r", "Done."), started("r", run::Origin::job("j")),
                                               finished("r")},
       std::nullopt},
      {"a watched session", {started("r", run::Origin::app(), "watched"), said("r", "Done.", Role::Assistant, "watched"),
                             finished("r", {run::RunStop::Completed{}}, false, "watched")},
       std::nullopt},
      {"an outcome in a watched session", {resolved("apv-1", Outcome::Denied, "watched")},
       push::OutcomePush{"apv-1", Outcome::Denied}},
      {"an expiry", {resolved("apv-2", Outcome::Expired)}, push::OutcomePush{"apv-2", Outcome::Expired}},
  };
  // Being watched silences replies only; the outcome case in the session "watched" still expects
  // its push.
  auto watching = [](std::string_view session) { return session == "watched"; };
  for (const auto& row : rows) {
    push::RunTable table;
    std::optional<push::WatcherPush> got;
    for (std::size_t i = 0; i < row.events.size(); ++i) {
      got = table.handle(row.events[i], watching);
      if (i + 1 < row.events.size()) EXPECT_FALSE(got) << row.what << " at event " << i;
    }
    EXPECT_EQ(got, row.last) << row.what;
    // A finish must drop the run's entry even when nothing is pushed, as for a cancelled run or
    // one in a watched session. Otherwise such runs would pile up until the limit forced out live
    // ones.
    EXPECT_EQ(table.size(), 0u) << row.what;
  }
}

TEST(PushWatcher, PastTheLimitOnlyTheOldestRunsAreForgotten) {
  push::RunTable table;
  auto none = [](std::string_view) { return false; };
  // The `<=` is deliberate: it starts kMaxRuns + 1 runs, one more than the table holds, and
  // starting the last one pushes out r0. No run is finished in the loop, so nothing else shrinks
  // the table.
  for (std::size_t i = 0; i <= push::RunTable::kMaxRuns; ++i) {
    const std::string id = "r" + std::to_string(i);
    EXPECT_FALSE(table.handle(started(id), none));
    EXPECT_FALSE(table.handle(said(id, "reply " + id), none));
  }
  EXPECT_EQ(table.size(), push::RunTable::kMaxRuns);
  // r0 has been forgotten, so its finish finds no reply and removes no entry. Only the finishes of
  // r1 and r256 shrink the table, hence kMaxRuns - 2 at the end.
  EXPECT_FALSE(table.handle(finished("r0"), none));
  EXPECT_EQ(table.handle(finished("r1"), none), (push::WatcherPush{push::ReplyPush{"s", "reply r1"}}));
  // The literal id needs kMaxRuns to be at least 256. With a smaller limit the loop would never
  // start r256, and this finish would yield nothing.
  EXPECT_EQ(table.handle(finished("r256"), none), (push::WatcherPush{push::ReplyPush{"s", "reply r256"}}));
  EXPECT_EQ(table.size(), push::RunTable::kMaxRuns - 2);
}

// The agent's world and a daemon state, with standard error kept for the start-up's lines.
struct StartUp {
  // Members are built before this body runs, so standard error is already captured when the world
  // opens. They are destroyed in reverse order, which lets the state go before the world whose
  // agent it was given.
  StartUp() {
    w.open(run_fixture::no_heartbeat());
    state->set_assistant(w.agent);
    state->daemon_id = "daemon-7";
  }
  std::expected<void, std::string> start(const apns::ApnsConfig& config) {
    // The setting is in place only while start_with runs, so `ca` has to be filled in before
    // start() is called.
    korvelith_testing::ScopedEnv trust(apns::kCaFileSetting, ca);
    return push::start_with(*state, w.agent, config);
  }
  run_fixture::World w;
  std::shared_ptr<korvelithd::state::AppState> state = make_state("k");
  korvelith_testing::StderrToFile err;
  std::string ca;
};

class FailingSecrets : public korvelith_agent::host::MemorySecretStore {
 public:
  // Only reading fails. The error's text must come through in what start-up returns, as "read
  // apns-key secret: the vault is locked".
  std::expected<std::optional<korvelith_core::SecretString>, korvelith_agent::util::IoError> get(
      std::string_view) const override {
    return std::unexpected(korvelith_agent::util::IoError::other("the vault is locked"));
  }
};

TEST(PushStartUp, EachConfigurationAndKeyHasItsOutcome) {
  const auto key = apns_standin::make_key();
  const std::string off_settings = "[korvelithd] apns: [assistant.apns] needs key_id, team_id and topic; push is off";
  const std::string off_key =
      "[korvelithd] apns: no key (set key_file, or put the .p8 in the secret store as `apns-key`); push is off";
  korvelith_testing::TempDir files;
  const auto key_file = korvelith_testing::write_file(files / "AuthKey.p8", key.pem).string();
  const auto not_a_key = korvelith_testing::write_file(files / "junk.p8", "not a key!").string();
  // A directory opens the way to a read error that does not depend on permissions; a file with its
  // read bits removed would still be readable to root.
  std::filesystem::create_directories(files / "folder.p8");
  // Builds a configuration with every required setting, leaving the key's source as the one thing
  // that varies. No device is registered in these cases, so nothing has to listen at the address.
  auto full = [](std::optional<std::string> file) {
    apns::ApnsConfig c;
    c.key_file = std::move(file);
    c.key_id = "K";
    c.team_id = "T";
    c.topic = "org.example";
    c.api_base = "https://127.0.0.1:9";
    return c;
  };
  // One setting is enough to count as configured: an empty configuration is passed over silently,
  // while this one gets the line about the missing settings.
  apns::ApnsConfig only_base;
  only_base.api_base = "https://127.0.0.1:9";
  // The key file is good, so the address is the only thing left for start-up to refuse.
  apns::ApnsConfig plain_base = full(key_file);
  plain_base.api_base = "http://push.example.org";

  enum class Secret { None, Good, Junk, Failing };
  // There are three kinds of result: push on, push off with success, and an error. Errors come
  // back to the caller and are not also printed, so those cases expect no apns line. Only a prefix
  // of the error is compared because some messages end in detail from a lower layer.
  struct Row {
    std::string what;
    apns::ApnsConfig config;
    Secret secret;
    std::optional<std::string> error;  // a prefix; none: success
    std::string line;                  // on standard error; empty: none of the apns lines
    bool on;
  };
  // The file takes precedence in both directions: a good file works beside a junk secret, and a
  // junk file fails even though a good secret is there to fall back on.
  const std::vector<Row> rows = {
      {"no table", {}, Secret::Good, std::nullopt, "", false},
      {"only api_base", only_base, Secret::Good, std::nullopt, off_settings, false},
      {"no key anywhere", full(std::nullopt), Secret::None, std::nullopt, off_key, false},
      {"the key from the secret store", full(std::nullopt), Secret::Good, std::nullopt,
       "[korvelithd] apns: pushing to 0 registered device(s)", true},
      {"the file wins over the secret", full(key_file), Secret::Junk, std::nullopt,
       "[korvelithd] apns: pushing to 0 registered device(s)", true},
      {"the file is read even with a good secret", full(not_a_key), Secret::Good, "APNs key is not PEM/base64: ", "",
       false},
      {"an unreadable file", full((files / "folder.p8").string()), Secret::Good,
       "read [assistant.apns] key_file " + (files / "folder.p8").string() + ": ", "", false},
      {"the secret store fails", full(std::nullopt), Secret::Failing, "read apns-key secret: the vault is locked", "",
       false},
      {"a junk secret", full(std::nullopt), Secret::Junk, "APNs key is not PEM/base64: ", "", false},
      {"a plain-http base elsewhere", plain_base, Secret::None,
       "[assistant.apns] api_base must be an https address (plain http only to a loopback host): http://push.example.org",
       "", false},
  };
  for (const auto& row : rows) {
    StartUp s;
    // The store is swapped or filled before start(), since start-up is when the key is looked up.
    if (row.secret == Secret::Failing) s.w.host->secret_store = std::make_shared<FailingSecrets>();
    if (row.secret == Secret::Good) ASSERT_TRUE(s.w.host->secrets().set("apns-key", korvelith_core::SecretString(key.pem)));
    if (row.secret == Secret::Junk) ASSERT_TRUE(s.w.host->secrets().set("apns-key", korvelith_core::SecretString("not base64!")));
    auto started = s.start(row.config);
    if (row.error) {
      // This has to stop the test on failure, because reading error() from an expected that holds
      // a value is undefined.
      ASSERT_FALSE(started) << row.what;
      EXPECT_THAT(started.error(), ::testing::StartsWith(*row.error)) << row.what;
    } else {
      // The streamed error() is evaluated only when the expectation fails, which is exactly when
      // there is an error to read.
      EXPECT_TRUE(started) << row.what << ": " << started.error();
    }
    // The registry is there whatever came of push.
    EXPECT_NE(s.state->devices(), nullptr) << row.what;
    EXPECT_EQ(s.state->apns() != nullptr, row.on) << row.what;
    // The channel must be registered with the router exactly when push is on, so a start that
    // failed or stayed off leaves no owner channel behind.
    EXPECT_EQ(s.w.agent->router().owner_channel_ids(), row.on ? std::vector<std::string>{"apns"} : std::vector<std::string>{})
        << row.what;
    const std::string text = s.err.text();
    if (row.line.empty()) EXPECT_THAT(text, Not(HasSubstr("apns:"))) << row.what;
    else EXPECT_THAT(text, HasSubstr(row.line + "\n")) << row.what;
    s.state->begin_shutdown();
  }
}

TEST(PushStartUp, TheWatcherPushesRepliesAndOutcomesAndSaysWhatFailed) {
  const auto key = apns_standin::make_key();
  // Declared before the start-up fixture, so it is destroyed after it and stays up for as long as
  // the daemon state exists.
  apns_standin::StandIn service(key);
  ASSERT_TRUE(service.ok());
  StartUp s;
  s.ca = service.ca_file().string();
  namespace devices = korvelith_agent::channels::devices;
  {
    // The devices are registered through a separate registry on the same path, closed before
    // start-up. The "2 registered device(s)" line then shows that start-up read them from disk.
    auto registry = devices::DeviceRegistry::open(s.w.host->state_dir() / "devices.json");
    for (auto [id, digit, replies] : {std::tuple{"phone", 'a', true}, std::tuple{"pad", 'b', false}}) {
      devices::Registration r;
      r.device_id = id;
      r.name = id;
      // The tokens differ in their digit, so a request can be traced to its device: all 'a' is the
      // phone, all 'b' the pad, which has replies turned off.
      r.apns_token = std::string(64, digit);
      r.prefs.replies = replies;
      ASSERT_TRUE(registry->register_device(r, "2026-01-01T00:00:00Z"));
    }
  }
  ASSERT_TRUE(s.w.host->secrets().set("apns-key", korvelith_core::SecretString(key.pem)));
  apns::ApnsConfig config;
  config.key_id = service.key_id;
  config.team_id = service.team_id;
  config.topic = service.topic;
  config.api_base = service.base();
  ASSERT_TRUE(s.start(config));
  EXPECT_THAT(s.err.text(), HasSubstr("[korvelithd] apns: pushing to 2 registered device(s)\n"));

  // A reply reaches the one device that wants replies; an outcome reaches both.
  for (const auto& e : {started("r1"), said("r1", "All done."), finished("r1")}) s.w.agent->emit(e);
  // Waiting for the reply's request before emitting the outcome fixes the order, so requests[0] is
  // the reply. The outcome then adds one request for each device, giving three.
  ASSERT_TRUE(eventually([&] { return service.requests().size() == 1; })) << service.log();
  s.w.agent->emit(resolved("apv-0123456789abcdef", Outcome::Approved));
  ASSERT_TRUE(eventually([&] { return service.requests().size() == 3; })) << service.log();
  auto requests = service.requests();
  EXPECT_EQ(requests[0]["token"], std::string(64, 'a'));
  EXPECT_EQ(requests[0]["body"]["korvelith"], (Json{{"type", "reply"}, {"daemon_id", "daemon-7"}, {"session", "s"}}));
  EXPECT_EQ(requests[0]["body"]["aps"]["alert"]["body"], "All done.");
  // Both outcome requests are checked alike, without assuming which device comes first. APNs
  // requires priority 5 for background pushes.
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i]["push_type"], "background");
    EXPECT_EQ(requests[i]["priority"], "5");
    EXPECT_EQ(requests[i]["body"]["korvelith"]["outcome"], "approved");
  }
  for (const auto& r : requests) EXPECT_EQ(r["problems"], Json::array()) << r;

  // While a device follows the session live its replies stay unpushed; a failure is said.
  {
    // The returned handle is held to the end of this block, so session "s" counts as watched when
    // r2 finishes.
    auto watch = s.state->watch("s");
    for (const auto& e : {started("r2"), said("r2", "Quiet."), finished("r2")}) s.w.agent->emit(e);
    // The refusal is tied to the pad's token and set before the outcome is emitted, so that push
    // is the one that meets it.
    service.script({{std::string(64, 'b'), Json::array({{{"status", 400}, {"reason", "BadTopic"}}})}});
    s.w.agent->emit(resolved("apv-1", Outcome::Denied));
    // Waits for the printed line and not for a request count, because the failure can only be
    // reported once the service has answered.
    ASSERT_TRUE(eventually([&] { return s.err.text().find("[korvelithd] apns: pad: BadTopic\n") != std::string::npos; }))
        << s.err.text();
  }
  requests = service.requests();
  // Three earlier requests plus two for the denial make five; a reply push for r2 would have made
  // six.
  ASSERT_EQ(requests.size(), 5u) << requests;
  for (int i : {3, 4}) EXPECT_EQ(requests[i]["body"]["korvelith"]["type"], "approval_resolved");
  s.state->begin_shutdown();
}

}  // namespace
