// The assistant's conversation, approval, job, memory and decision-probe commands as the
// owner drives them: korvelithctl's shell on a home of its own, with the real
// llama-server on the tiny model, or a scripted model server of this test process named
// as a remote model (for tool calls that wait for the owner, and chosen first-token
// probabilities).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/state/approvals.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = run_fixture;
using korvelith_testing::CtlSession;
using korvelith_testing::TempDir;
using Json = nlohmann::json;
using std::chrono::seconds;

// The shared ground for tests that drive the assistant through a CtlSession. Each test gets its
// own home, one granted folder and both kinds of model, and picks one by passing local_prefs or
// scripted_prefs to open.
class ConversationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(model.parent_path());
    // Room for the assistant's whole prompt.
    tiny_gguf::make_tiny_model(model, 1, tiny_gguf::ChatTemplate::ChatML, 4096);
    // The folder must exist before the grant is written, since fs::canonical throws on a missing
    // path. The grant holds the canonical form, and the tests build their paths and tool arguments
    // the same way.
    fs::create_directories(work);
    korvelith_testing::write_file(home / ".korvelith-native/authorized-roots.json",
                                  Json{{"approved", {fs::canonical(work).string()}}}.dump());
    // The real server, with replies cut short: the tiny model's noise would otherwise run
    // to the end of its context.
    korvelith_testing::write_file(llama, "#!/bin/sh\nexec '" +
                                             (korvelith_testing::sidecar_dir() / "llama-server").string() +
                                             "' \"$@\" -n 8\n");
    // The script is started as a program and so needs its execute bit. Its exec replaces the
    // shell, so the process that was started becomes the server itself and no shell stays in
    // between.
    fs::permissions(llama, fs::perms::owner_all);
  }

  // Points the assistant's state and its llama-server into the test's home, so a test can read
  // state files directly and the wrapper script is used in place of the plain server.
  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + (home / "state").string(),
                                     "KORVELITH_LLAMA_SERVER=" + llama.string()};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }
  // The heartbeat is off, so no run starts but those the test asks for.
  Json local_prefs() const {
    return Json{{"prefs", {{"model", {{"kind", "llama_cpp"}, {"path", model.string()}}}, {"heartbeat_every", "off"}}}};
  }
  // Here the heartbeat must be off for a further reason: a run of its own would take the next
  // scripted reply and leave the test's run without it.
  Json scripted_prefs() const {
    return Json{{"prefs",
                 {{"model", {{"kind", "remote"}, {"provider_id", "scripted"}, {"base_url", server.base_url()},
                             {"model", "scripted"}}},
                  {"heartbeat_every", "off"}}}};
  }
  // A send right after a run's last event can find the run's slot not yet let go.
  static Json send_when_free(CtlSession& s, const Json& args) {
    Json reply;
    // Asks again only while the error begins with "run_in_progress: ". A reply with "ok" has no
    // "err", so the default empty text ends the loop, and any other error ends it too and is
    // reported below. A refused send starts no run, so repeating it does not send the message
    // twice.
    korvelith_testing::eventually([&] {
      s.send("assistant_send", args.dump());
      reply = s.reply(seconds(60));
      return reply.value("err", "").rfind("run_in_progress: ", 0) != 0;
    });
    EXPECT_TRUE(reply.contains("ok")) << args << ": " << reply;
    // Gives null when the send was refused, after the check above has marked the test as failed.
    return reply.value("ok", Json());
  }
  // The next assistant event of this type (and run, when given).
  static Json event(CtlSession& s, const std::string& type, const std::string& run = "", seconds limit = seconds(60)) {
    // An empty run id matches any run, which suits events whose run the test has no id for.
    // Callers check the result for null, so an event that does not come in time fails there.
    return s.event(
        "assistant:event",
        [&](const Json& e) { return e.value("type", "") == type && (run.empty() || e.value("run_id", "") == run); },
        limit);
  }
  // The prefs go in first, because the open needs to know which model to use. A configure with
  // nothing open only saves them and answers null.
  void open(CtlSession& s, const Json& prefs) {
    EXPECT_EQ(s.ok("assistant_configure", prefs), nullptr);
    EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  }
  // The path is relative to the granted root. The ids only have to differ between calls, as in c1
  // and c2.
  korvelith_agent::oai::ToolCall write(const std::string& id, const std::string& name) const {
    return rf::call(id, "write_file",
                    {{"root", fs::canonical(work).string()}, {"path", name}, {"content", "from the assistant"}});
  }

  // The order matters: the paths below are built from this directory, and members are destroyed in
  // reverse, so the scripted server is gone before its home is removed.
  TempDir home;
  fs::path model = home / ".config/korvelith/models/org/tiny.gguf";
  fs::path work = home / "work";
  fs::path llama = home / "bin/llama-server";
  rf::ScriptedServer server;
};

