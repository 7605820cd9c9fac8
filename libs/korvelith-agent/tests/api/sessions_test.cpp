// The session operations of the agent API on an agent opened on a temporary state
// folder: sending (against the real llama-server on the tiny model), reading, listing,
// status, deleting and cancelling, with the key check every one makes first.

#include "korvelith_agent/api/sessions.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/testing.hpp>
#include <korvelith_testing/file_size_limit.hpp>

#include <regex>
#include <set>
#include <thread>

#include "korvelith_agent/api/approvals.hpp"
#include "tiny_server.hpp"

using namespace run_fixture;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_core::decode::quote;

namespace {

// Bare names in a sorted set let two snapshots of a folder be compared, whatever order the
// directory is walked in.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Takes the error itself, so the caller must first have asserted that the result has no value. The
// message is compared whole.
void expect_error(const api::ApiError& e, std::string_view code, uint16_t status, std::string_view message) {
  EXPECT_EQ(e.code, code) << message;
  EXPECT_EQ(e.status, status) << message;
  EXPECT_EQ(e.message, message);
}

}  // namespace

TEST(ApiSend, StartsARunWhoseEventsAndRowsFollowAgainstTheRealServer) {
  std::string why;
  // When the start fails, `why` carries the reason into the assertion below.
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;
  World w;
  w.host->endpoint = server->endpoint();
  w.open(no_heartbeat());
  // Subscribed before the send, so that run_started cannot be missed.
  auto sub = w.agent->subscribe();

  // With the model permit held here the run has its slot but cannot go on: the session
  // stays busy while the checks below are made.
  auto model = w.agent->try_acquire_model();
  ASSERT_TRUE(model);
  auto sent = api::send(*w.agent, "phone-1", {" hi "});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(sent->status, 202);
  const std::string run_id = sent->value["run_id"];
  // The id is "run-", one or more lowercase hex digits, a dash and exactly six more hex digits.
  EXPECT_TRUE(std::regex_match(run_id, std::regex("run-[0-9a-f]+-[0-9a-f]{6}"))) << run_id;
  EXPECT_EQ(sent->value, (Json{{"run_id", run_id}, {"session", "phone-1"}}));

  auto busy = api::send(*w.agent, "phone-1", {"again"});
  ASSERT_FALSE(busy.has_value());
  expect_error(busy.error(), "run_in_progress", 409, "a run is already in progress on this session");
  // Content is checked before the run slot.
  auto blank = api::send(*w.agent, "phone-1", {"  \n\t "});
  ASSERT_FALSE(blank.has_value());
  expect_error(blank.error(), "empty_message", 400, "content is empty");
  // Reading does not wait for the run: it answers while the session is busy and reports that in
  // "running".
  auto reading = api::messages(*w.agent, "phone-1", 0);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->at("running"), true);
  // Giving the permit back lets the waiting run reach the model; events_of below depends on that.
  model.reset();

  auto events = events_of(sub, run_id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "run_started");
  EXPECT_EQ(events.front()["origin"]["kind"], "app");
  EXPECT_EQ(events.back()["type"], "run_finished");
  EXPECT_EQ(events.back()["stop"]["kind"], "completed") << server->log();
  // Polled, because the run_finished event is not taken as proof that the session's slot is
  // already free.
  ASSERT_TRUE(eventually([&] { return api::messages(*w.agent, "phone-1", 0)->at("running") == false; }));

  auto read = api::messages(*w.agent, "phone-1", 0);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("session"), "phone-1");
  // This refers into `read`, which has to stay alive as long as the rows are used. A completed run
  // leaves two rows, the question and the answer, with no closing note.
  const auto& rows = read->at("messages");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["content"], " hi ") << "the content reaches the run untrimmed";
  EXPECT_EQ(rows[0]["run_id"], run_id);
  EXPECT_EQ(rows[1]["role"], "assistant");
  const uint64_t last = rows[1]["seq"];
  // The number is an exclusive lower bound: asking after `last` gives nothing, and asking after
  // `last - 1` gives just the final row. A reader can pass the last seq it has seen.
  EXPECT_EQ(api::messages(*w.agent, "phone-1", last)->at("messages"), Json::array());
  EXPECT_EQ(api::messages(*w.agent, "phone-1", last - 1)->at("messages").size(), 1u);

  // Free again, the same send goes ahead.
  auto next = api::send(*w.agent, "phone-1", {"again"});
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(events_of(sub, next->value["run_id"]).back()["type"], "run_finished");
}

