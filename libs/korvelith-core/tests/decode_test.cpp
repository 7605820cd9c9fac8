/*
 * Runs a typed JSON decoder over marked inputs and checks either that they decode or the exact
 * fault text with its path, line and column. A tagged union and a strict record are declared here,
 * together with the descriptions the decoder reads, and join the sync records as targets. One
 * table feeds two tests: the first decodes the rows from bytes, the second parses them to Json
 * first and holds the value reader to the same verdicts. Nesting depth, random edits and the
 * wording helpers have tests of their own.
 */
#include "korvelith_core/decode.hpp"
#include "korvelith_testing/sync_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace kd = korvelith_core::decode;
using korvelith_core::json::Json;
using namespace korvelith_testing::sync;

namespace {

// An internally tagged union, like the organizer's owner actions.
struct Complete {};
// Its description makes until required and refuses other keys, so {"action":"snooze"} faults for
// the missing key and an added "x" faults as unknown.
struct Snooze {
  std::string until;
};
// Both members may be left out: {"action":"accept"} decodes with track false and away_from empty.
struct Accept {
  bool track = false;
  std::optional<std::string> away_from;
};
using Action = std::variant<Complete, Snooze, Accept>;

// A record that refuses unknown keys, with a two-token enumeration.
enum class Side { left, right };
// hour is eight bits wide, so a well-formed integer can still be out of range: 300 is refused as
// an invalid value, not as an invalid type.
struct Strict {
  Side side{};
  std::uint8_t hour = 0;
};

}  // namespace

// A specialisation has to be written in a namespace that encloses its template. Global scope
// encloses korvelith_core::decode and the unnamed namespace does not, which is why the latter is
// closed above and reopened below. The specialisations must also stand before the first from_bytes
// or from_value that needs them.
template <>
struct kd::Enumeration<Side> {
  // Kept in the order of the enumerators. Faults print the tokens in this order too: "up" gives
  // "expected `left` or `right`".
  static constexpr std::array<std::string_view, 2> tokens{"left", "right"};
};
// With no fields and no deny_unknown, this alternative lets extra keys pass:
// {"action":"complete","x":1} decodes, while Snooze and Accept refuse such a key.
template <>
struct kd::Record<Complete> {
  static constexpr std::string_view expecting = "struct variant Action::Complete";
  static constexpr auto fields = std::tuple{};
};
template <>
struct kd::Record<Snooze> {
  static constexpr std::string_view expecting = "struct variant Action::Snooze";
  // The place in the tuple matters as well as the name. In the positional form the tag comes first
  // and the fields follow in tuple order, so ["snooze","t"] puts "t" into until.
  static constexpr auto fields = std::tuple{required("until", &Snooze::until)};
  static constexpr bool deny_unknown = true;
};
template <>
struct kd::Record<Accept> {
  static constexpr std::string_view expecting = "struct variant Action::Accept";
  // An unknown key is answered with these names in tuple order, as in "expected `track` or
  // `away_from`"; reordering them changes that text and the positional form.
  static constexpr auto fields = std::tuple{field("track", &Accept::track), field("away_from", &Accept::away_from)};
  static constexpr bool deny_unknown = true;
};
template <>
struct kd::Tagged<Action> {
  static constexpr std::string_view tag = "action";
  // Printed after "expected" when the input has the wrong shape altogether, such as the bare
  // string "complete".
  static constexpr std::string_view expecting = "internally tagged enum Action";
  // Must follow the order of the alternatives in Action, since nothing else here links a token to
  // its type: "snooze" is at index 1, and so is Snooze.
  static constexpr std::array<std::string_view, 3> tokens{"complete", "snooze", "accept"};
};
template <>
struct kd::Record<Strict> {
  static constexpr std::string_view expecting = "struct Strict";
  // hour may be missing and then keeps the member's own 0; side may not.
  static constexpr auto fields = std::tuple{required("side", &Strict::side), field("hour", &Strict::hour)};
  static constexpr bool deny_unknown = true;
};

