#pragma once

#include <korvelith_core/uuid.hpp>

namespace korvelith_lib {

// Random names for temporary files.
using korvelith_core::uuid_v4;

}  // namespace korvelith_lib