// A host that counts its calls of the clock and the Trash, and those of them made on one
// of the runtime's threads.
class ThreadNotingHost : public rf::TestHost {
 public:
  using rf::TestHost::TestHost;
  // The note is taken on the calling thread before the base class does its work, since the thread
  // is what the test is about.
  korvelith_agent::clock::LocalTime now() const override {
    note();
    return rf::TestHost::now();
  }
  std::expected<void, korvelith_agent::util::IoError> discard(const fs::path& path) override {
    note();
    return rf::TestHost::discard(path);
  }
  // Atomic because calls can come from several threads at once, and mutable because now() is const
  // and still has to count.
  mutable std::atomic<int> calls{0}, on_runtime{0};

 private:
  // Asks about the current thread, so it must be called directly in the overriding method and not
  // be handed to another thread.
  void note() const {
    ++calls;
    if (korvelith_core::rt::on_runtime_thread()) ++on_runtime;
  }
};

}  // namespace

// Runs two commands through the core, one that needs the clock and one that needs the Trash, and
// checks on which threads the agent reached its host.
TEST(AssistantCommandThreads, TheAgentsDiskWorkRunsOffTheRuntimesThreads) {
  TempDir home;
  // Both variables are set before the core is built, so what it looks up in the environment while
  // starting is already the test's home.
  korvelith_testing::ScopedEnv home_env("HOME", home.path().string());
  korvelith_testing::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local/share").string());
  korvelith_lib::Core core;
  rf::World w;
  auto host = std::make_shared<ThreadNotingHost>(w.dir.path());
  // The host has to be in place before the open, which builds the agent that will use it.
  w.host = host;
  w.open(rf::no_heartbeat());
  auto old = w.sessions->get_or_create(korvelith_agent::session::SessionKey::parse("old").value()).value();
  // Gives the session a transcript with a row in it, so the deletion further down has a file to
  // put in the Trash.
  ASSERT_TRUE(old->transcript().append(korvelith_agent::transcript::NewRow::note("kept a while", "run-0")));
  auto state = core.app().state<korvelith_lib::assistant::AssistantState>();
  // The agent is installed directly, without the open command, so the commands below work on the
  // one whose host does the counting.
  ASSERT_TRUE(state->install_open(state->closes(), {w.agent, {}, {}}));

  auto created = core.call_blocking(
      "assistant_jobs_create", {{"job", {{"name", "Water"}, {"prompt", "Remind me"}, {"schedule", {{"every", "1h"}}}}}});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto deleted = core.call_blocking("assistant_session_delete", {{"key", "old"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  // Guards the check after it: if the commands never reached the host, the runtime count would be
  // zero as well and prove nothing.
  EXPECT_GE(host->calls.load(), 2);
  EXPECT_EQ(host->on_runtime.load(), 0);
  // Locals are destroyed in reverse, so the world would go before the core. Shutting down first
  // stops the core while the agent's world still exists.
  core.shutdown();
}

// A core and an opened agent not yet installed in it, on a home of their own.
class AssistantInstall : public ::testing::Test {
 protected:
  void SetUp() override { w.open(rf::no_heartbeat()); }
  // Runs before the members are destroyed. The world is declared after the core and so goes first,
  // which makes the explicit shutdown necessary here as well.
  void TearDown() override { core.shutdown(); }

  // The order of these members is the order of the set-up: home, then environment, then the core
  // that reads it, then the world and the state taken from the core.
  TempDir home;
  korvelith_testing::ScopedEnv home_env{"HOME", home.path().string()};
  korvelith_testing::ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
  korvelith_lib::Core core;
  rf::World w;
  std::shared_ptr<korvelith_lib::assistant::AssistantState> state =
      core.app().state<korvelith_lib::assistant::AssistantState>();
};

// A push that comes while an open is under way finds no agent: the switches it saved reach
// the agent when it is installed, the mail switch and limit among them.
TEST_F(AssistantInstall, APushBeforeTheAgentIsInstalledReachesIt) {
  // Puts something in the index so that it has a file on disk.
  rf::put_mail(*w.agent->accounts().mail_index(), "ann@example.com", 3);
  const auto index_file = w.agent->accounts().mail_index()->path();
  // Without this the last check, that the file is gone, would also pass if it had never been
  // there.
  ASSERT_TRUE(fs::exists(index_file));
  // Only the switches set below differ from the defaults. The follow-up switch is left alone, and
  // the check on its scanner shows that it stays on.
  korvelith_lib::assistant::AssistantPrefs prefs;
  prefs.orders = false;
  prefs.decision_screen = true;
  prefs.mail = false;
  prefs.mail_limit = 500;
  ASSERT_TRUE(state->configure(prefs));
  // Still on after the push: configure did not touch the agent, so the change seen below can only
  // come from the install.
  ASSERT_TRUE(w.agent->order_scanner()->enabled());
  ASSERT_TRUE(state->install_open(state->closes(), {w.agent, {}, {}}));
  EXPECT_FALSE(w.agent->order_scanner()->enabled());
  EXPECT_TRUE(w.agent->follow_up_scanner()->enabled());
  EXPECT_TRUE(w.agent->detection().decision_screen());
  EXPECT_FALSE(w.agent->accounts().mail_index()->enabled());
  EXPECT_EQ(w.agent->accounts().mail_index()->limit(), 500u);
  EXPECT_FALSE(fs::exists(index_file)) << "switched off, the index keeps no mail";
}

// A new limit whose save fails does not keep the agent out: it holds in memory, the index's
// next save writes it, and until then the status the settings show says the index is not
// saved.
TEST_F(AssistantInstall, ALimitThatCannotBeSavedIsShownAndTheAgentGoesIn) {
  auto index = w.agent->accounts().mail_index();
  // More messages than the limit set below: of 120, the 100 that fit remain and 20 are trimmed.
  rf::put_mail(*index, "ann@example.com", 120);
  const auto index_file = index->path();
  fs::remove(index_file);
  // A folder with something in it stands where the file should be. A file can't be renamed over it
  // or written to it, so the save fails whatever rights the test runs with.
  fs::create_directories(index_file / "kept");
  // Subscribed before the install, since the event that tells of the failed save is sent during
  // it.
  auto events = w.agent->subscribe();
  korvelith_lib::assistant::AssistantPrefs prefs;
  prefs.mail_limit = 100;
  ASSERT_TRUE(state->configure(prefs)) << "nothing open: only saved";
  ASSERT_TRUE(state->install_open(state->closes(), {w.agent, {}, {}}));
  // The failed save did not turn the agent away, unlike the failed clearing in
  // SwitchesThatFailKeepTheAgentOut.
  EXPECT_EQ(state->agent(), w.agent);
  EXPECT_EQ(index->limit(), 100u);
  EXPECT_EQ(index->status().messages, 100u) << "trimmed in memory";

  // Asked through the core's command, so this is the answer the settings get and not only the
  // index's own state.
  auto shown = core.call_blocking("assistant_status", Json::object());
  ASSERT_TRUE(shown.has_value()) << shown.error();
  const auto mail = (*shown)["mail_index"];
  ASSERT_TRUE(mail.contains("save_error")) << mail;
  EXPECT_FALSE(mail["save_error"].get<std::string>().starts_with("save mail index")) << "only the cause: " << mail;
  Json told;
  // Takes what is already queued without waiting. Later events overwrite earlier ones, so what
  // remains is the newest word on the mail index.
  while (auto e = events.try_recv())
    if (auto j = Json::parse(e->to_line()); j["type"] == "mail_index") told = j;
  ASSERT_TRUE(told.is_object()) << "the limit's change is broadcast with its failure";
  EXPECT_TRUE(told["status"].contains("save_error")) << told;

  // The next save that succeeds writes the limit, and its event says nothing more of the
  // failure.
  fs::remove_all(index_file);
  // Forgetting the account makes the index save again, and with the folder out of the way the save
  // succeeds and clears the error.
  ASSERT_TRUE(w.agent->accounts().forget_google("ann@example.com"));
  EXPECT_FALSE(index->status().save_error);
  ASSERT_TRUE(fs::is_regular_file(index_file));
  // Emptied first, or the failure event kept from above would pass for a new one.
  told = Json();
  while (auto e = events.try_recv())
    if (auto j = Json::parse(e->to_line()); j["type"] == "mail_index") told = j;
  ASSERT_TRUE(told.is_object()) << "the mended save is broadcast";
  EXPECT_FALSE(told["status"].contains("save_error")) << told;
}

// Switches that cannot be applied to the new agent keep it from being installed: the
// open fails with their text rather than leaving mail the owner switched off.
TEST_F(AssistantInstall, SwitchesThatFailKeepTheAgentOut) {
  const auto index_file = w.agent->accounts().mail_index()->path();
  fs::remove(index_file);
  // Blocks the index's path in the same way as in the limit test, but here the mail is switched
  // off, so the index has to be cleared and not merely saved.
  fs::create_directories(index_file / "kept");
  korvelith_lib::assistant::AssistantPrefs prefs;
  prefs.mail = false;
  ASSERT_TRUE(state->configure(prefs)) << "nothing open: only saved";
  // A limit that can't be saved is only reported, but mail that can't be cleared stops the
  // install, because the owner asked for it to be gone.
  auto installed = state->install_open(state->closes(), {w.agent, {}, {}});
  ASSERT_FALSE(installed);
  // The failure text is optional inside the error, so it is checked before it is read.
  ASSERT_TRUE(installed.error().failure);
  EXPECT_TRUE(installed.error().failure->starts_with("clear mail index: ")) << *installed.error().failure;
  // The agent was not left half installed: the state still has none.
  EXPECT_EQ(state->agent(), nullptr);
}

TEST_F(ConversationCommands, AConversationWithTheRealServerAndTheErrorsAtTheEdge) {
  CtlSession s(env());
  // Closed: every command says so and creates nothing.
  EXPECT_EQ(s.err("assistant_send", {{"key", "main"}, {"content", "hi"}}), "the assistant is not open on this computer");
  EXPECT_EQ(s.err("assistant_sessions"), "the assistant is not open on this computer");
  open(s, local_prefs());

  // The blanks around the text are deliberate. The transcript read below still has them, while a
  // message of blanks alone is refused further down.
  auto sent = s.ok("assistant_send", {{"key", "main"}, {"content", "  Hello there  "}});
  ASSERT_TRUE(sent.contains("run_id")) << sent;
  EXPECT_EQ(sent["session"], "main");
  const std::string run = sent["run_id"];
  auto started = event(s, "run_started", run);
  EXPECT_EQ(started["session"], "main") << started;
  // The real server has to start and load its model within this wait, so it is longer than for
  // scripted runs.
  ASSERT_FALSE(event(s, "run_finished", run, seconds(240)).is_null());

  // The run's slot is let go just after its last event.
  Json read;
  EXPECT_TRUE(korvelith_testing::eventually([&] {
    // A null "after" reads from the start. Further down, passing the last row's number gives an
    // empty list, so the row named is itself left out.
    read = s.ok("assistant_messages", {{"key", "main"}, {"after", nullptr}});
    return read["running"] == false;
  }));
  EXPECT_EQ(read["session"], "main");
  // At least the owner's message and one row of the run's answer. What the tiny model says is
  // noise, so the text is not checked.
  ASSERT_GE(read["messages"].size(), 2u) << read;
  EXPECT_EQ(read["messages"][0]["role"], "user");
  EXPECT_EQ(read["messages"][0]["content"], "  Hello there  ");
  const auto last = read["messages"].back()["seq"];
  EXPECT_EQ(s.ok("assistant_messages", {{"key", "main"}, {"after", last}})["messages"], Json::array());
  // Reading an unknown key is no error and makes no session: the deletion of the same key below
  // still finds none.
  auto fresh = s.ok("assistant_messages", {{"key", "nobody-yet"}});
  EXPECT_EQ(fresh, (Json{{"messages", Json::array()}, {"running", false}, {"session", "nobody-yet"}}));
  EXPECT_EQ(s.ok("assistant_sessions")["sessions"][0]["key"], "main");
  // With no run under way, cancel answers false and is not an error.
  EXPECT_EQ(s.ok("assistant_cancel", {{"key", "main"}}), (Json{{"cancelled", false}, {"session", "main"}}));

  EXPECT_EQ(s.err("assistant_send", {{"key", "main"}, {"content", " \n\t "}}), "empty_message: content is empty");
  EXPECT_EQ(s.err("assistant_send", {{"key", "-x"}, {"content", "hi"}}),
            "bad_session_key: invalid session key \"-x\"");
  // The main session can't be deleted even though it exists and is idle, whereas the next key is
  // refused only because there is no such session.
  EXPECT_EQ(s.err("assistant_session_delete", {{"key", "main"}}), "main_session: the main thread can't be deleted");
  EXPECT_EQ(s.err("assistant_session_delete", {{"key", "nobody-yet"}}), "no_session: no such session");
  // The state is matched with its case, so the capital letter is enough to refuse it.
  EXPECT_EQ(s.err("assistant_approvals", {{"query", {{"state", "Resolved"}}}}),
            "bad_state: state must be pending or resolved, not \"Resolved\"");
  EXPECT_EQ(s.ok("assistant_approvals"), (Json{{"outcome_unknown", Json::array()}, {"pending", Json::array()}}));
  // Asking for a state gives that list alone, while the plain call above gives the pending and
  // unknown ones together.
  EXPECT_EQ(s.ok("assistant_approvals", {{"query", {{"state", "resolved"}, {"session", "x"}}}}),
            (Json{{"resolved", Json::array()}}));
  // The framework's argument error names the command and the key.
  EXPECT_NE(s.err("assistant_send", {{"key", "main"}}).find("content"), std::string::npos);

  // The probe against the real server: letters, or the no-letter message naming a token.
  s.send("assistant_decision_probe");
  // The tiny model's first token can't be foretold, so either outcome passes as long as it has the
  // right form.
  auto probe = s.reply(seconds(240));
  if (probe.contains("ok")) {
    EXPECT_EQ(probe["ok"]["dedicated"], false);
    EXPECT_EQ(probe["ok"]["model"], "tiny");
  } else {
    EXPECT_NE(probe.value("err", "").find("the model didn't answer with an option letter (it began \""),
              std::string::npos)
        << probe;
  }
  EXPECT_EQ(s.end(), 0);
}

// Scripted replies are used up in the order they are pushed, one for each model turn. A run that
// holds a call takes two, the call and the closing text, and a decision starts a resumed run that
// takes one more, so the pushes have to keep step with the runs.
TEST_F(ConversationCommands, HeldCallsWaitForTheOwnersDecision) {
  CtlSession s(env());
  open(s, scripted_prefs());
  const fs::path a = fs::canonical(work) / "a.txt", b = fs::canonical(work) / "b.txt";

  server.push(rf::calls({write("c1", "a.txt")}));
  server.push(rf::text("I asked you first."));
  auto sent = s.ok("assistant_send", {{"key", "ap"}, {"content", "write a"}});
  ASSERT_FALSE(event(s, "approval_requested", sent["run_id"]).is_null());
  // The run ends without waiting for the owner. The call stays behind as a pending approval, and
  // the file is not written yet.
  ASSERT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());
  auto pending = s.ok("assistant_approvals", {{"query", {{"session", "ap"}}}})["pending"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["tool"], "write_file");
  const std::string id = pending[0]["id"];
  EXPECT_FALSE(fs::exists(a));

  // Pushed before the approval, since the resumed run that follows may ask the model at once.
  server.push(rf::text("Done, a.txt is written."));
  auto approved = s.ok("assistant_approve", {{"id", id}});
  EXPECT_EQ(approved["id"], id);
  EXPECT_EQ(approved["outcome"], "approved");
  EXPECT_EQ(approved["result_is_error"], false) << approved;
  // The tool has already run when the command answers, so the file can be looked for without
  // waiting.
  EXPECT_TRUE(fs::exists(a));
  auto resolved = event(s, "approval_resolved");
  EXPECT_EQ(resolved["id"], id);
  // The first run has a run_started of its own, so its id is left out to find the resumed one.
  auto resumed = s.event("assistant:event", [&](const Json& e) {
    return e.value("type", "") == "run_started" && e.value("run_id", "") != sent["run_id"];
  });
  EXPECT_EQ(resumed["session"], "ap");
  EXPECT_EQ(resumed["origin"]["kind"], "approval_resume") << resumed;
  EXPECT_FALSE(event(s, "run_finished", resumed["run_id"]).is_null());
  // A decided approval can't be approved again, so the same call does not run twice.
  EXPECT_EQ(s.err("assistant_approve", {{"id", id}}),
            "approval_not_pending: no pending approval \"" + id + "\" (already decided, or expired)");

  server.push(rf::calls({write("c2", "b.txt")}));
  server.push(rf::text("Waiting."));
  // The resumed run has only just ended, so this send may meet a slot that is still held and is
  // repeated until it is taken.
  sent = send_when_free(s, {{"key", "ap"}, {"content", "write b"}});
  ASSERT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());
  const std::string second = s.ok("assistant_approvals")["pending"][0]["id"];
  server.push(rf::text("Understood, not written."));
  auto denied = s.ok("assistant_deny", {{"id", second}});
  // Nothing ran, so there is neither a result nor an error flag, and both are null rather than
  // empty or false.
  EXPECT_EQ(denied, (Json{{"id", second}, {"outcome", "denied"}, {"result", nullptr}, {"result_is_error", nullptr}}));
  EXPECT_FALSE(fs::exists(b));
  // Its resumed run takes the next script: over before the next one is pushed.
  auto after_deny = s.event("assistant:event", [&](const Json& e) {
    return e.value("type", "") == "run_started" && e["origin"].value("kind", "") == "approval_resume" &&
           e.value("run_id", "") != resumed["run_id"];
  });
  EXPECT_FALSE(event(s, "run_finished", after_deny.value("run_id", "")).is_null());
  auto history = s.ok("assistant_approvals", {{"query", {{"state", "resolved"}}}})["resolved"];
  // One approved and one denied: both kinds of decision are kept in the history.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["by"], "owner");

  // Two calls held in one session keep it from being deleted.
  server.push(rf::calls({write("c3", "c.txt"), write("c4", "d.txt")}));
  server.push(rf::text("Two to approve."));
  sent = s.ok("assistant_send", {{"key", "two"}, {"content", "write c and d"}});
  ASSERT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());
  // The run's slot is let go just after its last event.
  std::string refused;
  // The refusal for a running session can come first. Only once the slot is free does the answer
  // name the two approvals.
  korvelith_testing::eventually([&] {
    refused = s.err("assistant_session_delete", {{"key", "two"}});
    return refused.rfind("run_in_progress: ", 0) != 0;
  });
  EXPECT_EQ(refused, "approvals_pending: 2 approval(s) are waiting on this session");

  // A busy session: the first run holds its model turn until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by the mutex. The first tells the test that the model was asked, the
  // second tells the reply that it may go on.
  bool asked = false, go = false;
  auto held = rf::text("finally");
  // Called when the server starts this reply. The lambda holds references to the locals above, so
  // the test must not leave before the run is over, which the wait for run_finished ensures. The
  // wait inside is bounded, so a test that stops early does not hang the server for good.
  held.on_start = [&] {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, seconds(60), [&] { return go; });
  };
  server.push(std::move(held));
  sent = s.ok("assistant_send", {{"key", "busy"}, {"content", "one"}});
  {
    std::unique_lock lock(mu);
    // Waits until the run is inside its model turn. From here on it can't finish by itself, so the
    // two checks below always meet a busy session.
    ASSERT_TRUE(cv.wait_for(lock, seconds(60), [&] { return asked; }));
  }
  EXPECT_EQ(s.err("assistant_send", {{"key", "busy"}, {"content", "two"}}),
            "run_in_progress: a run is already in progress on this session");
  EXPECT_EQ(s.ok("assistant_messages", {{"key", "busy"}})["running"], true);
  {
    // The flag is set under the lock, or the notify could fall between the waiter's look at the
    // flag and its sleep and be lost.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());
  EXPECT_EQ(s.end(), 0);
}

