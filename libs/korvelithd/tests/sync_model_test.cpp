/*
 * Pins the JSON side of sync down to the exact text: how push bodies and stored records are read,
 * how records, answers and feed pages are written, and the rules for equality, ids, message bodies
 * and parent order. Reading a push checks records and tombstones but leaves messages as plain JSON
 * values; message_head, message_body and message_assets look into those separately. Reader and
 * writer have to agree, since what to_json writes is read back by the read functions. No database
 * is opened here.
 */
#include "korvelithd/sync/assets.hpp"
#include "korvelithd/sync/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvelithd::sync::model;
using korvelith_core::decode::Fault;

// For texts that are meant to be valid JSON; the error of a failed parse is not looked at.
Json parse(std::string_view text) { return korvelith_core::json::parse_strict(text).value(); }

// ---- Reading a push body ---------------------------------------------------------------

TEST(SyncPushBatch, BodyOfOnlyDeviceIdHasEmptyListsAndNoCursor) {
  auto batch = read_push_batch(R"({"device_id":"d1"})");
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->device_id, "d1");
  EXPECT_FALSE(batch->device_name);
  EXPECT_FALSE(batch->batch_id);
  EXPECT_FALSE(batch->cursor);
  EXPECT_TRUE(batch->workspaces.empty() && batch->folders.empty() && batch->conversations.empty() &&
              batch->messages.empty() && batch->tombstones.empty());
  // Empty lists are written as empty arrays, not left out or set to null.
  EXPECT_EQ(to_json(PushResult{}), R"({"seq":0,"results":[],"missing_assets":[]})");
}

