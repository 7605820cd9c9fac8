// Media search: the image and audio files of the workspace roots in the store's media
// index, embedded at most 16 new files per search, ranked against a description or a
// sample file.

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "korvelith_agent/memory.hpp"
#include "korvelith_core/fsguard.hpp"

namespace korvelith_agent::memory {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_core::rt::Task;
using memory_index::Chunk;
using memory_index::MediaFile;
using memory_index::MediaKind;
using memory_index::Source;

std::string_view to_string(MediaKind kind) { return kind == MediaKind::Image ? "image" : "audio"; }

namespace {

bool has(const std::vector<MediaKind>& kinds, MediaKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }

// The sample's bytes, under the rule the indexed files obey: a sample of several
// gigabytes must never be read into memory and encoded.
std::expected<std::string, std::string> read_sample(const fs::path& path, const std::string& shown) {
  // Names the sample as the caller gave it in each message, so open, read, size and empty failures
  // all read alike.
  auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("read {}: {}", shown, why)); };
  auto file = korvelith_core::fsguard::open_regular(path);
  if (!file) return fail(file.error().message());
  // The bound is the one `media_sources` applies to indexed files. A longer sample comes back
  // marked truncated and is refused below, because a cut image or sound would be embedded as
  // something else.
  auto read = korvelith_core::fsguard::read_bounded(std::move(*file), kMaxMediaBytes);
  if (!read) return fail(read.error().message());
  if (read->truncated) return fail(fmt::format("larger than {} MiB", kMaxMediaBytes >> 20));
  // Zero-length files are kept out of the index too, so an empty sample has nothing to be compared
  // by.
  if (read->bytes.empty()) return fail("the file is empty");
  return std::move(read->bytes);
}

}  // namespace

// Builds one source per file with a single chunk, whose text is the path and whose line is 0. A
// root that cannot be walked is passed over and the others still count; `truncated` tells only
// that some listing was cut, not that a root failed. Blocking: `search_media` runs it on the pool.
MediaSources media_sources(const std::vector<tools::workspace::Root>& roots, const std::vector<MediaKind>& kinds) {
  MediaSources out;
  for (const auto& root : roots) {
    auto listing = tools::workspace::walk_media(root, std::nullopt, kMediaFilesPerRoot);
    if (!listing) continue;
    if (listing->truncated) out.truncated = true;
    for (const auto& file : listing->files) {
      auto kind = tools::workspace::media_kind(file.name);
      if (!kind || !has(kinds, kind->first)) continue;
      auto stamp = memory_index::file_stamp(file.path);
      // A file that cannot be stamped, is empty or exceeds the bound gets no source, so the
      // embedder is not handed it.
      if (!stamp || stamp->len == 0 || stamp->len > kMaxMediaBytes) continue;
      MediaFile media{file.path, kind->second, *stamp, kind->first};
      // The path doubles as the source name: `search_media` later compares it with the sample and
      // derives the kind from it again.
      out.sources.push_back(Source{file.path, {Chunk{file.path, std::move(media), 0}}, *stamp});
    }
  }
  return out;
}

// Works in a fixed order: walk the roots, refresh the index, embed the target, rank, then filter.
// The refresh comes before the target is looked at, so a refused sample still leaves the index
// brought forward. The blocking jobs capture locals by reference, which holds because each is
// awaited while this coroutine's frame keeps them alive.
Task<std::expected<MediaSearch, std::string>> MemoryStore::search_media(
    MediaTarget target, std::vector<tools::workspace::Root> roots, std::vector<MediaKind> wanted,
    std::shared_ptr<const embed::Embedder> embedder, size_t limit) const {
  const embed::Modalities reads = embedder->modalities();
  std::vector<MediaKind> supported;
  if (reads.vision) supported.push_back(MediaKind::Image);
  if (reads.audio) supported.push_back(MediaKind::Audio);

  // The index covers every kind the embedder reads, whatever this search wants.
  std::optional<MediaSources> walked;
  // Set only when the walk threw; `walked` is then still empty, and that is what the check after
  // the handlers tests.
  std::string walk_failure;
  try {
    auto walk = rt::blocking([&roots, &supported] { return media_sources(roots, supported); });
    walked = co_await std::move(walk);
  } catch (const std::exception& e) {
    walk_failure = e.what();
  } catch (...) {
    walk_failure = "the walk failed";
  }
  if (!walked) co_return std::unexpected(fmt::format("media walk: {}", walk_failure));

  auto refresh = media_index_.refresh(std::move(walked->sources), embedder, kMediaBudget);
  auto refreshed = co_await std::move(refresh);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));

  // Filled only for a sample file. It then serves the error messages and, at the end, keeps the
  // sample out of its own results.
  std::optional<std::string> sample_text;
  embed::Vectors vectors;
  if (const auto* description = std::get_if<MediaDescription>(&target)) {
    std::vector<std::string> texts{description->text};
    auto call = embedder->embed(std::move(texts));
    vectors = co_await std::move(call);
  } else {
    const fs::path& sample = std::get<fs::path>(target);
    sample_text = util::utf8_lossy(sample.string());
    auto kind = tools::workspace::media_kind(*sample_text);
    if (!kind) co_return std::unexpected(fmt::format("{} is not an image or audio file this search reads", *sample_text));
    // Tested against what the model reads, not against `wanted`: an image sample may be used to
    // look for audio files alone, provided the model reads images.
    if (!has(supported, kind->first))
      co_return std::unexpected(fmt::format("the embedding model can't read {} files", to_string(kind->first)));
    auto read = rt::blocking([&] { return read_sample(sample, *sample_text); });
    auto bytes = co_await std::move(read);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // One item holding one part, so the embedder's first vector is the query's.
    std::vector<embed::Item> items(1);
    items[0].push_back(kind->first == MediaKind::Image ? embed::EmbedPart::image(kind->second, std::move(*bytes))
                                                       : embed::EmbedPart::audio(kind->second, std::move(*bytes)));
    auto call = embedder->embed_parts(std::move(items));
    vectors = co_await std::move(call);
  }
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  // `front()` on an empty list is undefined, so this check has to precede it.
  if (vectors->empty()) co_return std::unexpected(std::string("the embedder returned no vector for the query"));

  const embed::Vector query = std::move(vectors->front());
  // Every indexed file is scored: the kind and sample filters come after the ranking.
  auto ranking = rt::blocking([this, &query] { return media_index_.query(query, media_index_.stats()); });
  std::vector<memory_index::VectorHit> ranked = co_await std::move(ranking);

  MediaSearch out;
  // Files the refresh left unembedded cannot be among the hits; the count lets the caller say that
  // the result is partial.
  out.pending = refreshed->pending;
  out.truncated = walked->truncated;
  for (auto& hit : ranked) {
    // The limit counts accepted hits, not ranked ones. With a limit of 2, images wanted and a
    // ranking of sample, audio, image A, image B, image C, the result is A and B.
    if (out.hits.size() >= limit) break;
    // Compares path text, so the sample is recognised when it is spelled as the walk spells it.
    if (sample_text && hit.source == *sample_text) continue;
    auto kind = tools::workspace::media_kind(hit.source);
    if (!kind || !has(wanted, kind->first)) continue;
    out.hits.push_back(MediaHit{std::move(hit.source), hit.score, kind->first});
  }
  co_return out;
}

}  // namespace korvelith_agent::memory