namespace {

// Selects the C++ type a row is decoded into. A new entry needs a case in both decode_bytes and
// decode_value; without one it reaches their last return and is decoded as Strict.
enum class Type { Push, Missing, Action, Strict };

// One row: the input with '|' standing where the fault's position is (removed before
// decoding), and the fault's text before " at line … column …"; an empty text means the
// input decodes. A row without '|' expects a fault without a position.
struct Case {
  Type type;
  std::string input;
  std::string fault;
  // Compared only for rows that expect a fault. Syntax is not limited to text that breaks the JSON
  // grammar: a tombstone kind of 3 is valid JSON and is still expected as Syntax.
  kd::Fault category = kd::Fault::Data;
};

constexpr auto S = kd::Fault::Syntax;

// Supplies the required device_id first, so a fault can only come from the members passed in. A
// '|' inside them is carried along, and its column therefore includes this prefix.
std::string push(std::string members) { return R"({"device_id":"d",)" + members + "}"; }
std::string ws(std::string member) { return push(R"("workspaces":[)" + member + "]"); }
// Fills in the keys a workspace cannot do without, leaving the extra member as the only thing a
// row tests.
std::string ws_ok(std::string extra) { return ws(R"({"id":"w","name":"n","created_at":1,)" + extra + "}"); }
// kind is placed last and unquoted, so a row can pass a string, an object, a number or broken text
// for it.
std::string tomb(std::string kind) { return push(R"("tombstones":[{"id":"t","deleted_at":1,"kind":)" + kind + "}]"); }
std::string cursor(std::string value) { return push(R"("cursor":)" + value); }
// The tail shared by the unknown-variant faults for tombstone kinds; four tokens are enough for
// the "one of" wording.
const std::string kinds = "expected one of `workspace`, `folder`, `conversation`, `message`";

// Built once, on the first call, and shared by the two tests that walk it. Where the marker goes
// depends on when the fault can be known. A missing key is certain only once the object has
// closed, so it stands after the brace; a value of the wrong type is known right after that value.
// An unknown key of Strict is reported at the key, but one in an Action only after the whole
// object, and then without the key in the path.
const std::vector<Case>& cases() {
  // In the positional rows the reported length is the index of the first element that is missing
  // and has no default, not the number of elements sent. ["w","n","c"] has three, but elements 3
  // and 4, sort_order and archived, have defaults, so the fault names 5, the place of created_at.
  // With six elements only the clock is left out, which also has a default, and the row decodes.
  static const std::vector<Case> table = {
      // Required keys, defaults, duplicates.
      {Type::Push, "{}|", "missing field `device_id`"},
      {Type::Push, R"({"device_id":"d"})", ""},
      {Type::Push, push(R"("conversations":[{"id":"c","created_at":1,"updated_at":2}])"), ""},
      {Type::Push, push(R"("conversations":[{"id":"c","created_at":1}|])"), "conversations[0]: missing field `updated_at`"},
      {Type::Push, push(R"("folders":[{"id":"f","workspace_id":"w"}|])"), "folders[0]: missing field `name`"},
      {Type::Push, R"({"device_id":"d","device_id"|:"d"})", "duplicate field `device_id`"},
      {Type::Push, R"({"device_id":"d","device_id"  |: "e"})", "duplicate field `device_id`"},
      {Type::Push, R"({"device_id":"d","x":1,"x":[2]})", ""},
      // Null where it is and is not a value.
      {Type::Push, ws_ok(R"("color":null)"), ""},
      {Type::Push, cursor("null"), ""},
      {Type::Push, push(R"("workspaces":null|)"), "workspaces: invalid type: null, expected a sequence"},
      {Type::Push, ws_ok(R"("sort_order":null|)"), "workspaces[0].sort_order: invalid type: null, expected f64"},
      {Type::Push, ws_ok(R"("clock":null|)"), "workspaces[0].clock: invalid type: null, expected struct WorkspaceClock"},
      // Numbers.
      {Type::Push, ws_ok(R"("sort_order":2)"), ""},
      {Type::Push, ws(R"({"id":"w","name":"n","created_at":1.5|})"),
       "workspaces[0].created_at: invalid type: floating point `1.5`, expected i64"},
      {Type::Push, ws_ok(R"("archived":1|)"), "workspaces[0].archived: invalid type: integer `1`, expected a boolean"},
      {Type::Push, cursor("-9223372036854775808"), ""},
      {Type::Push, cursor("-0"), ""},
      {Type::Push, cursor("9223372036854775808|"), "cursor: invalid value: integer `9223372036854775808`, expected i64"},
      {Type::Push, cursor("18446744073709551616|"),
       "cursor: invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {Type::Push, cursor("-9223372036854775809|"),
       "cursor: invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {Type::Push, cursor("1e2|"), "cursor: invalid type: floating point `100.0`, expected i64"},
      {Type::Push, cursor("1e400|"), "cursor: number out of range", S},
      {Type::Push, cursor("01|"), "cursor: invalid number", S},
      {Type::Push, cursor("-}|"), "cursor: invalid number", S},
      {Type::Push, cursor("1.}|"), "cursor: invalid number", S},
      {Type::Push, cursor("1e}|"), "cursor: invalid number", S},
      {Type::Push, cursor(R"("5"|)"), R"(cursor: invalid type: string "5", expected i64)"},
      // Enumerations.
      {Type::Push, tomb(R"("folder")"), ""},
      {Type::Push, tomb(R"({"folder":null})"), ""},
      {Type::Push, push(R"("tombstones":[{"kind":"folder","id":"a","deleted_at":1},{"kind":"Folder"|,"id":"b","deleted_at":2}])"),
       "tombstones[1].kind: unknown variant `Folder`, " + kinds},
      {Type::Push, tomb("3|"), "tombstones[0].kind: expected value", S},
      {Type::Push, tomb("n|ull"), "tombstones[0].kind: expected value", S},
      {Type::Push, tomb(R"({"folder":1|})"), "tombstones[0].kind.folder: invalid type: integer `1`, expected unit"},
      {Type::Push, tomb(R"({"Folder"|:null})"), "tombstones[0].kind: unknown variant `Folder`, " + kinds},
      {Type::Push, tomb("{}|"), "tombstones[0].kind: expected value", S},
      {Type::Push, tomb(R"({"folder":null|,"message":null})"), "tombstones[0].kind: expected value", S},
      {Type::Push, tomb("{1|:null}"), "tombstones[0].kind: key must be a string", S},
      {Type::Strict, R"({"side":"up"|})", "side: unknown variant `up`, expected `left` or `right`"},
      // Positional records.
      {Type::Push, ws(R"(["w","n",null,1.5,false,17])"), ""},
      {Type::Push, ws(R"(["w","n",null,1.5,false]|)"),
       "workspaces[0]: invalid length 5, expected struct WorkspaceRec with 7 elements"},
      {Type::Push, ws(R"(["w","n","c"]|)"), "workspaces[0]: invalid length 5, expected struct WorkspaceRec with 7 elements"},
      {Type::Push, ws(R"(["w","n",null,1.5,false,17,[1,2,3,4],5|])"), "workspaces[0]: trailing characters", S},
      {Type::Push, ws(R"(["w","n",null,1.5,false,17,[1,2,3,4],]|)"), "workspaces[0]: trailing comma", S},
      {Type::Push, ws(R"(["w","n",null,1.5,false,17,[4]])"), ""},
      {Type::Push, ws(R"(["w","n",null,1.5,false,17,[1,2,3,4,5|]])"), "workspaces[0][6]: trailing characters", S},
      {Type::Push, ws_ok(R"("clock":{"name":1,"extra":[true]})"), ""},
      {Type::Push, ws(R"(["w",null|])"), "workspaces[0][1]: invalid type: null, expected a string"},
      {Type::Missing, R"([["a"]])", ""},
      {Type::Missing, "[]|", "invalid length 0, expected struct MissingReq with 1 element"},
      // Lists and their separators.
      {Type::Push, push(R"("messages":[1 2|])"), "messages: expected `,` or `]`", S},
      {Type::Push, push(R"("messages":[1,]|)"), "messages: trailing comma", S},
      {Type::Push, push(R"("messages":[,|1])"), "messages[0]: expected value", S},
      {Type::Push, push(R"("messages":[{"a":[1,}|]}])"), "messages[0].a[1]: expected value", S},
      {Type::Push, push(R"("messages":[null,{"a":1,"a":2}])"), ""},
      // Skipped keys are read to their end; their faults name the key.
      {Type::Push, push(R"("x":{"a":[1,}|]})"), "x: expected value", S},
      {Type::Push, push(R"("x":"\q|")"), "x: invalid escape", S},
      // Objects and keys.
      {Type::Push, R"({"device_id":"d",}|)", "trailing comma", S},
      {Type::Push, R"({"device_id" "|d"})", "device_id: expected `:`", S},
      {Type::Push, R"({"device_id":"d" "|x":1})", "expected `,` or `}`", S},
      {Type::Push, "{1|:2}", "key must be a string", S},
      {Type::Push, push(R"("workspaces":[{"id":"w",1|}])"), "workspaces[0].?: key must be a string", S},
      {Type::Push, R"("d"|)", R"(invalid type: string "d", expected struct PushBatch)"},
      {Type::Push, R"([|)", "EOF while parsing a list", S},
      // Strings and literals.
      {Type::Push, R"({"device_id":tru}|)", "device_id: expected ident", S},
      {Type::Push, R"({"device_id":"a\q|b"})", "device_id: invalid escape", S},
      {Type::Push, R"({"device_id":"\ud800"|x"})", "device_id: unexpected end of hex escape", S},
      {Type::Push, R"({"device_id":"\ud800\u0041|"})", "device_id: lone leading surrogate in hex escape", S},
      {Type::Push, R"({"device_id":"\udc00|"})", "device_id: lone leading surrogate in hex escape", S},
      {Type::Push, R"({"device_id":"\u12G4|"})", "device_id: invalid escape", S},
      {Type::Push, R"({"device_id":"\ud83d\ude00 \u00e9\n"})", ""},
      {Type::Push, "{\"device_id\":\"\xff\"|}", "device_id: invalid unicode code point", S},
      // The end of the input.
      {Type::Push, "|", "EOF while parsing a value", S},
      {Type::Push, "{|", "EOF while parsing an object", S},
      {Type::Push, R"({"device_id"|)", "device_id: EOF while parsing an object", S},
      {Type::Push, R"({"device_id":|)", "device_id: EOF while parsing a value", S},
      {Type::Push, R"({"device_id":"ab|)", "device_id: EOF while parsing a string", S},
      {Type::Push, R"({"device_id":"\u12|)", "device_id: EOF while parsing a string", S},
      {Type::Push, R"({"device_id":"d","messages":[1|)", "messages: EOF while parsing a list", S},
      {Type::Push, R"({"device_id":"d"} {|})", "trailing characters", S},
      {Type::Push, R"({"device_id":"d"}  )", ""},
      // MissingReq.
      {Type::Missing, R"({"sha256":[]})", ""},
      {Type::Missing, "{}|", "missing field `sha256`"},
      {Type::Missing, R"({"sha256":"abc"|})", R"(sha256: invalid type: string "abc", expected a sequence)"},
      {Type::Missing, R"({"sha256":["a",7|]})", "sha256[1]: invalid type: integer `7`, expected a string"},
      // Tagged unions: the tag anywhere, unknown keys as the variant says.
      {Type::Action, R"({"action":"complete","x":1})", ""},
      {Type::Action, R"({"until":"t","action":"snooze"})", ""},
      {Type::Action, R"(["snooze","t"])", ""},
      {Type::Action, R"({"action":"snooze"}|)", "missing field `until`"},
      {Type::Action, R"({"action":"snooze","until":"t","x":1}|)", "unknown field `x`, expected `until`"},
      {Type::Action, R"({"action":"accept","track":true,"y":1}|)", "unknown field `y`, expected `track` or `away_from`"},
      {Type::Action, R"({"action":"fly"|})", "action: unknown variant `fly`, expected one of `complete`, `snooze`, `accept`"},
      {Type::Action, R"({"action":5|})", "action: invalid type: integer `5`, expected variant identifier"},
      {Type::Action, R"({"action":"complete","action"|:"complete"})", "duplicate field `action`"},
      {Type::Action, "{}|", "missing field `action`"},
      {Type::Action, R"("complete"|)", R"(invalid type: string "complete", expected internally tagged enum Action)"},
      {Type::Action, R"({"action":"snooze","until":[1,}|]})", "until[1]: expected value", S},
      // Unknown keys refused.
      {Type::Strict, R"({"side":"left","hour":300|})", "hour: invalid value: integer `300`, expected u8"},
      {Type::Strict, R"({"side":"left","x"|:1})", "x: unknown field `x`, expected `side` or `hour`"},
  };
  return table;
}

// error is filled exactly when ok is false, so a test must look at ok before it reads the error.
struct Outcome {
  bool ok;
  std::optional<kd::Error> error;
};

Outcome decode_bytes(Type type, std::string_view text) {
  // Each target type gives a different result type; the generic lambda reduces them to one
  // Outcome, dropping the decoded value and keeping the fault.
  auto wrap = [](auto r) { return r ? Outcome{true, {}} : Outcome{false, r.error()}; };
  switch (type) {
    case Type::Push: return wrap(kd::from_bytes<PushBatch>(text));
    case Type::Missing: return wrap(kd::from_bytes<MissingReq>(text));
    case Type::Action: return wrap(kd::from_bytes<Action>(text));
    // Strict leaves the switch for the return below it, so the function ends in a return for each
    // value of type.
    case Type::Strict: break;
  }
  return wrap(kd::from_bytes<Strict>(text));
}

// Must map each Type to the same C++ type as decode_bytes, or comparing the two readers would
// compare different targets.
Outcome decode_value(Type type, const Json& value) {
  auto wrap = [](auto r) { return r ? Outcome{true, {}} : Outcome{false, r.error()}; };
  switch (type) {
    case Type::Push: return wrap(kd::from_value<PushBatch>(value));
    case Type::Missing: return wrap(kd::from_value<MissingReq>(value));
    case Type::Action: return wrap(kd::from_value<Action>(value));
    case Type::Strict: break;
  }
  return wrap(kd::from_value<Strict>(value));
}

// The input without its marker, and the text the marker stands for.
std::pair<std::string, std::string> expected(const Case& c) {
  // Only the first '|' is taken as the marker; a later one would remain in the input.
  auto mark = c.input.find('|');
  if (mark == std::string::npos) return {c.input, c.fault};
  std::string text = c.input.substr(0, mark) + c.input.substr(mark + 1);
  // Looks into the row's own input, not the cleaned text. The two are equal up to the marker, and
  // the row outlives the view.
  std::string_view before(c.input.data(), mark);
  auto nl = before.rfind('\n');
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  // The column is the number of bytes read on the line so far, so it names the last byte before
  // the marker, counted from 1. "{}|" gives column 2, and a marker at the very start gives 0.
  // After a newline at index 2, a marker at index 5 gives 5 - 2 - 1 = 2.
  std::size_t column = nl == std::string_view::npos ? mark : mark - nl - 1;
  return {text, c.fault + " at line " + std::to_string(line) + " column " + std::to_string(column)};
}

}  // namespace