// The answer to a send means the message is kept: its row is on disk when the run id
// comes back, before the run gets anywhere (here it waits for the model permit), so a
// kill at that moment loses nothing. A disk with no room refuses the send instead.
TEST(ApiSend, TheMessageIsOnDiskWhenTheSendIsAnsweredAndAFullDiskRefusesIt) {
  World w;
  w.open(no_heartbeat());
  // While this permit is held the run cannot get an answer from the model, so the one row found on
  // disk can only be the message itself.
  auto model = w.agent->try_acquire_model();
  ASSERT_TRUE(model);
  auto sent = api::send(*w.agent, "phone-1", {"keep this"});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  const std::string run_id = sent->value["run_id"];
  // Opened afresh from the file instead of asking the agent's session, so the row must have been
  // written out and not just held in memory.
  auto on_disk = transcript::Transcript::open(w.dir / "sessions" / "phone-1.jsonl");
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->len(), 1u);
  EXPECT_EQ(on_disk->last()->content, "keep this");
  EXPECT_EQ(on_disk->last()->run_id, run_id);

  const fs::path other = w.dir / "sessions" / "phone-2.jsonl";
  {
    // The content alone is 100 bytes against a limit of 16, so the row cannot fit. The limit is
    // lifted before the file is checked below, so those checks run under normal conditions.
    korvelith_testing::ScopedFileSizeLimit full(16);
    auto refused = api::send(*w.agent, "phone-2", {std::string(100, 'x')});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "session_error");
    EXPECT_TRUE(refused.error().message.starts_with("transcript: write ")) << refused.error().message;
  }
  EXPECT_EQ(korvelith_testing::read_file(other), "") << "no part of the row is left";
  EXPECT_EQ(api::messages(*w.agent, "phone-2", 0)->at("running"), false) << "no run was started";
  // The first run is let go and waited for, so that it ends while the agent and its folder still
  // exist.
  model.reset();
  ASSERT_TRUE(eventually([&] { return api::messages(*w.agent, "phone-1", 0)->at("running") == false; }));
}

// A run that ended, however badly, says so on disk; only one a kill cut short is marked
// interrupted at the next start. Neither mark is outside content: the web tools' gate
// stays off for the chat.
TEST(ApiSend, OnlyARunCutShortIsMarkedInterruptedAtTheNextStart) {
  World w;
  w.open(no_heartbeat());
  // With no endpoint the send is still accepted, since the message can be kept; the failure comes
  // later, inside the run, and is recorded as a note.
  w.host->endpoint.reset();
  auto failed = api::send(*w.agent, "failed", {"question"});
  ASSERT_TRUE(failed.has_value()) << failed.error().message;
  {
    // Holding the permit keeps the "stopped" run waiting, so the cancel reaches it before it could
    // end by itself.
    auto model = w.agent->try_acquire_model();
    ASSERT_TRUE(model);
    auto stopped = api::send(*w.agent, "stopped", {"question"});
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    ASSERT_TRUE(api::cancel(*w.agent, "stopped").has_value());
    ASSERT_TRUE(eventually([&] { return api::messages(*w.agent, "stopped", 0)->at("running") == false; }));
  }
  ASSERT_TRUE(eventually([&] { return api::messages(*w.agent, "failed", 0)->at("running") == false; }));
  {
    // A user row with nothing after it is what a kill leaves behind. It is written straight to the
    // file, without the agent, and the block closes this transcript before the store below reads
    // the folder.
    auto killed = transcript::Transcript::open(w.dir / "sessions" / "killed.jsonl").value();
    ASSERT_TRUE(killed.append(transcript::NewRow::user("question", "run-killed", run::Origin::app())));
  }

  // A second store on the same folder plays the part of the next start: it knows the sessions from
  // their files, not from the agent's memory.
  auto store = session::SessionStore::open(w.dir / "sessions").value();
  for (const char* key : {"failed", "stopped", "killed"}) {
    SCOPED_TRACE(key);
    auto session = store->get_or_create(session::SessionKey::parse(key).value()).value();
    auto rows = session->transcript().rows_after(0);
    // For "killed" just one row was written above, so its second row comes from the store. The
    // other two already had a closing note from their own runs.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, "question");
    EXPECT_EQ(rows[1].kind, transcript::RowKind::Note);
    EXPECT_EQ(rows[1].run_id, rows[0].run_id);
    // Two truths are compared: the interrupted note must be there for "killed" and must be absent
    // for "failed" and "stopped".
    EXPECT_EQ(rows[1].content == transcript::kInterruptedNote, std::string_view(key) == "killed") << rows[1].content;
    EXPECT_FALSE(run::history_exposed(session->transcript()));
  }
}

