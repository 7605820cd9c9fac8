#pragma once

// Reading a command's declared arguments from the page's JSON object. A command lists
// its parameters in declaration order; each is read under its camelCase key, and the
// first one that cannot be read ends the call with
//   invalid args `{key}` for command `{command}`: {reason}
// before the body runs.

#include "korvelith_core/decode.hpp"
#include "korvelith_lib/ipc/reply.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvelith_lib::ipc {

// A description of a JSON value for a reader's message: `string "a/b"`, `integer 5`, ...
std::string describe_json(const Json& value);
// "invalid type: {found}, expected {what}"
std::string invalid_type(const Json& found, std::string_view what);
// Strips the JSON library's "[json.exception.*] " prefix from its message.
std::string json_library_message(std::string_view what);

// Decode<T>::from reads one value of type T, or says why it cannot. Specialise it (or
// give T an nlohmann from_json) for a record argument.
template <typename T, typename = void>
struct Decode {
  static std::expected<T, std::string> from(const Json& value) {
    try {
      return value.get<T>();
    } catch (const std::exception& e) {
      return std::unexpected(json_library_message(e.what()));
    }
  }
};

// A record, enumeration or tagged union declared for korvelith_core::decode reads as it
// does from a request body: the same rules and texts, with the path but no position.
template <typename T>
struct Decode<T, std::enable_if_t<korvelith_core::decode::Declared<T>>> {
  static std::expected<T, std::string> from(const Json& value) {
    auto v = korvelith_core::decode::from_value<T>(value);
    if (!v) return std::unexpected(v.error().text());
    return std::move(*v);
  }
};

template <>
struct Decode<Json> {
  static std::expected<Json, std::string> from(const Json& value) { return value; }
};

template <>
struct Decode<std::string> {
  static std::expected<std::string, std::string> from(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static std::expected<bool, std::string> from(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
};

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "an integer";
}

// Integers must be JSON integers that fit the width: 1.5, 4096.0 and -1 for a u32 are
// refused, never truncated or wrapped.
template <typename T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> from(const Json& value) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v,
                                           integer_name<T>()));
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0)
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v,
                                             integer_name<T>()));
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v,
                                             integer_name<T>()));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v,
                                             integer_name<T>()));
      }
      return static_cast<T>(v);
    }
    return std::unexpected(invalid_type(value, integer_name<T>()));
  }
};

template <typename T>
struct Decode<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::expected<T, std::string> from(const Json& value) {
    constexpr std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";
    if (!value.is_number()) return std::unexpected(invalid_type(value, name));
    double v = value.get<double>();
    // Narrowing a double beyond the type's range is undefined, not infinity.
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max()))
      return std::unexpected(korvelith_core::decode::invalid_value_text(describe_json(value), name));
    return static_cast<T>(v);
  }
};

template <typename T>
struct Decode<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> from(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto v = Decode<T>::from(item);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <typename T>
struct Decode<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, std::string> from(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, item] : value.items()) {
      auto v = Decode<T>::from(item);
      if (!v) return std::unexpected(std::move(v.error()));
      out.emplace(k, std::move(*v));
    }
    return out;
  }
};

// Inside a record, an optional member may be null.
template <typename T>
struct Decode<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> from(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto v = Decode<T>::from(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

// Helpers for Decode specialisations of enumerations and records.

template <typename E>
struct EnumName {
  E value;
  std::string_view name;
};

// An enumeration written as one of its names, e.g. "kokoro"; any other name is refused.
template <typename E, std::size_t N>
std::expected<E, std::string> decode_enum(const Json& value, const EnumName<E> (&names)[N]) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i].name);
  if (!value.is_string()) return std::unexpected(invalid_type(value, expected));
  const auto& text = value.template get_ref<const std::string&>();
  for (const auto& n : names)
    if (n.name == text) return n.value;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// A required member of a record argument.
template <typename T>
std::expected<T, std::string> field(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::unexpected(invalid_type(record, "a map"));
  auto it = record.find(key);
  if (it == record.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return Decode<T>::from(*it);
}

// An optional member of a record argument: absent or null is std::nullopt.
template <typename T>
std::expected<std::optional<T>, std::string> optional_field(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::unexpected(invalid_type(record, "a map"));
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<T>{};
  auto v = Decode<T>::from(*it);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// A page-created channel: the core keeps it and sends messages through it to the page's
// callback for as long as it likes.
class Channel {
 public:
  Channel() = default;
  Channel(std::string id, std::function<void(const Json&)> send)
      : id_(std::move(id)), send_(std::make_shared<std::function<void(const Json&)>>(std::move(send))) {}

  const std::string& id() const { return id_; }
  void send(const Json& message) const {
    if (send_ && *send_) (*send_)(message);
  }

 private:
  std::string id_;
  std::shared_ptr<std::function<void(const Json&)>> send_;
};

// Turns the value a page passed for a channel argument into a channel; none when the
// value is not a channel of this transport.
using ChannelOpener = std::function<std::optional<Channel>(const Json& value)>;



// Parameter kinds. Use the factory functions below in a command's installation.
template <typename T>
struct RequiredArg {
  using type = T;
  std::string_view key;
};
template <typename T>
struct OptionalArg {
  using type = std::optional<T>;
  std::string_view key;
};
template <typename T>
struct StateArg {
  using type = std::shared_ptr<T>;
  std::string_view field;
};
struct ChannelArg {
  using type = Channel;
  std::string_view key;
};

// A required JSON argument; for T = Json ("any"), null is accepted as a value.
template <typename T>
RequiredArg<T> arg(std::string_view key) { return {key}; }
// An optional JSON argument: absent or null gives std::nullopt.
template <typename T>
OptionalArg<T> opt(std::string_view key) { return {key}; }
// A shared state object registered in AppState (never read from the JSON).
template <typename T>
StateArg<T> state(std::string_view field) { return {field}; }
// A page-created channel under `key`.
inline ChannelArg channel(std::string_view key) { return {key}; }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view field, std::string_view command);

}  // namespace korvelith_lib::ipc
