#pragma once

// Plain text on the desktop's clipboard (the X server's CLIPBOARD selection). The process
// owns the selection through one thread, "korvelith-clip", with an invisible window that
// hands the text it was given to every application that asks for it. X keeps no copy: once
// the process has exited the text is gone unless a clipboard manager took it.

#include <expected>
#include <optional>
#include <string>

namespace korvelith_native::clipboard {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's current text, asked of its owner as UTF-8 with an answer awaited for at
  // most 200 ms. Absent when nobody owns the clipboard, when the owner does not answer in
  // time, or when it offers no text (other content, or text sent in increments).
  virtual std::optional<std::string> get_text() = 0;

  // Makes the process the clipboard's owner, holding `text` (UTF-8).
  virtual std::expected<void, std::string> set_text(std::string text) = 0;
};

// The process's clipboard, its thread started on the first successful call. Fails, with the
// reason, when no X display can be opened; a later call tries again.
std::expected<Clipboard*, std::string> open();

}  // namespace korvelith_native::clipboard
