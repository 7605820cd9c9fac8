#pragma once

// Key presses made up by the app and delivered to whichever window has the keyboard focus,
// through the X server's XTEST extension.

#include <expected>

namespace korvelith_native::synthetic_keys {

enum class KeyError {
  no_source,  // no X display, or the display lacks the XTEST extension
  no_down,    // a key of the combination is not on the keyboard, or its press was refused
  no_up,      // the release of a key was refused (its press has gone out)
};

// Sends the paste combination, Ctrl+V (press Control, press V, release V, release Control),
// and returns once the server has it.
std::expected<void, KeyError> send_paste();

// Whether synthetic keys can be sent: the display opens and has the XTEST extension.
bool available();

}  // namespace korvelith_native::synthetic_keys
