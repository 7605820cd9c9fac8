#pragma once

// `search_media`: images and audio recordings of the workspace roots found by what they
// show or sound like, or by resemblance to a sample file, through the embedder's media
// modalities and the store's media index.

#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools::media_tools {

inline constexpr size_t kDefaultHits = 10;
inline constexpr size_t kMaxHits = 100;

// Offered with at least one workspace root and an embedder that reads images or audio.
class SearchMedia final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override;
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

}  // namespace korvelith_agent::tools::media_tools
