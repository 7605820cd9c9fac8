#pragma once

// Component-wise path comparison shared by the model-store modules: "." names and the
// empty name of a trailing slash do not count, so /a/./b/ and /a/b are the same path.

#include <filesystem>
#include <optional>
#include <vector>

namespace korvelith_core::detail {

inline std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// The rest of `path` after `prefix`, compared by whole components.
inline std::optional<std::vector<std::filesystem::path>> strip_prefix(const std::filesystem::path& path,
                                                                      const std::filesystem::path& prefix) {
  auto p = components(path), q = components(prefix);
  if (q.size() > p.size() || !std::equal(q.begin(), q.end(), p.begin())) return std::nullopt;
  return std::vector<std::filesystem::path>(p.begin() + static_cast<std::ptrdiff_t>(q.size()), p.end());
}

inline bool starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  return strip_prefix(path, prefix).has_value();
}

}  // namespace korvelith_core::detail
