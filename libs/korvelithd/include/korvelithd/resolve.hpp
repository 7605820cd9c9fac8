#pragma once

// How a requested model text is compared with a model's name: by trailing path
// segments, ignoring ASCII case, the ".gguf" ending and a shard suffix.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelithd::resolve {

// One trailing ".gguf" dropped, the rest split at every "/" (empty pieces kept), the last
// piece cut to its shard base ("m-00001-of-00002" → "m"). Never empty. Case as written.
std::vector<std::string_view> display_segments(std::string_view text);

// The display segments with ASCII letters lowered.
std::vector<std::string> id_segments(std::string_view text);

// The number of segments of `requested` when they equal the last segments of `name`;
// nothing when they do not (or `requested` has more segments).
std::optional<std::size_t> segment_suffix_len(std::string_view requested, std::string_view name);

}  // namespace korvelithd::resolve
