#include "korvelith_core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

namespace korvelith_core::json {

namespace {

// Keys of one ordered object are checked for repeats in a hash set: the ordered map
// itself finds a key by walking all of them. The seed is random per process, so a
// sender cannot prepare keys that all land in one bucket.
struct SeededHash {
  std::size_t operator()(const std::string& s) const noexcept { return std::_Hash_bytes(s.data(), s.size(), seed); }
  static inline const std::size_t seed = [] {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  }();
};

// Builds the value from nlohmann's SAX events, so every bound is checked before the part
// that breaks it is built. Members are appended without a search: a repeat has already
// been caught by then.
template <typename J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using object_t = typename J::object_t;
  using array_t = typename J::array_t;

  Builder(const Limits& limits, bool refuse_duplicates) : limits_(limits), refuse_duplicates_(refuse_duplicates) {}

  bool null() { return place(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return place(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return place(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return place(J(v)) != nullptr; }
  bool string(string_t& v) { return place(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return place(J::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = frames_.back();
    if (++frame.members > limits_.max_members)
      return fail("JSON object with more than " + std::to_string(limits_.max_members) + " members");
    auto& object = frame.container->template get_ref<object_t&>();
    if constexpr (kOrdered) {
      repeat_ = !frame.keys.insert(k).second;
    } else {
      repeat_ = object.find(k) != object.end();
    }
    if (repeat_ && refuse_duplicates_) return fail("duplicate key \"" + k + "\"");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  J& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr bool kOrdered = !std::is_same_v<J, Json>;
  using KeySet = std::conditional_t<kOrdered, std::unordered_set<std::string, SeededHash>, std::monostate>;
  struct Frame {
    J* container;
    std::size_t members = 0;
    [[no_unique_address]] KeySet keys{};
  };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Where the value goes: the root, the end of the open array, or the open object's
  // member under the last key. Containers are only ever added to while they are the
  // innermost open one, so the pointers kept in `frames_` stay valid.
  J* place(J&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *frames_.back().container;
    if (top.is_array()) {
      auto& array = top.template get_ref<array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = top.template get_ref<object_t&>();
    if (repeat_) {  // lax: the last of the repeats wins
      auto it = object.find(key_);
      it->second = std::move(v);
      return &it->second;
    }
    if constexpr (kOrdered) {
      object.emplace_back(std::move(key_), std::move(v));
      return &object.back().second;
    } else {
      return &object.emplace(std::move(key_), std::move(v)).first->second;
    }
  }

  bool open(J&& container) {
    if (frames_.size() >= limits_.max_depth)
      return fail("JSON nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    J* slot = place(std::move(container));
    frames_.push_back(Frame{slot});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  const Limits& limits_;
  const bool refuse_duplicates_;
  J root_;
  std::vector<Frame> frames_;
  string_t key_;
  bool repeat_ = false;
  std::string error_;
};

template <typename J>
std::expected<J, ParseError> parse_with(std::string_view text, const Limits& limits, bool refuse_duplicates) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(ParseError{"JSON text larger than " + std::to_string(limits.max_bytes) + " bytes"});
  // nlohmann's reader ends the text at a NUL byte, which would let anything after it pass.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    return std::unexpected(ParseError{"unexpected NUL byte at offset " +
                                      std::to_string(static_cast<const char*>(nul) - text.data())});
  Builder<J> builder(limits, refuse_duplicates);
  try {
    if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false))
      return std::unexpected(ParseError{builder.error().empty() ? "invalid JSON" : builder.error()});
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
  return std::move(builder.result());
}

}  // namespace

std::expected<Json, ParseError> parse_strict(std::string_view text, const Limits& limits) {
  return parse_with<Json>(text, limits, true);
}

std::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text, const Limits& limits) {
  return parse_with<OrderedJson>(text, limits, true);
}

std::expected<OrderedJson, ParseError> parse_arguments(std::string_view text) {
  return parse_strict_ordered(text, kArgumentLimits);
}

std::expected<Json, ParseError> parse(std::string_view text, const Limits& limits) {
  return parse_with<Json>(text, limits, false);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

double f32_number(float value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace korvelith_core::json