TEST(DecodeBytes, TableOfInputsGivesTheValueOrTheExactFault) {
  for (const auto& c : cases()) {
    auto [text, want] = expected(c);
    auto got = decode_bytes(c.type, text);
    // A decoding row has no text or category to compare. The error is read only if the expectation
    // fails, and then it is present.
    if (c.fault.empty()) {
      EXPECT_TRUE(got.ok) << text << "\n  -> " << got.error->text();
      continue;
    }
    // Asserted rather than expected, because the next lines read the error, which a successful
    // decode does not have.
    ASSERT_FALSE(got.ok) << text;
    EXPECT_EQ(got.error->text(), want) << text;
    EXPECT_EQ(got.error->fault, c.category) << text;
  }
  // Bytes a string may not hold raw, and a fault on a later line.
  auto tab = kd::from_bytes<PushBatch>("{\"device_id\":\"a\tb\"}");
  // The tab itself is the byte reported: the brace is column 1, the key ends at 12, the colon is
  // 13, the quote 14, the letter 15 and the tab 16.
  EXPECT_EQ(tab.error().text(),
            "device_id: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16");
  auto second = kd::from_bytes<PushBatch>("{\n  \"device_id\": 5\n}");
  // Columns restart after the newline: two spaces, eleven bytes of quoted key, a colon, a space
  // and the 5 make 16.
  EXPECT_EQ(second.error().text(), "device_id: invalid type: integer `5`, expected a string at line 2 column 16");
}

