#pragma once

// The records of Model Context Protocol tool servers, shared by the client, the app's
// registry of approved servers and the tool bridge: a server's configuration, its tools,
// its status, a call's result, the client's errors, and the JSON-RPC frames and answers
// on the wire, with the pure rules that read a listing and render a call's result.

#include "korvelith_core/decode.hpp"
#include "korvelith_core/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_agent::mcp {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

// The protocol version the client speaks.
inline constexpr std::string_view protocol_version = "2024-11-05";

// One tool server as the owner approved it.
struct McpServerConfig {
  std::string id;       // part of every agent tool name of the server
  std::string name;     // display name
  std::string command;  // program to start
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set for the server on top of the app's own
  OrderedJson to_json() const;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// One tool as the server listed it.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
  std::optional<Json> annotations;  // an object when present
  OrderedJson to_json() const;
};

struct McpServerStatus {
  std::string id;
  bool running = false;
  std::optional<std::string> last_error;
  std::vector<McpToolDescriptor> tools;
  OrderedJson to_json() const;
};

struct McpCallResult {
  std::string content;  // the result rendered as text
  bool is_error = false;
  OrderedJson to_json() const;
};

struct McpError {
  enum class Kind { NotRunning, Spawn, Io, Framing, Rpc, Timeout, Exited, InvalidResponse } kind;
  std::string text;       // the server id for NotRunning, the detail for the others
  std::int64_t code = 0;  // for Rpc
  // "server 'x' is not running", "spawn failed: …", "rpc error -32601: …", …
  std::string message() const;
};

struct RpcErrorPayload {
  std::int64_t code = 0;
  std::string message;
};

// What the server sends on standard output, read leniently: any "id", "result" or
// "error"; other members are ignored.
struct RpcResponse {
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<RpcErrorPayload> error;
};

// The compact frames written to the server, each followed by a line feed: keys in the
// order jsonrpc, method, id, params ("params" left out when absent).
std::string request_frame(std::string_view method, std::uint64_t id, const std::optional<Json>& params);
std::string notification_frame(std::string_view method, const std::optional<Json>& params);
// The params of the `initialize` request.
Json initialize_params();

// A response's id: a non-negative JSON integer, or a string of decimal digits (one leading
// "+" allowed) that fits 64 bits; anything else is no id.
std::optional<std::uint64_t> parse_rpc_id(const std::optional<Json>& id);

// The tools of a `tools/list` result.
std::expected<std::vector<McpToolDescriptor>, McpError> tools_from_listing(const Json& result);
// A `tools/call` result rendered as text: text blocks as their text, any other block as
// its compact JSON, one line feed between contributions.
McpCallResult render_call_result(const Json& result);

}  // namespace korvelith_agent::mcp

template <>
struct korvelith_core::decode::Record<korvelith_agent::mcp::McpServerConfig> {
  using C = korvelith_agent::mcp::McpServerConfig;
  static constexpr std::string_view expecting = "struct McpServerConfig";
  static constexpr auto fields = std::tuple{required("id", &C::id), required("name", &C::name),
                                            required("command", &C::command), field("args", &C::args),
                                            field("env", &C::env)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::mcp::RpcErrorPayload> {
  using P = korvelith_agent::mcp::RpcErrorPayload;
  static constexpr std::string_view expecting = "struct RpcErrorPayload";
  static constexpr auto fields = std::tuple{required("code", &P::code), required("message", &P::message)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::mcp::RpcResponse> {
  using R = korvelith_agent::mcp::RpcResponse;
  static constexpr std::string_view expecting = "struct RpcResponse";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("result", &R::result), field("error", &R::error)};
};
