// Approvals through the agent API: the queue, and decisions that run the held call once,
// record it, note it in the session and resume the session with what the owner decided.

#include "korvelith_agent/api/approvals.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_core/decode/extract.hpp>

#include <thread>

#include "korvelith_agent/organizer/notified.hpp"

using namespace run_fixture;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using approvals::Outcome;
using tools::ToolClass;

namespace {

// A world whose main session ran once and left one pending call per recipient.
struct Held {
  // Queues two model replies before the run: one that makes a call for each recipient, and one
  // that ends the run once the calls are held. That uses up two model requests, so the first
  // resume after a decision is the third. The origin given here is the one the held calls carry.
  explicit Held(std::vector<std::string> recipients, run::Origin origin = run::Origin::app()) {
    // The tool is of the class that needs the owner's approval, so the run leaves its calls
    // pending and the tool's own count stays at zero.
    tool = w.add_tool("send_email", ToolClass::Acts);
    w.open(no_heartbeat());
    std::vector<oai::ToolCall> cs;
    for (const auto& to : recipients) cs.push_back(call("c-" + to, "send_email", {{"to", to}}));
    w.client->push(calls(cs));
    w.client->push(text("Asked the owner."));
    w.run("mail them", std::move(origin));
    // Looks the ids up by recipient, not by their place in the queue, so that ids[i] belongs to
    // recipients[i] in whatever order the queue lists them.
    for (const auto& to : recipients)
      for (const auto& a : w.agent->approvals().pending())
        if (a.args["to"] == to) ids.push_back(a.id);
    EXPECT_EQ(ids.size(), recipients.size());
  }
  approvals::PendingApproval approval(size_t i) const { return w.agent->approvals().get(ids[i]).value(); }
  // Blocks until the decision is complete. The resumed run is separate, and tests have to wait for
  // it themselves.
  api::Result decide(size_t i, Outcome outcome) {
    return rt::block_on(api::decide(w.agent, ids[i], outcome, "owner"));
  }
  // The user message of the model request that `n` requests in began the resume run.
  std::string resume_message(size_t n) {
    // Waits first for the request and then for the session to fall idle, so the caller can go on
    // without a run still in progress. Requests are counted from one: n = 3 reads index 2.
    EXPECT_TRUE(eventually([&] { return w.client->requests().size() >= n; }));
    EXPECT_TRUE(eventually([&] { return !w.main_session->running(); }));
    return w.client->requests().at(n - 1).messages.back().content;
  }
  // Returns the first note that starts with the prefix, in the order of the session's rows. A
  // prefix with the approval's id picks one note when there are several.
  std::optional<transcript::TranscriptRow> note_row(std::string_view prefix) const {
    for (const auto& r : w.rows())
      if (r.kind == transcript::RowKind::Note && r.content.starts_with(prefix)) return r;
    return std::nullopt;
  }

  World w;
  std::shared_ptr<FakeTool> tool;
  std::vector<std::string> ids;
};

}  // namespace

