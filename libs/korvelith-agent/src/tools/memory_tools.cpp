#include "korvelith_agent/tools/memory_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "korvelith_agent/run/skills.hpp"
#include "korvelith_core/decode.hpp"
#include "tools/blocking.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools::memory_tools {

using korvelith_core::rt::Task;
using schema::object_schema;
using schema::property;

namespace {

constexpr std::string_view kNoStore = "the memory store is not available";

// The context's local calendar date and "%H:%M" in its own UTC offset.
std::pair<std::chrono::year_month_day, std::string> local_day_and_stamp(const clock::LocalTime& now) {
  using namespace std::chrono;
  const auto local = floor<seconds>(now.instant) + now.offset;
  const auto day = floor<days>(local);
  const hh_mm_ss<seconds> time(local - day);
  return {year_month_day(day), fmt::format("{:02}:{:02}", time.hours().count(), time.minutes().count())};
}


}  // namespace

// ---- remember ----

oai::ToolSpec Remember::spec() const {
  return {"remember",
          "Save something to memory so future runs know it. `kind: \"core\"` appends to MEMORY.md (durable facts, "
          "decisions, context about your work \u2014 keep it to one short line); `\"user\"` appends to USER.md (facts "
          "and preferences about the owner); `\"daily\"` (the default) appends a timestamped note to today's daily "
          "log (what happened, what you reported). Only `core` and `user` entries are loaded every run.",
          object_schema({{"text", property("string", "One line. State the fact plainly.")},
                         {"kind", schema::one_of("Where it goes. Default: daily.", {"daily", "core", "user"})}},
                        {"text"})};
}

Task<ToolResult> Remember::call(const ToolContext& ctx, const Json& args) const {
  auto text = arg_str_required(args, "text");
  if (!text) co_return text.error();
  const std::string kind = arg_str(args, "kind").value_or("daily");
  if (kind != "daily" && kind != "core" && kind != "user")
    co_return ToolResult::error(
        fmt::format("unknown kind {} (daily, core or user)", korvelith_core::decode::quote(kind)));
  if (!ctx.memory) co_return ToolResult::error(fmt::format("remember failed: {}", kNoStore));
  auto save = blocking_tool_work("remember", [store = ctx.memory, kind, fact = std::move(*text), now = ctx.now] {
    std::expected<void, util::IoError> saved;
    std::string_view answer;
    if (kind == "core") {
      saved = store->append_core(fact);
      answer = "Saved to MEMORY.md.";
    } else if (kind == "user") {
      saved = store->append_user(fact);
      answer = "Saved to USER.md.";
    } else {
      auto [date, stamp] = local_day_and_stamp(now);
      saved = store->append_daily(date, stamp, fact);
      answer = "Saved to today's daily note.";
    }
    if (!saved) return ToolResult::error(fmt::format("remember failed: {}", saved.error().message));
    return ToolResult::ok(std::string(answer));
  });
  co_return co_await std::move(save);
}

// ---- forget ----

oai::ToolSpec Forget::spec() const {
  return {"forget",
          "Remove every line of MEMORY.md and USER.md that contains the given text (case-insensitive). Use when the "
          "owner corrects or retracts something you remembered. Daily notes are never edited.",
          object_schema({{"match", property("string", "Text the line(s) to remove contain. Be specific enough to hit "
                                                      "only what you mean.")}},
                        {"match"})};
}

Task<ToolResult> Forget::call(const ToolContext& ctx, const Json& args) const {
  auto match = arg_str_required(args, "match");
  if (!match) co_return match.error();
  if (!ctx.memory) co_return ToolResult::error(fmt::format("forget failed: {}", kNoStore));
  auto remove = blocking_tool_work("forget", [store = ctx.memory, text = std::move(*match)] {
    auto removed = store->retract(text);
    if (!removed) return ToolResult::error(fmt::format("forget failed: {}", removed.error().message));
    if (*removed == 0) return ToolResult::ok("Nothing in MEMORY.md or USER.md matched.");
    return ToolResult::ok(fmt::format("Removed {} line(s).", *removed));
  });
  co_return co_await std::move(remove);
}

// ---- memory_search ----