// The owner's message is kept before its run takes the session's turn: a row posted to
// "main" that was waiting for the turn lands after the run, never between the message
// and its answer.
TEST(ApiSend, ARowPostedToMainNeverLandsBetweenTheOwnersMessageAndItsRun) {
  World w;
  w.open(no_heartbeat());
  // The scripted answer is queued before the send, so it is there when the run asks the model.
  w.client->push(text("the answer"));
  auto main = w.agent->sessions().get_or_create(session::SessionKey::main()).value();
  // Holding the session's turn makes both the post and the run queue for it, which lets the test
  // fix their order.
  auto held = main->turn_permit().try_acquire();
  ASSERT_TRUE(held);
  w.agent->background().post_to_main("posted", std::nullopt);
  // Waiting for a count of 1 here and of 2 after the send puts the post ahead of the run in the
  // queue. Without these waits the two could arrive in either order and the case would not be
  // tested.
  ASSERT_TRUE(eventually([&] { return main->turn_permit().waiting() == 1; }));
  auto sent = api::send(*w.agent, "main", {"question"});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_TRUE(eventually([&] { return main->turn_permit().waiting() == 2; }));
  // The post is now first in line for the turn, yet the rows must read question, answer, posted.
  held.reset();
  ASSERT_TRUE(eventually([&] { return main->transcript().rows_after(0).size() == 3; }));
  ASSERT_TRUE(eventually([&] { return api::messages(*w.agent, "main", 0)->at("running") == false; }));
  const auto rows = main->transcript().rows_after(0);
  ASSERT_EQ(rows.size(), 3u);
  const std::string run_id = sent->value["run_id"].get<std::string>();
  EXPECT_EQ(rows[0].content, "question");
  EXPECT_EQ(rows[1].content, "the answer");
  EXPECT_EQ(rows[1].run_id, run_id);
  EXPECT_EQ(rows[2].content, "posted");
  // A posted row belongs to no run, so it has no run id; the answer above carries the id that the
  // send returned.
  EXPECT_FALSE(rows[2].run_id);
  // One request went out and its last message is the question, so the posted text did not take the
  // place of what the model had to answer.
  ASSERT_EQ(w.client->requests().size(), 1u);
  EXPECT_EQ(w.client->requests()[0].messages.back().content, "question");
}

