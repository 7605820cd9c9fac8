/*
 * Checks how a run's origin is read from JSON and how origins and stop reasons are written back.
 * Reading runs through a table that pairs a text with the expected origin, or with none where it
 * must be refused. Writing compares the dumped text itself, so a change in key order fails as well
 * as a wrong value.
 */
#include "korvelith_agent/run.hpp"

#include <gtest/gtest.h>

using korvelith_agent::run::Origin;
using korvelith_agent::run::RunStop;
using korvelith_core::json::dump;
using korvelith_core::json::Json;

namespace {
// Needs well-formed JSON, because the result is unwrapped without a check; a refusal seen by the
// tests therefore comes from Origin and not from the JSON reader.
Json parse(std::string_view text) { return korvelith_core::json::parse_strict(text).value(); }
}  // namespace

TEST(Origin, ReadsTheAcceptedForms) {
  struct Case {
    const char* json;
    std::optional<Origin> want;
  } cases[] = {
      {R"({"kind":"app","extra":1})", Origin::app()},
      {R"({"id":"j1","kind":"job"})", Origin::job("j1")},
      {R"({"kind":"job"})", std::nullopt},
      {R"({"kind":"telegram","chat_id":"12"})", std::nullopt},
      {R"({"kind":"telegram","chat_id":-12})", Origin::telegram(-12)},
      {R"(["heartbeat"])", Origin::heartbeat()},
      {R"(["job","j2"])", Origin::job("j2")},
      {R"(["job"])", std::nullopt},
      {R"(["heartbeat","x"])", std::nullopt},
      {R"({"kind":"cron"})", std::nullopt},
      {R"("app")", std::nullopt},
      {R"({"kind":0})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Origin::from_json(parse(c.json));
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.json;
    }
  }
  // With the second argument true a number may name the kind: 3 reads as a job and 5 is refused.
  // Without it, even the table's kind 0 is refused.
  EXPECT_EQ(Origin::from_json(parse(R"({"kind":3,"id":"j"})"), true).value(), Origin::job("j"));
  EXPECT_FALSE(Origin::from_json(parse(R"({"kind":5})"), true).has_value());
}

TEST(Origin, WritesTagFirst) {
  auto o = Origin::approval_resume("apv-1");
  EXPECT_EQ(dump(o.to_json()), R"({"kind":"approval_resume","id":"apv-1"})");
  EXPECT_EQ(Origin::from_json(Json(o.to_json())).value(), o);
  EXPECT_EQ(dump(Origin::telegram(7).to_json()), R"({"kind":"telegram","chat_id":7})");
  EXPECT_EQ(dump(RunStop{RunStop::Error{"bad"}}.to_json()), R"({"kind":"error","message":"bad"})");
  EXPECT_EQ(dump(RunStop{RunStop::MaxIterations{}}.to_json()), R"({"kind":"max_iterations"})");
}