// The tools a run offers the model, from korvelithctl's shell to the model server's
// request: the folder tools, write_file and bash_exec only while a folder is granted. A
// grant whose folder was replaced since (here by a link) counts as none.
TEST_F(ConversationCommands, TheFolderToolsAndTheShellAreOfferedOnlyWithAGrantedFolder) {
  const std::vector<std::string> folder_tools = {"list_folder",     "read_file",  "read_files", "search_files",
                                                 "search_in_files", "write_file", "bash_exec"};
  // The tool names of the model server's last request.
  auto offered = [&] {
    std::vector<std::string> names;
    // Only the last request counts, and one without a tools field gives an empty list.
    for (const auto& t : server.bodies().back().value("tools", Json::array()))
      names.push_back(t["function"]["name"].get<std::string>());
    return names;
  };
  // Starts a new session each time, so the grant is looked at afresh and nothing from the previous
  // process is left. The session has ended before the request is read.
  auto run_once = [&](const std::string& key) {
    CtlSession s(env());
    open(s, scripted_prefs());
    server.push(rf::text("Noted."));
    auto sent = send_when_free(s, {{"key", key}, {"content", "what is in my folder?"}});
    EXPECT_FALSE(event(s, "run_finished", sent.value("run_id", "")).is_null());
    EXPECT_EQ(s.end(), 0);
    return offered();
  };

  auto granted = run_once("granted");
  for (const auto& name : folder_tools)
    EXPECT_NE(std::ranges::find(granted, name), granted.end()) << name << " missing with a granted folder";

  // The granted path still exists by name but now leads to work-old, so its canonical form is no
  // longer the one in the grant.
  fs::rename(work, home / "work-old");
  fs::create_directory_symlink(home / "work-old", work);
  auto none = run_once("none");
  // An empty list would pass the loop below without proving anything.
  EXPECT_FALSE(none.empty()) << "the run offers its other tools still";
  for (const auto& name : folder_tools)
    EXPECT_EQ(std::ranges::find(none, name), none.end()) << name << " offered without a granted folder";
}

