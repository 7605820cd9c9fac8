/*
 * Pins the exact JSON text an agent event turns into. The session and run id come first when
 * present, then the type, then the members of that kind of event. A second test parses a line back
 * to show that escaping loses nothing.
 */
#include "korvelith_agent/state/events.hpp"

#include <gtest/gtest.h>

using namespace korvelith_agent;
using events::AgentEvent;
using events::EventKind;

TEST(Events, WritesMembersInOrder) {
  struct Case {
    AgentEvent event;
    const char* json;
  } cases[] = {
      {{"s1", "r1", {EventKind::RunStarted{run::Origin::job("j")}}},
       R"({"session":"s1","run_id":"r1","type":"run_started","origin":{"kind":"job","id":"j"}})"},
      {{"s1", std::nullopt, {EventKind::SessionDeleted{}}}, R"({"session":"s1","type":"session_deleted"})"},
      {{std::nullopt, std::nullopt, {EventKind::Inbox{events::InboxChange::Deleted, "i1", std::nullopt}}},
       R"({"type":"inbox","change":"deleted","id":"i1"})"},
      {{"s", "r", {EventKind::RunFinished{run::RunStop{run::RunStop::Completed{}}, std::nullopt, false}}},
       R"({"session":"s","run_id":"r","type":"run_finished","stop":{"kind":"completed"},"suppressed":false})"},
      {{"s", "r", {EventKind::RunFinished{run::RunStop{run::RunStop::Error{"boom"}}, oai::Usage{3, 4}, true}}},
       R"({"session":"s","run_id":"r","type":"run_finished","stop":{"kind":"error","message":"boom"},)"
       R"("usage":{"input_tokens":3,"output_tokens":4},"suppressed":true})"},
      {{"s", "r", {EventKind::ToolResult{"c", "n", "x", true}}},
       R"({"session":"s","run_id":"r","type":"tool_result","id":"c","name":"n","content":"x","is_error":true})"},
      {{std::nullopt, std::nullopt, {EventKind::ApprovalResolved{"apv-1", approvals::Outcome::Expired}}},
       R"({"type":"approval_resolved","id":"apv-1","outcome":"expired"})"},
      {{std::nullopt, std::nullopt, {EventKind::GoogleAccount{"a@b", true}}},
       R"({"type":"google_account","email":"a@b","needs_reshare":true})"},
  };
  // Comparing whole strings fixes the member order too. An absent optional, such as the usage of
  // the completed run, is left out instead of written as null, while a false flag like
  // "suppressed" is still written.
  for (const auto& c : cases) EXPECT_EQ(c.event.to_line(), c.json);
}

TEST(Events, EscapesTextThatReadsBackUnchanged) {
  std::string body = "say \"hi\"\\\nnext\tline";
  AgentEvent e{std::nullopt, std::nullopt, {EventKind::Notice{"T", body}}};
  auto back = korvelith_core::json::parse_strict(e.to_line()).value();
  EXPECT_EQ(back["body"], body);
  // The body holds a real newline, which must appear escaped so that the event stays on one line.
  EXPECT_EQ(e.to_line().find('\n'), std::string::npos);
}
