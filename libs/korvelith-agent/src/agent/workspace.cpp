// The agent's side of workspace scopes: a workspace's sources as a scope, the context of
// one read-only tool call inside it, which tools it can offer, and its listing entry; and
// the read-only tools that the owner's surfaces run outside any run.

#include <fmt/format.h>

#include <algorithm>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/agent/workspace.hpp"
#include "korvelith_agent/agent/tool_context.hpp"
#include "korvelith_agent/run/budget.hpp"
#include "korvelith_agent/tools/google_tools.hpp"

namespace korvelith_agent::agent {

using korvelith_core::json::Json;
namespace ws = workspace_scope;

namespace {

// Upper limit on the budget a caller may ask for: 50'000 becomes 12'000, while 3'000 stays 3'000.
constexpr uint32_t kWorkspaceBudget = 12'000;
constexpr std::string_view kCalendarTool = "list_calendar_events";
// Judged by the scope's folders alone in workspace_tool_usable. A file tool missing from this list
// would be judged by accounts instead.
constexpr std::string_view kFileTools[] = {"read_file", "read_files", "list_folder", "search_files",
                                           "search_in_files"};
// Schemas are offered in this order. A name the registry does not hold as a read-only tool is
// skipped.
constexpr std::string_view kWorkspaceTools[] = {"list_folder",       "read_file",       "read_files",
                                                "search_files",      "search_in_files", "list_email_labels",
                                                "list_emails",       "search_emails",   "read_email_thread",
                                                "list_calendar_events"};

// The result points into `list`, which must outlive it. Null when no id matches; of two equal ids
// the first wins.
const ws::WorkspaceSnapshot* find_snapshot(const std::vector<ws::WorkspaceSnapshot>& list, std::string_view id) {
  for (const auto& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

// A shared account of that address that does not need sharing again.
bool usable_address(const std::vector<tools::google::AccountInfo>& shared, std::string_view email) {
  return std::any_of(shared.begin(), shared.end(), [&](const tools::google::AccountInfo& a) {
    return !a.needs_reshare && tools::google::same_address(a.email, email);
  });
}

using tools::google_tools::kLocalCalendarOff;
using tools::google_tools::kNoAccount;
using tools::google_tools::kNoCalendar;
constexpr std::string_view kMailIndexOff =
    "The mail index is off (Settings → Assistant), so there is nothing to search. Use list_emails with a "
    "Gmail query instead.";

// Applied after the tool has run, so the text keeps to the budget even if the tool itself did not.
tools::ToolResult cut(tools::ToolResult result, uint32_t budget) {
  result.text = budget::truncate_to_budget(result.text, budget).text;
  return result;
}

}  // namespace

// Runs one read-only tool outside any workspace. A missing source is answered with a text that
// says which one, before anything is dispatched.
korvelith_core::rt::Task<tools::ToolResult> WorkspaceTools::run_read_tool(std::string name, Json arguments, uint32_t budget,
                                                                 std::optional<std::vector<std::string>> accounts,
                                                                 bool local_calendar) const {
  // Held in the coroutine frame, so that the agent outlives the awaits below.
  auto self = agent_.shared_from_this();
  auto embedding = agent_.embedder();
  auto embed = co_await std::move(embedding);
  // No roots are given, so the agent's own folders apply. The calendar choice comes from the
  // caller, and the host's own permission for it is not asked.
  const auto ctx = tool_context(agent_, {.result_budget = std::min(budget, kWorkspaceBudget),
                                         .embedder = std::move(embed),
                                         .allowed_accounts = std::move(accounts),
                                         .local_calendar = local_calendar ? LocalCalendar::Read : LocalCalendar::Withheld,
                                         .without_search = true,
                                         .without_events = true});

  const bool calendar_tool = name == kCalendarTool;
  // The calendar tool can do with the local calendar alone; every other name needs a shared
  // account here. With no account and a readable local calendar, list_calendar_events goes on and
  // list_emails is refused.
  const bool no_source = tools::google_tools::shared(ctx).empty() && (!calendar_tool || !ctx.local_calendar);
  // Looked up before the missing source is reported, so a name the registry refuses gets the
  // registry's own error. The lookup can also succeed with a null tool, which counts as not
  // available.
  auto found = agent_.tools().read_only(name);
  if (!found) co_return tools::ToolResult::error(found.error());
  auto tool = std::move(*found);
  const bool available = tool && tool->available(ctx);
  if (no_source) {
    if (!calendar_tool) co_return tools::ToolResult::error(kNoAccount);
    // The two texts differ in what the owner can do: a calendar exists but was withheld, or there
    // is none on this host.
    co_return tools::ToolResult::error(ctx.local_calendar_withheld ? kLocalCalendarOff : kNoCalendar);
  }
  // Given as an ordinary result, not an error, because the text names another tool that still
  // works. Other unavailable tools go on to dispatch.
  if (!available && name == "search_emails") co_return tools::ToolResult::ok(std::string(kMailIndexOff));
  oai::ToolCall call{"host-" + name, name, std::move(arguments)};
  auto dispatching = tools::ToolRegistry::dispatch(tool, ctx, call);
  auto result = co_await std::move(dispatching);
  co_return cut(std::move(result), ctx.result_budget);
}

// Runs one read-only tool on a workspace's own sources. The scope is taken by value because it is
// read after the first suspension, when a caller's reference could already be gone.
korvelith_core::rt::Task<tools::ToolResult> WorkspaceTools::run_workspace_tool(std::string name, ws::WorkspaceScope scope,
                                                                      Json arguments, uint32_t budget) const {
  auto self = agent_.shared_from_this();
  auto embedding = agent_.embedder();
  auto embed = co_await std::move(embedding);
  const auto ctx = workspace_context(name, scope, budget, std::move(embed));
  // One lookup: the tool judged here is the one that runs.
  auto found = agent_.tools().read_only(name);
  if (!found) co_return tools::ToolResult::error(found.error());
  auto tool = std::move(*found);
  if (!workspace_tool_usable(name, ctx))
    co_return tools::ToolResult::error(fmt::format(
        "{} has nothing to read in this workspace: it has no such source on this computer, or the account isn't "
        "shared with the assistant.",
        name));
  oai::ToolCall call{"workspace-" + name, name, std::move(arguments)};
  auto dispatching = tools::ToolRegistry::dispatch(std::move(tool), ctx, call);
  auto result = co_await std::move(dispatching);
  co_return cut(std::move(result), ctx.result_budget);
}

// An absent list is NotReady and an unknown id NotFound, so callers can tell the two apart. The
// folders pass through the host's workspace_roots and are not taken from the snapshot as they
// stand.
std::expected<ws::WorkspaceScope, ws::ScopeError> WorkspaceTools::workspace_scope(std::string_view id) const {
  auto list = agent_.host().workspaces();
  if (!list) return std::unexpected(ws::ScopeError::NotReady);
  const auto* snapshot = find_snapshot(*list, id);
  if (!snapshot) return std::unexpected(ws::ScopeError::NotFound);
  return snapshot->scope(agent_.host().workspace_roots(snapshot->folder_paths()));
}

// The context fits only the tool it was built for, since the account list depends on the name.
// With mail from A and a calendar from B in scope, list_calendar_events is allowed B and
// list_emails A. Reusing one context for both would open the wrong account. An empty root list is
// passed on as it is.
tools::ToolContext WorkspaceTools::workspace_context(std::string_view tool, const ws::WorkspaceScope& scope,
                                            uint32_t result_budget,
                                            std::shared_ptr<const embed::Embedder> embedder) const {
  return tool_context(agent_, {.result_budget = std::min(result_budget, kWorkspaceBudget),
                               .embedder = std::move(embedder),
                               .roots = scope.roots,
                               .allowed_accounts = tool == kCalendarTool ? scope.calendars : scope.gmail,
                               .local_calendar = scope.mac_calendar ? LocalCalendar::Read : LocalCalendar::Withheld,
                               .without_organizer = true,
                               .without_jobs = true,
                               .without_search = true,
                               .without_events = true});
}

// `ctx` must come from workspace_context for this same tool. File tools are decided first and by
// folders only, so a shared account never makes up for a missing folder. The local calendar counts
// for the calendar tool alone.
bool WorkspaceTools::workspace_tool_usable(std::string_view tool, const tools::ToolContext& ctx) const {
  if (std::find(std::begin(kFileTools), std::end(kFileTools), tool) != std::end(kFileTools))
    return !ctx.roots.empty();
  if (!tools::google_tools::shared(ctx).empty()) return true;
  return tool == kCalendarTool && ctx.local_calendar != nullptr;
}

// Offers only tools that could read something: with no folders in scope, all five file tools drop
// out, whatever accounts it has.
std::vector<oai::ToolSchema> WorkspaceTools::workspace_tool_schemas(const ws::WorkspaceScope& scope) const {
  std::vector<oai::ToolSchema> out;
  for (auto name : kWorkspaceTools) {
    auto tool = agent_.tools().read_only(name);
    if (!tool || !*tool) continue;
    // Built anew for each name because the allowed accounts differ by tool. No embedder is passed,
    // as nothing is run here.
    const auto ctx = workspace_context(name, scope, kWorkspaceBudget, nullptr);
    // Two separate questions: whether the tool itself can work in this context, and whether the
    // scope has a source for it.
    if (!(*tool)->available(ctx) || !workspace_tool_usable(name, ctx)) continue;
    out.push_back((*tool)->schema());
  }
  return out;
}

// Sources that cannot be read now stay in the entry with "usable" false, so the owner's surfaces
// can show them.
Json WorkspaceTools::workspace_entry(const ws::WorkspaceSnapshot& snapshot) const {
  const auto roster = agent_.accounts().google();
  // Without a roster the list is empty, and every Google address below comes out as not usable.
  const auto shared = roster ? roster->list() : std::vector<tools::google::AccountInfo>{};
  Json folders = Json::array();
  for (const auto& root : agent_.host().workspace_roots(snapshot.folder_paths()))
    folders.push_back(Json{{"name", tools::workspace::display_name(root)}, {"path", ws::home_relative(root.path)}});
  Json gmail = Json::array(), calendars = Json::array();
  for (const auto& c : snapshot.contexts) {
    // Kinds of context not named here add nothing. The Mac calendar is usable when the host has
    // one; permission to read it is not part of this answer.
    if (const auto* g = std::get_if<ws::SnapshotContext::Gmail>(&c.value))
      gmail.push_back(Json{{"email", g->email}, {"usable", usable_address(shared, g->email)}});
    else if (const auto* cal = std::get_if<ws::SnapshotContext::Calendar>(&c.value))
      calendars.push_back(Json{{"kind", "google"}, {"email", cal->email}, {"usable", usable_address(shared, cal->email)}});
    else if (std::holds_alternative<ws::SnapshotContext::MacCalendar>(c.value))
      calendars.push_back(Json{{"kind", "mac"}, {"usable", agent_.host().local_calendar() != nullptr}});
  }
  return Json{{"id", snapshot.id}, {"folders", std::move(folders)}, {"gmail", std::move(gmail)},
              {"calendars", std::move(calendars)}};
}

}  // namespace korvelith_agent::agent
