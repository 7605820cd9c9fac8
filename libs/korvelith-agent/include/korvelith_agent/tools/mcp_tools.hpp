#pragma once

// The tools of a running tool server as agent tools: named "mcp__{id}__{tool}", classed
// by the server's policy, described with the server's display name, and called by
// sending `tools/call` to the server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/mcp.hpp"
#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools::mcp_tools {

// One agent tool backed by one server tool. Its name, class and description never change.
class McpTool : public Tool {
 public:
  McpTool(std::string name, const mcp::McpToolDescriptor& tool, std::string label,
          std::shared_ptr<mcp::McpClient> client, ToolClass cls);

  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return class_; }
  bool sends_out() const override { return false; }
  // While the server's client runs.
  bool available(const ToolContext&) const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;

  const std::string& server_tool() const { return tool_; }

 private:
  std::string name_;  // mcp__{id}__{tool}
  std::string tool_;  // the name on the server
  std::optional<std::string> description_;
  Json input_schema_;
  std::optional<Json> annotations_;
  std::string label_;  // the server's display name
  std::shared_ptr<mcp::McpClient> client_;
  ToolClass class_;
};

// "mcp__{id}__".
std::string prefix_for(std::string_view server_id);
// 1 to 32 bytes of lower-case ASCII letters, digits and hyphens, no hyphen at either end.
bool valid_server_id(std::string_view id);

// The tools of one server, in the order of `tools`. An invalid server id gives none and
// a tool whose name is unusable is skipped, each with one line on standard error.
std::vector<std::shared_ptr<McpTool>> tools_for(std::shared_ptr<mcp::McpClient> client, const std::string& label,
                                                const McpServerPolicy& policy,
                                                const std::vector<mcp::McpToolDescriptor>& tools);

// Whole-name, case-sensitive match where "*" stands for any run of bytes (none
// included); no other wildcard, no escapes.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace korvelith_agent::tools::mcp_tools
