#include "korvelith_agent/tools/media_tools.hpp"
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include <cmath>

#include "tools/schema.hpp"

namespace korvelith_agent::tools::media_tools {

namespace rt = korvelith_core::rt;
using korvelith_core::rt::Task;
using memory_index::MediaKind;
using schema::object_schema;
using schema::property;

namespace {

// Three decimals, halves away from zero, so that 0.6119999 is written 0.612.
double score_text(float score) { return std::round(static_cast<double>(score) * 1000.0) / 1000.0; }

}  // namespace

oai::ToolSchema SearchMedia::schema() const {
  return {"search_media",
          "Find images and audio recordings in the workspace folders by what they show or sound like \u2014 e.g. \"a "
          "whiteboard with a diagram\", \"a receipt\", \"someone playing piano\" \u2014 or by resemblance to another "
          "file (`like`). Matches on content, not file names. Hits are absolute paths with a similarity score, best "
          "first. Reads PNG, JPEG, GIF, BMP, WAV, MP3 and FLAC.",
          object_schema({{"query", property("string", "What the image shows or the audio contains.")},
                         {"like", property("string", "Absolute path of an image or audio file under a root: find "
                                                     "files that resemble it. Use instead of `query`.")},
                         {"kind", schema::one_of("Limit to images or to audio (default any).",
                                                 {"image", "audio", "any"})},
                         {"root", property("string", "Search only this folder root (absolute path). Default: every "
                                                     "root.")},
                         {"limit", property("integer", "Max hits (default 10).")}})};
}

bool SearchMedia::available(const ToolContext& ctx) const {
  if (ctx.roots.empty() || !ctx.embedder) return false;
  const auto reads = ctx.embedder->modalities();
  return reads.vision || reads.audio;
}

Task<ToolResult> SearchMedia::call(const ToolContext& ctx, const Json& args) const {
  if (!ctx.embedder) co_return ToolResult::error("no embedding model is available");
  const auto kind = arg_str(args, "kind");
  if (kind && *kind != "image" && *kind != "audio" && *kind != "any")
    co_return ToolResult::error(fmt::format("kind must be image, audio or any, not \"{}\"", *kind));
  const auto reads = ctx.embedder->modalities();
  std::vector<MediaKind> wanted;
  if (reads.vision && (!kind || *kind == "any" || *kind == "image")) wanted.push_back(MediaKind::Image);
  if (reads.audio && (!kind || *kind == "any" || *kind == "audio")) wanted.push_back(MediaKind::Audio);
  if (wanted.empty())
    co_return ToolResult::error(fmt::format("the embedding model can't read {} files", kind ? *kind : "media"));

  std::vector<workspace::Root> roots = ctx.roots;
  if (auto root = arg_str(args, "root"); root && !root->empty()) {
    const workspace::Root* found = ctx.root(*root);
    if (!found)
      co_return ToolResult::error(fmt::format("root \"{}\" is not one of the workspace's folder roots", *root));
    roots = {*found};
  }

  std::optional<std::string> query;
  if (auto q = arg_str(args, "query")) {
    const std::string_view trimmed = korvelith_core::utf8::trim_space(*q);
    if (!trimmed.empty()) query = std::string(trimmed);
  }
  const auto like = arg_str(args, "like");
  std::optional<std::filesystem::path> sample;
  if (like && !like->empty()) {
    // Every root may hold the sample, whichever root the search is narrowed to.
    auto find = rt::blocking([&ctx, &like]() -> std::optional<std::filesystem::path> {
      for (const auto& root : ctx.roots) {
        auto resolved = resolve_under(root, *like);
        if (!resolved) continue;
        if (auto canonical = workspace::ensure_within(root, resolved->string())) return std::move(*canonical);
      }
      return std::nullopt;
    });
    sample = co_await std::move(find);
    if (!sample)
      co_return ToolResult::error(
          fmt::format("\"{}\" is not a file under any of the workspace's folder roots", *like));
  }
  if (query && sample) co_return ToolResult::error("pass `query` or `like`, not both");
  if (!query && !sample) co_return ToolResult::error("pass `query` (a description) or `like` (a file)");

  size_t limit = kDefaultHits;
  if (auto n = arg_u64(args, "limit")) limit = *n == 0 ? 1 : *n < kMaxHits ? static_cast<size_t>(*n) : kMaxHits;

  if (!ctx.memory) co_return ToolResult::error("search_media failed: the memory store is not available");
  memory::MediaTarget target = query ? memory::MediaTarget(memory::MediaDescription{*query})
                                     : memory::MediaTarget(*sample);
  auto search = ctx.memory->search_media(std::move(target), std::move(roots), std::move(wanted), ctx.embedder, limit);
  auto found = co_await std::move(search);
  if (!found) co_return ToolResult::error(fmt::format("search_media failed: {}", found.error()));

  Json hits = Json::array();
  for (const auto& h : found->hits)
    hits.push_back(Json{{"path", h.path}, {"kind", memory::to_string(h.kind)}, {"score", score_text(h.score)}});
  Json out{{"count", found->hits.size()}, {"hits", std::move(hits)}};
  if (query)
    out["query"] = *query;
  else
    out["like"] = *like;
  std::vector<std::string> notes;
  if (found->pending > 0) {
    out["pending"] = found->pending;
    notes.push_back(
        fmt::format("{} file(s) are not indexed yet; search again to include them", found->pending));
  }
  if (found->truncated)
    notes.push_back(fmt::format("a root holds more than {} media files; only the first were searched",
                                memory::kMediaFilesPerRoot));
  if (!notes.empty()) out["note"] = fmt::format("{}", fmt::join(notes, "; "));
  co_return ToolResult::json(out);
}

}  // namespace korvelith_agent::tools::media_tools
