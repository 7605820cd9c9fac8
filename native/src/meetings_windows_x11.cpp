// The processes behind the top-level windows of the X display: the window manager's
// client list where there is one, else the root's mapped children (nothing reparents
// them then). Windows come and go while we look; their errors are caught and skipped.

#include "korvelith_native/meetings.hpp"

#include "x11/connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace korvelith_native::meetings {

namespace {

// More windows than any desktop shows; a client that makes thousands is not walked further.
constexpr long kMaxWindows = 4096;

// The 32-bit items of property `property` (type `type`) of `window`, at most `max`;
// none when the window has no such property.
std::optional<std::vector<unsigned long>> items_of(Display* display, Window window, Atom property, Atom type,
                                                   long max) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, max, False, type, &actual, &format, &count, &after, &data) !=
      Success)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  if (actual == type && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string class_of(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return {};
  std::string out = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// Windows of another machine carry that machine's pids.
bool is_local(Display* display, Window window, const std::string& host) {
  XTextProperty text{};
  if (!XGetWMClientMachine(display, window, &text)) return true;
  bool local = true;
  if (text.value && text.format == 8)
    local = host.empty() || std::string(reinterpret_cast<const char*>(text.value), text.nitems) == host;
  if (text.value) XFree(text.value);
  return local;
}

}  // namespace

WindowOwners window_owners() {
  WindowOwners owners;
  auto opened = x11::open_display();
  if (!opened) return owners;
  Display* display = *opened;
  {
    x11::ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);

    std::vector<Window> windows;
    if (auto managed = items_of(display, root, client_list, XA_WINDOW, kMaxWindows)) {
      for (unsigned long w : *managed) windows.push_back(static_cast<Window>(w));
    } else {
      Window root_back = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(display, root, &root_back, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && i < static_cast<unsigned int>(kMaxWindows); ++i) {
          XWindowAttributes attributes{};
          if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
              !attributes.override_redirect)
            windows.push_back(children[i]);
        }
      }
      if (children) XFree(children);
    }

    char host_buffer[HOST_NAME_MAX + 1] = {};
    const std::string host = ::gethostname(host_buffer, sizeof host_buffer) == 0 ? host_buffer : "";
    for (Window w : windows) {
      auto pid = items_of(display, w, wm_pid, XA_CARDINAL, 1);
      if (!pid || pid->empty() || (*pid)[0] == 0 || (*pid)[0] > static_cast<unsigned long>(INT32_MAX)) continue;
      if (!is_local(display, w, host)) continue;
      const auto owner = static_cast<std::int32_t>((*pid)[0]);
      std::string cls = class_of(display, w);
      auto [it, added] = owners.emplace(owner, cls);
      if (!added && it->second.empty()) it->second = std::move(cls);
    }
    trap.sync();
  }
  x11::close_display(display);
  return owners;
}

}  // namespace korvelith_native::meetings
