#pragma once

// Hotkeys that reach the app whichever application has the focus, with their presses and
// their releases (hold-to-talk needs both). Each one is a grab of its key on the X server's
// root window; a held key gives one press and one release, however long it auto-repeats.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvelith_native::global_shortcuts {

enum Modifier : unsigned {
  kControl = 1,
  kAlt = 2,
  kShift = 4,
  kSuper = 8,
};

struct Hotkey {
  unsigned modifiers = 0;   // Modifier bits
  std::uint32_t keysym = 0;  // the X key symbol of the key (lower case for letters)
  bool operator==(const Hotkey&) const = default;
  auto operator<=>(const Hotkey&) const = default;
};

// Reads an accelerator as the web UI writes it: "+"-joined modifiers and one key, names in
// any case ("CommandOrControl+E", "F8"). CommandOrControl, CmdOrCtrl, Command, Cmd, Control
// and Ctrl all mean Control; Alt and Option mean Alt; Super and Meta mean Super. Keys: letters,
// digits, F1 to F24, the named keys (Space, Enter, Up, Comma, Plus, ...) and the punctuation
// characters themselves. Fails with the reason.
std::expected<Hotkey, std::string> parse(std::string_view accelerator);

// The accelerator in its canonical form, as in "Control+Shift+E".
std::string describe(const Hotkey& hotkey);

enum class KeyState { pressed, released };

using ShortcutCallback = std::function<void(const Hotkey&, KeyState)>;

class GlobalShortcuts {
 public:
  // `callback` is called for every press and release of a registered hotkey, in order, on
  // a thread of its own ("korvelith-press"), never on the X connection's: it may take its
  // time, and register and unregister hotkeys itself.
  explicit GlobalShortcuts(ShortcutCallback callback);
  // Lets every grab go, drops the presses not handled yet and waits a short while for the
  // one being handled; a handler stuck beyond that is left to end on its own.
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the hotkey. A hotkey registered twice is grabbed once and stays until it has been
  // unregistered as often. Fails without an X display, when the key is not on the keyboard,
  // or when another application holds the same grab.
  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey);
  // Lets one registration go; a hotkey that is not registered is no error.
  std::expected<void, std::string> unregister(const Hotkey& hotkey);

  class Impl;

 private:
  std::mutex mutex_;  // guards the lazy opening of the connection
  std::unique_ptr<Impl> impl_;
  ShortcutCallback callback_;
};

}  // namespace korvelith_native::global_shortcuts
