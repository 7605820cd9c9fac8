#pragma once

// Writes GGUF files (version 3 by default) for tests and for the tiny model generator.
// Exact to the format: little-endian header "GGUF", u32 version, u64 tensor count, u64
// key-value count; strings as u64 length + bytes; arrays as u32 element type + u64 count +
// elements (an array of arrays repeats that per element); tensor infos; then the tensor
// data, every tensor starting at a multiple of `general.alignment` (32 unless set).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tiny_gguf {

// Metadata value types, numbered as in the file.
enum class ValueType : uint32_t {
  UInt8 = 0,
  Int8 = 1,
  UInt16 = 2,
  Int16 = 3,
  UInt32 = 4,
  Int32 = 5,
  Float32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  UInt64 = 10,
  Int64 = 11,
  Float64 = 12,
};

// Tensor element types (ggml's numbering) the writer knows the block sizes of.
enum class TensorType : uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
};

class Value;

struct ArrayValue {
  ValueType element_type;
  std::vector<Value> items;
};

class Value {
 public:
  // The alternatives sit in the order of ValueType, so index() is the type tag.
  using Storage = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool,
                               std::string, ArrayValue, uint64_t, int64_t, double>;

  static Value u8(uint8_t v) { return Value(Storage(std::in_place_index<0>, v)); }
  static Value i8(int8_t v) { return Value(Storage(std::in_place_index<1>, v)); }
  static Value u16(uint16_t v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value i16(int16_t v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value u32(uint32_t v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value i32(int32_t v) { return Value(Storage(std::in_place_index<5>, v)); }
  static Value f32(float v) { return Value(Storage(std::in_place_index<6>, v)); }
  static Value boolean(bool v) { return Value(Storage(std::in_place_index<7>, v)); }
  static Value string(std::string v) { return Value(Storage(std::in_place_index<8>, std::move(v))); }
  static Value u64(uint64_t v) { return Value(Storage(std::in_place_index<10>, v)); }
  static Value i64(int64_t v) { return Value(Storage(std::in_place_index<11>, v)); }
  static Value f64(double v) { return Value(Storage(std::in_place_index<12>, v)); }

  // An array whose items all have `element_type` (throws std::invalid_argument otherwise).
  // Arrays of arrays are allowed; each inner array carries its own element type.
  static Value array(ValueType element_type, std::vector<Value> items);
  static Value strings(const std::vector<std::string>& items);
  static Value i32s(const std::vector<int32_t>& items);
  static Value u32s(const std::vector<uint32_t>& items);
  static Value f32s(const std::vector<float>& items);

  ValueType type() const { return static_cast<ValueType>(storage_.index()); }
  const Storage& storage() const { return storage_; }

 private:
  explicit Value(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

class GgufWriter {
 public:
  GgufWriter() = default;

  // Written as is, so tests can make files of versions a reader must refuse.
  GgufWriter& set_version(uint32_t version);

  // Key-values are written in the order added. A `general.alignment` of type uint32
  // changes the tensor data alignment (it must be a power of two).
  GgufWriter& add(std::string key, Value value);

  // dims are in ggml order: dims[0] is the number of elements in a row.
  GgufWriter& add_tensor(std::string name, std::vector<uint64_t> dims, std::span<const float> data);
  // Any element type, with its data as raw bytes. The size is checked against dims for the
  // types listed in TensorType; other numbers pass unchecked so tests can write odd files.
  GgufWriter& add_tensor_raw(std::string name, std::vector<uint64_t> dims, TensorType type,
                             std::string bytes);

  std::string to_bytes() const;
  // Throws std::runtime_error when the file cannot be written.
  void write_file(const std::filesystem::path& path) const;

  uint64_t alignment() const;

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    TensorType type;
    std::string bytes;
  };
  uint32_t version_ = 3;
  std::vector<std::pair<std::string, Value>> kvs_;
  std::vector<Tensor> tensors_;
};

}  // namespace tiny_gguf
