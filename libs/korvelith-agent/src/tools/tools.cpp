/*
 * Holds the tools a run can use, decides which are offered, and carries a model's call to the
 * right one. Built-in tools come in through `add`; those of an MCP server come and go as a group,
 * recognised by a name prefix made from the server's id. `mu_` guards the tool list and
 * `servers_mu_` the server list, and no method here holds both at once. The functions at the end
 * read single arguments and turn a path argument into one under a root.
 */
#include "korvelith_agent/tools.hpp"

#include <fmt/format.h>

#include <mutex>

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/mcp.hpp"
#include "korvelith_agent/tools/mcp_tools.hpp"

namespace korvelith_agent::tools {

using korvelith_core::rt::Task;

// A value that fails to serialize becomes an error result, so a tool can return this directly
// without guarding against an exception.
ToolResult ToolResult::json(const Json& value) {
  try {
    return ok(korvelith_core::json::dump(value));
  } catch (const std::exception& e) {
    return error(fmt::format("could not serialize result: {}", e.what()));
  }
}

// The pointer leads into `roots`, so it is good only while that list stays as it is. Null means no
// root matched.
const workspace::Root* ToolContext::root(std::string_view path) const {
  const std::filesystem::path wanted(path);
  for (const auto& r : roots)
    if (workspace::same_path(r.path, wanted)) return &r;
  return nullptr;
}

// Locks only the source, as nobody else can hold the new object yet. The mutexes are not moved:
// the new registry starts with its own.
ToolRegistry::ToolRegistry(ToolRegistry&& other) noexcept {
  {
    std::unique_lock lock(other.mu_);
    tools_ = std::move(other.tools_);
  }
  std::unique_lock lock(other.servers_mu_);
  servers_ = std::move(other.servers_);
}

std::vector<std::shared_ptr<const Tool>> ToolRegistry::snapshot() const {
  std::shared_lock lock(mu_);
  return tools_;
}

// Checks the name and appends under one exclusive lock, so two threads adding the same name cannot
// both succeed. `tool` must not be null, as its schema is read before anything else.
std::expected<void, std::string> ToolRegistry::add(std::shared_ptr<const Tool> tool) {
  auto name = tool->schema().name;
  std::unique_lock lock(mu_);
  for (const auto& t : tools_)
    if (t->schema().name == name) return std::unexpected(fmt::format("a tool named {} is already registered", name));
  tools_.push_back(std::move(tool));
  return {};
}

std::shared_ptr<const Tool> ToolRegistry::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& t : tools_)
    if (t->schema().name == name) return t;
  return nullptr;
}

// Has three outcomes: the tool, an error when it exists but is of another class, and a null
// pointer inside a success when the name is unknown. Callers must test the pointer as well as the
// result.
std::expected<std::shared_ptr<const Tool>, std::string> ToolRegistry::read_only(std::string_view name) const {
  auto tool = get(name);
  if (tool && tool->tool_class() != ToolClass::ReadOnly) return std::unexpected(fmt::format("{} is not read-only", name));
  return tool;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& t : tools_) out.push_back(t->schema().name);
  return out;
}

std::vector<oai::ToolSchema> ToolRegistry::schemas_for(const ToolContext& ctx, bool allow_acting) const {
  std::vector<oai::ToolSchema> out;
  // `available` is the tools' own code: it runs on a copy of the list, outside the lock.
  for (const auto& tool : snapshot()) {
    if (!tool->available(ctx)) continue;
    if (tool->tool_class() == ToolClass::Acts && !allow_acting) continue;
    out.push_back(tool->schema());
  }
  return out;
}

// Takes the tool by shared pointer, so a call under way keeps it alive even if `remove_mcp_server`
// drops it from the list. `ctx` and `call` are references and must outlive the task.
Task<ToolResult> ToolRegistry::dispatch(std::shared_ptr<const Tool> tool, const ToolContext& ctx,
                                        const oai::ToolCall& call) {
  if (!tool) co_return ToolResult::error(fmt::format("Unknown tool: {}", call.name));
  if (!tool->available(ctx)) co_return ToolResult::error(fmt::format("{} is not available in this run", call.name));
  // A string here means the arguments never parsed; its raw text goes back in the error.
  if (call.arguments.is_string())
    co_return ToolResult::error(
        fmt::format("{}: arguments were not valid JSON: {}", call.name, call.arguments.get<std::string>()));
  if (call.arguments.is_null()) {
    // A named local, because `call` takes the arguments by reference and this one lives in the
    // coroutine until the await ends.
    const Json empty = Json::object();
    co_return co_await tool->call(ctx, empty);
  }
  if (!call.arguments.is_object())
    co_return ToolResult::error(fmt::format("{}: arguments must be a JSON object, got {}", call.name,
                                            korvelith_core::json::dump(call.arguments)));
  co_return co_await tool->call(ctx, call.arguments);
}

