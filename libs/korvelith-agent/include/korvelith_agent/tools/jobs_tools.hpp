#pragma once

// The model's hands on the job store: `schedule_job` adds a reminder or a recurring
// check, `list_jobs` shows what is scheduled, `cancel_job` deletes one. Offered only in a
// context that holds the job store.

#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools::jobs_tools {

class JobTool : public Tool {
 public:
  bool available(const ToolContext& ctx) const override { return ctx.jobs != nullptr; }
};

class ScheduleJob final : public JobTool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class ListJobs final : public JobTool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class CancelJob final : public JobTool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

}  // namespace korvelith_agent::tools::jobs_tools
