#include "korvelith_agent/tools/mcp_tools.hpp"

#include <fmt/format.h>

#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>


namespace korvelith_agent::tools::mcp_tools {

using korvelith_core::rt::Task;

namespace {

constexpr size_t kMaxToolName = 64;

bool valid_tool_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point: the last "*" seen.
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

ToolClass McpServerPolicy::class_for(const mcp::McpToolDescriptor& tool) const {
  for (const auto& pattern : read_only)
    if (glob_match(pattern, tool.name)) return ToolClass::ReadOnly;
  if (!use_annotations || !tool.annotations) return ToolClass::Acts;
  const Json& a = *tool.annotations;
  auto ro = a.find("readOnlyHint");
  const bool read_only_hint = ro != a.end() && ro->is_boolean() && ro->get<bool>();
  auto destructive = a.find("destructiveHint");
  if (destructive != a.end() && destructive->is_boolean())
    return read_only_hint && !destructive->get<bool>() ? ToolClass::ReadOnly : ToolClass::Acts;
  return read_only_hint ? ToolClass::ReadOnly : ToolClass::Acts;
}

std::string prefix_for(std::string_view server_id) { return fmt::format("mcp__{}__", server_id); }

bool valid_server_id(std::string_view id) {
  if (id.empty() || id.size() > 32 || id.front() == '-' || id.back() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

McpTool::McpTool(std::string name, const mcp::McpToolDescriptor& tool, std::string label,
                 std::shared_ptr<mcp::McpClient> client, ToolClass cls)
    : name_(std::move(name)),
      tool_(tool.name),
      description_(tool.description),
      input_schema_(tool.input_schema),
      annotations_(tool.annotations),
      label_(std::move(label)),
      client_(std::move(client)),
      class_(cls) {}

oai::ToolSchema McpTool::schema() const {
  const std::string_view described =
      description_ ? korvelith_core::utf8::trim_space(*description_) : std::string_view();
  oai::ToolSchema s;
  s.name = name_;
  s.description = fmt::format("[{}] {}", label_, described.empty() ? "(no description)" : described);
  s.parameters = input_schema_;
  return s;
}

bool McpTool::available(const ToolContext&) const { return client_->is_running(); }

Task<ToolResult> McpTool::call(const ToolContext&, const Json& args) const {
  auto calling = client_->call_tool(tool_, args);
  auto r = co_await std::move(calling);
  if (!r) co_return ToolResult::error(fmt::format("{}: {}", name_, r.error().message()));
  co_return ToolResult{std::move(r->content), r->is_error};
}

std::vector<std::shared_ptr<McpTool>> tools_for(std::shared_ptr<mcp::McpClient> client, const std::string& label,
                                                const McpServerPolicy& policy,
                                                const std::vector<mcp::McpToolDescriptor>& tools) {
  const std::string& id = client->config().id;
  const std::string component = "mcp:" + id;
  if (!valid_server_id(id)) {
    korvelith_core::log::line(component, "skipped: a server id must be 1\u201332 lowercase letters, digits or hyphens");
    return {};
  }
  const std::string prefix = prefix_for(id);
  std::vector<std::shared_ptr<McpTool>> out;
  for (const auto& t : tools) {
    std::string full = prefix + t.name;
    if (!valid_tool_name(t.name) || full.size() > kMaxToolName) {
      korvelith_core::log::line(component, fmt::format("tool '{}' skipped: name would be '{}'", t.name, full));
      continue;
    }
    out.push_back(std::make_shared<McpTool>(std::move(full), t, label, client, policy.class_for(t)));
  }
  return out;
}

}  // namespace korvelith_agent::tools::mcp_tools
