/*
 * Pastes text into whichever application has the focus by way of the clipboard: it reads the
 * current clipboard text, sets the new text, sends the paste keystroke, and puts the old text back
 * from a detached thread. The order matters, because the old text is gone once the new one is set.
 * The caller returns without waiting for the restore.
 */
#include "korvelith_lib/dictation/paste.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_native/clipboard.hpp"
#include "korvelith_native/synthetic_keys.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace korvelith_lib::dictation {

namespace {
// Long enough for the focused application to have asked for the pasted text.
constexpr auto kRestoreDelay = std::chrono::milliseconds(150);
}  // namespace

std::expected<void, std::string> paste_into_focused_app(std::string text) {
  namespace clipboard = korvelith_native::clipboard;
  namespace keys = korvelith_native::synthetic_keys;
  auto board = clipboard::open();
  if (!board) return std::unexpected("clipboard: " + board.error());
  // Without earlier text there is nothing to restore, and the pasted text stays on the clipboard.
  std::optional<std::string> saved = (*board)->get_text();
  if (auto set = (*board)->set_text(std::move(text)); !set) return std::unexpected("set_text: " + set.error());

  if (auto sent = keys::send_paste(); !sent) {
    switch (sent.error()) {
      case keys::KeyError::no_source: return std::unexpected(std::string("CGEventSource"));
      case keys::KeyError::no_down: return std::unexpected(std::string("CGEvent down"));
      case keys::KeyError::no_up: return std::unexpected(std::string("CGEvent up"));
    }
  }

  if (saved) {
    try {
      // The thread outlives this call, so it owns the saved text and opens the clipboard again for
      // itself.
      std::thread([saved = std::move(*saved)]() mutable {
        std::this_thread::sleep_for(kRestoreDelay);
        if (auto again = clipboard::open()) (void)(*again)->set_text(std::move(saved));
      }).detach();
    } catch (const std::system_error&) {
      // The paste itself went out; only the earlier text is lost.
      korvelith_core::log::line("dictation", "failed to spawn thread");
      return std::unexpected(std::string("failed to spawn thread"));
    }
  }
  return {};
}

bool check_accessibility(bool /*prompt*/) { return korvelith_native::synthetic_keys::available(); }

}  // namespace korvelith_lib::dictation