// Approves one of two held calls and then denies the other, following each through its answer, its
// event, its note and the message that resumes the session.
TEST(ApiDecide, ApprovingRunsTheCallOnceNotesItAndResumesWithWhatStillWaits) {
  Held h({"ann", "bob"});
  // Both are read before any decision, because deciding takes an approval out of the queue and the
  // expected texts below need its summary and run id.
  const auto ann = h.approval(0), bob = h.approval(1);
  // 3000 characters is more than the answer keeps, so the cut shows: the API result has 2000 of
  // them and the note has all 3000.
  h.tool->reply = std::string(3000, 'x');
  auto sub = h.w.agent->subscribe();
  // The model's reply is queued before the decision, since the decision itself sets off the
  // resumed run that will ask for it.
  h.w.client->push(text("Sent it."));

  auto approved = h.decide(0, Outcome::Approved);
  ASSERT_TRUE(approved.has_value()) << approved.error().message;
  EXPECT_EQ(h.tool->calls, 1);
  // One entry proves a single run, and its value is the budget an approved call is given.
  EXPECT_EQ(h.tool->budgets, (std::vector<uint32_t>{2048}));
  EXPECT_EQ(*approved, (Json{{"id", ann.id},
                             {"outcome", "approved"},
                             {"result", std::string(2000, 'x')},
                             {"result_is_error", false}}));
  // Read without waiting, so the event has to be out by the time the decision returns.
  auto first = sub.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(first->to_line()), (Json{{"id", ann.id},
                                                 {"outcome", "approved"},
                                                 {"run_id", ann.run_id},
                                                 {"session", "main"},
                                                 {"type", "approval_resolved"}}));

  const auto note = h.note_row("Approval #" + ann.id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->content, "Approval #" + ann.id + " (" + ann.summary + ") was approved by owner and ran.");
  EXPECT_EQ(note->tool_name, "send_email");
  EXPECT_EQ(note->tool_result, std::string(3000, 'x')) << "the note keeps far more than the record";
  // Success leaves the flag unset; a failed call sets it to true, as the Telegram test shows.
  EXPECT_FALSE(note->is_error.has_value());
  EXPECT_EQ(note->run_id, ann.run_id);
  // The message also names what is still waiting, so that the model does not ask for bob's call a
  // second time.
  EXPECT_EQ(h.resume_message(3),
            "The owner has decided on approval #" + ann.id +
                ": approved, and it ran (see the note above). Continue from there \u2014 briefly say what happened. "
                "Still waiting for the owner: #" + bob.id + " (" + bob.summary +
                "). Those have not run; don't ask for them again.");

  // The second, denied: nothing runs and nothing waits any more.
  h.w.client->push(text("Understood."));
  auto denied = h.decide(1, Outcome::Denied);
  ASSERT_TRUE(denied.has_value()) << denied.error().message;
  // A denial has null for both result fields, which keeps it distinct from a call that ran and
  // returned an empty text.
  EXPECT_EQ(*denied, (Json{{"id", bob.id}, {"outcome", "denied"}, {"result", nullptr}, {"result_is_error", nullptr}}));
  EXPECT_EQ(h.tool->calls, 1);
  const auto denial = h.note_row("Approval #" + bob.id);
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->content, "Approval #" + bob.id + " (" + bob.summary + ") was denied by owner. Do not retry it.");
  // Nothing ran, so the note carries no tool name.
  EXPECT_FALSE(denial->tool_name.has_value());
  // The fourth request, and the sentence on what still waits is gone because no approval is left
  // in the queue.
  EXPECT_EQ(h.resume_message(4), "The owner has decided on approval #" + bob.id +
                                     ": denied. Continue from there \u2014 briefly say what happened.");

  // Decided once only; ids that cannot name an approval are simply not pending.
  for (const std::string& id : {ann.id, std::string("apv-xyz"), std::string("apv-") + std::string(17, 'a')}) {
    // The three ids are one already decided, one malformed and one too long. All get the same 404,
    // so odd input needs no error of its own.
    auto again = rt::block_on(api::decide(h.w.agent, id, Outcome::Approved, "owner"));
    ASSERT_FALSE(again.has_value()) << id;
    EXPECT_EQ(again.error().code, "approval_not_pending");
    EXPECT_EQ(again.error().status, 404);
    EXPECT_EQ(again.error().message,
              "no pending approval " + korvelith_core::decode::quote(id) + " (already decided, or expired)");
  }
  EXPECT_EQ(h.tool->calls, 1);
  auto resolved = api::approvals_list(*h.w.agent, {"resolved", std::nullopt});
  ASSERT_TRUE(resolved.has_value());
  ASSERT_EQ(resolved->at("resolved").size(), 2u);
  EXPECT_EQ(resolved->at("resolved")[0]["by"], "owner");
}

// Either thread may win. The checks therefore hold for both outcomes and insist only that one
// decision succeeds and the other finds nothing pending.
TEST(ApiDecide, TwoDecisionsThatMeetRunTheCallOnce) {
  Held h({"ann"});
  // The call takes a while, so the second decision arrives while the first holds it.
  h.tool->on_call = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  h.w.client->push(text("Sent."));
  // Both slots start as errors with a code the checks below do not accept, so a decision that
  // never stored its result would fail the test.
  std::vector<api::Result> results(2, std::unexpected(api::ApiError(api::codes::bad_tool, "unset")));
  std::thread a([&] { results[0] = h.decide(0, Outcome::Approved); });
  std::thread b([&] { results[1] = h.decide(0, Outcome::Denied); });
  a.join();
  b.join();
  const int ok = results[0].has_value() + results[1].has_value();
  EXPECT_EQ(ok, 1);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error().code, "approval_not_pending") << r.error().message;
    }
  }
  EXPECT_LE(h.tool->calls, 1);
  // If the approval won, the tool ran once; if the denial won, it did not run at all.
  EXPECT_EQ(h.tool->calls, results[0].has_value() ? 1 : 0);
  // The losing decision must leave no record, so exactly one is found.
  EXPECT_EQ(h.w.agent->approvals().resolved(10).size(), 1u);
}

