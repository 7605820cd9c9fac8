#pragma once

// The few facts of a GGUF model header that the rest of the system needs. Tensor data is
// never read; results are cached per file so that listing a models folder again costs
// one metadata call per unchanged file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvelith_core::gguf {

struct GgufMeta {
  std::optional<std::uint64_t> key_length;        // *.attention.key_length
  std::optional<std::uint64_t> value_length;      // *.attention.value_length
  std::optional<std::uint64_t> embedding_length;  // *.embedding_length
  std::optional<std::uint64_t> head_count;        // *.attention.head_count
  std::optional<std::uint64_t> embedding_length_per_layer_input;
  std::optional<std::string> chat_template;  // tokenizer.chat_template
  std::optional<std::string> architecture;   // general.architecture
  std::optional<std::string> size_label;     // general.size_label
  std::optional<std::string> organization;   // general.base_model.0.organization
  std::optional<std::string> projector_type;  // clip.projector_type
  std::optional<std::uint32_t> context_length;  // *.context_length
  std::optional<std::uint32_t> pooling_type;    // *.pooling_type
  std::optional<bool> has_vision_encoder;
  std::optional<bool> has_audio_encoder;

  bool operator==(const GgufMeta&) const = default;
};

// The modification time as seconds and nanoseconds since the epoch.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// One cached result with the identity of the file it was read from.
struct CacheEntry {
  GgufMeta meta;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;  // absent when the platform cannot tell
};

// The cache holds at most this many files and is emptied whole when an insertion finds
// it full, so a long listing never pays for bookkeeping of which entry to drop.
inline constexpr std::size_t kCacheCapacity = 256;
// Headers are read sequentially through one buffer of this size.
inline constexpr std::size_t kReadBufferSize = 1 << 20;
// A key or kept text longer than this makes the whole file unreadable.
inline constexpr std::uint64_t kMaxTextBytes = 64ull << 20;
// A result holding more text than this (a giant chat template) is returned but not
// cached: 256 such entries would pin gigabytes for the life of the process.
inline constexpr std::size_t kMaxCachedTextBytes = 256 << 10;

// The header facts of the file at `path` (links followed), or nothing when it cannot be
// read as a GGUF header. Never says why.
std::optional<GgufMeta> read_meta(const std::filesystem::path& path);

// Why the file at `path` cannot be read as a GGUF header, in a few words for its owner
// ("it is not a GGUF file"), or nothing when it can. It reads the file again, uncached:
// it is for the file read_meta has just refused.
std::optional<std::string> header_problem(const std::filesystem::path& path);

// Pooling type present and not 0, or one of the known embedding architectures.
bool is_embedding_model(const GgufMeta& meta);

// The chat template mentions "tools" (case-sensitive).
bool template_supports_tools(const GgufMeta& meta);

namespace detail {
// For tests and benchmarks: the number of cached files, emptying the cache, and how many
// times a header has been opened and parsed since the process started.
std::size_t meta_cache_size();
void clear_meta_cache();
std::uint64_t header_reads();
}  // namespace detail

}  // namespace korvelith_core::gguf
