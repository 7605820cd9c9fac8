/*
 * Converts MCP configuration, status, tool and result records to JSON, words errors for display,
 * builds outgoing JSON-RPC lines and reads ids, tool listings and call results from decoded
 * replies. Requests and notifications share one frame builder and differ just in the id. Reading
 * is strict for listings, where one malformed tool fails the whole list, and lenient for call
 * results, where unusable pieces are skipped.
 */
#include "korvelith_agent/mcp.hpp"

#include <stdexcept>

namespace korvelith_agent::mcp {

namespace json = korvelith_core::json;

OrderedJson McpServerConfig::to_json() const {
  // Starting from an explicit object makes an empty environment come out as {} and not as null.
  OrderedJson e = OrderedJson::object();
  for (const auto& [k, v] : env) e[k] = v;
  return OrderedJson{{"id", id}, {"name", name}, {"command", command}, {"args", args}, {"env", std::move(e)}};
}

void to_json(Json& out, const McpServerConfig& config) { out = Json(config.to_json()); }

// This hook has no return value for an error, so a failed decode is thrown. The assignment comes
// last, which leaves config untouched on failure.
void from_json(const Json& in, McpServerConfig& config) {
  auto read = korvelith_core::decode::from_value<McpServerConfig>(in);
  if (!read) throw std::invalid_argument(read.error().text());
  config = std::move(*read);
}

// Absent optionals are left out, not written as null. The key here is input_schema, while
// tools_from_listing() reads the protocol's inputSchema.
OrderedJson McpToolDescriptor::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  if (description) out["description"] = *description;
  out["input_schema"] = OrderedJson(input_schema);
  if (annotations) out["annotations"] = OrderedJson(*annotations);
  return out;
}

OrderedJson McpServerStatus::to_json() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : tools) list.push_back(t.to_json());
  return OrderedJson{{"id", id},
                     {"running", running},
                     {"last_error", last_error ? OrderedJson(*last_error) : OrderedJson(nullptr)},
                     {"tools", std::move(list)}};
}

OrderedJson McpCallResult::to_json() const { return OrderedJson{{"content", content}, {"is_error", is_error}}; }

std::string McpError::message() const {
  switch (kind) {
    case Kind::NotRunning: return "server '" + text + "' is not running";
    case Kind::Spawn: return "spawn failed: " + text;
    case Kind::Io: return "io: " + text;
    case Kind::Framing: return "rpc framing: " + text;
    case Kind::Rpc: return "rpc error " + std::to_string(code) + ": " + text;
    case Kind::Timeout: return "request timed out";
    case Kind::Exited: return "server exited unexpectedly";
    // Breaks out to the last return, which also answers for a kind outside the enum, so control
    // can't run off the end.
    case Kind::InvalidResponse: break;
  }
  return "invalid response: " + text;
}

namespace {

// A null id makes a notification: the id member is then missing altogether, as absent params are.
// The line feed ends the frame.
std::string frame(std::string_view method, const std::uint64_t* id, const std::optional<Json>& params) {
  OrderedJson out{{"jsonrpc", "2.0"}, {"method", method}};
  if (id) out["id"] = *id;
  // Params are a generic value, so their keys go out in ascending order.
  if (params) out["params"] = OrderedJson(*params);
  return json::dump(out) + "\n";
}

}  // namespace

std::string request_frame(std::string_view method, std::uint64_t id, const std::optional<Json>& params) {
  return frame(method, &id, params);
}

std::string notification_frame(std::string_view method, const std::optional<Json>& params) {
  return frame(method, nullptr, params);
}

Json initialize_params() {
  return Json{{"protocolVersion", protocol_version},
              {"capabilities", {{"tools", Json::object()}}},
              {"clientInfo", {{"name", "korvelith"}, {"version", "0.1.0"}}}};
}

// Accepts a non-negative integer or a string of decimal digits with at most one leading plus: 42,
// "42" and "+42" all give 42. -1, 1.5, "", "+" and "4x" give nothing.
std::optional<std::uint64_t> parse_rpc_id(const std::optional<Json>& id) {
  if (!id) return std::nullopt;
  // Tested before the signed case because is_number_integer() also holds for unsigned values, and
  // one above the int64 maximum would not survive the signed read.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer()) {
    auto v = id->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (!id->is_string()) return std::nullopt;
  std::string_view s = id->get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow rejects the id instead of wrapping. "18446744073709551616" reaches
    // 18446744073709551610 after the last multiplication, and adding 6 would wrap to 0, the id of
    // some other request.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::expected<std::vector<McpToolDescriptor>, McpError> tools_from_listing(const Json& result) {
  auto it = result.is_object() ? result.find("tools") : result.end();
  if (it == result.end() || !it->is_array())
    return std::unexpected(McpError{McpError::Kind::InvalidResponse, "missing tools array"});
  std::vector<McpToolDescriptor> tools;
  for (const auto& t : *it) {
    auto name = t.is_object() ? t.find("name") : t.end();
    if (name == t.end() || !name->is_string())
      return std::unexpected(McpError{McpError::Kind::InvalidResponse, "tool missing name"});
    McpToolDescriptor d;
    d.name = name->get<std::string>();
    if (auto desc = t.find("description"); desc != t.end() && desc->is_string()) d.description = desc->get<std::string>();
    // A schema that is present is taken as it is, whatever its type; just a missing one gets the
    // empty object schema. A description or annotations of the wrong type count as absent.
    if (auto schema = t.find("inputSchema"); schema != t.end()) d.input_schema = *schema;
    else d.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
    if (auto ann = t.find("annotations"); ann != t.end() && ann->is_object()) d.annotations = *ann;
    tools.push_back(std::move(d));
  }
  return tools;
}

// Text blocks contribute their text and other blocks their JSON, joined by line feeds. A result
// that isn't an object gives empty content and the default is_error.
McpCallResult render_call_result(const Json& result) {
  McpCallResult out;
  if (!result.is_object()) return out;
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.is_error = e->get<bool>();
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return out;
  for (const auto& block : *content) {
    std::string piece;
    auto type = block.is_object() ? block.find("type") : block.end();
    if (type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "text") {
      auto text = block.find("text");
      if (text == block.end() || !text->is_string()) continue;
      piece = text->get<std::string>();
    } else {
      piece = json::dump(block);
    }
    // The separator depends on the content so far, not on the block's position: "" then "a" gives
    // "a", while "a" then "" gives "a" with a line feed after it.
    if (!out.content.empty()) out.content += '\n';
    out.content += piece;
  }
  return out;
}

}  // namespace korvelith_agent::mcp