TEST(ApiDecide, AFailedCallIsRecordedAndATelegramResumeIsDelivered) {
  // The run starts from Telegram, and the resumed run keeps that origin, which is why its reply
  // goes out through the owner's channel.
  Held h({"ann"}, run::Origin::telegram(42));
  const auto ann = h.approval(0);
  h.tool->fail = true;
  auto channel = std::make_shared<RecordingChannel>();
  // Registered before the decision, so that the channel is in place when the resumed run has its
  // answer.
  h.w.agent->router().register_owner(channel);
  h.w.client->push(text("  It failed, sorry.\n"));
  auto approved = h.decide(0, Outcome::Approved);
  // The decision itself succeeds even though the tool failed. The failure is reported inside the
  // answer, through the result text and the error flag.
  ASSERT_TRUE(approved.has_value()) << approved.error().message;
  EXPECT_EQ(approved->at("result"), "Error: it failed");
  EXPECT_EQ(approved->at("result_is_error"), true);
  const auto note = h.note_row("Approval #");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->content, "Approval #" + ann.id + " (" + ann.summary + ") was approved by owner and ran, but it failed.");
  EXPECT_EQ(note->is_error, true);
  // The resumed run goes on after the decision has returned, so the delivery has to be waited for.
  ASSERT_TRUE(eventually([&] { return channel->sent().size() == 1; }));
  // The model's text had spaces before it and a line break after it; both are trimmed before
  // sending.
  EXPECT_EQ(channel->sent()[0].text, "It failed, sorry.");
  EXPECT_EQ(channel->sent()[0].kind(), channels::Outbound::Kind::Reply);
}

TEST(ApiApprovals, TheListFollowsItsStateAndSession) {
  Held h({"ann"});
  // Queued directly under another session, without a run, so that filtering by session has
  // something to leave out.
  ASSERT_TRUE(h.w.agent->approvals().enqueue("other", "run-x", "send_email", Json{{"to", "cid"}}, run::Origin::app(),
                                             h.w.host->now()));
  struct Row {
    api::ApprovalsQuery query;
    std::string key;  // "" for an error
    size_t count;
    std::string error;
  } rows[] = {
      {{}, "pending", 2, ""},
      {{"pending", std::nullopt}, "pending", 2, ""},
      {{"pending", "main"}, "pending", 1, ""},
      {{"pending", "nobody"}, "pending", 0, ""},
      {{"resolved", "not a/key"}, "resolved", 0, ""},
      {{"Pending", std::nullopt}, "", 0, R"(state must be pending or resolved, not "Pending")"},
  };
  // Two approvals wait in all, one of them in main, which gives 2 without a session, 1 for main
  // and 0 for an unknown name. A session name that is not a proper key gives an empty list, not an
  // error, while the state must match in letter case.
  for (const auto& r : rows) {
    auto got = api::approvals_list(*h.w.agent, r.query);
    const std::string what = r.query.state.value_or("-") + "/" + r.query.session.value_or("-");
    if (r.key.empty()) {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().code, "bad_state");
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().message, r.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message;
    // A pending list answers with two keys, pending and outcome_unknown; a resolved list has just
    // the one.
    EXPECT_EQ(got->size(), r.key == "pending" ? 2u : 1u) << what;
    EXPECT_EQ(got->at(r.key).size(), r.count) << what;
  }
  auto mine = api::approvals_list(*h.w.agent, {"pending", "main"}).value()["pending"][0];
  EXPECT_EQ(mine["id"], h.ids[0]);
  EXPECT_EQ(mine["args"], (Json{{"to", "ann"}}));
}

