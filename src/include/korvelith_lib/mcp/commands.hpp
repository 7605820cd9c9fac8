#pragma once

// The tool-server commands: approving a server's configuration in a native dialog,
// listing the approvals, and starting, stopping, forgetting, listing and calling the
// approved servers. Every change to the set of running servers brings the open
// assistant's tools in step.

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::mcp {

// Installs mcp_approve_server, mcp_list_servers, mcp_start, mcp_stop, mcp_forget_server,
// mcp_status_all, mcp_list_tools, mcp_refresh_tools and mcp_call_tool.
void install_mcp_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::mcp
