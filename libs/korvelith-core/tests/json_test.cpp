/*
 * Feeds hand-written and generated texts to the JSON readers and checks what each accepts. All of
 * them refuse deep nesting, but a repeated key is an error only for the strict ones, while the lax
 * one keeps the last value. The argument reader adds caps on members and bytes that the ordered
 * reader does not have. Failures come back as values, and their exact wording is often part of the
 * check.
 */
#include "korvelith_core/json.hpp"

#include <gtest/gtest.h>

namespace kj = korvelith_core::json;

// Keys are compared within one object only: {"a":{"a":{"a":1}}} passes because each level has its
// own set, while a repeat inside an array element is still found.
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

// A reader that sorted its keys would print a, m, z here.
TEST(JsonStrict, OrderedKeepsInsertionOrder) {
  auto v = kj::parse_strict_ordered(R"({"z":1,"a":2,"m":null})").value();
  EXPECT_EQ(kj::dump(v), R"({"z":1,"a":2,"m":null})");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF never occurs in UTF-8 and is printed as U+FFFD, the bytes EF BF BD. The literal
  // is split because 'b' is a hex digit and would otherwise be read as part of the escape.
  kj::Json v = std::string("a\xff" "b");
  EXPECT_NO_THROW({ EXPECT_EQ(kj::dump(v), "\"a\xEF\xBF\xBD" "b\""); });
}

namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// object_of(2) gives {"k0":0,"k1":1}; a comma precedes every member but the first.
std::string object_of(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

}  // namespace

TEST(JsonLimits, NestingBeyond256LevelsIsRefusedByEveryParser) {
  // 50,000 levels inside an object member used to overflow the stack while the next
  // member was added (the ordered object copies its members when it grows).
  const std::string attack = "{\"a\":" + nested(50'000) + ",\"b\":1}";
  const std::string deepest_allowed = nested(kj::kMaxDepth);
  const std::string one_too_deep = nested(kj::kMaxDepth + 1);
  // Objects count towards the depth just as arrays do: 300 of them exceed the 256 levels.
  const std::string deep_objects = [] {
    std::string t;
    for (int i = 0; i < 300; ++i) t += "{\"a\":";
    return t + "1" + std::string(300, '}');
  }();

  struct Case {
    const std::string* text;
    bool ok;
  } cases[] = {{&attack, false}, {&deepest_allowed, true}, {&one_too_deep, false}, {&deep_objects, false}};
  for (const auto& c : cases) {
    // Only the start is shown, since the longest text has over 100,000 characters.
    SCOPED_TRACE(c.text->substr(0, 20));
    auto strict = kj::parse_strict(*c.text);
    auto ordered = kj::parse_strict_ordered(*c.text);
    auto lax = kj::parse(*c.text);
    auto args = kj::parse_arguments(*c.text);
    EXPECT_EQ(strict.has_value(), c.ok);
    EXPECT_EQ(ordered.has_value(), c.ok);
    EXPECT_EQ(lax.has_value(), c.ok);
    EXPECT_EQ(args.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ordered.error().message, "JSON nested deeper than 256 levels");
      EXPECT_EQ(lax.error().message, "JSON nested deeper than 256 levels");
    }
  }
  // What is accepted can be copied and printed.
  auto deepest = kj::parse_strict_ordered(deepest_allowed).value();
  kj::OrderedJson copy = deepest;
  EXPECT_EQ(kj::dump(copy), deepest_allowed);
}

TEST(JsonLimits, ManyKeysParseInLinearTimeAndTheArgumentReaderCapsMembersAndSize) {
  // 200,000 members took longer than 20 s when every key was compared with all before it.
  const std::string many = object_of(200'000);
  auto ordered = kj::parse_strict_ordered(many);
  ASSERT_TRUE(ordered) << ordered.error().message;
  EXPECT_EQ(ordered->size(), 200'000u);
  EXPECT_EQ(ordered->begin().key(), "k0");
  EXPECT_EQ((*ordered)["k199999"], 199'999);
  EXPECT_TRUE(kj::parse_strict(many));

  // The repeat is found however far apart the two are.
  EXPECT_EQ(kj::parse_strict_ordered(many.substr(0, many.size() - 1) + ",\"k7\":0}").error().message,
            "duplicate key \"k7\"");

  EXPECT_EQ(kj::parse_arguments(many).error().message, "JSON object with more than 100000 members");
  // The cap is inclusive: exactly kMaxArgumentMembers members still pass.
  EXPECT_TRUE(kj::parse_arguments(object_of(kj::kMaxArgumentMembers)));

  // The value alone is as long as the cap, and the key and punctuation add 11 bytes, so it is the
  // whole text that is measured.
  std::string huge = "{\"data\":\"" + std::string(kj::kMaxArgumentBytes, 'x') + "\"}";
  EXPECT_EQ(kj::parse_arguments(huge).error().message, "JSON text larger than 33554432 bytes");
  EXPECT_TRUE(kj::parse_strict_ordered(huge)) << "only argument texts are capped";
}

TEST(JsonStrict, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  struct Case {
    // A std::string built with the s suffix keeps its embedded NUL bytes; a plain C string would
    // end at the first.
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1} \t\r\n", true},
      {"{\"a\":1}\0 garbage"s, false},  // nlohmann takes a NUL byte for the end of the text
      {"{\"a\":1}\0"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
  };
  for (const auto& c : cases) {
    // dump() escapes control characters, so a NUL stays visible in the trace.
    SCOPED_TRACE(kj::dump(kj::Json(c.text)));
    EXPECT_EQ(kj::parse_strict(c.text).has_value(), c.ok);
    EXPECT_EQ(kj::parse_arguments(c.text).has_value(), c.ok);
    EXPECT_EQ(kj::parse(c.text).has_value(), c.ok);
  }
  // {"a":1} fills offsets 0 to 6, which puts the NUL at 7.
  EXPECT_EQ(kj::parse_arguments("{\"a\":1}\0 garbage"s).error().message, "unexpected NUL byte at offset 7");
}
