#pragma once

// The layout of the generated asset table (see ui/scripts/embed-assets.mjs).

#include <cstddef>

namespace korvelith_lib::pages::embedded_data {

struct Entry {
  const char* path;
  std::size_t offset;  // into blob()
  std::size_t size;    // compressed
  const char* script_hashes;  // space-separated
};

const unsigned char* blob();
extern const Entry entries[];
extern const std::size_t entry_count;

}  // namespace korvelith_lib::pages::embedded_data
