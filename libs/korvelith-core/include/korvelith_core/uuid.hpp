#pragma once

#include <string>

namespace korvelith_core {

// A random (version 4) UUID in its canonical form: 36 characters, lower-case hex digits
// in groups of 8, 4, 4, 4 and 12 joined by '-'.
std::string uuid_v4();

}  // namespace korvelith_core
