/*
 * Turns nodes of a parsed TOML document into typed values, or into a fault text that carries the
 * dotted key path, line and column. The `read` overloads share one contract: an absent key is
 * success, and `out` is written only once the value has passed its checks, so a fault leaves it as
 * it was. A fault text grows in steps: `found` describes the node, the decode helpers word the
 * complaint, and `fault` adds key and place. No state is kept between calls.
 */
#include "toml_read.hpp"

#include <korvelith_core/decode.hpp>

#include <algorithm>
#include <limits>

namespace korvelithd::detail {
namespace {

namespace decode = korvelith_core::decode;

std::string place(const toml::source_region& r) {
  return " at line " + std::to_string(r.begin.line) + ", column " + std::to_string(r.begin.column);
}

// Date, time and date-time nodes share the last return, since the other TOML types are tested
// before it.
std::string found(const toml::node& n) {
  if (auto s = n.as_string()) return "string " + decode::quote(s->get());
  if (auto i = n.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (auto f = n.as_floating_point()) return "floating point `" + decode::float_text(f->get()) + "`";
  if (auto b = n.as_boolean()) return b->get() ? "boolean `true`" : "boolean `false`";
  if (n.is_array()) return "sequence";
  if (n.is_table()) return "map";
  return "datetime";
}

std::string fault(const toml::node& n, const std::string& what, const std::string& shown, std::string_view key) {
  return what + " for key `" + key_path(shown, key) + "`" + place(n.source());
}

std::string bad_type(const toml::node& n, std::string_view expected, const std::string& shown, std::string_view key) {
  return fault(n, decode::invalid_type_text(found(n), expected), shown, key);
}

// A float such as 5.0 is a type fault, not rounded; an integer outside the range of `U` is a value
// fault.
template <class U>
std::expected<U, std::string> unsigned_at(const toml::node& n, std::string_view expected, const std::string& shown,
                                          std::string_view key) {
  auto i = n.as_integer();
  if (!i) return std::unexpected(bad_type(n, expected, shown, key));
  std::int64_t v = i->get();
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and pass it
  // as a u64. For u32, 4294967295 is accepted and 4294967296 refused.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
    return std::unexpected(fault(n, decode::invalid_value_text(found(n), expected), shown, key));
  return static_cast<U>(v);
}

}  // namespace

std::string parse_fault_text(const toml::parse_error& e) {
  return std::string(e.description()) + place(e.source());
}

// The test for empty is needed because `all_of` is true on an empty range. Spelled-out ranges keep
// the answer independent of the locale.
bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Quoting keeps a key that contains a dot apart from a nested path. An empty `shown` means the top
// level, so `port` gets no leading dot.
std::string key_path(const std::string& shown, std::string_view key) {
  std::string k = is_bare_key(key) ? std::string(key) : decode::quote(key);
  return shown.empty() ? k : shown + "." + k;
}

// The pointer borrows from `parent` and is valid only while that table lives. Null counts as
// success, so a caller checks for a fault first and then for null.
std::expected<const toml::table*, std::string> table_at(const toml::table& parent, std::string_view key,
                                                        const std::string& shown) {
  const toml::node* n = parent.get(key);
  if (!n) return nullptr;
  if (auto t = n->as_table()) return t;
  return std::unexpected(bad_type(*n, "a table", shown, key));
}

Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<std::uint32_t>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  auto v = unsigned_at<std::uint32_t>(*n, "u32", shown, key);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<std::uint64_t>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  auto v = unsigned_at<std::uint64_t>(*n, "u64", shown, key);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// The caller puts its default in `out` beforehand, and an absent key keeps it. The local optional
// selects the overload above, which does the checking.
Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::uint64_t& out) {
  std::optional<std::uint64_t> v;
  if (auto ok = read(t, key, shown, v); !ok) return ok;
  if (v) out = *v;
  return {};
}

Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<bool>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  auto b = n->as_boolean();
  if (!b) return std::unexpected(bad_type(*n, "a boolean", shown, key));
  out = b->get();
  return {};
}

Fault read(const toml::table& t, std::string_view key, const std::string& shown, bool& out) {
  std::optional<bool> v;
  if (auto ok = read(t, key, shown, v); !ok) return ok;
  if (v) out = *v;
  return {};
}

Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<std::string>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  auto s = n->as_string();
  if (!s) return std::unexpected(bad_type(*n, "a string", shown, key));
  out = s->get();
  return {};
}

Fault read(const toml::table& t, std::string_view key, const std::string& shown,
           std::optional<std::vector<std::string>>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  auto a = n->as_array();
  if (!a) return std::unexpected(bad_type(*n, "a sequence", shown, key));
  // Collected apart from `out`, so a bad element halfway leaves no partial list. An empty array
  // yields an empty list, which differs from the unset optional of an absent key.
  std::vector<std::string> items;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const toml::node& item = *a->get(i);
    auto s = item.as_string();
    // Names the element, counted from zero, and its own place: in `["a", 3]` the fault is at
    // `[1]`.
    if (!s)
      return std::unexpected(decode::invalid_type_text(found(item), "a string") + " for key `" +
                             key_path(shown, key) + "[" + std::to_string(i) + "]`" + place(item.source()));
    items.push_back(s->get());
  }
  out = std::move(items);
  return {};
}

Fault read(const toml::table& t, std::string_view key, const std::string& shown,
           std::optional<config::FlashAttn>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  auto s = n->as_string();
  if (!s) return std::unexpected(bad_type(*n, "a string", shown, key));
  auto v = config::parse_flash_attn(s->get());
  if (!v) return std::unexpected(fault(*n, v.error(), shown, key));
  out = *v;
  return {};
}

std::vector<std::string> keys_in_file_order(const toml::table& t) {
  std::vector<std::pair<toml::source_position, std::string>> keys;
  for (auto&& [k, v] : t) keys.emplace_back(k.source().begin, std::string(k.str()));
  // Line decides first, then column, so `{ b = 1, a = 2 }` on one line gives b, a.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
  });
  std::vector<std::string> out;
  for (auto& [pos, k] : keys) out.push_back(std::move(k));
  return out;
}

}  // namespace korvelithd::detail