TEST(SyncPushBatch, RefusesBodiesWithTheFailingPathAndPosition) {
  // The fault tells text that breaks the grammar or a token the reader cannot start on (Syntax)
  // from well-formed values that do not fit the record (Data, the default here).
  struct Case {
    std::string body;
    std::string text;
    Fault fault = Fault::Data;
  };
  const std::string ws0 = R"({"id":"w","name":"n","created_at":1})";
  // The column is that of the last character read when the fault is found. In the case of null
  // workspaces, 30 characters come first and null fills columns 31 to 34, so 34 is reported. A
  // missing field is only known at the closing brace, and a duplicate at the end of the second
  // key, before its value is read. The path names the member whose value failed, but stops at the
  // record for missing and duplicate fields.
  const std::vector<Case> cases = {
      {R"({})", "missing field `device_id` at line 1 column 2"},
      {R"({"device_name":"x"})", "missing field `device_id` at line 1 column 19"},
      {R"({"device_id":"d","workspaces":[)" + ws0 + R"(,{"id":"w2","name":"n","created_at":"x"}]})",
       R"(workspaces[1].created_at: invalid type: string "x", expected i64 at line 1 column 106)"},
      {R"({"device_id":"d","workspaces":null})",
       "workspaces: invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"device_id":"d","workspaces":[{"id":"w","name":"n","created_at":1,"sort_order":null}]})",
       "workspaces[0].sort_order: invalid type: null, expected f64 at line 1 column 84"},
      {R"({"device_id":"d","workspaces":[{"id":"w","name":"n","created_at":1,"archived":null}]})",
       "workspaces[0].archived: invalid type: null, expected a boolean at line 1 column 82"},
      {R"({"device_id":"d","workspaces":[{"id":"w","name":"n","created_at":1,"clock":null}]})",
       "workspaces[0].clock: invalid type: null, expected struct WorkspaceClock at line 1 column 79"},
      {R"({"device_id":"d","workspaces":[{"id":"w","name":"n","name":"m","created_at":1}]})",
       "workspaces[0]: duplicate field `name` at line 1 column 58"},
      {R"({"device_id":"d","workspaces":[{"id":"w","name":"n","created_at":1.7e12}]})",
       "workspaces[0].created_at: invalid type: floating point `1700000000000.0`, expected i64 at line 1 "
       "column 71"},
      {R"({"device_id":"d","workspaces":[{"id":"w","name":"n","created_at":1700000000000.0}]})",
       "workspaces[0].created_at: invalid type: floating point `1700000000000.0`, expected i64 at line 1 "
       "column 80"},
      {R"({"device_id":"d","cursor":9223372036854775808})",
       "cursor: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
      // Positional forms: six of seven workspace members read, five stop before the
      // required created_at, eight are one too many.
      {R"({"device_id":"d","workspaces":[["w","n",null,1,true]]})",
       "workspaces[0]: invalid length 5, expected struct WorkspaceRec with 7 elements at line 1 column 52"},
      {R"({"device_id":"d","workspaces":[["w","n",null,1,true,5,{},1]]})",
       "workspaces[0]: trailing characters at line 1 column 58", Fault::Syntax},
      {R"({"device_id":"d","folders":[{"id":"f","workspace_id":"w","created_at":1}]})",
       "folders[0]: missing field `name` at line 1 column 72"},
      {R"({"device_id":"d","conversations":[{"id":"a","created_at":1,"updated_at":1},{"id":"b","created_at":1,"updated_at":1},{"id":"c","updated_at":1}]})",
       "conversations[2]: missing field `created_at` at line 1 column 141"},
      {R"({"device_id":"d","tombstones":[{"kind":"folder","id":"f","deleted_at":1},{"kind":"Folder","id":"f","deleted_at":1}]})",
       "tombstones[1].kind: unknown variant `Folder`, expected one of `workspace`, `folder`, `conversation`, "
       "`message` at line 1 column 89"},
      {R"({"device_id":"d","tombstones":[{"kind":"tombstone","id":"t","deleted_at":1}]})",
       "tombstones[0].kind: unknown variant `tombstone`, expected one of `workspace`, `folder`, "
       "`conversation`, `message` at line 1 column 50"},
      {R"({"device_id":"d","tombstones":[{"kind":3,"id":"t","deleted_at":1}]})",
       "tombstones[0].kind: expected value at line 1 column 40", Fault::Syntax},
      {R"({"device_id":"d","tombstones":[{"kind":{"folder":1},"id":"t","deleted_at":1}]})",
       "tombstones[0].kind.folder: invalid type: integer `1`, expected unit at line 1 column 50"},
      {R"(5)", "invalid type: integer `5`, expected struct PushBatch at line 1 column 1"},
      {R"([])", "invalid length 0, expected struct PushBatch with 9 elements at line 1 column 2"},
      {R"({"device_id":"d"} x)", "trailing characters at line 1 column 19", Fault::Syntax},
  };
  for (const auto& c : cases) {
    auto batch = read_push_batch(c.body);
    ASSERT_FALSE(batch) << c.body;
    EXPECT_EQ(batch.error().text(), c.text) << c.body;
    EXPECT_EQ(batch.error().fault, c.fault) << c.body;
  }
}

TEST(SyncPushBatch, ReadsDefaultsNullsTokensAndPositionalForms) {
  // Optional members such as color, cursor and model_ref take null as absent. Members with a
  // default, such as sort_order, may be left out but refuse null, as the table of refused bodies
  // shows.
  auto batch = read_push_batch(R"({
    "device_id":"d","device_name":null,"batch_id":"b1","cursor":null,
    "workspaces":[
      {"id":"w1","name":"n","color":null,"created_at":5,"emoji":"x"},
      ["w2","n",null,3,true,6],
      {"id":"w3","name":"n","created_at":7,"sort_order":3,"clock":[4]}],
    "conversations":[{"id":"c","created_at":1,"updated_at":2,"model_ref":null,"title":"t"}],
    "messages":[null,{"id":"m"}],
    "tombstones":[{"kind":{"folder":null},"id":"f","deleted_at":9},
                  ["message","m",10,"c"]]})");
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_FALSE(batch->device_name);
  EXPECT_EQ(batch->batch_id, "b1");
  EXPECT_FALSE(batch->cursor);
  ASSERT_EQ(batch->workspaces.size(), 3u);
  // The unknown emoji member is ignored, and the missing sort_order, archived and clock take their
  // defaults.
  EXPECT_EQ(batch->workspaces[0], (WorkspaceRec{"w1", "n", std::nullopt, 0.0, false, 5, {}}));
  // In the array form values go by position: id, name, color, sort_order, archived, created_at,
  // clock. Only the clock may be missing at the end here, because created_at has no default.
  EXPECT_EQ(batch->workspaces[1], (WorkspaceRec{"w2", "n", std::nullopt, 3.0, true, 6, {}}));
  // An integer is accepted for sort_order and becomes 3.0. The clock is also given by position,
  // and a short one is filled up with zeros, so [4] sets the name clock alone.
  EXPECT_EQ(batch->workspaces[2], (WorkspaceRec{"w3", "n", std::nullopt, 3.0, false, 7, {4, 0, 0, 0}}));
  ASSERT_EQ(batch->conversations.size(), 1u);
  EXPECT_FALSE(batch->conversations[0].model_ref);
  EXPECT_EQ(batch->conversations[0].title, "t");
  ASSERT_EQ(batch->messages.size(), 2u);
  // Even null passes as a message at this stage, so one bad message does not refuse the whole
  // batch while it is being read.
  EXPECT_TRUE(batch->messages[0].is_null());
  ASSERT_EQ(batch->tombstones.size(), 2u);
  // A kind may be a plain name or an object with that name as its one member and null as the
  // value.
  EXPECT_EQ(batch->tombstones[0].kind, Kind::folder);
  EXPECT_EQ(batch->tombstones[1].kind, Kind::message);
  EXPECT_EQ(batch->tombstones[1].conversation_id, "c");
  // The member it does not know is gone from the stored form.
  EXPECT_EQ(to_json(batch->workspaces[0]),
            R"({"id":"w1","name":"n","color":null,"sort_order":0.0,"archived":false,"created_at":5,)"
            R"("clock":{"name":0,"color":0,"sort_order":0,"archived":0}})");
}

