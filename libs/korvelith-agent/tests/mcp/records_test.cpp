/*
 * Pins the JSON texts the MCP records read and write, using fixed input and no running server.
 * Incoming text goes through kd::from_bytes or Json::parse into a record or helper, and the result
 * is compared field by field or dumped back to its exact characters. Key order, spacing and error
 * wording are therefore part of what is checked, and a harmless-looking change to any of them
 * fails here. The cases follow a conversation with a server: its configuration, the frames and
 * ids, then tool listings, call results and error messages.
 */
#include "korvelith_agent/mcp.hpp"

#include <gtest/gtest.h>

namespace mcp = korvelith_agent::mcp;
namespace kd = korvelith_core::decode;
using korvelith_core::json::dump;
using korvelith_core::json::Json;

// A config can be an object or an array in field order. An unknown key such as "extra" is accepted
// but not written back. Output is always the object form.
TEST(McpRecords, ServerConfigReadsBothFormsAndWritesItsOwn) {
  auto full = kd::from_bytes<mcp::McpServerConfig>(
      R"({"id":"fs","name":"Files","command":"node","args":["a","b"],"env":{"K":"v"},"extra":1})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->env.at("K"), "v");
  EXPECT_EQ(dump(full->to_json()), R"({"id":"fs","name":"Files","command":"node","args":["a","b"],"env":{"K":"v"}})");

  // In the array form args and env may be left off the end and become empty, equal to writing []
  // and {}. The first three entries are required.
  auto bare = kd::from_bytes<mcp::McpServerConfig>(R"(["fs","Files","node"])").value();
  EXPECT_TRUE(bare.args.empty() && bare.env.empty());
  EXPECT_EQ(kd::from_bytes<mcp::McpServerConfig>(R"(["fs","Files","node",[],{}])").value(), bare);

  struct Row {
    const char* text;
    const char* fault;
  } rows[] = {
      {R"({"id":"fs","name":"Files"})", "missing field `command` at line 1 column 26"},
      {R"({"id":"fs","id":"x"})", "duplicate field `id` at line 1 column 15"},
      {R"(["fs","Files"])", "invalid length 2, expected struct McpServerConfig with 5 elements at line 1 column 14"},
      {R"({"id":"fs","name":"n","command":"c","env":{"K":1}})", "env.K: invalid type: integer `1`, expected a string at line 1 column 48"},
      {R"({"id":"fs","name":"n","command":"c","env":[]})", "env: invalid type: sequence, expected a map at line 1 column 42"},
      {"7", "invalid type: integer `7`, expected struct McpServerConfig at line 1 column 1"},
  };
  // Positions are part of the message. A missing field is reported at the closing brace, column 26
  // of a 26-character text, and a duplicate at the end of the second key. A wrong number is placed
  // on itself, column 48, but a wrong list just before its bracket, column 42. Faults inside env
  // start with the path to them, such as "env.K".
  for (const auto& r : rows) EXPECT_EQ(kd::from_bytes<mcp::McpServerConfig>(r.text).error().text(), r.fault) << r.text;
}

TEST(McpRecords, ResponsesIdsAndFrames) {
  auto ok = kd::from_bytes<mcp::RpcResponse>(R"({"jsonrpc":"2.0","id":"+3","result":{"x":1},"method":"m"})").value();
  EXPECT_EQ(mcp::parse_rpc_id(ok.id), 3u);
  auto err = kd::from_bytes<mcp::RpcResponse>(R"({"id":4,"error":{"code":-32601,"message":"Method not found","data":1}})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->error->code, -32601);
  // Here only message is compared, which leaves out the line and column that text() adds.
  EXPECT_EQ(kd::from_bytes<mcp::RpcResponse>(R"({"id":1,"id":2})").error().message, "duplicate field `id`");
  EXPECT_EQ(kd::from_bytes<mcp::RpcResponse>(R"({"error":{"code":1.5,"message":"m"}})").error().text(),
            "error.code: invalid type: floating point `1.5`, expected i64 at line 1 column 20");

  struct Id {
    const char* json;
    std::optional<std::uint64_t> id;
  } ids[] = {{"3", 3},  {"\"3\"", 3}, {"\"+3\"", 3}, {"\"18446744073709551615\"", UINT64_MAX},
             {"3.0", {}}, {"-3", {}},  {"\"-3\"", {}}, {"\"3a\"", {}}, {"\"+\"", {}},
             {"\"18446744073709551616\"", {}}, {"null", {}}, {"[3]", {}}};
  // An id may be a whole number or a string of digits with an optional plus sign, since a server
  // may echo it as either. Negative values, 3.0 and trailing letters give no id. The largest
  // 64-bit value is accepted, and one more is rejected rather than wrapping to 0.
  for (const auto& c : ids) EXPECT_EQ(mcp::parse_rpc_id(Json::parse(c.json)), c.id) << c.json;
  EXPECT_EQ(mcp::parse_rpc_id(std::nullopt), std::nullopt);

  // Each frame is one line of compact JSON, and the newline at its end is part of the frame.
  EXPECT_EQ(mcp::request_frame("initialize", 1, mcp::initialize_params()),
            R"({"jsonrpc":"2.0","method":"initialize","id":1,"params":{"capabilities":{"tools":{}},)"
            R"("clientInfo":{"name":"korvelith","version":"0.1.0"},"protocolVersion":"2024-11-05"}})"
            "\n");
  // A notification has no id, and absent params leave the key out instead of writing null.
  EXPECT_EQ(mcp::notification_frame("notifications/initialized", std::nullopt),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  EXPECT_EQ(mcp::request_frame("tools/list", 2, std::nullopt), "{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"id\":2}\n");
}

TEST(McpRecords, ListingsResultsAndErrors) {
  // Optional fields of the wrong type are dropped without failing the tool: the description 5 and
  // the annotations list vanish. A missing inputSchema becomes an empty object schema, while an
  // explicit null stays null.
  auto tools = mcp::tools_from_listing(Json::parse(
                   R"({"tools":[{"name":"echo","description":"Echo","inputSchema":{"type":"object"},"annotations":{"a":1}},)"
                   R"({"name":"bare","description":5,"annotations":[1]},{"name":"nul","inputSchema":null}]})"))
                   .value();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(dump(tools[0].to_json()),
            R"({"name":"echo","description":"Echo","input_schema":{"type":"object"},"annotations":{"a":1}})");
  EXPECT_EQ(dump(tools[1].to_json()), R"({"name":"bare","input_schema":{"properties":{},"type":"object"}})");
  EXPECT_TRUE(tools[2].input_schema.is_null());
  EXPECT_EQ(mcp::tools_from_listing(Json::parse(R"({"tools":{}})")).error().message(),
            "invalid response: missing tools array");
  // One tool without a name fails the whole listing, even though the tool before it was good.
  EXPECT_EQ(mcp::tools_from_listing(Json::parse(R"({"tools":[{"name":"a"},{"title":"b"}]})")).error().message(),
            "invalid response: tool missing name");

  // Blocks are joined with line breaks. A text block lacking its text adds nothing, not even an
  // empty line, and a block of another type appears as its own compact JSON.
  auto image = mcp::render_call_result(Json::parse(
      R"({"content":[{"type":"text","text":"a"},{"type":"text"},{"type":"image","data":"AA==","mimeType":"image/png"},)"
      R"({"type":"text","text":"b"}],"isError":true,"other":1})"));
  EXPECT_EQ(image.content, "a\n{\"data\":\"AA==\",\"mimeType\":\"image/png\",\"type\":\"image\"}\nb");
  EXPECT_TRUE(image.is_error);
  EXPECT_EQ(dump(image.to_json()), R"({"content":"a\n{\"data\":\"AA==\",\"mimeType\":\"image/png\",\"type\":\"image\"}\nb","is_error":true})");
  // Only a real boolean sets the flag; the string "true" does not. Content that is not an array
  // renders as empty text.
  EXPECT_FALSE(mcp::render_call_result(Json::parse(R"({"content":"x","isError":"true"})")).is_error);
  EXPECT_EQ(mcp::render_call_result(Json::parse(R"({"content":"x"})")).content, "");

  mcp::McpServerStatus status{"fs", false, "server exited", {tools[1]}};
  EXPECT_EQ(dump(status.to_json()),
            R"({"id":"fs","running":false,"last_error":"server exited","tools":[{"name":"bare","input_schema":{"properties":{},"type":"object"}}]})");
  using K = mcp::McpError::Kind;
  EXPECT_EQ((mcp::McpError{K::NotRunning, "x"}).message(), "server 'x' is not running");
  EXPECT_EQ((mcp::McpError{K::Spawn, "No such file or directory (os error 2)"}).message(),
            "spawn failed: No such file or directory (os error 2)");
  EXPECT_EQ((mcp::McpError{K::Io, "broken pipe"}).message(), "io: broken pipe");
  EXPECT_EQ((mcp::McpError{K::Framing, "x"}).message(), "rpc framing: x");
  // The server's numeric code appears only for this kind, between the prefix and the message.
  EXPECT_EQ((mcp::McpError{K::Rpc, "Method not found", -32601}).message(), "rpc error -32601: Method not found");
  EXPECT_EQ((mcp::McpError{K::Timeout, ""}).message(), "request timed out");
  EXPECT_EQ((mcp::McpError{K::Exited, ""}).message(), "server exited unexpectedly");
}