korvelith_core::json::OrderedJson McpServerSummary::to_json() const {
  using korvelith_core::json::OrderedJson;
  return OrderedJson{{"id", id},
                     {"name", name},
                     {"running", running},
                     {"tools", tools},
                     {"last_error", last_error ? OrderedJson(*last_error) : OrderedJson()}};
}

// Replaces what was registered under the client's id and returns how many tools got in. If `made`
// holds a, a, b and none of those names is taken, the result is 2 and the second a is logged as
// refused. The server is recorded even when the count is 0.
size_t ToolRegistry::add_mcp_server(std::shared_ptr<mcp::McpClient> client, std::string name,
                                    mcp_tools::McpServerPolicy policy, const std::vector<mcp::McpToolDescriptor>& tools) {
  const std::string& id = client->config().id;
  remove_mcp_server(id);
  auto made = mcp_tools::tools_for(client, name, policy, tools);
  size_t added = 0;
  std::vector<std::string> refused;
  {
    std::unique_lock lock(mu_);
    for (auto& tool : made) {
      const std::string full = tool->schema().name;
      bool taken = false;
      // Compares with the whole list, which includes built-in tools and those this loop has just
      // added.
      for (const auto& t : tools_) taken = taken || t->schema().name == full;
      // Two listed tools of one name: the first keeps it, so a name never changes hands.
      if (taken) {
        refused.push_back(full);
        continue;
      }
      tools_.push_back(std::move(tool));
      ++added;
    }
  }
  for (const auto& full : refused) korvelith_core::log::line("mcp:" + id, fmt::format("tool '{}' listed twice; the first is kept", full));
  std::unique_lock lock(servers_mu_);
  servers_.push_back(McpServerEntry{std::move(name), std::move(policy), std::move(client)});
  return added;
}

// An unknown id removes nothing and is no error, which lets `add_mcp_server` call this every time.
void ToolRegistry::remove_mcp_server(std::string_view id) {
  const std::string prefix = mcp_tools::prefix_for(id);
  {
    std::unique_lock lock(mu_);
    std::erase_if(tools_, [&](const auto& t) { return t->schema().name.starts_with(prefix); });
  }
  std::unique_lock lock(servers_mu_);
  std::erase_if(servers_, [&](const McpServerEntry& e) { return e.client->config().id == id; });
}

std::vector<std::string> ToolRegistry::mcp_server_ids() const {
  std::vector<std::string> out;
  std::shared_lock lock(servers_mu_);
  for (const auto& e : servers_) out.push_back(e.client->config().id);
  return out;
}

std::vector<McpServerSummary> ToolRegistry::mcp_servers() const {
  // Works on a copy so that the clients are queried, and `names` takes the other lock, after this
  // one is released.
  std::vector<McpServerEntry> entries;
  {
    std::shared_lock lock(servers_mu_);
    entries = servers_;
  }
  const auto all = names();
  std::vector<McpServerSummary> out;
  for (const auto& e : entries) {
    McpServerSummary s;
    s.id = e.client->config().id;
    s.name = e.name;
    s.running = e.client->is_running();
    s.last_error = e.client->last_error();
    const std::string prefix = mcp_tools::prefix_for(s.id);
    for (const auto& n : all)
      if (n.starts_with(prefix)) s.tools.push_back(n.substr(prefix.size()));
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the trimmed text, so a blank string counts as missing. `arg_str` differs on both points:
// it keeps the spaces and accepts "".
std::expected<std::string, ToolResult> arg_str_required(const Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) {
      auto trimmed = korvelith_core::utf8::trim_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::unexpected(ToolResult::error(fmt::format("`{}` is required", key)));
}

std::optional<std::string> arg_str(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives nullopt for a negative number, a fraction, a float such as 3.0 or a number inside a
// string.
std::optional<uint64_t> arg_u64(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::expected<std::filesystem::path, ToolResult> resolve_under(const workspace::Root& root, std::string_view text) {
  // The file calls would stop at a NUL: "a.txt\0.bak" would be checked, and shown to the
  // owner, as one name and written as another.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(ToolResult::error(korvelith_core::fsguard::kContainsNul));
  auto refuse = [&] {
    return std::unexpected(ToolResult::error(
        fmt::format("path \"{}\" is not under root \"{}\"", text, root.path.string())));
  };
  // Looks at one segment at a time and refuses just an exact "..": "a/../b" is refused although it
  // would end up inside the root, while "a..b" passes.
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    if (text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Must be handled apart from the join below, because joining an absolute path with `/` would
  // discard the root.
  if (text.starts_with('/')) {
    if (!workspace::path_under(std::filesystem::path(text), root.path)) return refuse();
    return std::filesystem::path(text);
  }
  if (text.empty()) return root.path;
  return root.path / std::filesystem::path(text);
}

}  // namespace korvelith_agent::tools