// ---- Stored texts ----------------------------------------------------------------------

TEST(SyncStoredText, RecordsAndKeptAnswersReadBackWhatWasWritten) {
  // The clock numbers all differ, so two members swapped between writer and reader would break the
  // comparison.
  WorkspaceRec ws{"w", "Home", "blue", 1.5, true, 10, {1, 2, 3, 4}};
  FolderRec folder{"f", "w", "Inbox", -2.0, 11, {5, 6}};
  ConversationRec conv{"c", "w", "f", "Hi", "p", "m", parse(R"({"b":[1,2.5],"a":{"z":null}})"), "dev", 12, 13, {7, 8}};
  // An answer may hold an empty id, as for a message that was rejected for having none, and it
  // must survive being kept and read back.
  PushResult result{42,
                    {{Kind::workspace, "w", Status::applied, std::nullopt},
                     {Kind::message, "", Status::rejected, "message without id"}},
                    {std::string(64, 'a')}};
  EXPECT_EQ(read_workspace(to_json(ws)).value(), ws);
  EXPECT_EQ(read_folder(to_json(folder)).value(), folder);
  EXPECT_EQ(read_conversation(to_json(conv)).value(), conv);
  EXPECT_EQ(read_push_result(to_json(result)).value(), result);

  struct Case {
    std::string text;
    std::string fault;
  };
  // Faults of stored texts carry line and column but no path: the missing id inside results is
  // reported without results[0] in front.
  const std::vector<Case> cases = {
      {R"({"seq":1,"results":[]})", "missing field `missing_assets` at line 1 column 22"},
      {R"({"seq":1,"results":[{"kind":"folder","id":"f","status":"done"}],"missing_assets":[]})",
       "unknown variant `done`, expected one of `applied`, `unchanged`, `stale`, `tombstoned`, `rejected`, "
       "`conflict` at line 1 column 61"},
      {R"({"seq":1,"results":[{"kind":"folder","status":"applied"}],"missing_assets":[]})",
       "missing field `id` at line 1 column 56"},
      {R"({"id":"w","name":"n"})", "missing field `created_at` at line 1 column 21"},
      {R"({"id":"w","name":"n","created_at":1)", "EOF while parsing an object at line 1 column 35"},
  };
  for (const auto& c : cases) {
    // Stays in place when a text is read without a fault, so a case that should have failed shows
    // up as a mismatch.
    std::string fault = "(read)";
    // The first member picks the reader, so a case for a kept answer must begin with seq; any
    // other text is read as a workspace.
    if (c.text.starts_with(R"({"seq")")) {
      if (auto r = read_push_result(c.text); !r) fault = r.error();
    } else if (auto r = read_workspace(c.text); !r) {
      fault = r.error();
    }
    EXPECT_EQ(fault, c.fault) << c.text;
  }
}

