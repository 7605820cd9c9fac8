/*
 * Checks how request bodies, query strings and path parameters become typed values, and which
 * status and message a bad one gets. Small structs are described to the decoder by template
 * specialisations that list their fields, and the tests feed raw text through them. Body failures
 * are told apart by status: 415 for the content type, 413 for the size, 400 for syntax and 422 for
 * the shape. Messages are compared word for word, positions included.
 */
#include "korvelith_core/decode/extract.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kd = korvelith_core::decode;

namespace {

struct SendRequest {
  std::string content;
  std::optional<std::string> origin;
};
struct AfterQuery {
  std::optional<std::int64_t> after;
};
enum class Order { asc, desc };
// The initialisers are what a query leaves in place when it does not name the field, as `limit`
// shows below with 500.
struct PageQuery {
  std::int64_t since = 0;
  std::optional<std::string> epoch;
  std::uint64_t limit = 500;
  std::optional<std::string> kinds;
  bool full = false;
  std::optional<Order> order;
};

}  // namespace

// The specialisations must stand before the tests, since the language requires them to be declared
// before the first use that would instantiate the template.
template <>
struct kd::Record<SendRequest> {
  static constexpr std::string_view expecting = "struct SendRequest";
  // `required` makes a missing `content` an error, while a body without `origin` is read and
  // leaves it unset.
  static constexpr auto fields = std::tuple{required("content", &SendRequest::content), field("origin", &SendRequest::origin)};
};
template <>
struct kd::Record<AfterQuery> {
  static constexpr std::string_view expecting = "struct AfterQuery";
  static constexpr auto fields = std::tuple{field("after", &AfterQuery::after)};
};
template <>
struct kd::Enumeration<Order> {
  // Tokens are tied to the enumerators by position, so this order must follow the one in `Order`:
  // "desc" is at index 1, as is `Order::desc`.
  static constexpr std::array<std::string_view, 2> tokens{"asc", "desc"};
};
template <>
struct kd::Record<PageQuery> {
  static constexpr std::string_view expecting = "struct PageQuery";
  static constexpr auto fields =
      std::tuple{field("since", &PageQuery::since), field("epoch", &PageQuery::epoch), field("limit", &PageQuery::limit),
                 field("kinds", &PageQuery::kinds), field("full", &PageQuery::full), field("order", &PageQuery::order)};
};