// The organizer tools in a real run: what the model saves reaches the inbox file, the
// owner's views (an inbox event of no session) and the next run's instructions; what it
// proposes waits there as a card.
TEST_F(ConversationCommands, WhatTheModelSavesAndProposesReachesTheInboxAndTheNextPrompt) {
  CtlSession s(env());
  open(s, scripted_prefs());
  // A week ahead, so the commitment lies in the future whenever the test runs.
  const auto due = korvelith_agent::clock::LocalTime::now().plus(std::chrono::hours(24 * 7));
  server.push(rf::calls({rf::call("c1", "save_commitment",
                                  {{"title", "Send the signed lease"},
                                   {"notes", "Landlord asked by Friday"},
                                   {"source", "the owner, in this chat"},
                                   {"due_at", due.rfc3339()}})}));
  server.push(rf::text("Saved."));
  auto sent = send_when_free(s, {{"key", "org"}, {"content", "remind me to send the signed lease"}});
  auto created = event(s, "inbox");
  EXPECT_EQ(created["change"], "created") << created;
  // The inbox belongs to the owner and not to one conversation, so its event carries no session
  // even though a run caused it.
  EXPECT_FALSE(created.contains("session")) << created;
  EXPECT_EQ(created["item"]["title"], "Send the signed lease");
  ASSERT_FALSE(event(s, "run_finished", sent.value("run_id", "")).is_null());
  auto items = s.ok("assistant_inbox_list")["items"];
  ASSERT_EQ(items.size(), 1U) << items;
  EXPECT_EQ(items[0]["id"], created["id"]);
  // Read from disk while the session is still open, so the item was saved at once and not at
  // shutdown.
  EXPECT_NE(korvelith_testing::read_file(home / "state/inbox.json").find("Send the signed lease"), std::string::npos);

  server.push(rf::calls({rf::call("c2", "propose_commitment",
                                  {{"title", "Renew the passport"},
                                   {"why", "It runs out in May"},
                                   {"source", "notes/todo.md"},
                                   {"quote", "- renew passport before May"},
                                   {"kind", "deadline"}})}));
  server.push(rf::text("Proposed."));
  sent = send_when_free(s, {{"key", "org"}, {"content", "anything in my notes?"}});
  // A proposal is announced as "proposed" and not "created", so a view can tell a card from an
  // accepted item.
  EXPECT_EQ(event(s, "inbox")["change"], "proposed");
  ASSERT_FALSE(event(s, "run_finished", sent.value("run_id", "")).is_null());

  // This run uses no tools. It exists for its request, which shows what the earlier two runs left
  // in the instructions.
  server.push(rf::text("All listed."));
  sent = send_when_free(s, {{"key", "org"}, {"content", "what is open?"}});
  ASSERT_FALSE(event(s, "run_finished", sent.value("run_id", "")).is_null());
  const auto messages = server.bodies().back()["messages"];
  ASSERT_FALSE(messages.empty());
  // The first message of the request is the system prompt, where the saved items are listed.
  const std::string system = messages[0].value("content", "");
  EXPECT_NE(system.find("] Commitment: Send the signed lease \u2014 Landlord asked by Friday"), std::string::npos)
      << system;
  // The search for the passport starts at this heading, so it passes only if the card stands below
  // it and not among the accepted commitments.
  const auto cards = system.find("Proposed cards waiting for the owner");
  ASSERT_NE(cards, std::string::npos) << system;
  EXPECT_NE(system.find("Renew the passport", cards), std::string::npos) << system;
  EXPECT_EQ(s.end(), 0);
}