oai::ToolSpec MemorySearch::spec() const {
  return {"memory_search",
          "Search memory \u2014 MEMORY.md, USER.md, every daily note, and past conversation turns \u2014 by meaning "
          "and by keyword. Use this to recall older days, earlier conversations, or details not in the loaded "
          "memory. Hits name the file (or session) and line.",
          object_schema({{"query", property("string", "Words to look for.")},
                         {"limit", property("integer", "Max hits (default 20).")}},
                        {"query"})};
}

Task<ToolResult> MemorySearch::call(const ToolContext& ctx, const Json& args) const {
  auto query = arg_str_required(args, "query");
  if (!query) co_return query.error();
  size_t limit = kDefaultSearchHits;
  if (auto n = arg_u64(args, "limit")) limit = static_cast<size_t>(std::clamp<uint64_t>(*n, 1, kMaxSearchHits));
  if (!ctx.memory) co_return ToolResult::error(kNoStore);
  auto search = ctx.memory->search_hybrid(*query, limit, ctx.embedder);
  memory::HybridSearch found = co_await std::move(search);

  Json hits = Json::array();
  for (const auto& h : found.hits) hits.push_back(Json(h.to_json()));
  Json out{{"query", *query}, {"count", found.hits.size()}, {"hits", std::move(hits)}, {"semantic", found.semantic}};
  if (found.pending > 0) {
    out["pending"] = found.pending;
    out["note"] = fmt::format("{} chunk(s) are not yet in the semantic index; search again later for them",
                              found.pending);
  }
  if (found.note) out["note"] = *found.note;
  co_return ToolResult::json(out);
}

// ---- memory_get ----

oai::ToolSpec MemoryGet::spec() const {
  return {"memory_get",
          "Read a memory file, or a line range of one: MEMORY.md, USER.md, persona.md or memory/YYYY-MM-DD.md (a "
          "daily note).",
          object_schema({{"file", property("string", "MEMORY.md, USER.md, persona.md or memory/YYYY-MM-DD.md")},
                         {"from", property("integer", "First line (1-based), optional.")},
                         {"to", property("integer", "Last line (inclusive), optional.")}},
                        {"file"})};
}

Task<ToolResult> MemoryGet::call(const ToolContext& ctx, const Json& args) const {
  auto file = arg_str_required(args, "file");
  if (!file) co_return file.error();
  // Line numbers beyond 32 bits keep their low bits, as a u32 line number would.
  auto line = [&](std::string_view key) -> std::optional<uint32_t> {
    if (auto n = arg_u64(args, key)) return static_cast<uint32_t>(*n);
    return std::nullopt;
  };
  if (!ctx.memory) co_return ToolResult::error(kNoStore);
  auto read = blocking_tool_work("memory_get", [store = ctx.memory, name = std::move(*file), from = line("from"), to = line("to")] {
    auto text = store->get(name, from, to);
    if (!text) return ToolResult::error(text.error());
    if (workspace::trim_space(*text).empty()) return ToolResult::ok(fmt::format("{} is empty: nothing noted yet.", name));
    return ToolResult::ok(std::move(*text));
  });
  co_return co_await std::move(read);
}

// ---- read_skill ----

oai::ToolSpec ReadSkill::spec() const {
  return {"read_skill",
          "Load the full instructions of a skill listed in the system prompt. Do this before following a skill.",
          object_schema({{"name", property("string", "The skill's name as listed.")}}, {"name"})};
}

bool ReadSkill::available(const ToolContext& ctx) const {
  std::error_code ec;
  return !ctx.skills_dir.empty() && std::filesystem::is_directory(ctx.skills_dir, ec);
}

Task<ToolResult> ReadSkill::call(const ToolContext& ctx, const Json& args) const {
  auto name = arg_str_required(args, "name");
  if (!name) co_return name.error();
  auto load = blocking_tool_work("read_skill", [dir = ctx.skills_dir, wanted = std::move(*name)] {
    auto body = skills::read_skill(dir, wanted);
    if (!body) return ToolResult::error(fmt::format("no skill named {}", korvelith_core::decode::quote(wanted)));
    return ToolResult::ok(std::move(*body));
  });
  co_return co_await std::move(load);
}

}  // namespace korvelith_agent::tools::memory_tools
