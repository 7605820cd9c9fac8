#pragma once

// The records of Model Context Protocol tool servers, shared by the client, the app's
// registry of approved servers and the tool bridge: a server's configuration, its tools,
// its status, a call's result, the client's errors, and the JSON-RPC frames and answers
// on the wire, with the pure rules that read a listing and render a call's result.

#include "korvelith_core/broadcast.hpp"
#include "korvelith_core/decode.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/sidecar.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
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
// The same form for the JSON library's own conversions (the approved servers' file):
// written as to_json() writes it, read as strictly as a request body; a value that does
// not read throws.
void to_json(Json& out, const McpServerConfig& config);
void from_json(const Json& in, McpServerConfig& config);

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

// What a client broadcasts: a line of the server's standard error (or a standard-output
// line that is not a JSON-RPC message), or the end of the server's standard output.
struct McpEvent {
  enum class Kind { Stderr, ServerExited } kind = Kind::Stderr;
  std::string id;                      // the server id
  std::string line;                    // Stderr
  std::optional<std::string> message;  // ServerExited: the read error, absent at a plain end
  // {"kind":"stderr","id":…,"line":…} or {"kind":"server_exited","id":…,"message":…|null}.
  OrderedJson to_json() const;
};

using McpEvents = korvelith_core::Broadcast<McpEvent>;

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
  // Present on the server's own requests and notifications, which are never responses.
  std::optional<Json> method;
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

// The time limits of a client; tests shorten them.
struct McpLimits {
  std::chrono::milliseconds handshake{15'000};  // the whole `initialize` exchange
  std::chrono::milliseconds request{60'000};    // one request: its frame's write and its answer
};

// Standard-output lines longer than this are dropped up to their line feed, so a server
// cannot make the client hold an unbounded message.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
// The most of a line that one event carries; the bytes cut after it are noted. Events are
// kept for readers that come late and sent on to the window, so each stays small.
inline constexpr std::size_t kMaxEventLineBytes = 8 * 1024;

namespace detail {
struct Pending;
struct Stdin;
}  // namespace detail

// Removes its request from the pending table when dropped while armed (the caller timed
// out, its write failed, or it stopped waiting), so no answer slot is left behind.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<detail::Pending> pending, std::uint64_t id)
      : pending_(std::move(pending)), id_(id) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard();
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<detail::Pending> pending_;
  std::uint64_t id_;
  bool armed_ = true;
};

// The client of one tool server, a child process spoken to in JSON-RPC 2.0 over its
// standard input and output, one compact JSON text a line. The server leads a process
// group of its own, and whatever ends the client (stop, a failed start, the end of the
// server's output, the last reference dropped) kills that group and reaps the child.
class McpClient : public std::enable_shared_from_this<McpClient> {
  struct Passkey {};

 public:
  using Client = std::shared_ptr<McpClient>;

  // Starts the server, performs the `initialize` handshake and lists its tools. Events go
  // to `events` when given. A failed listing still starts the client (see last_error).
  static korvelith_core::rt::Task<std::expected<Client, McpError>> spawn(McpServerConfig config,
                                                                          std::optional<McpEvents> events,
                                                                          McpLimits limits = {});
  // A client that never ran, recording why its start failed.
  static Client failed(McpServerConfig config, const McpError& error);

  McpClient(Passkey, McpServerConfig config, std::optional<McpEvents> events, McpLimits limits);
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // One request; the answer's result (null when it has none).
  korvelith_core::rt::Task<std::expected<Json, McpError>> call(std::string method, std::optional<Json> params);
  korvelith_core::rt::Task<std::expected<void, McpError>> notify(std::string method, std::optional<Json> params);
  korvelith_core::rt::Task<std::expected<McpCallResult, McpError>> call_tool(std::string name, Json arguments);
  // `tools/list`, not stored.
  korvelith_core::rt::Task<std::expected<std::vector<McpToolDescriptor>, McpError>> fetch_tools();
  // `tools/list`, replacing the cached list on success.
  korvelith_core::rt::Task<std::expected<std::vector<McpToolDescriptor>, McpError>> refresh_tools();
  // Kills the server's group, waits for the child, closes its input and fails every
  // waiting request. No request is sent and there is no grace period.
  korvelith_core::rt::Task<void> stop();
  korvelith_core::rt::Task<McpServerStatus> status();

  bool is_running() const { return running_.load(std::memory_order_acquire); }
  std::optional<std::string> last_error() const;
  // The cached tools, without waiting on the server.
  std::vector<McpToolDescriptor> cached_tools_now() const;
  // Answers to the server's own requests not yet written or given up; a few at most.
  std::size_t answers_waiting() const;
  const McpServerConfig& config() const { return config_; }

 private:
  friend korvelith_core::rt::Task<void> read_output(std::weak_ptr<McpClient>, std::shared_ptr<detail::Pending>,
                                                    korvelith_core::process::Fd, std::string,
                                                    std::optional<McpEvents>);
  korvelith_core::rt::Task<std::expected<Json, McpError>> request(std::string method, std::optional<Json> params,
                                                                    std::chrono::steady_clock::time_point deadline);
  void set_last_error(std::string text);
  // Kills the group and reaps the child, once; later calls find no child.
  korvelith_core::rt::Task<void> end_process();
  // The reader's end: the state that says the server has exited.
  void mark_exited(const std::optional<std::string>& reason);
  // Answers a request the server sent us (ping: an empty result; anything else: -32601).
  void answer_server_request(const Json& id, const Json& method);

  McpServerConfig config_;
  std::optional<McpEvents> events_;
  McpLimits limits_;
  std::shared_ptr<detail::Stdin> stdin_;
  std::shared_ptr<detail::Pending> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;
  mutable std::mutex tools_mu_;
  std::vector<McpToolDescriptor> tools_;
  mutable std::mutex alive_mu_;
  bool alive_ = true;
  korvelith_core::sidecar::SpawnGate child_gate_;  // held while the child is killed and reaped
  std::mutex child_mu_;
  std::optional<korvelith_core::process::Child> child_;
  std::atomic<bool> running_{true};
};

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
      std::tuple{field("id", &R::id), field("result", &R::result), field("error", &R::error),
                 field("method", &R::method)};
};
