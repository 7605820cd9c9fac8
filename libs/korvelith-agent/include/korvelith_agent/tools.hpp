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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/tools/workspace.hpp"

namespace korvelith_agent::events {
struct AgentEvent;
}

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
};

// What one tool call may use.
struct ToolContext {
  std::vector<workspace::Root> roots;
  const memory::MemoryStore* memory = nullptr;
  std::filesystem::path skills_dir;
  const organizer::Organizer* organizer = nullptr;
  std::function<void(events::AgentEvent)> emit;  // empty when the context may not announce
  run::Origin origin = run::Origin::app();
  bool attended = true;
  clock::LocalTime now;
  uint32_t result_budget = 0;  // tokens a result may take; 0 when only choosing specs
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual oai::ToolSpec spec() const = 0;
  virtual ToolClass tool_class() const = 0;
  // A call sends data off the machine.
  virtual bool sends_out() const { return false; }
  virtual bool available(const ToolContext&) const { return true; }
  // Runs with an arguments object; failures come back as error results.
  virtual korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const = 0;
};

class ToolRegistry {
 public:
  // Refuses a second tool of a name already registered: the gate judges a call by the
  // tool its name finds, so a name must never change hands.
  [[nodiscard]] std::expected<void, std::string> add(std::shared_ptr<const Tool> tool);
  std::shared_ptr<const Tool> get(std::string_view name) const;
  // The specs of the tools available in `ctx`, in name order; tools that need approval
  // only when `allow_approval`.
  std::vector<oai::ToolSpec> specs_for(const ToolContext& ctx, bool allow_approval) const;
  // Never fails: an unknown or unavailable tool and bad arguments are error results.
  korvelith_core::rt::Task<ToolResult> dispatch(const ToolContext& ctx, const oai::ToolCall& call) const;

 private:
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
};

namespace notify_tools {

inline constexpr std::string_view kNotifyOwner = "notify_owner";
inline constexpr size_t kMaxNoticeChars = 600;

// The notice a successful `notify_owner` call carries, if it is acceptable.
std::optional<std::string> notice_from(const oai::ToolCall& call, const ToolResult& result);
// Turns a `notify_owner` call that repeats a notice of this run into an error result.
ToolResult refuse_repeat(const oai::ToolCall& call, ToolResult result, const std::vector<std::string>& notices);

}  // namespace notify_tools

}  // namespace korvelith_agent::tools
