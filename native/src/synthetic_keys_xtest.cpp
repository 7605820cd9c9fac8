#include "korvelith_native/synthetic_keys.hpp"

#include "x11/connection.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

namespace korvelith_native::synthetic_keys {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { x11::close_display(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection of the caller's own, so that a paste never waits behind another thread's.
DisplayPtr open_with_xtest() {
  auto display = x11::open_display();
  if (!display) return nullptr;
  DisplayPtr owned(*display);
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(owned.get(), &event_base, &error_base, &major, &minor)) return nullptr;
  return owned;
}

}  // namespace

std::expected<void, KeyError> send_paste() {
  DisplayPtr display = open_with_xtest();
  if (!display) return std::unexpected(KeyError::no_source);
  Display* d = display.get();
  KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  KeyCode v = XKeysymToKeycode(d, XK_v);
  if (control == 0 || v == 0) return std::unexpected(KeyError::no_down);
  if (!XTestFakeKeyEvent(d, control, True, CurrentTime) || !XTestFakeKeyEvent(d, v, True, CurrentTime))
    return std::unexpected(KeyError::no_down);
  bool released = XTestFakeKeyEvent(d, v, False, CurrentTime);
  released = XTestFakeKeyEvent(d, control, False, CurrentTime) && released;
  XSync(d, False);
  if (!released) return std::unexpected(KeyError::no_up);
  return {};
}

bool available() { return open_with_xtest() != nullptr; }

}  // namespace korvelith_native::synthetic_keys
