/*
 * Compares the GGUF writer's output with bytes laid out by hand, then checks the tiny model built
 * on top of it. The writer tests cover the exact encoding of metadata, the placement of tensor
 * data and the input that must be refused. The model tests cover the byte-to-token mapping, the
 * file size and the dependence on the seed. Most of them work in memory through to_bytes; only the
 * last one writes files, into a temporary directory.
 */
#include "tiny_gguf/gguf_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

using tiny_gguf::GgufWriter;
using tiny_gguf::Value;
using tiny_gguf::ValueType;

namespace {

// Builds expected bytes field by field, independently of the writer's helpers.
struct Bytes {
  std::string s;
  // Callers name T explicitly because it sets the field width: a plain num(3) would append a
  // four-byte int even where the format wants a u64. The bytes are copied in the host's order, so
  // the expected values hold on a little-endian machine.
  template <typename T>
  Bytes& num(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    s.append(b, sizeof v);
    return *this;
  }
  Bytes& str(const std::string& v) {
    num<uint64_t>(v.size());
    s += v;
    return *this;
  }
  Bytes& raw(const std::string& v) {
    s += v;
    return *this;
  }
  Bytes& zeros(size_t n) {
    s.append(n, '\0');
    return *this;
  }
};

}  // namespace

TEST(GgufWriter, WritesHeaderScalarsAndNestedArraysExactly) {
  GgufWriter w;
  w.add("a", Value::u8(7))
      .add("b", Value::boolean(true))
      .add("c", Value::f64(0.5))
      .add("d", Value::strings({"x", "yz"}))
      .add("e", Value::array(ValueType::Array, {Value::i32s({-1}), Value::strings({})}));
  Bytes want;
  // Magic, version 3, no tensors, five metadata entries.
  want.raw("GGUF").num<uint32_t>(3).num<uint64_t>(0).num<uint64_t>(5);
  want.str("a").num<uint32_t>(0).num<uint8_t>(7);
  want.str("b").num<uint32_t>(7).num<uint8_t>(1);
  want.str("c").num<uint32_t>(12).num<double>(0.5);
  // An array is type 9, then its element type (8, string), its count and the bare elements.
  want.str("d").num<uint32_t>(9).num<uint32_t>(8).num<uint64_t>(2).str("x").str("yz");
  // The elements of the outer array are arrays themselves, so each one repeats an element type and
  // a count, even the empty one.
  want.str("e").num<uint32_t>(9).num<uint32_t>(9).num<uint64_t>(2);
  want.num<uint32_t>(5).num<uint64_t>(1).num<int32_t>(-1);
  want.num<uint32_t>(8).num<uint64_t>(0);
  // The outer remainder turns a full unit into none: 40 bytes get 24 of padding, 64 get 0 and not
  // 32.
  want.zeros((32 - want.s.size() % 32) % 32);
  EXPECT_EQ(w.to_bytes(), want.s);
}

TEST(GgufWriter, AlignsTensorDataToGeneralAlignment) {
  // Zero means that the key is left out, which must give the default of 32.
  for (uint32_t align : {0u, 64u}) {
    SCOPED_TRACE(align);
    GgufWriter w;
    if (align != 0) w.add("general.alignment", Value::u32(align));
    const uint64_t a = align ? align : 32;
    const std::vector<float> t1{1, 2, 3}, t2{4};
    w.add_tensor("t1", {3}, t1).add_tensor("t2", {1, 1}, t2);
    const std::string bytes = w.to_bytes();

    Bytes info;
    // Name, dimension count, dimensions, type 0 (f32), then the offset, which counts from the
    // start of the tensor data and not of the file.
    info.str("t1").num<uint32_t>(1).num<uint64_t>(3).num<uint32_t>(0).num<uint64_t>(0);
    info.str("t2").num<uint32_t>(2).num<uint64_t>(1).num<uint64_t>(1).num<uint32_t>(0);
    info.num<uint64_t>(a);  // t1 takes 12 bytes, padded to one alignment unit
    const auto at = bytes.find(info.s);
    ASSERT_NE(at, std::string::npos);
    // Rounds the end of the tensor infos up to the alignment: with a = 32, an end at 100 gives 131
    // / 32 * 32 = 128.
    const uint64_t data_start = (at + info.s.size() + a - 1) / a * a;
    // The 4 bytes of t2 are padded as well, so the data takes two whole units.
    ASSERT_EQ(bytes.size(), data_start + 2 * a);
    float got[3];
    std::memcpy(got, bytes.data() + data_start, sizeof got);
    EXPECT_EQ(got[2], 3.0f);
    float got2;
    std::memcpy(&got2, bytes.data() + data_start + a, sizeof got2);
    EXPECT_EQ(got2, 4.0f);
  }
}

TEST(GgufWriter, RefusesInconsistentInput) {
  EXPECT_THROW(Value::array(ValueType::Int32, {Value::u32(1)}), std::invalid_argument);
  GgufWriter w;
  // 48 is a multiple of 8 but not a power of two.
  EXPECT_THROW(w.add("general.alignment", Value::u32(48)), std::invalid_argument);
  const std::vector<float> two{1, 2};
  EXPECT_THROW(w.add_tensor("t", {3}, two), std::invalid_argument);
  // Q8_0 packs 32 values into a 34-byte block, so 16 values cannot fill one although the byte
  // count fits.
  EXPECT_THROW(w.add_tensor_raw("q", {16}, tiny_gguf::TensorType::Q8_0, std::string(34, '\0')),
               std::invalid_argument);
  EXPECT_NO_THROW(
      w.add_tensor_raw("q", {32}, tiny_gguf::TensorType::Q8_0, std::string(34, '\0')));
}

TEST(TinyModel, ByteTokensFollowGpt2Mapping) {
  EXPECT_EQ(tiny_gguf::gpt2_byte_token('A'), "A");
  // The 32 bytes below the space are all moved, so it lands at 0x100 + 32.
  EXPECT_EQ(tiny_gguf::gpt2_byte_token(' '), "\xC4\xA0");     // U+0120
  EXPECT_EQ(tiny_gguf::gpt2_byte_token(0), "\xC4\x80");       // U+0100
  EXPECT_EQ(tiny_gguf::gpt2_byte_token(0xAD), "\xC5\x83");    // U+0143, the last moved byte
  // Printable, so it keeps its code point U+00FF, which still takes two bytes in UTF-8.
  EXPECT_EQ(tiny_gguf::gpt2_byte_token(0xFF), "\xC3\xBF");
}

TEST(TinyModel, IsDeterministicAndAboutHalfAMegabyte) {
  korvelith_testing::TempDir dir;
  tiny_gguf::make_tiny_model(dir / "a.gguf");
  tiny_gguf::make_tiny_model(dir / "b.gguf");
  const auto a = korvelith_testing::read_file(dir / "a.gguf");
  EXPECT_EQ(a, korvelith_testing::read_file(dir / "b.gguf"));
  EXPECT_GT(a.size(), 400'000u);
  EXPECT_LT(a.size(), 600'000u);
  EXPECT_NE(a, tiny_gguf::tiny_model_writer(2).to_bytes());
}
