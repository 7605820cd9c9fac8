#pragma once

// Dictated text reaches the application that has the keyboard focus through the clipboard:
// the text is put on it, a synthetic Ctrl+V is sent, and the text that was there before is
// put back shortly after. Linux has no permission to ask for: synthetic keys work wherever
// the X server offers XTEST (Wayland sessions reach only X clients, so dictation is X11-only).

#include <expected>
#include <string>

namespace korvelith_lib::dictation {

// Returns once the key presses have gone out, not waiting for the clipboard to be restored.
std::expected<void, std::string> paste_into_focused_app(std::string text);

// Whether the app can send synthetic keys. There is nothing to prompt for on X11, so
// `prompt` changes nothing.
bool check_accessibility(bool prompt);

}  // namespace korvelith_lib::dictation
