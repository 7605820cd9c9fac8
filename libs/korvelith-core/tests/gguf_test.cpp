/*
 * These tests build small GGUF files in memory, write them to a temporary directory and compare
 * what read_meta and header_problem give back with the expected fields or message. The GgufRead
 * cases cover the parsing rules and broken headers, and the GgufCache cases cover when a parsed
 * result may be served again. To tell a cached answer from a fresh one, they change a file's
 * content while holding its size and modification time still. The cache is shared by the whole
 * process, so cases that count its entries rely on the fixture emptying it first. The last test
 * needs no files and feeds hand-built metadata to the two classifying functions.
 */
#include "korvelith_core/gguf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/gguf_writer.hpp"

namespace gguf = korvelith_core::gguf;
namespace fs = std::filesystem;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using tiny_gguf::GgufWriter;
using tiny_gguf::Value;
using tiny_gguf::ValueType;

namespace {

// GoogleTest builds a new object for each test, so every case gets a directory of its own.
// GgufRead and GgufCache are both aliases of this type and differ only in the suite name they
// report.
struct Fixture : ::testing::Test {
  TempDir tmp;
  // The cache is process-wide; start every case from an empty one.
  void SetUp() override { gguf::detail::clear_meta_cache(); }

  fs::path write(const std::string& name, const GgufWriter& w) { return write_file(tmp / name, w.to_bytes()); }
};

// Entries are added in the order listed, which matters to cases where two keys compete for one
// field or where a key must be found after a large value.
GgufWriter with(std::vector<std::pair<std::string, Value>> kvs) {
  GgufWriter w;
  for (auto& [k, v] : kvs) w.add(k, std::move(v));
  return w;
}

// Rewrites a file keeping its modification time, so only the cache can tell.
void rewrite_keeping_mtime(const fs::path& p, const std::string& bytes) {
  // The times must be taken before the write, which changes them. They are restored with their
  // nanoseconds, since a rounded value would count as a change. A failed ASSERT here leaves only
  // this helper, and the calling test goes on.
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  write_file(p, bytes);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

void set_mtime(const fs::path& p, time_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A file that cannot be read gives "<unreadable>", which keeps it apart from a file that parses
// but names no architecture and so gives nullopt.
std::optional<std::string> arch_of(const fs::path& p) {
  auto m = gguf::read_meta(p);
  return m ? m->architecture : std::optional<std::string>("<unreadable>");
}

}  // namespace

using GgufRead = Fixture;

TEST_F(GgufRead, FieldRulesTable) {
  using M = gguf::GgufMeta;
  // In want, nullopt means the whole file is refused, while M{} means it parses and sets no field.
  // Most rules below turn on that difference.
  struct Case {
    std::string name;
    GgufWriter writer;
    std::optional<M> want;
  };
  // The matching case stores its integers in many widths, signed and unsigned, and all must arrive
  // as the same plain numbers.
  M all;
  all.key_length = 128;
  all.value_length = 64;
  all.embedding_length = 4096;
  all.head_count = 32;
  all.embedding_length_per_layer_input = 256;
  all.chat_template = "{% for m in messages %}{{ tools }}{% endfor %}";
  all.architecture = "llama";
  all.size_label = "8B";
  all.organization = "Example";
  all.projector_type = "mlp";
  all.context_length = 8192;
  all.pooling_type = 1;
  all.has_vision_encoder = true;
  all.has_audio_encoder = false;
  M ctx224;
  ctx224.context_length = 224;
  M pool0;
  pool0.pooling_type = 0;
  // The single byte 0xFF is replaced by the three UTF-8 bytes of U+FFFD, so the five bytes stored
  // come back as seven.
  M lossy;
  lossy.architecture = "ll\xEF\xBF\xBD" "ma";
  M only_arch;
  only_arch.architecture = "qwen3";

  std::vector<Case> cases;
  cases.push_back({"no key-values", with({}), M{}});
  cases.push_back({"version 1", with({}).set_version(1), std::nullopt});
  cases.push_back({"version 2", std::move(with({{"general.architecture", Value::string("qwen3")}}).set_version(2)), only_arch});
  // A version number newer than any known is still read; among the versions in this table only 1
  // is refused.
  cases.push_back({"version 99", std::move(with({{"general.architecture", Value::string("qwen3")}}).set_version(99)), only_arch});
  cases.push_back({"every field",
                   with({{"general.architecture", Value::string("llama")},
                         {"general.size_label", Value::string("8B")},
                         {"general.base_model.0.organization", Value::string("Example")},
                         {"tokenizer.chat_template", Value::string(*all.chat_template)},
                         {"clip.projector_type", Value::string("mlp")},
                         {"clip.has_vision_encoder", Value::boolean(true)},
                         {"clip.has_audio_encoder", Value::boolean(false)},
                         {"llama.attention.key_length", Value::u16(128)},
                         {"llama.attention.value_length", Value::i64(64)},
                         {"llama.embedding_length", Value::u32(4096)},
                         {"llama.attention.head_count", Value::u8(32)},
                         {"llama.embedding_length_per_layer_input", Value::u64(256)},
                         {"llama.context_length", Value::i32(8192)},
                         {"llama.pooling_type", Value::i8(1)},
                         {"tokenizer.ggml.tokens", Value::strings({"a", "b", "c"})},
                         {"tokenizer.ggml.scores", Value::f32s({0.5f, 0.25f})},
                         {"general.name", Value::string("ignored")}}),
                   all});
  // The two keys share only the suffix ".context_length". The prefix is not compared with the
  // architecture, so the second value, 224, replaces 4096.
  cases.push_back({"last occurrence wins",
                   with({{"llama.context_length", Value::u32(4096)}, {"clip.vision.context_length", Value::u32(224)}}),
                   ctx224});
  cases.push_back({"float context length skipped", with({{"llama.context_length", Value::f32(4096)}}), M{}});
  // A negative value is neither skipped nor wrapped to a large unsigned number: the field ends up
  // set, to 0.
  cases.push_back({"negative pooling type is 0", with({{"bert.pooling_type", Value::i32(-1)}}), pool0});
  // 5,000,000,000 does not fit in 32 bits. The field must end up empty: not 4096 left from the
  // earlier key, and not 705,032,704, which cutting the value to 32 bits would give.
  cases.push_back({"context length above 32 bits clears the field",
                   with({{"llama.context_length", Value::u32(4096)}, {"qwen.context_length", Value::u64(5'000'000'000)}}),
                   M{}});
  cases.push_back({"architecture of the wrong type skipped", with({{"general.architecture", Value::i32(7)}}), M{}});
  cases.push_back({"bool field of the wrong type skipped", with({{"clip.has_vision_encoder", Value::u8(1)}}), M{}});
  cases.push_back({"named template skipped",
                   with({{"tokenizer.chat_template.tool_use", Value::string("{{ tools }}")}}), M{}});
  // The first key has an underscore before "context_length" and the second has nothing before it,
  // so neither ends in ".context_length".
  cases.push_back({"suffix needs its dot", with({{"llama.max_context_length", Value::u32(9)},
                                                 {"context_length", Value::u32(9)}}), M{}});
  cases.push_back({"invalid UTF-8 replaced", with({{"general.architecture", Value::string("ll\xFFma")}}), lossy});
  // Nesting is refused by the element type alone. The next case has no elements to walk, yet it
  // too fails the whole file instead of being skipped.
  cases.push_back({"array of arrays",
                   with({{"tokenizer.odd", Value::array(ValueType::Array, {Value::u32s({1, 2})})}}), std::nullopt});
  cases.push_back({"empty array of arrays",
                   with({{"tokenizer.odd", Value::array(ValueType::Array, {})}}), std::nullopt});

  for (auto& c : cases) {
    auto p = write("case.gguf", c.writer);
    // All cases reuse one path. Two files of equal size written within one clock tick would look
    // unchanged, and the earlier case's result would be served for the later one.
    gguf::detail::clear_meta_cache();
    EXPECT_EQ(gguf::read_meta(p), c.want) << c.name;
  }
}

TEST_F(GgufRead, DamagedFilesGiveNothingAndSayWhy) {
  // The key a.count is 7 bytes long and is followed by a 4-byte type and the 1-byte value. Cutting
  // at type_at + 4 therefore keeps the type and loses the value, and writing at type_at changes
  // the type's lowest byte.
  auto good = with({{"general.architecture", Value::string("llama")}, {"a.count", Value::u8(1)}}).to_bytes();
  // The file ends in alignment padding; find the last value by its key.
  const size_t type_at = good.find("a.count") + 7;
  const std::string cut = "its header is damaged or cut short";
  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;
    std::string why;
  } cases[] = {
      {"wrong magic", [](std::string b) { b[3] = 'X'; return b; }, "it is not a GGUF file"},
      {"short read", [&](std::string b) { return b.substr(0, type_at + 4); }, cut},
      {"only magic", [](std::string b) { return b.substr(0, 4); }, cut},
      {"unknown type", [&](std::string b) { b[type_at] = 13; return b; }, cut},
      {"empty file", [](std::string) { return std::string(); }, "it is not a GGUF file"},
      {"first version", [](std::string b) { b[4] = 1; return b; }, "its GGUF version 1 is not supported"},
  };
  // The same path is rewritten each time without clearing the cache, which works because a failed
  // read leaves no entry. Each damage function takes its string by value, so good stays intact for
  // the next case.
  for (const auto& c : cases) {
    auto p = write_file(tmp / "bad.gguf", c.damage(good));
    EXPECT_EQ(gguf::read_meta(p), std::nullopt) << c.name;
    EXPECT_EQ(gguf::header_problem(p), c.why) << c.name;
  }
  EXPECT_EQ(gguf::header_problem(write_file(tmp / "good.gguf", good)), std::nullopt);
  EXPECT_EQ(gguf::read_meta(tmp / "missing.gguf"), std::nullopt);
  EXPECT_EQ(gguf::header_problem(tmp / "missing.gguf"), std::string(std::strerror(ENOENT)));
  EXPECT_EQ(gguf::read_meta(tmp.path()), std::nullopt);
  EXPECT_EQ(gguf::header_problem(tmp.path()), "it is not a regular file");
  // A named pipe gives nothing at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((tmp / "pipe.gguf").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, so a reader
  // that did that would hang the test here.
  EXPECT_EQ(gguf::read_meta(tmp / "pipe.gguf"), std::nullopt);
  EXPECT_EQ(gguf::header_problem(tmp / "pipe.gguf"), "it is not a regular file");
  // good.gguf went through header_problem alone, so this also shows that explaining a file stores
  // nothing.
  EXPECT_EQ(gguf::detail::meta_cache_size(), 0u);
}

TEST_F(GgufRead, ArraySizeOverflowGivesNothing) {
  // An empty UINT64 array whose count is patched to 2^61: count times 8 wraps to 0, so a
  // reader that does not check would carry on and read the next key.
  auto bytes = with({{"tokenizer.big", Value::array(ValueType::UInt64, {})},
                     {"general.architecture", Value::string("llama")}})
                   .to_bytes();
  // The key's 13 bytes and two 4-byte types put the count 21 bytes after the key's start. It is
  // copied in the host's byte order, which matches the file on little-endian machines.
  const std::uint64_t count = 1ull << 61;
  // After the key come the value type and the element type, then the count.
  std::memcpy(bytes.data() + bytes.find("tokenizer.big") + 13 + 4 + 4, &count, 8);
  EXPECT_EQ(gguf::read_meta(write_file(tmp / "o.gguf", bytes)), std::nullopt);
}

TEST_F(GgufRead, DeclaredLengthsBeyondTheFileAreRefusedBeforeAnyMemoryIsTaken) {
  auto le = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  // The fixed header is 24 bytes: magic 4, version 4, tensor count 8, key-value count 8. It
  // announces no tensors and one key-value pair.
  const std::string head = std::string("GGUF") + le(std::uint32_t{3}) + le(std::uint64_t{0}) + le(std::uint64_t{1});
  auto pad = [](std::string b) {
    b.resize(100, 'x');
    return b;
  };
  const std::string key = "tokenizer.chat_template";
  // The 64 MiB lengths sit exactly at the cap, which a real text may reach, so the cap alone
  // cannot refuse them; they must be compared with the bytes the file has. The longest prefix is
  // 67 bytes, leaving 33 of filler.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"key of 64 MiB", pad(head + le(std::uint64_t{gguf::kMaxTextBytes}))},
      {"kept text of 64 MiB", pad(head + le(std::uint64_t{key.size()}) + key + le(std::uint32_t{8}) +
                                  le(std::uint64_t{gguf::kMaxTextBytes}))},
      {"skipped text of 2^62 bytes",
       pad(head + le(std::uint64_t{3}) + "a.b" + le(std::uint32_t{8}) + le(std::uint64_t{1} << 62))},
      {"strings array of 2^40", pad(head + le(std::uint64_t{3}) + "a.b" + le(std::uint32_t{9}) + le(std::uint32_t{8}) +
                                    le(std::uint64_t{1} << 40))},
  };
  // ru_maxrss is the peak of the whole process and never falls, so the difference shows only
  // growth beyond any earlier peak. The tests that hold 70 MB strings come after this one; run
  // before it in the same process, they would hide such growth.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const auto& c : cases) {
    ASSERT_EQ(c.bytes.size(), 100u) << c.name;
    EXPECT_EQ(gguf::read_meta(write_file(tmp / "bogus.gguf", c.bytes)), std::nullopt) << c.name;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The read buffer is 1 MiB; a reader that trusts the header zero-fills 64 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB of peak memory for 100-byte files";
}

TEST_F(GgufRead, TextCapAppliesToKeptTextsOnly) {
  // 70,000,000 is above 64 MiB, which is 67,108,864. As general.name the text is passed over, and
  // the architecture after it must still be found.
  const std::string huge(70'000'000, 'x');
  EXPECT_EQ(arch_of(write("skipped.gguf", with({{"general.name", Value::string(huge)},
                                                 {"general.architecture", Value::string("llama")}}))),
            "llama");
  // An oversized text in a kept field fails the whole read; the field is not merely left empty.
  EXPECT_EQ(gguf::read_meta(write("kept.gguf", with({{"tokenizer.chat_template", Value::string(huge)}}))),
            std::nullopt);
  // Exactly at the cap is accepted.
  auto at_cap = gguf::read_meta(
      write("cap.gguf", with({{"tokenizer.chat_template", Value::string(std::string(gguf::kMaxTextBytes, 't'))}})));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->chat_template->size(), gguf::kMaxTextBytes);
}

TEST_F(GgufRead, LargeTokenizerArrayIsReadThrough) {
  std::vector<std::string> vocab;
  // With their 8-byte lengths these strings take 2,438,890 bytes, more than the read buffer holds,
  // so some entries span a refill. The context length comes last and is right only if both arrays
  // were passed over to the exact byte.
  for (int i = 0; i < 150'000; ++i) vocab.push_back("tok" + std::to_string(i));
  auto p = write("vocab.gguf", with({{"tokenizer.ggml.tokens", Value::strings(vocab)},
                                      {"tokenizer.ggml.token_type", Value::i32s(std::vector<int32_t>(150'000, 1))},
                                      {"llama.context_length", Value::u32(32768)}}));
  auto m = gguf::read_meta(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->context_length, 32768u);
}

TEST_F(GgufRead, LinksAreFollowed) {
  auto p = write("real.gguf", with({{"general.architecture", Value::string("llama")}}));
  fs::create_symlink(p, tmp / "link.gguf");
  EXPECT_EQ(arch_of(tmp / "link.gguf"), "llama");
}

using GgufCache = Fixture;

TEST_F(GgufCache, UnchangedFileIsReadOnceAndChangesAreSeen) {
  auto p = write("m.gguf", with({{"general.architecture", Value::string("llama")}}));
  // The count is compared with a starting value, so reads made by earlier tests do not matter.
  const auto reads = gguf::detail::header_reads();
  EXPECT_EQ(arch_of(p), "llama");
  EXPECT_EQ(arch_of(p), "llama");
  EXPECT_EQ(gguf::detail::header_reads(), reads + 1);  // opened once
  // "gemma" is as long as "llama", so the size stays the same as well as the time.
  rewrite_keeping_mtime(p, with({{"general.architecture", Value::string("gemma")}}).to_bytes());
  EXPECT_EQ(arch_of(p), "llama");  // served from the cache
  // The file now holds "gemma", so "llama" can only come from the entry stored under the other
  // spelling.
  EXPECT_EQ(arch_of(tmp / "./m.gguf"), "llama");  // same path, compared by components
  // This time lies far in the past: any difference in modification time counts, not just a newer
  // one.
  set_mtime(p, 1'000'000);
  EXPECT_EQ(arch_of(p), "gemma");
  // A size change alone also makes it read again.
  rewrite_keeping_mtime(p, with({{"general.architecture", Value::string(std::string(100, 'q'))}}).to_bytes());
  EXPECT_EQ(arch_of(p), std::string(100, 'q'));
}

TEST_F(GgufCache, FailedParseIsNeverCached) {
  auto good = with({{"general.architecture", Value::string("llama")}}).to_bytes();
  std::string bad = good;
  // Changing one byte in place keeps the size equal to that of good, so a remembered failure would
  // still match after the rewrite below.
  bad[0] = 'X';
  auto p = write_file(tmp / "m.gguf", bad);
  EXPECT_EQ(gguf::read_meta(p), std::nullopt);
  rewrite_keeping_mtime(p, good);
  EXPECT_EQ(arch_of(p), "llama");
}

TEST_F(GgufCache, EmptiedWholeWhenFull) {
  std::vector<fs::path> files;
  // The loop runs to kCacheCapacity inclusive and so makes one file more than the cache can hold.
  for (size_t i = 0; i <= gguf::kCacheCapacity; ++i)
    files.push_back(write("f" + std::to_string(i) + ".gguf", with({{"general.architecture", Value::string("a0")}})));
  for (size_t i = 0; i < gguf::kCacheCapacity; ++i) ASSERT_EQ(arch_of(files[i]), "a0");
  EXPECT_EQ(gguf::detail::meta_cache_size(), gguf::kCacheCapacity);
  rewrite_keeping_mtime(files[0], with({{"general.architecture", Value::string("a1")}}).to_bytes());
  EXPECT_EQ(arch_of(files[0]), "a0");  // still cached
  EXPECT_EQ(arch_of(files.back()), "a0");  // the 257th empties the cache first
  EXPECT_EQ(gguf::detail::meta_cache_size(), 1u);
  // The rewritten content appears only now, which shows that the first file's entry went when the
  // cache was emptied.
  EXPECT_EQ(arch_of(files[0]), "a1");
}

TEST_F(GgufCache, HugeTemplatesAreNotPinned) {
  const std::string big(gguf::kMaxCachedTextBytes + 1, 't');
  auto p = write("big.gguf", with({{"tokenizer.chat_template", Value::string(big)},
                                    {"general.architecture", Value::string("llama")}}));
  // The bound limits what is remembered, not what is read: the file parses normally and just
  // leaves no entry.
  EXPECT_EQ(arch_of(p), "llama");
  EXPECT_EQ(gguf::detail::meta_cache_size(), 0u);
  // Just under the bound is cached as usual.
  const std::string fits(gguf::kMaxCachedTextBytes - 5, 't');
  // With the five letters of "llama" the texts come to exactly kMaxCachedTextBytes.
  write("fits.gguf", with({{"tokenizer.chat_template", Value::string(fits)}, {"general.architecture", Value::string("llama")}}));
  EXPECT_EQ(arch_of(tmp / "fits.gguf"), "llama");
  EXPECT_EQ(gguf::detail::meta_cache_size(), 1u);
}

TEST(GgufFacts, EmbeddingAndToolsTables) {
  auto meta = [](std::optional<std::string> arch, std::optional<uint32_t> pooling) {
    gguf::GgufMeta m;
    m.architecture = std::move(arch);
    m.pooling_type = pooling;
    return m;
  };
  // Either sign is enough: "llama" turns on its pooling type, while "bert" counts even with
  // pooling type 0. Names are case-sensitive, and "bert-large" shows that starting with "bert"
  // does not suffice.
  struct Case {
    gguf::GgufMeta m;
    bool embedding;
  } embedding_cases[] = {
      {meta("nomic-bert", std::nullopt), true},  {meta("Bert", std::nullopt), false},
      {meta("llama", 1), true},                  {meta("llama", 0), false},
      {meta("bert", 0), true},                   {meta(std::nullopt, std::nullopt), false},
      {meta("gemma-embedding", std::nullopt), true}, {meta("jina-bert-v3", std::nullopt), true},
      {meta("bert-large", std::nullopt), false},
  };
  for (const auto& c : embedding_cases)
    EXPECT_EQ(gguf::is_embedding_model(c.m), c.embedding) << c.m.architecture.value_or("<none>");

  auto tmpl = [](std::optional<std::string> t) {
    gguf::GgufMeta m;
    m.chat_template = std::move(t);
    return m;
  };
  EXPECT_TRUE(gguf::template_supports_tools(tmpl("{% if tools %}")));
  // The capital T does not match, and a missing template below counts as no tool support.
  EXPECT_FALSE(gguf::template_supports_tools(tmpl("Tools: none")));
  EXPECT_FALSE(gguf::template_supports_tools(tmpl(std::nullopt)));
}
