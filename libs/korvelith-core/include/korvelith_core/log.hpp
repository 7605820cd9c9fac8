#pragma once

#include <fmt/format.h>

#include <string_view>

namespace korvelith_core::log {

// Writes one line "[component] message" to standard error. Lines from several
// threads never interleave. Control characters in the message (but tabs) are written
// escaped, "\n", "\r", "\x1b", "\u009b", so outside text cannot forge or overwrite a
// line. Never pass a secret.
void line(std::string_view component, std::string_view message);
// The same for a line whose own prefix is not a component in brackets.
void plain(std::string_view message);

template <typename... Args>
void info(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  line(component, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvelith_core::log