// Recreates a stop halfway through a decision by renaming a file on disk, then follows the
// approval through restarts, lists, refused decisions and a repeated request until the owner
// dismisses it. The tool's count stays at zero from start to end.
TEST(ApiDecide, ADecisionCutShortIsOutcomeUnknownOnEverySurfaceUntilDismissed) {
  Held h({"ann"});
  const auto ann = h.approval(0);
  // Read now, because the agent that knows the path is about to be destroyed.
  const auto pending_dir = h.w.agent->approvals().pending_dir();
  // The process ended between the claim and its record: only the claim is left.
  std::weak_ptr<agent::Agent> old = h.w.agent;
  h.w.main_session.reset();
  h.w.agent.reset();
  // Dropping the two handles may not end the agent at once. The wait makes sure it is gone before
  // its files are changed and a new agent opens on them.
  ASSERT_TRUE(eventually([&] { return old.expired(); }));
  // The .deciding ending marks an approval that a decision has claimed. With no record beside it,
  // the next start can't tell whether the call ran.
  fs::rename(pending_dir / (ann.id + ".json"), pending_dir / (ann.id + ".json.deciding"));
  h.w.open(no_heartbeat());
  const std::string unknown = approvals::outcome_unknown_text(ann.id);

  // Opening the assistant tells the owner, naming the card's button, and the session, so
  // its next run does not believe the call still queued; a second start tells neither again.
  auto told = [&] {
    std::pair<size_t, size_t> n;
    for (const auto& r : h.w.rows()) {
      if (r.content.find(ann.id) == std::string::npos) continue;
      // The first number counts messages to the owner and the second notes in the session. Each
      // condition is a bool that adds 0 or 1, and rows about other approvals are skipped above.
      n.first += r.kind == transcript::RowKind::Message && r.role == oai::Role::Assistant &&
                 r.content.find("whether its action ran is unknown") != std::string::npos &&
                 r.content.find("press Dismiss on its card") != std::string::npos;
      n.second += r.kind == transcript::RowKind::Note && r.content.find("may have run") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(told(), std::pair(size_t{1}, size_t{1}));
  {
    // The same shutdown as before, but with no change on disk, so the next start finds the claim
    // again and must stay silent.
    std::weak_ptr<agent::Agent> again = h.w.agent;
    h.w.main_session.reset();
    h.w.agent.reset();
    ASSERT_TRUE(eventually([&] { return again.expired(); }));
    h.w.open(no_heartbeat());
  }
  EXPECT_EQ(told(), std::pair(size_t{1}, size_t{1}));
  // Once the ledger of notices has forgotten the owner's, the owner is told again, and the
  // session, which was told already, is not.
  {
    std::weak_ptr<agent::Agent> again = h.w.agent;
    h.w.main_session.reset();
    h.w.agent.reset();
    ASSERT_TRUE(eventually([&] { return again.expired(); }));
    // One hour beyond the retention period, so the entry for the owner's notice has expired when
    // the agent opens.
    h.w.host->clock = h.w.host->now().plus(notified::kRetention + std::chrono::hours(1));
    h.w.open(no_heartbeat());
  }
  EXPECT_EQ(told(), std::pair(size_t{2}, size_t{1}));
  h.w.host->clock.reset();
  // Bound only after the last restart; a reference taken earlier would point to an agent that no
  // longer exists.
  auto& agent = *h.w.agent;

  // Listed as unknown, with what it would run; counted apart from what waits.
  for (const api::ApprovalsQuery& q : {api::ApprovalsQuery{}, api::ApprovalsQuery{"pending", "main"}}) {
    auto listed = api::approvals_list(agent, q).value();
    // The approval has left the pending list without being resolved, so callers find it only under
    // its own key, with the details needed to judge it.
    EXPECT_TRUE(listed["pending"].empty());
    ASSERT_EQ(listed["outcome_unknown"].size(), 1u);
    EXPECT_EQ(listed["outcome_unknown"][0]["id"], ann.id);
    EXPECT_EQ(listed["outcome_unknown"][0]["tool"], "send_email");
    EXPECT_EQ(listed["outcome_unknown"][0]["args"], (Json{{"to", "ann"}}));
    EXPECT_EQ(listed["outcome_unknown"][0]["summary"], ann.summary);
  }
  // The session filter applies to unknown outcomes too: this approval belongs to main.
  EXPECT_TRUE(api::approvals_list(agent, {"pending", "other"}).value()["outcome_unknown"].empty());
  EXPECT_EQ(agent.status()["outcome_unknown_approvals"], 1);
  EXPECT_EQ(agent.status()["pending_approvals"], 0);

  // A decision says so and runs nothing.
  for (auto outcome : {Outcome::Approved, Outcome::Denied}) {
    // A denial is refused just like an approval, since nobody can say that the call did not
    // already run.
    auto decided = h.decide(0, outcome);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().code, "approval_outcome_unknown");
    EXPECT_EQ(decided.error().message, unknown);
  }

  // The same call asked for again is not queued under a new id.
  h.w.client->push(calls({call("c-again", "send_email", {{"to", "ann"}})}));
  h.w.client->push(text("Told the owner."));
  h.w.run("mail ann again");
  auto results = h.w.of_type("tool_result");
  ASSERT_EQ(results.size(), 1u);
  // The model gets an explanation, not an error, and no approval event follows: the call is
  // neither run nor queued.
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_TRUE(std::string(results[0]["content"]).starts_with("This exact call (#" + ann.id + ", " + ann.summary +
                                                              ") was being decided"))
      << results[0]["content"];
  EXPECT_TRUE(h.w.of_type("approval_requested").empty());
  EXPECT_TRUE(agent.approvals().pending().empty());
  EXPECT_EQ(h.tool->calls, 0);

  // The owner dismisses it: recorded, noted in its session, never run.
  auto dismissed = api::dismiss(agent, ann.id);
  ASSERT_TRUE(dismissed) << dismissed.error().message;
  // The recorded outcome is unknown, neither approved nor denied, because dismissing settles the
  // card and not the question.
  EXPECT_EQ(*dismissed, (Json{{"id", ann.id}, {"outcome", "unknown"}}));
  EXPECT_EQ(h.tool->calls, 0);
  EXPECT_TRUE(h.note_row("Approval #" + ann.id + " (" + ann.summary + ") was dismissed by the owner"));
  EXPECT_TRUE(api::approvals_list(agent, {}).value()["outcome_unknown"].empty());
  EXPECT_EQ(api::approvals_list(agent, {"resolved", std::nullopt}).value()["resolved"].back()["outcome"], "unknown");
  // After the dismissal a decision, and a second dismissal, find nothing pending, as with any
  // approval already settled.
  EXPECT_EQ(h.decide(0, Outcome::Approved).error().code, "approval_not_pending");
  EXPECT_EQ(api::dismiss(agent, ann.id).error().code, "approval_not_pending");
  EXPECT_EQ(h.tool->calls, 0);

  // Once dismissed, the same call can be asked for again.
  h.w.client->push(calls({call("c-after", "send_email", {{"to", "ann"}})}));
  h.w.client->push(text("Asked again."));
  h.w.run("mail ann once more");
  // The block on repeating the call ends with the dismissal. The request is queued as a new
  // approval under an id of its own.
  ASSERT_EQ(agent.approvals().pending().size(), 1u);
  EXPECT_NE(agent.approvals().pending()[0].id, ann.id);
}

TEST(ApiRequests, ApprovalsQueryReadsFromAQueryAndFromJson) {
  namespace kd = korvelith_core::decode;
  // The parameter other is not a known field and is ignored, while a repeated known field is
  // refused below and does not silently take the last value.
  auto q = kd::from_query<api::ApprovalsQuery>("state=resolved&session=main&other=1");
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_EQ(q->state, "resolved");
  EXPECT_EQ(q->session, "main");
  EXPECT_EQ(kd::from_query<api::ApprovalsQuery>("state=a&state=b").error(), "duplicate field `state`");
  auto empty = kd::from_query<api::ApprovalsQuery>("");
  ASSERT_TRUE(empty.has_value());
  // An absent state stays unset, so the choice of pending as the default is made by the list call,
  // not by the decoder.
  EXPECT_FALSE(empty->state.has_value());
  auto j = kd::from_value<api::ApprovalsQuery>(Json{{"session", "s1"}});
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->session, "s1");
  EXPECT_EQ(kd::from_bytes<api::ApprovalsQuery>("5").error().message,
            "invalid type: integer `5`, expected struct ApprovalsQuery");
}
