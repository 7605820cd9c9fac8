#pragma once

// The tool interface and registry: what a tool offers the model, how far it reaches
// (its class and whether it sends data off the machine), and the one dispatch path
// through which every call runs.

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_search/search.hpp"

namespace korvelith_agent::events {
struct AgentEvent;
}
namespace korvelith_agent::scheduler {
class JobStore;
}
namespace korvelith_agent::tools::google {
class GoogleAccounts;
}
namespace korvelith_agent::mail {
class MailIndexer;
}
namespace korvelith_agent::mcp {
class McpClient;
struct McpToolDescriptor;
}  // namespace korvelith_agent::mcp

namespace korvelith_agent::tools {

using korvelith_core::json::Json;

// How far a tool reaches.
enum class ToolClass : uint8_t {
  ReadOnly = 0,  // reads only
  Acts = 1,      // acts for the owner: needs the owner's approval
  OwnState = 2,  // changes only the assistant's own state
};

struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult ok(std::string text) { return {std::move(text), false}; }
  // "Error: " and the message, flagged.
  static ToolResult error(std::string_view message) { return {"Error: " + std::string(message), true}; }
  // The value as compact JSON, object keys in sorted order.
  static ToolResult json(const Json& value);
};

// What one tool call may use. Each subsystem's handle joins it as an optional shared
// handle when its tools are built.
struct ToolContext {
  std::vector<workspace::Root> roots;
  const memory::MemoryStore* memory = nullptr;
  // None: memory search is keyword-only and media search is not offered.
  std::shared_ptr<const embed::Embedder> embedder;
  std::filesystem::path skills_dir;
  // Shared, so a call's work on the blocking pool keeps the store it writes.
  std::shared_ptr<const organizer::Organizer> organizer;
  // Present in runs; the job tools are offered only with it.
  std::shared_ptr<scheduler::JobStore> jobs;
  // The run had read outside content before this turn's calls were written.
  bool exposed = false;
  std::function<void(events::AgentEvent)> emit;  // empty when the context may not announce
  // Sends the mail index's status to the settings. Present even where `emit` is not: a
  // read that changed whether the index is saved must not leave the settings stale.
  std::function<void()> mail_changed;
  run::Origin origin = run::Origin::app();
  bool attended = true;
  clock::LocalTime now;
  uint32_t result_budget = 0;  // tokens a result may take; 0 when only choosing schemas
  // The shared Google accounts and the mail index, when the agent has them.
  std::shared_ptr<google::GoogleAccounts> google;
  std::shared_ptr<mail::MailIndexer> mail_index;
  // None: every shared Google account may be used; else only these addresses.
  std::optional<std::vector<std::string>> allowed_accounts;
  // The mail and calendar mirrors, as the host gives them.
  std::shared_ptr<mailbox::Mailboxes> mailboxes;
  std::shared_ptr<calendar_store::Calendars> calendars;
  // The computer's own calendar, present only when this context may read it.
  std::shared_ptr<calendar_view::LocalCalendar> local_calendar;
  // The host has a local calendar that this context may not read.
  bool local_calendar_withheld = false;
  // The owner's web search settings; present only when at least one engine is active.
  std::optional<korvelith_search::SearchConfig> search;

  // The first root whose path equals `path` component by component (a trailing
  // separator or a "." component makes no difference).
  const workspace::Root* root(std::string_view path) const;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual oai::ToolSchema schema() const = 0;
  virtual ToolClass tool_class() const = 0;
  // A call sends data off the machine.
  virtual bool sends_out() const { return false; }
  virtual bool available(const ToolContext&) const { return true; }
  // The arguments a call is held for the owner's approval with: what the run's context
  // decides and the approved call must not decide again later (by default the call's own).
  // An error result refuses the call before it is held: it never waits for an approval.
  virtual std::expected<Json, ToolResult> held_arguments(const ToolContext&, Json args) const { return args; }
  // Runs with an arguments object; failures come back as error results.
  virtual korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const = 0;
};

