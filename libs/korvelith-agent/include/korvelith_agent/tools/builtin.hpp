#pragma once

// The built-in tools that read the owner's workspace folders: thin layers over the
// confined file access of `workspace`, which pick the root, check the model's arguments,
// run the file work on the blocking pool and turn the outcome into the model's answer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/tools/web.hpp"

namespace korvelith_agent::tools::builtin {

inline constexpr uint64_t kReadCapBytes = 262'144;
inline constexpr size_t kSearchResults = 100;
inline constexpr size_t kWalkFiles = 5'000;

// The text of one path under a root (a document's extracted text), at most `cap` bytes;
// else the failure text, without the "Error: " of a result.
std::expected<std::string, std::string> read_one(const workspace::Root& root, std::string_view path, uint64_t cap);

// What the five share: read-only, nothing sent out, available with at least one root.
class FileTool : public Tool {
 public:
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override { return !ctx.roots.empty(); }
};

class ListFolder : public FileTool {
 public:
  oai::ToolSchema schema() const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class ReadFile : public FileTool {
 public:
  oai::ToolSchema schema() const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class ReadFiles : public FileTool {
 public:
  oai::ToolSchema schema() const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class SearchFiles : public FileTool {
 public:
  oai::ToolSchema schema() const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class SearchInFiles : public FileTool {
 public:
  oai::ToolSchema schema() const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// ---- the web ----

inline constexpr std::uint64_t kWebFetchBodyLimit = 524'288;

// `web_fetch`: one page as readable text. Read-only, but the address leaves the machine.
class WebFetch : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool sends_out() const override { return true; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// `web_search`: one meta-search on the owner's settings; offered only with them.
class WebSearch : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool sends_out() const override { return true; }
  bool available(const ToolContext& ctx) const override { return ctx.search.has_value(); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// The model's answer to a fetch of `url` (as the model gave it, trimmed): the failure, an
// unsupported type, an error status, in that order; else the page with its keys sorted.
ToolResult web_fetch_answer(std::string_view url, const std::expected<web::WebFetchResult, web::Error>& outcome);

}  // namespace korvelith_agent::tools::builtin
