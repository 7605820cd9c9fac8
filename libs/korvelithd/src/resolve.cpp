#include "korvelithd/resolve.hpp"

#include <korvelith_core/catalog.hpp>
#include <korvelith_core/utf8.hpp>

namespace korvelithd::resolve {

std::vector<std::string_view> display_segments(std::string_view text) {
  constexpr std::string_view ending = ".gguf";
  if (text.ends_with(ending)) text.remove_suffix(ending.size());
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) break;
    out.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  // The shard base is always a prefix of the segment it came from.
  out.push_back(text.substr(0, korvelith_core::catalog::strip_shard_suffix(text).size()));
  return out;
}

std::vector<std::string> id_segments(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : display_segments(text)) out.push_back(korvelith_core::utf8::ascii_lower(piece));
  return out;
}

std::optional<std::size_t> segment_suffix_len(std::string_view requested, std::string_view name) {
  auto r = id_segments(requested);
  auto n = id_segments(name);
  if (r.size() > n.size()) return std::nullopt;
  std::size_t offset = n.size() - r.size();
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != n[offset + i]) return std::nullopt;
  return r.size();
}

}  // namespace korvelithd::resolve