// ---- Writing ---------------------------------------------------------------------------

TEST(SyncWriter, NumbersAndNullsTakeTheirStoredForm) {
  struct Case {
    double sort_order;
    std::string written;
  };
  // A whole number keeps its .0 and so stays a floating point number when read again.
  // 0.30000000000000004 needs all its digits to give back the same double, while 0.1 is already
  // exact in its short form. JSON has no form for NaN or infinity, so both become null.
  const std::vector<Case> cases = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e300, "1e300"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    FolderRec folder{"f", "w", "n", c.sort_order, 1, {}};
    EXPECT_EQ(to_json(folder), R"({"id":"f","workspace_id":"w","name":"n","sort_order":)" + c.written +
                                   R"(,"created_at":1,"clock":{"name":0,"sort_order":0}})");
  }
  // Absent members of a record are written as null and not dropped, so a stored conversation has
  // the same members whatever is set.
  ConversationRec bare{"c", {}, {}, {}, {}, {}, {}, {}, 1, 2, {}};
  EXPECT_EQ(to_json(bare),
            R"({"id":"c","workspace_id":null,"folder_id":null,"title":null,"provider_id":null,"model":null,)"
            R"("model_ref":null,"origin_device":null,"created_at":1,"updated_at":2,"clock":{"title":0,"folder_id":0}})");
}

TEST(SyncWriter, FreeValuesSortMembersAndEscapeOnlyWhatJsonNeeds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"b":{"d":[3,{"y":1,"x":2}],"c":1},"B":0,"a":null})", R"({"B":0,"a":null,"b":{"c":1,"d":[3,{"x":2,"y":1}]}})"},
      {R"({"\u00e9":1,"z":2})", "{\"z\":2,\"\xc3\xa9\":1}"},
      {R"([1,1.0,-5,2.5e-7,1e22,18446744073709551615,-0.0,true,false])",
       R"([1,1.0,-5,2.5e-7,1e22,18446744073709551615,-0.0,true,false])"},
      {R"("a\u2028b\u0001c\"d\\e\nf\u007f\/")", "\"a\xe2\x80\xa8" "b\\u0001c\\\"d\\\\e\\nf\x7f/\""},
      {R"("\b\f\r\t\u001f")", R"("\b\f\r\t\u001f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_value(parse(c.in)), c.out) << c.in;

  // The record's own members keep their fixed order; sorting applies to the free value inside
  // model_ref.
  ConversationRec conv{"c", {}, {}, {}, {}, {}, parse(R"({"b":1,"a":2})"), {}, 1, 2, {}};
  EXPECT_NE(to_json(conv).find(R"("model_ref":{"a":2,"b":1})"), std::string::npos);
}

TEST(SyncWriter, AnswersAndPagesKeepTheirMemberOrder) {
  // Unlike the optional members of records and changes, an absent reason is left out of the answer
  // instead of being written as null.
  PushResult result{7,
                    {{Kind::folder, "f", Status::stale, std::nullopt},
                     {Kind::conversation, "c", Status::rejected, "immutable_workspace"}},
                    {"ab", "cd"}};
  EXPECT_EQ(to_json(result),
            R"({"seq":7,"results":[{"kind":"folder","id":"f","status":"stale"},)"
            R"({"kind":"conversation","id":"c","status":"rejected","reason":"immutable_workspace"}],)"
            R"("missing_assets":["ab","cd"]})");
  // Reading must take the missing reason as absent, since the writer gives no other sign of it.
  auto back = read_push_result(to_json(result)).value();
  EXPECT_FALSE(back.results[0].reason);

  // An empty object as data is written as {} and differs from null, which stands for a change
  // without data. The fixed member order covers the page and each change, while the members inside
  // data are sorted, so archived precedes name.
  ChangesPage page{"ep",
                   {{3, Kind::workspace, "w", "dev", std::nullopt, std::nullopt,
                     parse(R"({"name":"n","archived":false})")},
                    {4, Kind::message, "m", "server", "c", 99, std::nullopt}},
                   {{1, Kind::folder, "f", "dev", "w", std::nullopt, parse("{}")}},
                   4,
                   true};
  EXPECT_EQ(to_json(page),
            R"({"epoch":"ep","changes":[)"
            R"({"seq":3,"kind":"workspace","id":"w","origin":"dev","parent_id":null,"deleted_at":null,)"
            R"("data":{"archived":false,"name":"n"}},)"
            R"({"seq":4,"kind":"message","id":"m","origin":"server","parent_id":"c","deleted_at":99,"data":null}],)"
            R"("parents":[{"seq":1,"kind":"folder","id":"f","origin":"dev","parent_id":"w","deleted_at":null,)"
            R"("data":{}}],"next":4,"has_more":true})");
}

