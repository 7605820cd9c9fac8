/*
 * Reads the key/value header at the start of a GGUF model file and keeps the few fields the
 * program uses. read_meta looks in a process-wide cache first and, on a miss, opens the file and
 * hands it to parse, which checks the magic and version and passes each key to handle_value. That
 * either stores a wanted value or skips it, and both ways must consume exactly the value's bytes,
 * since the next key starts right after it. A failed read anywhere gives up the whole header.
 * header_problem runs the same parser, without the cache, to turn a failure into words.
 */
#include "korvelith_core/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvelith_core/utf8.hpp"
#include "path_parts.hpp"

namespace korvelith_core::gguf {

namespace fs = std::filesystem;

namespace {

enum Type : std::uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6,
  kBool = 7, kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Relies on the numbering above: ids 0 to 5 are the integer types up to 32 bits, and the 64-bit
// ones come after the float, bool, string and array ids.
bool is_integer(std::uint32_t t) { return t <= kI32 || t == kU64 || t == kI64; }

// Bytes of a fixed-size value, 0 for STRING, ARRAY and unknown types.
std::uint64_t scalar_size(std::uint32_t t) {
  switch (t) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Sequential reads through one buffer; skipping reads through it too, so a file that
// ends early fails the same way whether its bytes were wanted or not. The file's size is
// known, so a length declared inside it is checked against the bytes left before any
// memory is set aside for it.
class Reader {
 public:
  Reader(int fd, std::uint64_t size)
      : fd_(fd), left_(size), buf_(std::make_unique_for_overwrite<char[]>(kReadBufferSize)) {}

  // Compares with the unconsumed bytes instead of adding to a position, so a huge declared length
  // cannot wrap around and pass.
  bool has(std::uint64_t n) const { return n <= left_; }

  // Does not ask has() first; a short file shows up when fill() finds no more data, and dst may
  // then be partly written.
  bool read(void* dst, std::size_t n) {
    char* out = static_cast<char*>(dst);
    return consume(n, [&](const char* p, std::size_t take) {
      std::memcpy(out, p, take);
      out += take;
    });
  }

  // Appends `n` bytes to `out` as they are read, never more than the file holds.
  bool append(std::string& out, std::uint64_t n) {
    if (!has(n)) return false;
    return consume(n, [&](const char* p, std::size_t take) { out.append(p, take); });
  }

  bool skip(std::uint64_t n) {
    if (!has(n)) return false;
    return consume(n, [](const char*, std::size_t) {});
  }

  // Reads an integer stored little-endian, swapping its bytes on a big-endian host. On failure the
  // value must not be used.
  template <typename T>
  bool le(T& value) {
    if (!read(&value, sizeof value)) return false;
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) value = std::byteswap(value);
    return true;
  }

 private:
  // The one place where bytes leave the buffer. The sink gets them in pieces: with 100 bytes
  // buffered, a request for 150 calls it with 100, refills, then calls it with 50. On a short file
  // it has already seen the first piece when false is returned.
  template <typename Sink>
  bool consume(std::uint64_t n, Sink&& sink) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
      sink(buf_.get() + pos_, take);
      pos_ += take;
      n -= take;
      // Clamped because the size was taken before reading: if the file has grown since, more bytes
      // can arrive than were counted, and a plain subtraction would wrap to a huge remainder.
      left_ -= std::min<std::uint64_t>(take, left_);
    }
    return true;
  }

