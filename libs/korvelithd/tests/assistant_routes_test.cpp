// The assistant routes served by a real daemon router on loopback, driven with curl: the
// frame's order (inputs, then the agent, then the operation), the answers of a daemon
// without an assistant, and each route's operation on an agent opened on a temporary
// state folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_agent/api/frame.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_testing/testing.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "korvelithd/assistant/push.hpp"
#include "korvelithd/assistant/routes.hpp"
#include "korvelithd/router.hpp"
#include "support/daemon_harness.hpp"

namespace {

using daemon_test::curl;
using daemon_test::CurlResult;
using daemon_test::make_state;
using daemon_test::Served;
using korvelith_core::json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace routes = korvelithd::assistant::routes;

const std::string kBearer = "Authorization: Bearer k";

// One request with the key; `body` sent as JSON unless `type` says otherwise.
CurlResult call(const Served& s, const std::string& method, const std::string& path,
                std::optional<std::string> body = std::nullopt, std::string type = "application/json") {
  // -g turns off curl's URL globbing, so brackets and braces in a path reach the server as
  // written.
  std::vector<std::string> args = {"-g", "-X", method, "-H", kBearer};
  if (body) {
    // --data-binary sends the bytes unchanged, and a body starting with @ names a file to send,
    // which the size test relies on. Without a body no Content-Type is set here.
    args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-binary", *body});
  }
  return curl(s.url(path), args);
}

// With exceptions off, a body that is not JSON gives a discarded value, so a plain-text answer
// fails a comparison instead of throwing out of the test.
Json parsed(const CurlResult& r) { return Json::parse(r.body, nullptr, false); }

// Gives "" when the body is not an object or has no `error` object, so an unexpected answer shows
// up as a mismatch of codes.
std::string code_of(const CurlResult& r) {
  auto body = parsed(r);
  return body.is_object() && body["error"].is_object() ? body["error"].value("code", "") : "";
}

struct Endpoint {
  std::string method;
  std::string path;
  std::optional<std::string> body;  // a body that reads as the route's record
};

// The token has 32 hex digits, one more than the 31 that the device test sees refused.
const std::string kRegistration =
    R"({"device_id":"phone-1","name":"Phone","apns_token":"0123456789abcdef0123456789abcdef","environment":"sandbox"})";

// Every endpoint of the table, each with inputs that pass extraction.
const std::vector<Endpoint> kEndpoints = {
    {"GET", "/assistant/status", {}},
    {"GET", "/assistant/sessions", {}},
    {"GET", "/assistant/sessions/k/messages", {}},
    {"POST", "/assistant/sessions/k/messages", R"({"content":"hi"})"},
    {"DELETE", "/assistant/sessions/k", {}},
    {"POST", "/assistant/sessions/k/cancel", {}},
    {"GET", "/assistant/events", {}},
    {"GET", "/assistant/memory/MEMORY.md", {}},
    {"PUT", "/assistant/memory/MEMORY.md", R"({"text":"x"})"},
    {"GET", "/assistant/jobs", {}},
    {"POST", "/assistant/jobs", R"({"name":"n","prompt":"p","schedule":{"every":"1h"}})"},
    {"GET", "/assistant/inbox", {}},
    {"POST", "/assistant/inbox", R"({"title":"t","watch":{"kind":"commitment"}})"},
    {"PATCH", "/assistant/inbox/item-1", R"({"action":"complete"})"},
    {"DELETE", "/assistant/jobs/job-1", {}},
    {"PATCH", "/assistant/jobs/job-1", R"({"enabled":true})"},
    {"POST", "/assistant/jobs/job-1/run", {}},
    {"POST", "/assistant/heartbeat/run", {}},
    {"GET", "/assistant/approvals", {}},
    {"POST", "/assistant/approvals/apv-1/approve", {}},
    {"POST", "/assistant/approvals/apv-1/deny", {}},
    {"GET", "/assistant/google", {}},
    {"DELETE", "/assistant/google/a@b.c", {}},
    {"DELETE", "/assistant/mail", {}},
    {"GET", "/assistant/workspaces", {}},
    {"GET", "/assistant/workspaces/w/tools", {}},
    {"POST", "/assistant/workspaces/w/tools/read_file", "{}"},
    {"GET", "/assistant/devices", {}},
    {"POST", "/assistant/devices", kRegistration},
    {"DELETE", "/assistant/devices/d1", {}},
};

TEST(AssistantRoutes, TheTableHasThirtyEndpointsWithExactlyTheirMethods) {
  auto table = routes::router();
  ASSERT_EQ(table.size(), kEndpoints.size());
  // Compared index by index, so kEndpoints has to keep the order of the router's table as well as
  // its content.
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(std::string(boost::beast::http::to_string(table[i].method)), kEndpoints[i].method) << i;
    std::string path = table[i].path;
    // Both paths are cut at the first brace of the table's path: with the brace at index 20, the
    // two sides are "/assistant/sessions/". Whatever follows the parameter is not compared. A path
    // without a brace gives npos and is compared whole.
    EXPECT_EQ(path.substr(0, path.find('{')), kEndpoints[i].path.substr(0, path.find('{'))) << path;
  }
  // A listed path with a method it does not list is refused by the router.
  auto state = make_state("k");
  // The router knows this path only with GET, so PUT gets 405 and an Allow header rather than a
  // 404.
  Served s(korvelithd::router::build(state), state);
  auto put = call(s, "PUT", "/v1/assistant/approvals");
  EXPECT_EQ(put.status, 405);
  EXPECT_THAT(put.headers, HasSubstr("Allow: GET"));
}