TEST_F(ConversationCommands, AnApprovalCutShortIsShownAndDismissedWithoutRunning) {
  // A decision the last process began and never recorded.
  namespace approvals = korvelith_agent::approvals;
  // Built with the assistant's own types, so the file has the form it would write itself. The
  // one-day expiry lies ahead, so the approval is not shown as unknown merely for being out of
  // date.
  approvals::PendingApproval a;
  a.id = "apv-00000000000000aa";
  a.session = "ap";
  a.run_id = "run-1-000001";
  a.tool = "write_file";
  a.args = Json{{"root", fs::canonical(work).string()}, {"path", "a.txt"}, {"content", "x"}};
  a.summary = approvals::summarize(a.tool, a.args);
  a.created_at = korvelith_agent::clock::LocalTime::now();
  a.expires_at = a.created_at.plus(std::chrono::seconds(86400));
  // Written before the session starts, so the assistant finds it on opening, as after a process
  // that stopped in the middle. The ".deciding" ending marks a decision that was begun.
  korvelith_testing::write_file(home / "state/approvals/pending" / (a.id + ".json.deciding"),
                                korvelith_core::json::dump_pretty(a.to_json()));

  CtlSession s(env());
  open(s, scripted_prefs());
  auto listed = s.ok("assistant_approvals");
  // It is not offered as pending, since the call may already have run and approving it could run
  // it twice.
  EXPECT_TRUE(listed["pending"].empty());
  ASSERT_EQ(listed["outcome_unknown"].size(), 1u) << listed;
  EXPECT_EQ(listed["outcome_unknown"][0]["id"], a.id);
  // Approving is refused with a code of its own, different from the one for an approval already
  // decided.
  EXPECT_EQ(s.err("assistant_approve", {{"id", a.id}}),
            "approval_outcome_unknown: " + approvals::outcome_unknown_text(a.id));
  // Dismissing only clears the entry: the outcome stays "unknown", and neither success nor denial
  // is claimed. A second dismissal finds nothing.
  EXPECT_EQ(s.ok("assistant_dismiss_approval", {{"id", a.id}}), (Json{{"id", a.id}, {"outcome", "unknown"}}));
  EXPECT_TRUE(s.ok("assistant_approvals")["outcome_unknown"].empty());
  EXPECT_EQ(s.err("assistant_dismiss_approval", {{"id", a.id}}),
            "approval_not_pending: no approval " + a.id + " whose outcome is unknown");
  EXPECT_FALSE(fs::exists(fs::canonical(work) / "a.txt"));
  EXPECT_EQ(s.end(), 0);
}