// A run whose coroutine throws still frees its slot: a post to "main" after it is
// written at once, not kept back for an end that never comes.
TEST(ApiSend, ARunThatThrowsFreesItsSlotAndLaterPostsAreWritten) {
  World w;
  auto boom = w.add_tool("boom", tools::ToolClass::ReadOnly);
  // The exception comes from within the tool call that the scripted model reply below asks for.
  boom->on_call = [] { throw std::runtime_error("the tool threw"); };
  w.open(no_heartbeat());
  w.client->push(calls({call("c1", "boom")}));
  auto main = w.agent->sessions().get_or_create(session::SessionKey::main()).value();
  auto sent = api::send(*w.agent, "main", {"question"});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  // The call is waited for first, so that the free slot seen next is one given back after the
  // throw.
  ASSERT_TRUE(eventually([&] { return boom->calls == 1; }));
  ASSERT_TRUE(eventually([&] { return !main->running(); })) << "the claim outlived its run";
  w.agent->background().post_to_main("posted", std::nullopt);
  // Read at once, without polling: with no run in progress, post_to_main must have written its row
  // by the time it returns.
  const auto rows = main->transcript().rows_after(0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().content, "posted");
}

TEST(ApiKeys, EveryOperationRefusesABadKeyBeforeTouchingAStore) {
  World w;
  w.open(no_heartbeat());
  const auto before = files_in(w.dir / "sessions");
  // 81 characters is one more than the longest accepted key, which is tried with 80 below. The
  // others are empty, start with a dot or a dash, or hold a slash, a letter outside ASCII or a
  // space.
  const std::string keys[] = {std::string(81, 'a'), "", ".hidden", "a/b", "caf\xc3\xa9", "-x", "a b"};
  for (const auto& key : keys) {
    const std::string message = "invalid session key " + quote(key);
    // Generic because the operations return results of different value types. A failed ASSERT
    // leaves just this lambda, so the remaining operations are still checked.
    auto check = [&](const auto& result, const char* op) {
      ASSERT_FALSE(result.has_value()) << op << " " << key;
      EXPECT_EQ(result.error().code, "bad_session_key") << op;
      EXPECT_EQ(result.error().status, 400) << op;
      EXPECT_EQ(result.error().message, message) << op;
    };
    // The content is blank as well, so getting bad_session_key shows that the key is checked
    // before the content.
    check(api::send(*w.agent, key, {"   "}), "send");
    check(api::messages(*w.agent, key, 0), "messages");
    check(api::cancel(*w.agent, key), "cancel");
    check(api::delete_session(*w.agent, key), "delete_session");
    check(api::approvals_list(*w.agent, {"pending", key}), "approvals_list");
  }
  EXPECT_EQ(files_in(w.dir / "sessions"), before) << "nothing was created";
  EXPECT_EQ(api::messages(*w.agent, std::string(80, 'a'), 0)->at("session"), std::string(80, 'a'));
  // The key is quoted with escapes, so a quote mark or backslash inside it cannot be taken for the
  // end of the key.
  EXPECT_EQ(api::session_key("a\"b\\").error().message, R"(invalid session key "a\"b\\")");
}

TEST(ApiSessions, MainIsAnOrdinaryKeyExceptForDeletion) {
  World w;
  w.open(no_heartbeat());
  w.client->push(text("hello"));
  auto sent = api::send(*w.agent, "main", {"hi"});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(sent->value["session"], "main");
  ASSERT_TRUE(eventually([&] { return api::messages(*w.agent, "main", 0)->at("messages").size() == 2; }));
  // Both rows can be on disk before the run has given up its slot, so cancel is asked until it
  // finds nothing to stop. That is an answer with "cancelled" false, not an error.
  ASSERT_TRUE(eventually([&] { return api::cancel(*w.agent, "main")->at("cancelled") == false; }));
  EXPECT_EQ(*api::cancel(*w.agent, "main"), (Json{{"cancelled", false}, {"session", "main"}}));
  auto deleted = api::delete_session(*w.agent, "main");
  ASSERT_FALSE(deleted.has_value());
  expect_error(deleted.error(), "main_session", 400, "the main thread can't be deleted");

  // The refused deletion left the thread and its two rows in place.
  auto listed = api::sessions(*w.agent);
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["key"], "main");
  EXPECT_EQ(listed["sessions"][0]["rows"], 2);
}