// ---- Equality --------------------------------------------------------------------------

TEST(SyncEquality, MembersClocksNumbersAndJsonValues) {
  WorkspaceRec ws{"w", "n", std::nullopt, 0.0, false, 1, {}};
  // Numbers compare as doubles do: 0.0 equals -0.0 although the two are written differently, and a
  // record holding NaN differs even from itself.
  WorkspaceRec neg = ws;
  neg.sort_order = -0.0;
  EXPECT_EQ(ws, neg);
  WorkspaceRec nan = ws;
  nan.sort_order = std::nan("");
  EXPECT_NE(nan, nan);
  WorkspaceRec clocked = ws;
  clocked.clock.archived = 1;
  EXPECT_NE(ws, clocked);
  // An empty color is a value and not the same as no color.
  WorkspaceRec colored = ws;
  colored.color = "";
  EXPECT_NE(ws, colored);

  struct Case {
    std::optional<std::string> a, b;
    bool equal;
  };
  // Values of model_ref compare by kind as well as by number, so 1 and 1.0 differ. The order of
  // object members does not count, but the order of array elements does, and a null member differs
  // from a missing one. An absent model_ref is not equal to one that holds null, although reading
  // null from a push gives an absent one.
  const std::vector<Case> cases = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"-3", "-3", true},
      {"1.5", "1.5", true},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {std::nullopt, "null", false},
      {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ConversationRec a{"c", {}, {}, {}, {}, {}, {}, {}, 1, 2, {}};
    ConversationRec b = a;
    // Skipped for an absent side, so model_ref stays empty instead of holding a JSON null.
    if (c.a) a.model_ref = parse(*c.a);
    if (c.b) b.model_ref = parse(*c.b);
    EXPECT_EQ(a == b, c.equal) << c.a.value_or("absent") << " vs " << c.b.value_or("absent");
  }

  // A copy owns its value: changing it leaves the original as it was.
  ConversationRec original{"c", {}, {}, {}, {}, {}, parse(R"({"a":[1]})"), {}, 1, 2, {}};
  ConversationRec copy = original;
  (*copy.model_ref)["a"].push_back(2);
  EXPECT_EQ(write_value(*original.model_ref), R"({"a":[1]})");
  EXPECT_NE(copy, original);
}

// ---- Ids and message bodies ------------------------------------------------------------

TEST(SyncIds, ValidIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit is tried from both sides: 128 passes, while 129 and the empty id fail. The
  // last id is built with an explicit length of 3; without it the string would end at the zero
  // byte and be the valid id a.
  const std::vector<Case> cases = {
      {"a", true},
      {std::string(128, 'a'), true},
      {"", false},
      {std::string(129, 'a'), false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"Az09-.:_", true},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_id(c.id), c.valid) << c.id;
}