  // Called only when the buffer is used up, as it overwrites the contents. An interrupted read is
  // retried; end of file and real errors both return false.
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kReadBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::uint64_t left_;  // bytes of the file not consumed yet
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

// A GGUF string that is kept: capped, then decoded with replacement characters.
bool read_text(Reader& r, std::string& out) {
  std::uint64_t len;
  // An overlong string fails the whole parse instead of being cut. Keys come through here too, so
  // the cap holds for them as well.
  if (!r.le(len) || len > kMaxTextBytes) return false;
  std::string raw;
  if (!r.append(raw, len)) return false;
  out = utf8::valid(raw) ? std::move(raw) : utf8::lossy(raw);
  return true;
}

// An integer value of any integer type; negative signed values become 0.
bool read_integer(Reader& r, std::uint32_t type, std::uint64_t& out) {
  // Returns true so that it can follow the read in one expression. An int32 of -1 is stored as 0,
  // not as 18446744073709551615.
  auto take_signed = [&](auto v) {
    out = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return true;
  };
  switch (type) {
    case kU8: { std::uint8_t v; if (!r.le(v)) return false; out = v; return true; }
    case kI8: { std::int8_t v; return r.le(v) && take_signed(v); }
    case kU16: { std::uint16_t v; if (!r.le(v)) return false; out = v; return true; }
    case kI16: { std::int16_t v; return r.le(v) && take_signed(v); }
    case kU32: { std::uint32_t v; if (!r.le(v)) return false; out = v; return true; }
    case kI32: { std::int32_t v; return r.le(v) && take_signed(v); }
    case kU64: { std::uint64_t v; if (!r.le(v)) return false; out = v; return true; }
    case kI64: { std::int64_t v; return r.le(v) && take_signed(v); }
    default: return false;
  }
}

// Moves past a value without keeping it. False means its end cannot be found, so no later key
// could be located either.
bool skip_value(Reader& r, std::uint32_t type) {
  if (std::uint64_t size = scalar_size(type)) return r.skip(size);
  if (type == kString) {
    std::uint64_t len;
    return r.le(len) && r.skip(len);
  }
  if (type != kArray) return false;
  std::uint32_t element;
  std::uint64_t count;
  if (!r.le(element) || !r.le(count)) return false;
  if (element == kString) {
    // Refuses an impossible count before looping: 1000 strings need at least 8000 bytes for their
    // lengths alone. The count itself is tested first, before it is multiplied.
    if (!r.has(count) || !r.has(count * 8)) return false;  // each string has its length first
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t len;
      if (!r.le(len) || !r.skip(len)) return false;
    }
    return true;
  }
  std::uint64_t size = scalar_size(element);
  if (size == 0) return false;  // nested arrays and unknown element types
  std::uint64_t total;
  // The count comes from the file, so the product may not fit in 64 bits; a wrapped total would
  // skip too little and misread what follows.
  if (__builtin_mul_overflow(count, size, &total)) return false;
  return r.skip(total);
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// A known key is stored only if its type fits. With another type, such as a head count given as an
// array, it falls through to skip_value and the field stays unset.
bool handle_value(Reader& r, const std::string& key, std::uint32_t type, GgufMeta& meta) {
  if (type == kString) {
    std::optional<std::string>* field = nullptr;
    if (key == "general.size_label") field = &meta.size_label;
    else if (key == "general.architecture") field = &meta.architecture;
    else if (key == "tokenizer.chat_template") field = &meta.chat_template;
    else if (key == "general.base_model.0.organization") field = &meta.organization;
    else if (key == "clip.projector_type") field = &meta.projector_type;
    if (field) {
      std::string text;
      if (!read_text(r, text)) return false;
      *field = std::move(text);
      return true;
    }
  }
  if (type == kBool && (key == "clip.has_vision_encoder" || key == "clip.has_audio_encoder")) {
    std::uint8_t v;
    if (!r.le(v)) return false;
    (key == "clip.has_vision_encoder" ? meta.has_vision_encoder : meta.has_audio_encoder) = v != 0;
    return true;
  }
  if (is_integer(type)) {
    std::optional<std::uint64_t>* wide = nullptr;
    std::optional<std::uint32_t>* narrow = nullptr;
    // The architecture name is the key's prefix, so only the suffix is compared;
    // "llama.context_length" and "bert.context_length" fill the same field. The leading dot keeps
    // longer words with the same ending from matching. If several keys match, the last one wins.
    if (ends_with(key, ".attention.key_length")) wide = &meta.key_length;
    else if (ends_with(key, ".attention.value_length")) wide = &meta.value_length;
    else if (ends_with(key, ".embedding_length")) wide = &meta.embedding_length;
    else if (ends_with(key, ".attention.head_count")) wide = &meta.head_count;
    else if (ends_with(key, ".embedding_length_per_layer_input")) wide = &meta.embedding_length_per_layer_input;
    else if (ends_with(key, ".pooling_type")) narrow = &meta.pooling_type;
    else if (ends_with(key, ".context_length")) narrow = &meta.context_length;
    if (wide || narrow) {
      std::uint64_t v;
      if (!read_integer(r, type, v)) return false;
      // A value too large for 32 bits clears the field instead of being truncated: 4294967296
      // would otherwise be stored as 0.
      if (wide) *wide = v;
      else if (v > UINT32_MAX) narrow->reset();
      else *narrow = static_cast<std::uint32_t>(v);
      return true;
    }
  }
  return skip_value(r, type);
}

// Expects the descriptor's offset to be at the start of the file. The size bounds declared lengths
// only; the end of the data is found by reading.
std::optional<GgufMeta> parse(int fd, std::uint64_t size) {
  Reader r(fd, size);
  std::array<char, 4> magic;
  std::uint32_t version;
  std::uint64_t tensors, kv_count;
  if (!r.read(magic.data(), magic.size()) || std::string_view(magic.data(), 4) != "GGUF") return std::nullopt;
  if (!r.le(version) || version < 2) return std::nullopt;
  if (!r.le(tensors) || !r.le(kv_count)) return std::nullopt;
  GgufMeta meta;
  // A false, huge count does no harm beyond reading to the end of the file, since each entry
  // consumes at least a key length and a type, and the first short read returns.
  for (std::uint64_t i = 0; i < kv_count; ++i) {
    std::string key;
    std::uint32_t type;
    if (!read_text(r, key) || !r.le(type)) return std::nullopt;
    if (!handle_value(r, key, type, meta)) return std::nullopt;
  }
  return meta;
}

std::size_t text_bytes(const GgufMeta& m) {
  std::size_t n = 0;
  for (const auto* s : {&m.chat_template, &m.architecture, &m.size_label, &m.organization, &m.projector_type})
    if (*s) n += (*s)->size();
  return n;
}

// Counts the files read_meta opened, including those whose header then failed to parse. It orders
// nothing else, so relaxed access is enough.
std::atomic<std::uint64_t> g_header_reads{0};

struct MetaCache {
  std::mutex mutex;
  std::map<fs::path, CacheEntry> entries;
};

// The one process-wide cache, created empty on first use.
MetaCache& meta_cache() {
  static MetaCache cache;
  return cache;
}

// Paths are compared component by component, so a/./b and a/b share an entry.
fs::path cache_key(const fs::path& path) {
  fs::path key;
  for (const auto& part : korvelith_core::detail::components(path)) key /= part;
  return key;
}

}  // namespace

