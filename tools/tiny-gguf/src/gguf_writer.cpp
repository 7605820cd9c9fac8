/*
 * Collects key-values and tensors in memory and turns them into one GGUF byte string. The add
 * methods check their input and throw before storing anything, so to_bytes() can write what it
 * holds without checking again. It emits the header, the key-values, the tensor infos and then the
 * padded data, and write_file() hands the result to write_bytes(). Tensor offsets are computed
 * before the data is appended, so both steps must round sizes the same way.
 */
#include "tiny_gguf/gguf_writer.hpp"

#include <fstream>
#include <stdexcept>

#include "tiny_gguf/bytes.hpp"

namespace tiny_gguf {

namespace {

void put_string(std::string& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  out += s;
}

void put_payload(std::string& out, const Value& v);

void put_array_body(std::string& out, const ArrayValue& a) {
  put<uint32_t>(out, static_cast<uint32_t>(a.element_type));
  put<uint64_t>(out, a.items.size());
  // An item that is itself an array comes back here through put_payload and writes its own element
  // type and count.
  for (const auto& item : a.items) put_payload(out, item);
}

// The value without its own type tag: a key-value and an array element are tagged by
// their container.
void put_payload(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          put_string(out, x);
        } else if constexpr (std::is_same_v<T, ArrayValue>) {
          put_array_body(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          put<uint8_t>(out, x ? 1 : 0);
        } else {
          put<T>(out, x);
        }
      },
      v.storage());
}

// At size 45 with alignment 32 this adds 32 - 13 = 19 zero bytes, reaching 64. The outer remainder
// makes an already aligned size add 0 rather than 32.
void pad_to(std::string& out, uint64_t alignment) {
  out.append((alignment - out.size() % alignment) % alignment, '\0');
}

// Bytes per block and elements per block, or {0, 0} for a number we do not know.
std::pair<uint64_t, uint64_t> block_of(TensorType t) {
  switch (t) {
    case TensorType::F32: return {4, 1};
    case TensorType::F16: return {2, 1};
    case TensorType::Q4_0: return {18, 32};
    case TensorType::Q4_1: return {20, 32};
    case TensorType::Q5_0: return {22, 32};
    case TensorType::Q5_1: return {24, 32};
    case TensorType::Q8_0: return {34, 32};
  }
  // Reached by numbers cast to TensorType that it does not list; add_tensor_raw takes the zero
  // block size as a sign to skip its size check.
  return {0, 0};
}

}  // namespace

// An empty list passes with any element type, which is still written to the file.
Value Value::array(ValueType element_type, std::vector<Value> items) {
  for (const auto& item : items)
    if (item.type() != element_type)
      throw std::invalid_argument("GGUF array items must all have the array's element type");
  return Value(Storage(std::in_place_index<9>, ArrayValue{element_type, std::move(items)}));
}

Value Value::strings(const std::vector<std::string>& items) {
  std::vector<Value> v;
  v.reserve(items.size());
  for (const auto& s : items) v.push_back(string(s));
  return array(ValueType::String, std::move(v));
}

Value Value::i32s(const std::vector<int32_t>& items) {
  std::vector<Value> v;
  v.reserve(items.size());
  for (auto x : items) v.push_back(i32(x));
  return array(ValueType::Int32, std::move(v));
}

Value Value::u32s(const std::vector<uint32_t>& items) {
  std::vector<Value> v;
  v.reserve(items.size());
  for (auto x : items) v.push_back(u32(x));
  return array(ValueType::UInt32, std::move(v));
}

Value Value::f32s(const std::vector<float>& items) {
  std::vector<Value> v;
  v.reserve(items.size());
  for (auto x : items) v.push_back(f32(x));
  return array(ValueType::Float32, std::move(v));
}

GgufWriter& GgufWriter::set_version(uint32_t version) {
  version_ = version;
  return *this;
}

GgufWriter& GgufWriter::add(std::string key, Value value) {
  if (key == "general.alignment" && value.type() == ValueType::UInt32) {
    auto a = std::get<uint32_t>(value.storage());
    // A power of two shares no bit with the number below it: 32 & 31 is 0, but 48 & 47 is 32 and
    // is refused. Zero needs its own test because it would pass this one.
    if (a == 0 || (a & (a - 1)) != 0)
      throw std::invalid_argument("general.alignment must be a power of two");
  }
  kvs_.emplace_back(std::move(key), std::move(value));
  return *this;
}

GgufWriter& GgufWriter::add_tensor(std::string name, std::vector<uint64_t> dims,
                                   std::span<const float> data) {
  std::string bytes(data.size_bytes(), '\0');
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(bytes.data(), data.data(), data.size_bytes());
  return add_tensor_raw(std::move(name), std::move(dims), TensorType::F32, std::move(bytes));
}

GgufWriter& GgufWriter::add_tensor_raw(std::string name, std::vector<uint64_t> dims,
                                       TensorType type, std::string bytes) {
  auto [block_bytes, block_elems] = block_of(type);
  if (block_bytes != 0) {
    uint64_t n = 1;
    for (auto d : dims) n *= d;
    // Rows must be whole blocks. For Q4_0 with dims {64, 2}, 128 elements make 4 blocks of 18
    // bytes, so exactly 72 bytes are expected.
    if ((!dims.empty() && dims[0] % block_elems != 0) || n / block_elems * block_bytes != bytes.size())
      throw std::invalid_argument("tensor " + name + ": data size does not match its dimensions");
  }
  tensors_.push_back({std::move(name), std::move(dims), type, std::move(bytes)});
  return *this;
}

uint64_t GgufWriter::alignment() const {
  // If the key was added more than once, the first uint32 entry decides. One of another type is
  // written to the file but has no effect here.
  for (const auto& [key, value] : kvs_)
    if (key == "general.alignment" && value.type() == ValueType::UInt32)
      return std::get<uint32_t>(value.storage());
  return 32;
}

std::string GgufWriter::to_bytes() const {
  const uint64_t align = alignment();
  std::string out = "GGUF";
  put<uint32_t>(out, version_);
  put<uint64_t>(out, tensors_.size());
  put<uint64_t>(out, kvs_.size());
  for (const auto& [key, value] : kvs_) {
    put_string(out, key);
    put<uint32_t>(out, static_cast<uint32_t>(value.type()));
    put_payload(out, value);
  }
  // Offsets count from the start of the tensor data, not of the file.
  uint64_t offset = 0;
  for (const auto& t : tensors_) {
    put_string(out, t.name);
    put<uint32_t>(out, static_cast<uint32_t>(t.dims.size()));
    for (auto d : t.dims) put<uint64_t>(out, d);
    put<uint32_t>(out, static_cast<uint32_t>(t.type));
    put<uint64_t>(out, offset);
    // Rounds up to the alignment: with 32, a tensor of 100 bytes moves the next offset by 128.
    // This must match the padding added after each tensor below.
    offset += (t.bytes.size() + align - 1) / align * align;
  }
  // Aligns the start of the data even when there are no tensors. pad_to measures from the start of
  // the file, so the relative offsets hold only because the data begins on a multiple.
  pad_to(out, align);
  for (const auto& t : tensors_) {
    out += t.bytes;
    pad_to(out, align);
  }
  return out;
}

void GgufWriter::write_file(const std::filesystem::path& path) const { write_bytes(path, to_bytes()); }

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the single check after it catches a failed open, write or
  // flush.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tiny_gguf