TEST(ApiSessions, ReadingAnUnknownSessionCreatesNothing) {
  World w;
  w.open(no_heartbeat());
  // An unknown key reads as an empty, idle session, whereas deleting one is refused with
  // no_session.
  EXPECT_EQ(*api::messages(*w.agent, "never", 0),
            (Json{{"messages", Json::array()}, {"running", false}, {"session", "never"}}));
  EXPECT_EQ(*api::cancel(*w.agent, "never"), (Json{{"cancelled", false}, {"session", "never"}}));
  EXPECT_FALSE(fs::exists(w.dir / "sessions" / "never.jsonl"));
}

TEST(ApiSessions, DeletionAnswersEachRefusalWithItsCode) {
  World w;
  w.open(no_heartbeat());
  // The note gives each session a transcript with something in it. EXPECT is used because ASSERT
  // returns without a value and this lambda returns the session.
  auto make = [&](const std::string& key) {
    auto s = w.sessions->get_or_create(session::SessionKey::parse(key).value()).value();
    EXPECT_TRUE(s->transcript().append(transcript::NewRow::note("hello", "run-1")));
    return s;
  };
  auto busy = make("busy");
  // The claim marks the session as running without a real run, and is held until end_run at the
  // end of the test.
  auto claim = busy->try_begin_run();
  ASSERT_TRUE(claim);
  make("waiting");
  // Two calls are queued so that the count in the refusal, "2 approval(s)", is shown to be a real
  // one.
  for (auto name : {"send_email", "write_file"})
    ASSERT_TRUE(w.agent->approvals().enqueue("waiting", "run-1", name, Json::object(), run::Origin::app(),
                                             w.host->now()));
  // A call approved and under way, or cut off while it ran, still writes its outcome
  // to the session: both wait on it as a pending one does.
  std::optional<approvals::Decision> deciding;
  for (auto key : {"deciding", "interrupted"}) {
    make(key);
    auto a = w.agent->approvals().enqueue(key, "run-1", "write_file", Json::object(), run::Origin::app(), w.host->now());
    ASSERT_TRUE(a);
    auto claimed = w.agent->approvals().begin_decision(a->id);
    ASSERT_TRUE(claimed);
    // For "deciding" the decision is moved out and stays alive through the deletions. For
    // "interrupted" it is dropped at the end of this pass without an outcome, and the approval
    // still has to block deletion.
    if (std::string_view(key) == "deciding") deciding.emplace(std::move(*claimed));
  }
  make("stuck");
  make("done");

  // `before` runs just ahead of its own row's deletion, and `message` is the start of the expected
  // text, since the Trash refusal goes on with details that are not fixed here.
  struct Row {
    const char* key;
    std::function<void()> before;
    const char* code;
    uint16_t status;
    std::string message;
  } rows[] = {
      {"nobody", nullptr, "no_session", 404, "no such session"},
      {"busy", nullptr, "run_in_progress", 409, "a run is in progress on this session"},
      {"waiting", nullptr, "approvals_pending", 409, "2 approval(s) are waiting on this session"},
      {"deciding", nullptr, "approvals_pending", 409, "1 approval(s) are waiting on this session"},
      {"interrupted", nullptr, "approvals_pending", 409, "1 approval(s) are waiting on this session"},
      // The Trash cannot take the file: a file stands where its folder must go.
      {"stuck",
       [&] {
         w.host->trash = w.dir / "trash-file";
         korvelith_testing::write_file(w.host->trash, "");
       },
       "session_error", 500, "the Trash refused "},
  };
  for (const auto& r : rows) {
    if (r.before) r.before();
    auto got = api::delete_session(*w.agent, r.key);
    ASSERT_FALSE(got.has_value()) << r.key;
    EXPECT_EQ(got.error().code, r.code) << r.key;
    EXPECT_EQ(got.error().status, r.status) << r.key;
    EXPECT_EQ(got.error().message.substr(0, r.message.size()), r.message) << r.key;
  }
  // The transcript stays where it was when the Trash does not take it.
  EXPECT_TRUE(fs::exists(w.dir / "sessions" / "stuck.jsonl"));

  // Takes away the obstacle that the "stuck" row set up; it has to come after the loop and before
  // the deletion that should succeed.
  w.host->trash.clear();
  auto sub = w.agent->subscribe();
  auto deleted = api::delete_session(*w.agent, "done");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(*deleted, (Json{{"deleted", true}, {"session", "done"}}));
  // No waiting here: the event must be queued by the time delete_session returns.
  auto e = sub.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(Json::parse(e->to_line()), (Json{{"session", "done"}, {"type", "session_deleted"}}));
  busy->end_run(*claim);
}

