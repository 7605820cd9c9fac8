#include "korvelith_core/json.hpp"

#include <gtest/gtest.h>

namespace kj = korvelith_core::json;

TEST(JsonStrict, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects is fine
      {R"({"a":{"a":{"a":1}}})", true},
      {R"({"a":[{"k":1,"k":2}]})", false},
      {R"({"a":1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kj::parse_strict(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(kj::parse_strict_ordered(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_NE(kj::parse_strict(R"({"a":1,"a":2})").error().message.find("\"a\""), std::string::npos);
  EXPECT_EQ(kj::parse(R"({"a":1,"a":2})").value()["a"], 2);
}

TEST(JsonStrict, OrderedKeepsInsertionOrder) {
  auto v = kj::parse_strict_ordered(R"({"z":1,"a":2,"m":null})").value();
  EXPECT_EQ(kj::dump(v), R"({"z":1,"a":2,"m":null})");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  kj::Json v = std::string("a\xff" "b");
  EXPECT_NO_THROW({ EXPECT_EQ(kj::dump(v), "\"a\xEF\xBF\xBD" "b\""); });
}