TEST_F(ConversationCommands, JobsAndMemoryFiles) {
  CtlSession s(env());
  open(s, scripted_prefs());
  // The blanks around name and prompt are trimmed, unlike those of a chat message. The fields left
  // out here get the defaults checked below.
  auto job = s.ok("assistant_jobs_create",
                {{"job", {{"name", "  Plants "}, {"prompt", " Water the plants "}, {"schedule", {{"every", "1h"}}}}}});
  EXPECT_EQ(job["name"], "Plants");
  EXPECT_EQ(job["prompt"], "Water the plants");
  EXPECT_EQ(job["session"], "main");
  EXPECT_EQ(job["delivery"], "owner");
  EXPECT_EQ(job["catch_up"], true);
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["created_by"], "owner");
  auto created = korvelith_agent::clock::parse_rfc3339(job["created_at"].get<std::string>());
  auto next = korvelith_agent::clock::parse_rfc3339(job["next_run"].get<std::string>());
  ASSERT_TRUE(created && next) << job;
  // Both times are cut to whole seconds first, so a fraction kept in one and not in the other
  // can't spoil the comparison.
  EXPECT_EQ(std::chrono::floor<seconds>(next->instant) - std::chrono::floor<seconds>(created->instant),
            std::chrono::hours(1));
  const std::string id = job["id"];

  // A name of blanks alone is empty after trimming and so counts as missing.
  EXPECT_EQ(s.err("assistant_jobs_create", {{"job", {{"name", "  "}, {"prompt", "p"}, {"schedule", {{"every", "1h"}}}}}}),
            "bad_job: name and prompt are required");
  EXPECT_EQ(s.err("assistant_jobs_create",
                {{"job", {{"name", "n"}, {"prompt", "p"}, {"schedule", {{"at", "2020-01-01T09:00:00+00:00"}}}}}}),
            "bad_schedule: one-time reminders must be scheduled in the future");
  EXPECT_EQ(s.ok("assistant_jobs_patch", {{"id", id}, {"patch", {{"enabled", false}}}})["enabled"], false);
  // An empty patch changes nothing, so the job stays off from the patch before.
  EXPECT_EQ(s.ok("assistant_jobs_patch", {{"id", id}, {"patch", Json::object()}})["enabled"], false);
  EXPECT_EQ(s.ok("assistant_jobs_list")["jobs"].size(), 1u);
  for (const char* command : {"assistant_jobs_delete", "assistant_jobs_run"})
    EXPECT_EQ(s.err(command, {{"id", "job-none"}}), "job_not_found: no job \"job-none\"");

  server.push(rf::text("The plants are fine."));
  // The job is still switched off here. Running it by hand works all the same, as the heartbeat
  // does below although its schedule is off.
  EXPECT_EQ(s.ok("assistant_jobs_run", {{"id", id}}), (Json{{"started", id}}));
  // The command answers with the job's id and not a run id, so this takes the finish of any run.
  EXPECT_FALSE(event(s, "run_finished").is_null());
  server.push(rf::text("NO_REPLY"));
  EXPECT_EQ(s.ok("assistant_heartbeat_run"), (Json{{"started", "heartbeat"}}));
  EXPECT_FALSE(event(s, "run_finished").is_null());
  EXPECT_EQ(s.ok("assistant_jobs_delete", {{"id", id}}), (Json{{"deleted", id}}));
  EXPECT_EQ(s.ok("assistant_jobs_list")["jobs"], Json::array());

  // The size is in UTF-8 bytes and not characters: "Z", "o" and the blank take one each, "ë" two
  // and the cup three, which makes 8 for five characters.
  EXPECT_EQ(s.ok("assistant_memory_put", {{"file", "USER.md"}, {"text", "Zoë ☕"}}),
            (Json{{"bytes", 8}, {"file", "USER.md"}}));
  EXPECT_EQ(s.ok("assistant_memory_get", {{"file", "USER.md"}}), (Json{{"file", "USER.md"}, {"text", "Zoë ☕"}}));
  // The first is not a memory file's name. The second has the right shape but names a day that
  // does not exist, so the date itself is checked.
  for (const char* file : {"notes.txt", "memory/2025-02-30.md"})
    EXPECT_EQ(s.err("assistant_memory_get", {{"file", file}}).rfind("bad_memory_file: ", 0), 0u) << file;
  EXPECT_EQ(s.end(), 0);
}

