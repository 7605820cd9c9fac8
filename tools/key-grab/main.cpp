// key-grab <keysym>: holds the key (no modifiers) on the display's root window until the
// standard input closes, as another application using it as its own hotkey would.

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool refused = false;

int on_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) refused = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: key-grab <keysym>\n", stderr);
    return 2;
  }
  const KeySym sym = XStringToKeysym(argv[1]);
  if (sym == NoSymbol) {
    std::fprintf(stderr, "key-grab: unknown keysym %s\n", argv[1]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("key-grab: no display\n", stderr);
    return 1;
  }
  // Keycode 0 is AnyKey: grabbing it would take the whole keyboard.
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0) {
    std::fprintf(stderr, "key-grab: %s has no key on this display\n", argv[1]);
    XCloseDisplay(display);
    return 2;
  }
  XSetErrorHandler(on_error);
  XGrabKey(display, code, 0, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (refused) {
    std::fputs("key-grab: the key is taken already\n", stderr);
    return 1;
  }
  std::puts("grabbed");
  std::fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