TEST(ApiStatus, TheHostsFactsAndStateFolderGoOverTheRecord) {
  // Lets the test choose the model facts that the host reports; everything else is inherited from
  // TestHost.
  struct FactsHost : TestHost {
    using TestHost::TestHost;
    host::ModelFacts model_facts() const override { return facts; }
    host::ModelFacts facts;
  };
  {
    World w;
    config::AssistantConfig cfg = no_heartbeat();
    // Set to show that the name in the settings does not reach the status when the host reports no
    // model.
    cfg.model = "from the settings";
    w.open(cfg);
    auto s = api::status(*w.agent);
    EXPECT_EQ(s["model"], nullptr) << "the host names no model";
    EXPECT_EQ(s["state_dir"], w.dir.path().string());
    // Facts the host does not give are left out of the answer altogether, not sent as null.
    for (auto key : {"model_ready", "model_supports_tools", "embedding_model"}) EXPECT_FALSE(s.contains(key)) << key;
    for (auto key : {"roots", "running", "tools", "max_iterations", "owner_channels", "heartbeat", "jobs",
                     "pending_approvals", "google_accounts", "mail_index", "activity"})
      EXPECT_TRUE(s.contains(key)) << key;
  }
  // A second world, because the host has to be exchanged before the agent is opened on it. The new
  // host uses the same folder and takes over the endpoint of the one it replaces.
  World w;
  auto host = std::make_shared<FactsHost>(w.dir.path());
  host->endpoint = w.host->endpoint;
  // The two flags differ on purpose, so that "model_ready" and "model_supports_tools" could not be
  // swapped unnoticed.
  host->facts = {"tiny.gguf", false, true, "embed.gguf"};
  w.host = host;
  w.open(no_heartbeat());
  auto s = api::status(*w.agent);
  EXPECT_EQ(s["model"], "tiny.gguf");
  EXPECT_EQ(s["model_ready"], false);
  EXPECT_EQ(s["model_supports_tools"], true);
  EXPECT_EQ(s["embedding_model"], "embed.gguf");
}

TEST(ApiRequests, SendRequestReadsAsTheDecoderSays) {
  namespace kd = korvelith_core::decode;
  // `content_or_error` is the decoded content when `ok` is set and the full error text otherwise.
  // The column is where the decoder stopped: 24 is the closing quote of the second "content" key,
  // and 4 is the end of the string "hi".
  struct Row {
    const char* body;
    std::string content_or_error;
    bool ok;
  } rows[] = {
      {R"({"content":" hi ","other":1})", " hi ", true},
      {R"([" hi "])", " hi ", true},
      {R"({})", "missing field `content` at line 1 column 2", false},
      {R"({"content":"a","content":"b"})", "duplicate field `content` at line 1 column 24", false},
      {R"("hi")", "invalid type: string \"hi\", expected struct SendRequest at line 1 column 4", false},
  };
  for (const auto& r : rows) {
    auto got = kd::from_bytes<api::SendRequest>(r.body);
    // This must stop the test on a mismatch, because the next line reads either the value or the
    // error according to `ok`.
    ASSERT_EQ(got.has_value(), r.ok) << r.body;
    EXPECT_EQ(r.ok ? got->content : got.error().text(), r.content_or_error) << r.body;
  }
}