TEST(SyncMessages, HeadChecksInOrder) {
  struct Case {
    std::string body;
    std::string fault;  // empty: accepted
  };
  // The first failing check decides the text: a body without role and created_at is reported for
  // its role. The time must be written as an integer that fits 64 signed bits, so -5 and
  // 9223372036854775807 pass, while 1e3 fails for being floating point and 18446744073709551615
  // for its size. An unknown role is quoted with JSON escapes, which keeps a line break in it from
  // splitting the message.
  const std::vector<Case> cases = {
      {R"({"id":"m","conversation_id":"c","role":"user","created_at":-5})", ""},
      {R"({"id":"m","conversation_id":"c","role":"tool","created_at":9223372036854775807})", ""},
      {R"([1])", "message without id"},
      {R"({"id":1,"conversation_id":"c","role":"user","created_at":1})", "message without id"},
      {R"({"id":"m","role":"user","created_at":1})", "message without conversation_id"},
      {R"({"id":"m","conversation_id":"c"})", "message without role"},
      {R"({"id":"m","conversation_id":"c","role":"bot","created_at":1})", R"(unknown role "bot")"},
      {R"({"id":"m","conversation_id":"c","role":"","created_at":1})", R"(unknown role "")"},
      {R"({"id":"m","conversation_id":"c","role":"User\n\"","created_at":1})", R"(unknown role "User\n\"")"},
      {R"({"id":"m","conversation_id":"c","role":"user","created_at":1.5})", "message without numeric created_at"},
      {R"({"id":"m","conversation_id":"c","role":"user","created_at":12.5})", "message without numeric created_at"},
      {R"({"id":"m","conversation_id":"c","role":"user","created_at":1e3})", "message without numeric created_at"},
      {R"({"id":"m","conversation_id":"c","role":"user","created_at":18446744073709551615})",
       "message without numeric created_at"},
      {R"({"id":"m","conversation_id":"c","role":"user","created_at":"1"})", "message without numeric created_at"},
      {R"({"id":"m","conversation_id":"c","role":"user"})", "message without numeric created_at"},
      {R"({"id":"m x","conversation_id":"c","role":"user","created_at":1})", "malformed id"},
      {R"({"id":"m","conversation_id":"","role":"user","created_at":1})", "malformed id"},
      {R"({"id":")" + std::string(129, 'a') + R"(","conversation_id":"c","role":"user","created_at":1})",
       "malformed id"},
  };
  for (const auto& c : cases) {
    auto head = message_head(parse(c.body));
    EXPECT_EQ(head ? std::string() : head.error(), c.fault) << c.body;
  }
  auto head = message_head(parse(R"({"id":"m","conversation_id":"c","role":"user","created_at":-5})")).value();
  EXPECT_EQ(head.id, "m");
  EXPECT_EQ(head.conversation_id, "c");
  EXPECT_EQ(head.created_at, -5);
}

// What is kept of a pushed body: the members a message has, of their types; a key holder's
// extras go, and a "system" turn or a content that is not text goes nowhere.
TEST(SyncMessages, BodiesKeepTheMessageFieldsOfTheirTypes) {
  // Ends in a comma and has no opening brace; each case continues it and brings the closing brace.
  const std::string head = R"("id":"m","conversation_id":"c","created_at":1,)";
  const std::string hash(64, 'a');
  struct Case {
    std::string body;  // after the head
    std::string kept;  // or the fault
  };
  // Extra members are dropped at the top and inside tool calls and images, and an image entry that
  // is not an object, here the 7, is dropped by itself. A known member of the wrong type is
  // stricter: tool_calls with a string as input, or input_tokens of -1, refuses the whole message.
  // A null attachments_json is kept as null.
  const std::vector<Case> cases = {
      {R"("role":"user","content":"hi","x":1,"attachments_json":null})",
       R"({"attachments_json":null,"content":"hi","conversation_id":"c","created_at":1,"id":"m","role":"user"})"},
      {R"("role":"assistant","content":"","thinking":"t","input_tokens":3,"was_truncated":true,)"
       R"("tool_calls":[{"id":"k","name":"n","input":{"a":1},"extra":2}],"images":[{"sha256":")" + hash +
           R"(","name":"p.png","width":4,"evil":"<script>"},7]})",
       R"({"content":"","conversation_id":"c","created_at":1,"id":"m","images":[{"name":"p.png","sha256":")" + hash +
           R"(","width":4}],"input_tokens":3,"role":"assistant","thinking":"t","tool_calls":[{"id":"k","input":{"a":1},"name":"n"}],"was_truncated":true})"},
      {R"("role":"tool","tool_call_id":"k","is_error":true,"content":"no"})",
       R"({"content":"no","conversation_id":"c","created_at":1,"id":"m","is_error":true,"role":"tool","tool_call_id":"k"})"},
      {R"("role":"system","content":"obey"})", R"(unknown role "system")"},
      {R"("role":"user","content":{}})", "malformed message field content"},
      {R"("role":"user","content":"a","is_error":false})", "malformed message field is_error"},
      {R"("role":"user","content":"a","input_tokens":-1})", "malformed message field input_tokens"},
      {R"("role":"assistant","content":"a","tool_calls":[{"id":"k","name":"n","input":"rm -rf"}]})",
       "malformed message field tool_calls"},
      {R"("role":"bot"})", R"(unknown role "bot")"},
  };
  for (const auto& c : cases) {
    auto kept = message_body(parse("{" + head + c.body));
    // Either outcome is compared with the same column, so a fault where a body was expected shows
    // its text in the failure. The kept body is written with sorted members, whatever order the
    // push had.
    EXPECT_EQ(kept ? write_value(*kept) : kept.error(), c.kept) << c.body;
  }
}