TEST(DecodeBytes, DecodedValuesHoldWhatWasSentAndTheDefaults) {
  auto batch = kd::from_bytes<PushBatch>(R"({"device_id":"d"})").value();
  EXPECT_EQ(batch.device_id, "d");
  EXPECT_FALSE(batch.device_name || batch.batch_id || batch.cursor);
  EXPECT_TRUE(batch.workspaces.empty() && batch.folders.empty() && batch.conversations.empty() &&
              batch.messages.empty() && batch.tombstones.empty());

  // Only the required keys are sent, so the optional members must stay empty and the clock must
  // start at zero.
  auto conv = kd::from_bytes<ConversationRec>(R"({"id":"c","created_at":1,"updated_at":2})").value();
  EXPECT_FALSE(conv.workspace_id || conv.folder_id || conv.title || conv.provider_id || conv.model || conv.model_ref ||
               conv.origin_device);
  EXPECT_EQ(conv.clock.title, 0);
  EXPECT_EQ(conv.clock.folder_id, 0);

  // Six of seven elements: the clock at the end is left out and takes its defaults, and the null
  // in third place leaves color empty.
  auto w = kd::from_bytes<WorkspaceRec>(R"(["w","n",null,1.5,false,17])").value();
  EXPECT_FALSE(w.color);
  EXPECT_EQ(w.sort_order, 1.5);
  EXPECT_EQ(w.created_at, 17);
  EXPECT_EQ(w.clock.archived, 0);
  // An integer is accepted where a double is wanted. The reverse is not so: the table refuses 1.5
  // for created_at.
  EXPECT_EQ(kd::from_bytes<WorkspaceRec>(R"({"id":"w","name":"n","created_at":1,"sort_order":2})")->sort_order, 2.0);
  // Clock entries can be cut short after the first; the ones not sent stay 0.
  auto clock = kd::from_bytes<WorkspaceClock>("[4]").value();
  EXPECT_EQ(clock.name, 4);
  EXPECT_EQ(clock.color + clock.sort_order + clock.archived, 0);

  // An enumeration may also arrive as an object whose one key is the token and whose value is
  // null. -0 counts as the integer 0 here, not as a float, or deleted_at would refuse it.
  auto t = kd::from_bytes<Tombstone>(R"({"kind":{"folder":null},"id":"t","deleted_at":-0})").value();
  EXPECT_EQ(t.kind, Kind::folder);
  EXPECT_EQ(t.deleted_at, 0);
  EXPECT_EQ(kd::token(Kind::conversation), "conversation");

  // Any-JSON values keep integers and floats apart; a null element is a value.
  auto m = kd::from_bytes<PushBatch>(
               R"({"device_id":"d","messages":[1,-1,1.0,18446744073709551615,null,"\ud83d\ude00"]})")
               .value()
               .messages;
  // Stops the test on a wrong size, since the lines below index up to 5.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_TRUE(m[0].is_number_unsigned());
  EXPECT_TRUE(m[1].is_number_integer() && m[1].get<std::int64_t>() == -1);
  EXPECT_TRUE(m[2].is_number_float());
  // The largest unsigned 64-bit integer must survive exactly; going through a double would round
  // it.
  EXPECT_EQ(m[3].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(m[4].is_null());
  // The escaped pair joins into one character: 0x3D shifted left by 10, plus 0x200, plus 0x10000
  // is 0x1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(m[5].get<std::string>(), "\xF0\x9F\x98\x80");

  // until arrives before the tag, so it is met while the alternative is still unknown and must
  // reach Snooze all the same.
  auto snooze = kd::from_bytes<Action>(R"({"until":"t","action":"snooze"})").value();
  EXPECT_EQ(std::get<Snooze>(snooze).until, "t");
  auto accept = kd::from_bytes<Action>(R"({"action":"accept"})").value();
  EXPECT_FALSE(std::get<Accept>(accept).track);
}

// Depth 128 is read, 129 is refused, also inside skipped keys and any-JSON values; a
// deep input never recurses without bound.
TEST(DecodeBytes, NestingIsLimitedEverywhere) {
  // The enclosing object is a level too, so 127 arrays make a depth of 128 and 128 arrays make
  // 129.
  auto nested = [](std::string key, int arrays) {
    return R"({"device_id":"d",")" + key + R"(":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(kd::from_bytes<PushBatch>(nested("x", 127)).has_value());
  auto deep = kd::from_bytes<PushBatch>(nested("x", 128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().fault, kd::Fault::Syntax);
  // The fault stands just after the bracket that goes too deep. The prefix is 21 bytes long and
  // the 128th '[' ends at column 21 + 128 = 149.
  EXPECT_EQ(deep.error().text(), "x: recursion limit exceeded at line 1 column " +
                                     std::to_string(std::string(R"({"device_id":"d","x":)").size() + 128));

  // Three levels are open before model_ref starts: the batch, the conversations list and the
  // record. 125 arrays therefore reach 128, and 126 go past it.
  std::string conv = R"({"device_id":"d","conversations":[{"id":"c","created_at":1,"updated_at":2,"model_ref":)";
  EXPECT_TRUE(kd::from_bytes<PushBatch>(conv + std::string(125, '[') + std::string(125, ']') + "}]}").has_value());
  auto ref = kd::from_bytes<PushBatch>(conv + std::string(126, '[') + std::string(126, ']') + "}]}");
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().message, "recursion limit exceeded");
  // The path grows by one [0] for each array entered, so only its start is compared.
  EXPECT_TRUE(ref.error().path.starts_with("conversations[0].model_ref[0][0]"));

  // The brackets are left unclosed on purpose: a reader that went on to the end would report an
  // EOF fault, so the expected message shows that it stopped at the limit. Lists and objects are
  // tried separately because both can nest.
  for (const char* open : {"[", "{\"a\":"}) {
    std::string bomb;
    for (int i = 0; i < 200000; ++i) bomb += open;
    auto r = kd::from_bytes<PushBatch>(R"({"device_id":"d","messages":[)" + bomb);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
}

// The parsed-value reader accepts and refuses exactly what the byte reader does.
TEST(DecodeValue, AcceptsAndRefusesWhatTheBytesDo) {
  int compared = 0;
  for (const auto& c : cases()) {
    auto [text, want] = expected(c);
    auto parsed = korvelith_core::json::parse_strict(text);
    // Rows that are not strict JSON have no parsed value to compare and are passed over.
    if (!parsed) continue;
    auto bytes = decode_bytes(c.type, text);
    auto value = decode_value(c.type, *parsed);
    EXPECT_EQ(bytes.ok, value.ok) << text;
    // Only Data faults must have the same wording. For a Syntax fault it is enough that both
    // readers refuse, as with the tombstone kind 3.
    if (!bytes.ok && !value.ok && bytes.error->fault == kd::Fault::Data) {
      // A parsed value has no position in a text, so the line stays 0 and the fault text ends
      // without "at line".
      EXPECT_EQ(value.error->line, 0u);
      EXPECT_EQ(value.error->message, bytes.error->message) << text;
    }
    ++compared;
  }
  // Keeps the test from passing on nothing, should the strict parser start refusing nearly every
  // row.
  EXPECT_GT(compared, 40);
  auto missing = kd::from_value<PushBatch>(Json::parse(R"({"conversations":[]})"));
  EXPECT_EQ(missing.error().text(), "missing field `device_id`");
  auto nested = kd::from_value<PushBatch>(Json::parse(R"({"device_id":"d","conversations":[{"id":"c"}]})"));
  // created_at and updated_at are both missing; the fault names the first. The path is still
  // given, though there is no position.
  EXPECT_EQ(nested.error().text(), "conversations[0]: missing field `created_at`");
}

// A few thousand random edits of valid bodies: each ends as a value or a fault with a
// text, and wherever the edited text is strict JSON both readers agree.
TEST(DecodeBytes, RandomEditsEndAsAValueOrAFault) {
  // Two bodies: the adjacent literals up to the first comma outside the quotes form one string. It
  // mixes keyed and positional records, both forms of an enumeration and a null message, so edits
  // land in each of them.
  const std::vector<std::string> seeds = {
      R"({"device_id":"d","device_name":"Phone","batch_id":"b1","cursor":12,)"
      R"("workspaces":[{"id":"w","name":"Home","color":null,"sort_order":1.5,"archived":false,"created_at":1,)"
      R"("clock":{"name":1,"color":2,"sort_order":3,"archived":4}},["w2","n",null,0,true,2]],)"
      R"("folders":[{"id":"f","workspace_id":"w","name":"F","created_at":3,"clock":[1,2]}],)"
      R"("conversations":[{"id":"c","title":"T","model_ref":{"k":[1,2.5,"x"]},"created_at":4,"updated_at":5}],)"
      R"("messages":[{"id":"m","body":"h\u00e9\n"},null],)"
      R"("tombstones":[{"kind":"message","id":"m0","deleted_at":9},{"kind":{"folder":null},"id":"f0","deleted_at":8}]})",
      R"({"sha256":["ab","cd"]})",
  };
  // JSON punctuation, digits and the letters of true, false and null make near-valid text likely.
  // The last three bytes are a control character, a byte that never occurs in UTF-8 and a lead
  // byte without its continuation.
  const std::string alphabet = "{}[]\",:\\ 0123456789.eE+-truefalsnul\x01\xff\xc3";
  // A fixed seed repeats the same edits on each run. The standard fixes this engine's output, and
  // no statement below draws twice, so the order of evaluation cannot change the sequence either.
  std::mt19937 rng(46);
  int values = 0, faults = 0, agreed = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase or a cut can empty the text; stopping there avoids a remainder by zero in the next
    // line.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 5) {
        // A count that runs past the end is cut off by erase, so no check is needed.
        case 0: text.erase(at, 1 + rng() % 3); break;
        case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 3: text.resize(at); break;
        // Repeats up to 11 bytes in place, which yields doubled keys and brackets. substr returns
        // a copy, so inserting into the same string is fine.
        default: text.insert(at, text.substr(at, rng() % 12)); break;
      }
    }
    // Tied to the order of seeds: index 0 is the batch, index 1 the other body. A further seed
    // would be decoded as MissingReq until this line changes.
    Type type = round % seeds.size() == 0 ? Type::Push : Type::Missing;
    auto got = decode_bytes(type, text);
    if (got.ok) {
      ++values;
    } else {
      ++faults;
      ASSERT_FALSE(got.error->message.empty()) << text;
    }
    if (auto parsed = korvelith_core::json::parse_strict(text)) {
      // Compares only whether both accept; the wording is covered by the table.
      EXPECT_EQ(decode_value(type, *parsed).ok, got.ok) << text;
      ++agreed;
    }
  }
  // The floors make sure the edits produce valid bodies, faults and strict JSON in useful numbers.
  // They hold for this seed and round count, so changing either may call for new limits.
  EXPECT_GT(values, 100);
  EXPECT_GT(faults, 1000);
  EXPECT_GT(agreed, 200);
}

