#pragma once

// The built-in tools that act in the owner's name and so wait for the owner's approval
// before a run may use them.

#include <chrono>

#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/tools/bash.hpp"

namespace korvelith_agent::tools::write_tools {

// Creates or replaces one text file under a workspace root.
class WriteFile : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::Acts; }
  bool available(const ToolContext& ctx) const override { return !ctx.roots.empty(); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// Runs one shell command line in a workspace folder.
class BashExec : public Tool {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30'000};

  // `timeout` other than the tool's own only for tests.
  explicit BashExec(std::chrono::milliseconds timeout = kTimeout) : timeout_(timeout) {}
  std::chrono::milliseconds timeout() const { return timeout_; }

  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::Acts; }
  bool available(const ToolContext& ctx) const override { return !ctx.roots.empty(); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace korvelith_agent::tools::write_tools
