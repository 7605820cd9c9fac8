/*
 * Assembles what a tool call may reach from the agent, its host and the caller's spec, which can
 * narrow or replace parts of it.
 */
#include "korvelith_agent/agent/tool_context.hpp"

#include "korvelith_agent/agent.hpp"

namespace korvelith_agent::agent {

tools::ToolContext tool_context(const Agent& agent, ToolContextSpec spec) {
  auto& host = agent.host();
  tools::ToolContext ctx;
  ctx.origin = std::move(spec.origin);
  ctx.attended = spec.attended;
  ctx.exposed = spec.exposed;
  ctx.result_budget = spec.result_budget;
  ctx.now = spec.now ? *spec.now : host.now();
  ctx.embedder = std::move(spec.embedder);
  // A list given by the spec replaces the agent's folders even when it is empty, so a scope
  // without folders does not fall back to them.
  ctx.roots = spec.roots ? std::move(*spec.roots) : agent.roots();
  ctx.allowed_accounts = std::move(spec.allowed_accounts);
  ctx.memory = &agent.memory();
  ctx.skills_dir = agent.skills_dir();
  if (!spec.without_organizer) ctx.organizer = agent.organizer();
  if (!spec.without_jobs) ctx.jobs = agent.jobs();
  ctx.google = agent.accounts().google();
  ctx.mail_index = agent.accounts().mail_index();
  ctx.mailboxes = host.mailboxes();
  ctx.calendars = host.calendars();
  // A calendar that exists but may not be read sets the withheld flag, which lets callers tell
  // "switched off" from "none here".
  if (auto local = host.local_calendar()) {
    const bool read = spec.local_calendar == LocalCalendar::Read ||
                      (spec.local_calendar == LocalCalendar::AsHostAllows && host.may_read_local_calendar());
    if (read) ctx.local_calendar = std::move(local);
    else ctx.local_calendar_withheld = true;
  }
  if (!spec.without_search) {
    if (auto search = host.search_config(); search && search->is_usable()) ctx.search = std::move(search);
  }
  // The callback owns a reference to the agent, so it stays callable while the context lives.
  if (!spec.without_events) ctx.emit = [a = agent.shared_from_this()](events::AgentEvent e) { a->emit(std::move(e)); };
  ctx.mail_changed = [a = agent.shared_from_this()] { a->mail_work().emit_mail(false); };
  return ctx;
}

}  // namespace korvelith_agent::agent