// The checks run in the order a request meets them: content type, size, syntax, shape.
TEST(DecodeExtract, JsonBodyAnswersInOrder) {
  // The accepted rows show that case, parameters and outer spaces of the content type do not
  // matter and that a `+json` suffix will do. Columns count from 1: in `{"content":1}` the
  // offending value is character 12, and in `{"content":"a"}x` the stray `x` is character 16.
  struct Row {
    std::optional<std::string_view> type;
    std::string body;
    int status;  // 0: read
    std::string text;
  } rows[] = {
      {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"content":"hi"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", R"({"content":"hi"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/json", R"({"content":"hi"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"content":"hi"})", 0, ""},
      {"Application/JSON; charset=utf-8", R"({"content":"hi"})", 0, ""},
      {" application/vnd.api+json ", R"({"content":"hi"})", 0, ""},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `content` at line 1 column 2"},
      {"application/json", R"({"content":1})", 422,
       "Failed to deserialize the JSON body into the target type: content: invalid type: integer `1`, expected a "
       "string at line 1 column 12"},
      {"application/json", R"({"content":"a"}x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 16"},
  };
  for (const auto& r : rows) {
    auto got = kd::json_body<SendRequest>(r.type, r.body);
    if (r.status == 0) {
      EXPECT_TRUE(got.has_value()) << r.body << " " << (got ? "" : got.error().text);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << r.body;
    EXPECT_EQ(got.error().status, r.status) << r.body;
    EXPECT_EQ(got.error().text, r.text);
  }
  EXPECT_EQ(kd::json_body<SendRequest>("text/plain", "{", 1).error().status, 415);  // before the size
  // Two bytes against a limit of one. The missing `content` would give 422, so the size is checked
  // before the shape.
  EXPECT_EQ(kd::json_body<SendRequest>("application/json", "{}", 1).error().status, 413);
}

TEST(DecodeExtract, BodyLimitIsInclusive) {
  // The empty form `{"content":""}` takes 14 bytes, so the padding is the limit less 14 and the
  // full body lands exactly on it.
  std::string pad(kd::default_body_limit - std::string(R"({"content":""})").size(), 'a');
  std::string exact = R"({"content":")" + pad + R"("})";
  ASSERT_EQ(exact.size(), kd::default_body_limit);
  EXPECT_TRUE(kd::json_body<SendRequest>("application/json", exact).has_value());
  // A trailing space is valid JSON, so the one extra byte is the sole reason for refusal.
  auto over = kd::json_body<SendRequest>("application/json", exact + " ");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 413);
  EXPECT_EQ(over.error().text, "Failed to buffer the request body: length limit exceeded");
  auto broken = kd::body_unreadable("connection reset");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.text, "Failed to buffer the request body: connection reset");
}

TEST(DecodeExtract, QueryRecords) {
  // The unknown key `x` is ignored, whereas a known key given twice is an error in the table
  // below.
  auto after = kd::query<AfterQuery>("after=5&x=1");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->after, 5);
  EXPECT_FALSE(kd::query<AfterQuery>("")->after.has_value());

  // A plus sign has to arrive as `%2B`: `%2B7` reads as 7, but `+7` decodes to a space and a 7.
  // Empty pairs and unknown keys do no harm. A lone `-` is a bad digit, not an empty number.
  struct Row {
    std::string query;
    std::string reason;  // empty: read
  } rows[] = {
      {"after=5&after=6", "duplicate field `after`"},
      {"after=abc", "invalid digit found in string"},
      {"after=", "cannot parse integer from empty string"},
      {"after=-", "invalid digit found in string"},
      {"after=99999999999999999999", "number too large to fit in target type"},
      {"after=-99999999999999999999", "number too small to fit in target type"},
      {"after=%2B7&&x&y=", ""},
      {"after=+7", "invalid digit found in string"},  // "+" is a space
  };
  for (const auto& r : rows) {
    auto got = kd::query<AfterQuery>(r.query);
    if (r.reason.empty()) {
      EXPECT_TRUE(got.has_value()) << r.query;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << r.query;
    EXPECT_EQ(got.error().status, 400);
    // `query` adds this prefix and the status to the bare reason that `from_query` returns further
    // down.
    EXPECT_EQ(got.error().text, "Failed to deserialize query string: " + r.reason) << r.query;
  }

  // `%2C+` decodes to a comma and a space. `%E2%82%AC` is a complete three-byte character, and the
  // `%ff` after it stands alone and is replaced.
  auto page = kd::from_query<PageQuery>("since=-5&kinds=folder%2C+message&epoch=%E2%82%AC%ff&full=true&order=desc");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->since, -5);
  EXPECT_EQ(page->limit, 500u);
  EXPECT_EQ(page->kinds, "folder, message");
  EXPECT_EQ(page->epoch, "\xE2\x82\xAC\xEF\xBF\xBD");  // a byte that is not UTF-8 reads as U+FFFD
  EXPECT_TRUE(page->full);
  EXPECT_EQ(page->order, Order::desc);
  // `limit` is unsigned, so the minus sign itself is the invalid digit; the signed `since` accepts
  // it.
  EXPECT_EQ(kd::from_query<PageQuery>("limit=-1").error(), "invalid digit found in string");
  EXPECT_EQ(kd::from_query<PageQuery>("full=1").error(), "provided string was not `true` or `false`");
  EXPECT_EQ(kd::from_query<PageQuery>("order=up").error(), "unknown variant `up`, expected `asc` or `desc`");
}

TEST(DecodeExtract, PathParameters) {
  // In a path `+` stays a plus sign; it means a space in query strings.
  EXPECT_EQ(kd::path_param("key", "a%20b+c").value(), "a b+c");
  // A path parameter with a byte that is not UTF-8 is refused, where a query would have it
  // replaced.
  auto bad = kd::path_param("key", "ab%FF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().text, "Invalid URL: Invalid UTF-8 in `key`");
}