TEST(AssistantRoutes, WithoutAnAssistantEveryRouteIsDisabledButInputsAreReadFirst) {
  // No agent is ever lent to this state.
  auto state = make_state("k");
  Served s(korvelithd::router::build(state), state);
  for (const auto& e : kEndpoints) {
    // Each endpoint is mounted twice, bare and under /v1, and both mounts have to give the same
    // answer.
    for (const std::string prefix : {"", "/v1"}) {
      auto r = call(s, e.method, prefix + e.path, e.body);
      const std::string name = e.method + " " + prefix + e.path;
      EXPECT_EQ(r.status, 404) << name << ": " << r.body;
      // The whole body is compared, so an additional field would fail as well as a wrong one.
      EXPECT_EQ(parsed(r), (Json{{"error",
                                  {{"code", "assistant_disabled"},
                                   {"message", routes::kDisabledMessage},
                                   {"type", "invalid_request_error"}}}}))
          << name;
    }
  }
  // The body is read before the agent is looked for.
  const std::string send = "/v1/assistant/sessions/k/messages";
  // The body passes through three stages, each with its own status: a wrong content type is 415
  // even when the text is valid JSON, a syntax error is 400, and valid JSON without the record's
  // fields is 422. These refusals are plain text, unlike the JSON errors of the operations.
  auto plain = call(s, "POST", send, R"({"content":"hi"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_THAT(plain.body, StartsWith("Expected request with `Content-Type: application/json`"));
  EXPECT_THAT(plain.headers, HasSubstr("text/plain; charset=utf-8"));
  auto broken = call(s, "POST", send, "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.body, StartsWith("Failed to parse the request body as JSON"));
  auto shapeless = call(s, "POST", send, "{}");
  EXPECT_EQ(shapeless.status, 422);
  EXPECT_THAT(shapeless.body, StartsWith("Failed to deserialize the JSON body into the target type"));
  // Queries are read before the agent is looked for too: `after=x` is no number and gives 400, not
  // the 404 of a disabled assistant.
  auto query = call(s, "GET", "/assistant/sessions/k/messages?after=x");
  EXPECT_EQ(query.status, 400);
  EXPECT_THAT(query.body, StartsWith("Failed to deserialize query string"));
  auto devices = call(s, "POST", "/assistant/devices", "[", "application/json");
  EXPECT_EQ(devices.status, 400);
}

TEST(AssistantRoutes, AnOperationsStatusOutsideTheHttpRangeBecomes500Or200) {
  namespace api = korvelith_agent::api;
  // One status reported by an operation, with what error() and success() should each answer for
  // it.
  struct Row {
    std::uint16_t status;
    unsigned error_answer;
    unsigned success_answer;
  };
  // 99 and 1000 lie just outside the three-digit codes and fall back to 500 or 200, while 999 is
  // kept although it has no standard meaning. Neither function checks the class of the code: an
  // error may keep 202, and a success 409.
  for (auto [status, error_answer, success_answer] :
       {Row{0, 500, 200}, Row{1000, 500, 200}, Row{99, 500, 200}, Row{409, 409, 409}, Row{202, 202, 202},
        Row{999, 999, 999}}) {
    auto e = routes::error(api::ApiError(api::ErrorCode{"odd", status}, "odd thing"));
    EXPECT_EQ(e.message.result_int(), error_answer) << status;
    auto body = Json::parse(e.message.body());
    // Only the status is replaced; the operation's own code and message still reach the client.
    EXPECT_EQ(body["error"]["code"], "odd");
    EXPECT_EQ(body["error"]["message"], "odd thing");
    EXPECT_EQ(routes::success(Json{{"a", 1}}, status).message.result_int(), success_answer) << status;
  }
}

// An agent on a temporary state folder lent to a daemon served on loopback.
struct Hosted {
  // Pass false to change `w` first, for instance to add a tool or grant a folder, and call open()
  // afterwards.
  explicit Hosted(bool open_now = true) {
    if (open_now) open();
  }
  // The agent exists only after w.open, so it is lent to the state after that, and serving starts
  // last. The first request therefore already finds the assistant.
  void open() {
    w.open(run_fixture::no_heartbeat());
    state->set_assistant(w.agent);
    served.emplace(korvelithd::router::build(state), state);
  }
  CurlResult operator()(const std::string& method, const std::string& path,
                        std::optional<std::string> body = std::nullopt) const {
    // Dereferences `served`, so open() must have run, or `served` must have been filled by hand.
    return call(*served, method, path, std::move(body));
  }
  // Members are destroyed in reverse order: `served` goes first, then the state, then the world
  // that the agent was opened on. Reordering them would take the agent's world away under a daemon
  // still being served.
  run_fixture::World w;
  std::shared_ptr<korvelithd::state::AppState> state = make_state("k");
  // Empty until the agent is open, as serving begins on construction.
  std::optional<Served> served;
};

TEST(AssistantRoutes, SessionMessagesQueriesAndSends) {
  Hosted h;
  auto empty = h("GET", "/assistant/sessions/k/messages");
  EXPECT_EQ(empty.status, 200);
  // A session nobody has written to is not an error: it lists no messages and is not running.
  EXPECT_EQ(parsed(empty), (Json{{"messages", Json::array()}, {"running", false}, {"session", "k"}}));
  EXPECT_THAT(empty.headers, HasSubstr("application/json"));

  struct Row {
    std::string query;
    int status;
  };
  // `after` is an unsigned 64-bit number: 18446744073709551615 is its largest value and passes,
  // one more is refused like a sign, a fraction or a repeated parameter. Unknown parameters are
  // ignored.
  for (const auto& [query, status] : std::vector<Row>{{"after=1&after=2", 400},
                                                      {"after=-1", 400},
                                                      {"after=1.5", 400},
                                                      {"after=18446744073709551616", 400},
                                                      {"after=18446744073709551615", 200},
                                                      {"after=5&x=1", 200}}) {
    auto r = h("GET", "/v1/assistant/sessions/main/messages?" + query);
    EXPECT_EQ(r.status, status) << query << ": " << r.body;
    if (status == 400) EXPECT_THAT(r.body, StartsWith("Failed to deserialize query string")) << query;
  }
  // The main session's first row, read through both mounts.
  h.w.transcript->append(korvelith_agent::transcript::NewRow::note("hello", "run-1")).value();
  EXPECT_EQ(parsed(h("GET", "/assistant/sessions/main/messages"))["messages"].size(), 1u);
  // `after` excludes the row it names: the only row is listed without it and gone with after=1.
  EXPECT_EQ(parsed(h("GET", "/v1/assistant/sessions/main/messages?after=1"))["messages"].size(), 0u);

  auto bad_key = h("GET", "/assistant/sessions/-x/messages");
  EXPECT_EQ(bad_key.status, 400);
  EXPECT_EQ(code_of(bad_key), "bad_session_key");
  // Blank content has the right shape, so it gets past the reading of the body and is refused by
  // the operation with a code. The unknown field in the next request fails while the body is read,
  // hence 422.
  auto blank = h("POST", "/assistant/sessions/k/messages", R"({"content":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(code_of(blank), "empty_message");
  auto wrong_field = h("POST", "/assistant/sessions/k/messages", R"({"text":"hi"})");
  EXPECT_EQ(wrong_field.status, 422);

  // Cancel takes no body, so text that is not JSON does no harm although it is labelled as JSON.
  // With nothing running the answer is `cancelled: false`, not an error.
  EXPECT_EQ(parsed(h("POST", "/assistant/sessions/k/cancel", "anything")),
            (Json{{"cancelled", false}, {"session", "k"}}));
  // The main session cannot be deleted, which is a 400 of its own and distinct from the 404 for a
  // session that does not exist.
  auto main = h("DELETE", "/v1/assistant/sessions/main");
  EXPECT_EQ(main.status, 400);
  EXPECT_EQ(code_of(main), "main_session");
  auto missing = h("DELETE", "/assistant/sessions/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(code_of(missing), "no_session");

  auto status = h("GET", "/v1/assistant/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(parsed(status).is_object());
  auto sessions = parsed(h("GET", "/assistant/sessions"));
  ASSERT_TRUE(sessions["sessions"].is_array());
  EXPECT_EQ(sessions["sessions"][0]["key"], "main");
}

TEST(AssistantRoutes, ApprovalsAreListedAndDecidedWithoutReadingABody) {
  // Left closed so that the tool is registered before the agent opens.
  Hosted h(false);
  auto tool = h.w.add_tool("send_email", korvelith_agent::tools::ToolClass::Acts);
  h.open();
  // The scripted client hands out replies in the order pushed: the first asks for two tool calls,
  // the second ends the run. Both calls then wait for the owner instead of running.
  h.w.client->push(run_fixture::calls({run_fixture::call("c-ann", "send_email", {{"to", "ann"}}),
                                       run_fixture::call("c-bob", "send_email", {{"to", "bob"}})}));
  h.w.client->push(run_fixture::text("Asked the owner."));
  h.w.run("mail them");
  auto pending = parsed(h("GET", "/assistant/approvals"))["pending"];
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(parsed(h("GET", "/v1/assistant/approvals?session=main&x=1"))["pending"], pending);
  // Approvals are listed in the order of the calls, so the first belongs to c-ann.
  const std::string ann = pending[0]["id"], bob = pending[1]["id"];

  // Pushed before the approval, because the decision sets the session running again and that run
  // needs a reply at hand.
  h.w.client->push(run_fixture::text("Sent it."));
  // Neither the body nor its type is looked at: text/plain would be a 415 on a route that reads
  // JSON.
  auto approved = call(*h.served, "POST", "/assistant/approvals/" + ann + "/approve", "not json", "text/plain");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(parsed(approved),
            (Json{{"id", ann}, {"outcome", "approved"}, {"result", "ok"}, {"result_is_error", false}}));
  EXPECT_EQ(tool->calls, 1);
  // A decision is final: the approved item is no longer pending, so denying it afterwards finds
  // nothing and gives 404.
  auto again = h("POST", "/v1/assistant/approvals/" + ann + "/deny");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(code_of(again), "approval_not_pending");

  // The run set off by the approval has to finish first, so that the reply pushed next is left for
  // the run that follows the denial.
  ASSERT_TRUE(run_fixture::eventually([&] { return !h.w.main_session->running(); }));
  h.w.client->push(run_fixture::text("Left it."));
  auto denied = h("POST", "/v1/assistant/approvals/" + bob + "/deny");
  EXPECT_EQ(denied.status, 200) << denied.body;
  EXPECT_EQ(parsed(denied)["outcome"], "denied");
  // Still 1: a denial answers the model without calling the tool.
  EXPECT_EQ(tool->calls, 1);

  auto resolved = h("GET", "/assistant/approvals?state=resolved&x=1");
  EXPECT_EQ(resolved.status, 200);
  EXPECT_EQ(parsed(resolved)["resolved"].size(), 2u);
  EXPECT_EQ(parsed(h("GET", "/v1/assistant/approvals?state=resolved")), parsed(resolved));
  // A repeated parameter fails while the query is read; `state=all` reads well and is refused by
  // the operation with a code.
  EXPECT_EQ(h("GET", "/assistant/approvals?state=resolved&state=pending").status, 400);
  EXPECT_EQ(code_of(h("GET", "/assistant/approvals?state=all")), "bad_state");
  // Lets the last run end before the agent and its temporary folder are torn down.
  ASSERT_TRUE(run_fixture::eventually([&] { return !h.w.main_session->running(); }));
}

TEST(AssistantRoutes, JobsAndTheHeartbeatAnswerWithTheirOperationsStatus) {
  Hosted h;
  auto created = h("POST", "/assistant/jobs", R"({"name":"Tea","prompt":"Remind me","schedule":{"every":"1h"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = parsed(created)["id"];
  EXPECT_EQ(parsed(h("GET", "/v1/assistant/jobs"))["jobs"][0]["id"], id);
  // A name of one space has the right shape but is refused by the operation, so this is 400 with a
  // code and not 422.
  auto bad = h("POST", "/assistant/jobs", R"({"name":" ","prompt":"p","schedule":{"every":"1h"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(code_of(bad), "bad_job");

  auto patched = h("PATCH", "/v1/assistant/jobs/" + id, R"({"enabled":false})");
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(parsed(patched)["enabled"], false);

  // The reply has to be waiting before the run is requested, as 202 only says that the run has
  // started.
  h.w.client->push(run_fixture::text("Tea time."));
  // The job was disabled just above; that does not keep it from being started by hand.
  auto run = h("POST", "/assistant/jobs/" + id + "/run");
  EXPECT_EQ(run.status, 202);
  EXPECT_EQ(parsed(run), (Json{{"started", id}}));
  auto unknown = h("POST", "/assistant/jobs/job-00000000/run");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(code_of(unknown), "job_not_found");

  h.w.client->push(run_fixture::text("HEARTBEAT_OK"));
  // The agent was opened without a heartbeat, yet one can be asked for. The body is not read.
  auto beat = h("POST", "/v1/assistant/heartbeat/run", "ignored");
  EXPECT_EQ(beat.status, 202);
  EXPECT_EQ(parsed(beat), (Json{{"started", "heartbeat"}}));
  // Both started runs go on after their 202. Once no scripted reply is left, each has reached the
  // model client.
  ASSERT_TRUE(run_fixture::eventually([&] { return h.w.client->remaining() == 0; }));

  EXPECT_EQ(parsed(h("DELETE", "/assistant/jobs/" + id)), (Json{{"deleted", id}}));
  // Deleting is not idempotent: the second request finds no job.
  EXPECT_EQ(code_of(h("DELETE", "/assistant/jobs/" + id)), "job_not_found");
}

TEST(AssistantRoutes, MemoryFilesTakeTheRestOfThePathAndBodiesAreCappedAt2MiB) {
  Hosted h;
  // Everything after the first `/memory/` is the file name, slashes included, so the name here is
  // `memory/2026-01-02.md`. The 11 bytes counted are those of "tea at four", not of the JSON
  // around it.
  auto put = h("PUT", "/v1/assistant/memory/memory/2026-01-02.md", R"({"text":"tea at four"})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(parsed(put), (Json{{"bytes", 11}, {"file", "memory/2026-01-02.md"}}));
  EXPECT_EQ(parsed(h("GET", "/assistant/memory/memory/2026-01-02.md")),
            (Json{{"file", "memory/2026-01-02.md"}, {"text", "tea at four"}}));
  // An encoded slash is decoded before the name is used and leads to the same file.
  EXPECT_EQ(parsed(h("GET", "/v1/assistant/memory/memory%2F2026-01-02.md"))["text"], "tea at four");
  // The path matches the route at this depth too; it is the operation that refuses the name,
  // quoting it in full.
  auto refused = h("GET", "/assistant/memory/notes/deep/a.md");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(code_of(refused), "bad_memory_file");
  EXPECT_THAT(parsed(refused)["error"]["message"].get<std::string>(), HasSubstr("\"notes/deep/a.md\""));

  // A body of exactly 2 MiB is read; one byte more is not.
  korvelith_testing::TempDir dir;
  // Writes a JSON body of exactly `size` bytes: 9 for the prefix, 2 for the suffix and the rest
  // filler. It returns the @ form that makes curl read the file, which spares the command line a 2
  // MiB argument.
  auto body_of = [&](std::size_t size) {
    std::string prefix = R"({"text":")", suffix = "\"}";
    auto path = dir.path() / ("body" + std::to_string(size));
    std::ofstream(path) << prefix << std::string(size - prefix.size() - suffix.size(), 'a') << suffix;
    return "@" + path.string();
  };
  auto whole = h("PUT", "/assistant/memory/USER.md", body_of(2'097'152));
  EXPECT_EQ(whole.status, 200);
  // The limit counts the whole body, the answer only the text: 2,097,152 less the 11 bytes of JSON
  // around it, so 2,097,141.
  EXPECT_EQ(parsed(whole)["bytes"], 2'097'152 - 11);
  auto over = h("PUT", "/assistant/memory/USER.md", body_of(2'097'153));
  EXPECT_EQ(over.status, 413);
  EXPECT_THAT(over.body, StartsWith("Failed to buffer the request body: length limit exceeded"));
}

TEST(AssistantRoutes, InboxGoogleMailAndWorkspaces) {
  Hosted h(false);
  run_fixture::GoogleRoster roster;
  h.open();
  // The roster is handed to the agent once it is open, and the mail index is fetched after that.
  h.w.agent->accounts().set_google(roster.accounts);
  auto index = h.w.agent->accounts().mail_index();
  ASSERT_TRUE(index);

  auto listed = h("GET", "/assistant/inbox");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(parsed(listed)["items"], Json::array());
  auto created = h("POST", "/v1/assistant/inbox", R"({"title":"Call mum","notes":"Sunday","watch":{"kind":"commitment"}})");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(parsed(created)["title"], "Call mum");
  EXPECT_EQ(parsed(h("GET", "/assistant/inbox"))["items"].size(), 1u);
  // A follow-up on a reply is a valid record that this operation will not create, hence 400 with a
  // code.
  auto follow_up = h("POST", "/assistant/inbox", R"({"title":"x","watch":{"kind":"follow_up","follow_up":"reply"}})");
  EXPECT_EQ(follow_up.status, 400);
  EXPECT_EQ(code_of(follow_up), "inbox_create");
  // No watch, an unknown kind and an unknown follow-up do not fit the record at all, so these stop
  // at 422 before the operation.
  for (const std::string body : {R"({"title":"x"})", R"({"title":"x","watch":{"kind":"parcel"}})",
                                 R"({"title":"x","watch":{"kind":"follow_up","follow_up":"soon"}})"}) {
    auto r = h("POST", "/assistant/inbox", body);
    EXPECT_EQ(r.status, 422) << body << ": " << r.body;
  }

  EXPECT_EQ(parsed(h("GET", "/assistant/google"))["accounts"], Json::array());
  ASSERT_TRUE(roster->add("ann@example.com", korvelith_core::SecretString("rt"), {"mail"}, h.w.host->now()));
  run_fixture::put_mail(*index, "ann@example.com", 3);
  EXPECT_EQ(parsed(h("GET", "/v1/assistant/google"))["accounts"].size(), 1u);
  // The address arrives percent-encoded and is answered decoded. The repeat below sends a plain @
  // and is read as the same account, which by then is gone.
  EXPECT_EQ(parsed(h("DELETE", "/assistant/google/ann%40example.com")), (Json{{"removed", "ann@example.com"}}));
  auto again = h("DELETE", "/v1/assistant/google/ann@example.com");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(code_of(again), "google_not_shared");
  // Gives the clearing something to remove, so that the count of 0 afterwards means something.
  run_fixture::put_mail(*index, "bob@example.com", 2);
  auto cleared = h("DELETE", "/assistant/mail");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(parsed(cleared).contains("mail_index"));
  EXPECT_EQ(index->status().messages, 0u);
  // A stray file in the index folder makes the clearing fail, and the operation reports that as
  // 500 instead of claiming success.
  korvelith_testing::write_file(index->path() / "kept", "x");
  auto failed = h("DELETE", "/v1/assistant/mail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(code_of(failed), "mail_index");

  // The host has no workspace list yet. The listing says so with `ready: false`, while a request
  // about one workspace is refused with 409.
  EXPECT_EQ(parsed(h("GET", "/assistant/workspaces"))["ready"], false);
  auto tools = h("GET", "/assistant/workspaces/w1/tools");
  EXPECT_EQ(tools.status, 409);
  EXPECT_EQ(code_of(tools), "not_ready");

  // Push was never started on this state, so there is no device registry. The registration sent is
  // a valid one, which leaves the registry as the sole reason for the 503.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", "/assistant/devices", {}},
           {"POST", "/v1/assistant/devices", kRegistration},
           {"DELETE", "/assistant/devices/d1", {}}}) {
    auto r = h(method, path, body);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(parsed(r)["error"], (Json{{"code", "devices_unavailable"},
                                        {"message", "device registry not ready"},
                                        {"type", "server_error"}}));
  }
}

TEST(AssistantRoutes, TheInboxActionAnswersTheListingOrTheOrganizersRefusal) {
  Hosted h;
  // An unknown item is the organizer's refusal, 400 with its message, and not a 404.
  auto unknown = h("PATCH", "/assistant/inbox/item-1", R"({"action":"complete"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(parsed(unknown)["error"]["code"], "inbox_action");
  EXPECT_EQ(parsed(unknown)["error"]["message"], "No such inbox item");
  // The body is an action: a snooze needs its time, an accept takes only its own keys.
  for (const std::string body : {R"({"action":"snooze"})", R"({"action":"accept","at":"x"})", R"({"action":"pin"})"})
    EXPECT_EQ(h("PATCH", "/assistant/inbox/item-1", body).status, 422) << body;

  auto created = parsed(h("POST", "/assistant/inbox", R"({"title":"Call mum","watch":{"kind":"commitment"}})"));
  const std::string id = created["id"];
  // Subscribed after the item was created and before it is changed, so the first event received is
  // the one for the completion.
  auto events = h.w.agent->subscribe();
  // Unlike `accept`, `complete` tolerates keys it does not know.
  auto done = h("PATCH", "/v1/assistant/inbox/" + id, R"({"action":"complete","extra":1})");
  EXPECT_EQ(done.status, 200) << done.body;
  // The answer is the whole listing after the change, so a client need not fetch it again.
  EXPECT_EQ(parsed(done), parsed(h("GET", "/assistant/inbox")));
  EXPECT_EQ(parsed(done)["items"][0]["done"], true);
  // try_recv does not wait: the change has to be announced before the response is sent.
  auto announced = events.try_recv();
  ASSERT_TRUE(announced);
  EXPECT_EQ(Json::parse(announced->to_line())["change"], "changed");
  auto deleted = h("PATCH", "/assistant/inbox/" + id, R"({"action":"delete"})");
  EXPECT_EQ(parsed(deleted)["items"], Json::array());
}

TEST(AssistantRoutes, TheWorkspaceToolRunsAReaderOverTheWorkspacesOwnSources) {
  korvelith_testing::TempDir folder;
  korvelith_testing::write_file(folder / "a.txt", "hello from the workspace\n");
  Hosted h(false);
  // The grant and the registry are both set before the agent is opened on this world.
  h.w.host->granted = {folder.path()};
  h.w.registry = std::make_shared<korvelith_agent::tools::ToolRegistry>(korvelith_agent::tools::ToolRegistry::builtin());
  h.open();
  namespace ws = korvelith_agent::workspace_scope;
  auto tool = [&](const std::string& path, const std::string& body = "{}") {
    return h("POST", "/assistant/workspaces/" + path, body);
  };
  // Until the host has a workspace list, even a workspace that will exist later is `not_ready`
  // rather than unknown.
  auto early = tool("files/tools/read_file");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(code_of(early), "not_ready");
  // One workspace has a folder to read, the other only a mail account, so the same reader can
  // succeed in the first and has nothing to work on in the second.
  h.w.host->workspace_list = std::vector<ws::WorkspaceSnapshot>{
      {"files", {{ws::SnapshotContext::Folder{folder.path().string()}}}},
      {"mail", {{ws::SnapshotContext::Gmail{"ann@example.com"}}}}};

  // Asks for a tool that is refused as well, yet the answer names the workspace: that is looked up
  // first.
  auto unknown = tool("nope/tools/write_file");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(code_of(unknown), "workspace_unknown");
  auto writer = tool("files/tools/write_file");
  EXPECT_EQ(writer.status, 400);
  EXPECT_EQ(parsed(writer)["error"]["message"], "write_file is not a tool this surface may run");
  // A tool that ran into an error is still a served request: 200, with `is_error` set and the
  // reason as content.
  auto nothing = tool("mail/tools/read_file");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(parsed(nothing)["is_error"], true);
  EXPECT_THAT(parsed(nothing)["content"].get<std::string>(),
              StartsWith("Error: read_file has nothing to read in this workspace"));

  const Json args = {{"root", folder.path().string()}, {"path", "a.txt"}};
  auto read = tool("files/tools/read_file", Json{{"arguments", args}}.dump());
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(parsed(read), (Json{{"content", "hello from the workspace\n"}, {"is_error", false}}));
  // The cut keeps "hello from t", 12 characters for a budget of 3 tokens, so 4 characters to a
  // token; the note is added on top of the budget.
  auto cut = parsed(tool("files/tools/read_file", Json{{"arguments", args}, {"budget_tokens", 3}}.dump()));
  EXPECT_EQ(cut["content"], "hello from t\n\n(Note: result exceeded the run's context budget and was truncated.)");
  // An empty body is a call without arguments; the tool's own refusal is its result.
  auto bare = parsed(tool("files/tools/read_file"));
  EXPECT_EQ(bare["is_error"], true);
  EXPECT_THAT(bare["content"].get<std::string>(), StartsWith("Error: "));
  // The budget cannot be negative, and the body is refused before any tool runs.
  EXPECT_EQ(tool("files/tools/read_file", R"({"budget_tokens":-1})").status, 422);
}

TEST(AssistantRoutes, DevicesRegisterListAndLeaveWithPushOff) {
  Hosted h(false);
  // Opened step by step instead of through open(), because the daemon id has to be set and push
  // started before the router is served.
  h.w.open(run_fixture::no_heartbeat());
  h.state->set_assistant(h.w.agent);
  h.state->daemon_id = "d-1";
  // Started with an empty last argument; registration works all the same, and the answers report
  // `apns_configured: false`.
  ASSERT_TRUE(korvelithd::assistant::push::start_with(*h.state, h.w.agent, {}));
  h.served.emplace(korvelithd::router::build(h.state), h.state);
  const auto file = h.w.dir.path() / "devices.json";
  auto body = [](std::string id, std::string token) {
    return Json{{"device_id", id}, {"name", "Phone"}, {"apns_token", token}, {"environment", "sandbox"}}.dump();
  };

  // 31 hex digits fit the record, so the length is judged by the operation: 400 with a code and a
  // message.
  auto short_token = h("POST", "/assistant/devices", body("phone-1", std::string(31, 'a')));
  EXPECT_EQ(short_token.status, 400);
  EXPECT_EQ(parsed(short_token)["error"], (Json{{"code", "bad_device"},
                                                {"message", "apns_token must be the device token in hex"},
                                                {"type", "invalid_request_error"}}));
  // The token is far too short as well, but the unknown environment already fails the reading of
  // the body, hence 422.
  auto unknown_env = h("POST", "/assistant/devices", R"({"device_id":"p","name":"n","apns_token":"ab","environment":"dev"})");
  EXPECT_EQ(unknown_env.status, 422);

  auto phone = h("POST", "/v1/assistant/devices", body("phone-1", std::string(64, 'A')));
  ASSERT_EQ(phone.status, 200) << phone.body;
  EXPECT_EQ(parsed(phone)["apns_configured"], false);
  const Json device = parsed(phone)["device"];
  // The token is stored in lower case, so the same token sent in either case is the same value.
  EXPECT_EQ(device["apns_token"], std::string(64, 'a'));
  EXPECT_EQ(device["platform"], "ios");
  EXPECT_EQ(device["prefs"], (Json{{"approvals", true}, {"notices", true}, {"replies", false}}));
  EXPECT_EQ(device["registered_at"], device["updated_at"]);
  EXPECT_TRUE(korvelith_agent::clock::parse_rfc3339(device["updated_at"].get<std::string>()));
  ASSERT_EQ(h("POST", "/assistant/devices", body("tablet", std::string(64, 'b'))).status, 200);
  // Registering a known id again replaces its entry: there are still two devices, phone-1 now
  // comes after the tablet, and it keeps the time of its first registration.
  ASSERT_EQ(h("POST", "/assistant/devices", body("phone-1", std::string(64, 'a'))).status, 200);
  auto listed = parsed(h("GET", "/assistant/devices"));
  EXPECT_EQ(listed["apns_configured"], false);
  EXPECT_EQ(listed["daemon_id"], "d-1");
  ASSERT_EQ(listed["devices"].size(), 2u);
  EXPECT_EQ(listed["devices"][1]["device_id"], "phone-1");
  EXPECT_EQ(listed["devices"][1]["registered_at"], device["registered_at"]);

  // The file is compared before and after to show that a refused removal leaves what is on disk
  // unchanged.
  const std::string before = korvelith_testing::read_file(file);
  auto unknown = h("DELETE", "/assistant/devices/nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parsed(unknown)["error"]["code"], "device_not_found");
  EXPECT_EQ(parsed(unknown)["error"]["message"], "no such device");
  EXPECT_EQ(korvelith_testing::read_file(file), before);
  EXPECT_EQ(parsed(h("DELETE", "/v1/assistant/devices/tablet")), (Json{{"removed", "tablet"}}));

  // A save that fails keeps the device and says so.
  std::filesystem::remove(file);
  // A directory in the file's place makes the next save fail.
  std::filesystem::create_directory(file);
  auto failed = h("DELETE", "/assistant/devices/phone-1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(code_of(failed), "devices_write_failed");
  // The device is still listed, so the removal did not take effect in memory without being saved;
  // the client can repeat the request.
  EXPECT_EQ(parsed(h("GET", "/assistant/devices"))["devices"].size(), 1u);
}

}  // namespace
