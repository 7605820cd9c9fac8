#include "korvelith_agent/tools.hpp"

#include <fmt/format.h>

#include "korvelith_agent/prompt.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::tools {

using korvelith_core::rt::Task;

std::expected<void, std::string> ToolRegistry::add(std::shared_ptr<const Tool> tool) {
  auto name = tool->spec().name;
  if (tools_.contains(name)) return std::unexpected(fmt::format("a tool named {} is already registered", name));
  tools_.emplace(std::move(name), std::move(tool));
  return {};
}

std::shared_ptr<const Tool> ToolRegistry::get(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<oai::ToolSpec> ToolRegistry::specs_for(const ToolContext& ctx, bool allow_approval) const {
  std::vector<oai::ToolSpec> out;
  for (const auto& [name, tool] : tools_) {
    if (!tool->available(ctx)) continue;
    if (tool->tool_class() == ToolClass::Acts && !allow_approval) continue;
    out.push_back(tool->spec());
  }
  return out;
}

Task<ToolResult> ToolRegistry::dispatch(const ToolContext& ctx, const oai::ToolCall& call) const {
  auto tool = get(call.name);
  if (!tool) co_return ToolResult::error(fmt::format("Unknown tool: {}", call.name));
  if (!tool->available(ctx)) co_return ToolResult::error(fmt::format("{} is not available in this run", call.name));
  if (call.arguments.is_string())
    co_return ToolResult::error(
        fmt::format("{}: arguments were not valid JSON: {}", call.name, call.arguments.get<std::string>()));
  if (!call.arguments.is_object())
    co_return ToolResult::error(fmt::format("{}: arguments must be a JSON object, got {}", call.name,
                                            korvelith_core::json::dump(call.arguments)));
  co_return co_await tool->call(ctx, call.arguments);
}

namespace notify_tools {

namespace {

std::optional<std::string> message_of(const oai::ToolCall& call) {
  if (call.name != kNotifyOwner || !call.arguments.is_object()) return std::nullopt;
  auto it = call.arguments.find("message");
  if (it == call.arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string normalized(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

}  // namespace

std::optional<std::string> notice_from(const oai::ToolCall& call, const ToolResult& result) {
  if (result.is_error) return std::nullopt;
  auto message = message_of(call);
  if (!message) return std::nullopt;
  if (normalized(*message).empty() || prompt::is_no_reply(*message)) return std::nullopt;
  if (util::utf8_chars(*message) > kMaxNoticeChars) return std::nullopt;
  return message;
}

ToolResult refuse_repeat(const oai::ToolCall& call, ToolResult result, const std::vector<std::string>& notices) {
  if (result.is_error) return result;
  auto message = message_of(call);
  if (!message) return result;
  auto mine = normalized(*message);
  for (const auto& n : notices) {
    if (normalized(n) == mine)
      return ToolResult::error("this notice was already sent to the owner in this run; do not send it again");
  }
  return result;
}

}  // namespace notify_tools

}  // namespace korvelith_agent::tools