std::optional<GgufMeta> read_meta(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Only a regular file can be a model; opening a named pipe or a terminal would stall
  // a folder listing forever.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::optional<FileTime> modified = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  // The cache key is lexical and links are not resolved, so two links to one file get an entry
  // each.
  const fs::path key = cache_key(path);

  auto& cache = meta_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    // An entry counts only while both size and modification time match the file; a change in
    // either one leads to a new read, which replaces the entry.
    if (it != cache.entries.end() && it->second.size == size && it->second.modified == modified)
      return it->second.meta;
  }

  // The path may have changed since stat; O_NONBLOCK keeps the open from waiting for a writer if
  // it is now a named pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  g_header_reads.fetch_add(1, std::memory_order_relaxed);
  struct stat opened {};
  std::optional<GgufMeta> meta;
  if (::fstat(fd, &opened) == 0) meta = parse(fd, static_cast<std::uint64_t>(opened.st_size));
  ::close(fd);
  if (!meta) return std::nullopt;

  // Headers with much text, such as a very long chat template, are returned but not cached, which
  // bounds the memory per entry. Failures are not cached either. The lock is not held while
  // parsing, so two threads may read the same file, and the later insert wins.
  if (text_bytes(*meta) <= kMaxCachedTextBytes) {
    std::lock_guard lock(cache.mutex);
    // There is no eviction order: a full cache is emptied and refills as files are asked for.
    if (cache.entries.size() >= kCacheCapacity) cache.entries.clear();
    cache.entries.insert_or_assign(key, CacheEntry{*meta, size, modified});
  }
  return meta;
}

// Returns nothing when the header parses, otherwise a phrase saying why it does not.
std::optional<std::string> header_problem(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> problem;
  struct stat opened {};
  // The magic and the version by pread, which leaves the offset where parse starts.
  std::array<char, 8> start{};
  const ssize_t got = ::fstat(fd, &opened) == 0 ? ::pread(fd, start.data(), start.size(), 0) : -1;
  std::uint32_t version = 0;
  // A file of 4 to 7 bytes has a magic but no full version. It passes the version test below and
  // is reported as cut short once parse fails.
  if (got == 8) {
    std::memcpy(&version, start.data() + 4, sizeof version);
    if constexpr (std::endian::native == std::endian::big) version = std::byteswap(version);
  }
  if (got < 0) problem = std::strerror(errno);
  else if (got < 4 || std::string_view(start.data(), 4) != "GGUF") problem = "it is not a GGUF file";
  else if (got == 8 && version < 2) problem = "its GGUF version " + std::to_string(version) + " is not supported";
  else if (!parse(fd, static_cast<std::uint64_t>(opened.st_size))) problem = "its header is damaged or cut short";
  ::close(fd);
  return problem;
}

bool is_embedding_model(const GgufMeta& meta) {
  // Zero does not settle the matter: a "bert" model with pooling type 0 still counts as an
  // embedding model through its architecture.
  if (meta.pooling_type && *meta.pooling_type != 0) return true;
  if (!meta.architecture) return false;
  static constexpr std::string_view kEmbedding[] = {
      "bert",        "neo-bert",     "nomic-bert",     "modern-bert",    "xlm-roberta",
      "jina-bert-v2", "jina-bert-v3", "nomic-bert-moe", "gemma-embedding",
  };
  for (auto arch : kEmbedding)
    if (*meta.architecture == arch) return true;
  return false;
}

bool template_supports_tools(const GgufMeta& meta) {
  // A plain substring search: the word anywhere in the template is enough, and a model without a
  // template gives false.
  return meta.chat_template && meta.chat_template->find("tools") != std::string::npos;
}

namespace detail {
std::size_t meta_cache_size() {
  std::lock_guard lock(meta_cache().mutex);
  return meta_cache().entries.size();
}
void clear_meta_cache() {
  std::lock_guard lock(meta_cache().mutex);
  meta_cache().entries.clear();
}
std::uint64_t header_reads() { return g_header_reads.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace korvelith_core::gguf