TEST_F(ConversationCommands, TheDecisionProbeReadsTheFirstTokensLetters) {
  CtlSession s(env());
  // The probe has its own wording for a closed assistant, different from that of the conversation
  // commands.
  EXPECT_EQ(s.err("assistant_decision_probe"), "the assistant isn't running");
  open(s, scripted_prefs());
  // Splits the given share evenly over three spellings of the letter A and gives the rest to
  // "Yes". With 0.3 each spelling gets 0.1 and "Yes" 0.7, as logarithms, the form in which a model
  // server reports them.
  auto candidates = [](double letters) {
    const float each = static_cast<float>(std::log(letters / 3));
    return std::vector<korvelith_agent::oai::TokenLogprob>{
        {"Yes", static_cast<float>(std::log(1 - letters))}, {"A", each}, {" a", each}, {"A.", each}};
  };
  server.push(rf::logprobs(candidates(0.3)));
  auto probe = s.ok("assistant_decision_probe");
  EXPECT_EQ(probe["model"], "scripted");
  EXPECT_EQ(probe["dedicated"], false);
  EXPECT_EQ(probe["question"], "Does this email ask the recipient to do something by a date?");
  EXPECT_EQ(probe["options"], (Json{"Yes", "No"}));
  ASSERT_EQ(probe["probs"].size(), 2u);
  EXPECT_NEAR(probe["probs"][0].get<double>() + probe["probs"][1].get<double>(), 1.0, 1e-6);
  // The options are weighed against each other only: A holds all of the letters' share, so it gets
  // 0.3 / 0.3 = 1 and B gets 0. All three spellings must be counted for the mass below to reach
  // 0.3.
  EXPECT_NEAR(probe["probs"][0].get<double>(), 1.0, 1e-6);
  EXPECT_NEAR(probe["mass"].get<double>(), 0.3, 1e-4);
  // Written in its own order.
  std::vector<std::string> keys;
  // The plain Json type sorts its keys, so the raw text is parsed again with the ordered type to
  // see the order in which they were written.
  auto written = nlohmann::ordered_json::parse(s.last_text())["ok"];
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "dedicated", "question", "options", "probs", "mass", "millis"}));

  // Now the letters hold only 0.15, which is too little to trust, so the probe fails. The message
  // quotes the likeliest token, here "Yes" with 0.85.
  server.push(rf::logprobs(candidates(0.15)));
  EXPECT_EQ(s.err("assistant_decision_probe"), "the model didn't answer with an option letter (it began \"Yes\")");
  EXPECT_EQ(s.end(), 0);
}