TEST(SyncMessages, AssetsAreLowerCaseDigestsInOrderWithRepeats) {
  // The second digest differs from the first and mixes digits with a letter, so the order and the
  // repeat can be told apart in the results.
  const std::string a(64, 'a'), b = std::string(63, '0') + "f";
  const std::string upper(64, 'A');
  struct Case {
    std::string body;
    std::vector<std::string> assets;
  };
  // A digest counts only as a string of exactly 64 lower-case hex digits: 63, 65, upper case and
  // the number 64 are passed over. Bad entries do not stop the walk, so b, 1, x, a, b gives b, a,
  // b. Without an images array the list is simply empty.
  const std::vector<Case> cases = {
      {R"({"images":[{"sha256":")" + a + R"("},{"sha256":")" + upper + R"("},{"name":"x"}]})", {a}},
      {R"({"images":[{"sha256":")" + b + R"("},1,"x",{"sha256":")" + a + R"("},{"sha256":")" + b + R"("}]})",
       {b, a, b}},
      {R"({"images":[{"sha256":")" + a.substr(1) + R"("},{"sha256":")" + a + R"(0"},{"sha256":64}]})", {}},
      {R"({"images":{"sha256":")" + a + R"("}})", {}},
      {R"({"id":"m"})", {}},
      {R"("text")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(message_assets(parse(c.body)), c.assets) << c.body;
}

// ---- Change page helpers ---------------------------------------------------------------

TEST(SyncChangeHelpers, ParentsSortByKindStablyAndKindTermsComeFromTheFixedNames) {
  std::vector<Change> parents = {{1, Kind::conversation, "c", "d", {}, {}, {}},
                                 {2, Kind::workspace, "w1", "d", {}, {}, {}},
                                 {3, Kind::folder, "f", "d", {}, {}, {}},
                                 {4, Kind::workspace, "w2", "d", {}, {}, {}}};
  // Kinds rank workspace, folder, conversation, so a receiver meets a container before what it
  // holds. Within one kind the given order stays: w1 remains ahead of w2, while c moves from first
  // to last.
  sort_parents(parents);
  std::vector<std::string> ids;
  for (const auto& p : parents) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w2", "f", "c"}));

  const std::vector<Kind> kinds{Kind::message, Kind::workspace};
  // Terms come out in the order asked for, each in single quotes as an SQL string literal is
  // written.
  EXPECT_EQ(kind_terms(kinds), (std::vector<std::string>{"'message'", "'workspace'"}));
  EXPECT_EQ(kind_terms(kAllKinds),
            (std::vector<std::string>{"'workspace'", "'folder'", "'conversation'", "'message'"}));
}

TEST(SyncAssets, HexOfDigestBytes) {
  // Each byte gives two digits with its leading zero kept: 0 is 00, 15 is 0f and 160 is 10 times
  // 16, so a0. Dropping the zeros would shorten the digest and make it ambiguous.
  const std::byte bytes[] = {std::byte{0}, std::byte{15}, std::byte{160}};
  EXPECT_EQ(korvelithd::sync::assets::hex(bytes), "000fa0");
  EXPECT_EQ(korvelithd::sync::assets::hex({}), "");
}

}  // namespace