namespace mcp_tools {

// How the tools of one tool server are classed (the bridge in tools/mcp_tools.hpp).
struct McpServerPolicy {
  std::vector<std::string> read_only;  // name patterns ("*" wildcards) of read-only tools
  bool use_annotations = false;        // the server's readOnlyHint/destructiveHint decide
  // ReadOnly or Acts, never OwnState.
  ToolClass class_for(const mcp::McpToolDescriptor& tool) const;
};

}  // namespace mcp_tools

// One registered tool server; its client's server id identifies it.
struct McpServerEntry {
  std::string name;
  mcp_tools::McpServerPolicy policy;
  std::shared_ptr<mcp::McpClient> client;
};

// What the agent's status shows of one registered server.
struct McpServerSummary {
  std::string id;
  std::string name;
  bool running = false;
  std::vector<std::string> tools;  // short names, without "mcp__{id}__"
  std::optional<std::string> last_error;
  // Keys id, name, running, tools, last_error (always written, null when none).
  korvelith_core::json::OrderedJson to_json() const;
};

// The tools a run may call, in registration order: the built-in tools first, then
// whatever is added. Shared by every run; the list is read under a shared lock that is
// never held while a tool runs.
class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(ToolRegistry&& other) noexcept;
  ToolRegistry& operator=(ToolRegistry&&) = delete;

  // The built-in tools whose subsystems are built, in their fixed order.
  static ToolRegistry builtin();

  // Appends a tool. Refuses a second tool of a name already registered: the gate judges
  // a call by the tool its name finds, so a name must never change hands.
  [[nodiscard]] std::expected<void, std::string> add(std::shared_ptr<const Tool> tool);
  // The tool of exactly that name (case-sensitive), or none.
  std::shared_ptr<const Tool> get(std::string_view name) const;
  // For the surfaces that run only readers: the tool of that name when it only reads (none
  // when no tool has the name), else the refusal "{name} is not read-only". One lookup:
  // the tool judged is the one returned, to be run as it is.
  std::expected<std::shared_ptr<const Tool>, std::string> read_only(std::string_view name) const;
  std::vector<std::string> names() const;
  // The schemas of the tools available in `ctx`, in registration order; tools that act
  // for the owner only when `allow_acting`.
  std::vector<oai::ToolSchema> schemas_for(const ToolContext& ctx, bool allow_acting) const;
  // Runs the call on the tool a caller has looked up and judged (none: "Unknown tool"):
  // what runs is that tool, whatever the name finds by now. Never fails: an unknown or
  // unavailable tool and bad arguments are error results. Null arguments run the tool
  // with an empty object.
  static korvelith_core::rt::Task<ToolResult> dispatch(std::shared_ptr<const Tool> tool, const ToolContext& ctx,
                                                       const oai::ToolCall& call);

  // Registers a tool server's tools after those already there, replacing an earlier
  // registration of the same server id; the number of tools added.
  size_t add_mcp_server(std::shared_ptr<mcp::McpClient> client, std::string name, mcp_tools::McpServerPolicy policy,
                        const std::vector<mcp::McpToolDescriptor>& tools);
  // Drops the server of that id and every tool named "mcp__{id}__…".
  void remove_mcp_server(std::string_view id);
  std::vector<std::string> mcp_server_ids() const;
  std::vector<McpServerSummary> mcp_servers() const;

 private:
  std::vector<std::shared_ptr<const Tool>> snapshot() const;

  // The two locks are taken one after the other, never one inside the other.
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Tool>> tools_;
  mutable std::shared_mutex servers_mu_;
  std::vector<McpServerEntry> servers_;
};

// The argument's string, white space trimmed; else the error result "`{key}` is
// required" (missing, not a string, or blank).
std::expected<std::string, ToolResult> arg_str_required(const Json& args, std::string_view key);
// The argument's string exactly as sent; none when missing or not a string.
std::optional<std::string> arg_str(const Json& args, std::string_view key);
// The argument as an unsigned number when it is a JSON integer of at least 0 (3.0, "3"
// and -3 are none).
std::optional<uint64_t> arg_u64(const Json& args, std::string_view key);
// The path `text` names under the root: relative to it, or absolute and under it by
// whole components; a ".." piece and a NUL are refused. Links are not followed here:
// `workspace::ensure_within` does that when the path is used.
std::expected<std::filesystem::path, ToolResult> resolve_under(const workspace::Root& root, std::string_view text);

}  // namespace korvelith_agent::tools