TEST(DecodeWording, FoundValuesAndFloatsReadAsTheFaultsNameThem) {
  struct Row {
    Json value;
    std::string text;
  } rows[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {Json(std::uint64_t{5}), "integer `5`"},
      {Json(std::int64_t{-5}), "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {1e300, "floating point `1e300`"},
      {1e16, "floating point `1e16`"},
      {1e15, "floating point `1000000000000000.0`"},
      {0.001234, "floating point `0.001234`"},
      {1.5e-7, "floating point `1.5e-7`"},
      {-0.0, "floating point `-0.0`"},
      {"a\"b\\\n\t\x01\x7f" "\xc2\x85" "é", R"(string "a\"b\\\n\t\u{1}\u{7f}\u{85}é")"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& r : rows) EXPECT_EQ(kd::found(r.value), r.text) << r.text;
  std::string_view three[] = {"a", "b", "c"};
  // The wording depends on the count: one name stands alone, two are joined by "or", and three get
  // "one of" with commas.
  EXPECT_EQ(kd::one_of(std::span(three, 1)), "`a`");
  EXPECT_EQ(kd::one_of(std::span(three, 2)), "`a` or `b`");
  EXPECT_EQ(kd::one_of(three), "one of `a`, `b`, `c`");
  // An empty list has nothing to offer after "expected", so the sentence ends differently.
  EXPECT_EQ(kd::unknown_field_text("x", {}), "unknown field `x`, there are no fields");
}
