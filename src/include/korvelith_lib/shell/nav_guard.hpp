#pragma once

// The navigation guard: the app's web views only ever show the app's own pages. An
// ordinary web link goes to the owner's browser instead; anything else is refused.

#include <string_view>

namespace korvelith_lib::nav_guard {

enum class Decision {
  Allow,          // the app's own pages, about:blank
  OpenInBrowser,  // http(s) with a host: opened with the default handler, navigation refused
  Refuse,         // everything else, silently
};

Decision decide(std::string_view url);

}  // namespace korvelith_lib::nav_guard
