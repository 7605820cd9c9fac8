#pragma once

// The model's memory: `remember` appends a fact or a daily log line, `forget` removes
// remembered lines, `memory_search` searches memory and past conversations, `memory_get`
// reads a memory file or some of its lines, `read_skill` loads a skill's instructions.
// Stateless: every call works on the context's memory store, clock, embedder and skills
// folder.

#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools::memory_tools {

inline constexpr size_t kDefaultSearchHits = 20;
inline constexpr size_t kMaxSearchHits = 200;

class Remember final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class Forget final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class MemorySearch final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class MemoryGet final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// Offered only when the context's skills folder is a folder.
class ReadSkill final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

}  // namespace korvelith_agent::tools::memory_tools
