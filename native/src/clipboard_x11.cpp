// The CLIPBOARD selection served by a thread of our own, following the ICCCM's rules for
// selection owners: TARGETS, UTF8_STRING, TEXT and STRING (Latin-1) are offered, anything
// else is refused.

#include "korvelith_native/clipboard.hpp"

#include "x11/connection.hpp"

#include <X11/Xatom.h>

#include <mutex>
#include <vector>

namespace korvelith_native::clipboard {
namespace {

using namespace std::chrono_literals;

// An owner that stays silent longer than this makes `get_text` return none.
constexpr auto kReadTimeout = 200ms;
// A property read is bounded: no dictated or copied text we act on comes near this.
constexpr long kMaxReadLongs = (16L << 20) / 4;

// ISO Latin-1 for targets of type STRING; characters beyond it become '?'.
std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte or an invalid lead counts as one byte and becomes a single '?'.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (length == 1) {
      out.push_back(c < 0x80 ? char(c) : '?');
    } else if (length == 2 && i + 1 < utf8.size()) {
      // For "é" (C3 A9) this gives (0x03 << 6) | 0x29 = 0xE9, which fits Latin-1.
      unsigned code = ((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f);
      out.push_back(code < 0x100 ? char(code) : '?');
    } else {
      // Three- and four-byte characters lie beyond Latin-1, so "€" becomes one '?'. A two-byte
      // sequence cut off at the end also lands here, and the step past the end stops the loop.
      out.push_back('?');
    }
    i += length;
  }
  return out;
}

// The reverse of `to_latin1`: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string from_latin1(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Public calls hand their work to the connection thread and return its result. `set_text` only
// stores the text and claims the selection; the bytes travel later, when another client's request
// reaches `answer`.
class X11Clipboard final : public Clipboard {
 public:
  static std::expected<X11Clipboard*, std::string> create() {
    // Allocated before the connection starts because the event callback captures this address.
    auto* self = new X11Clipboard();
    auto connection = x11::ConnectionThread::start("korvelith-clip", [self](XEvent& e) { self->on_event(e); });
    if (!connection) {
      delete self;
      return std::unexpected(connection.error());
    }
    self->connection_ = std::move(*connection);
    self->connection_->call([self] { self->set_up(); });
    return self;
  }

  std::optional<std::string> get_text() override {
    return connection_->call([this] { return read_text(); });
  }

  std::expected<void, std::string> set_text(std::string text) override {
    return connection_->call([this, &text]() -> std::expected<void, std::string> {
      Display* d = connection_->display();
      // Xlib gives request sizes in four-byte units, and the extended size is 0 when the server
      // lacks big requests. `answer` sends the whole text in one property change, so it must fit
      // one request with 1024 bytes to spare: 65535 units make 262140 bytes, hence at most 261116
      // bytes of text. A refusal here leaves the earlier text in place.
      std::size_t limit = std::size_t(XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d)) * 4;
      if (text.size() + 1024 > limit) return std::unexpected(std::string("text too large for the clipboard"));
      text_ = std::move(text);
      XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
      // `XSetSelectionOwner` reports no failure to its caller, so the server is asked who owns the
      // selection now.
      if (XGetSelectionOwner(d, clipboard_) != window_) {
        text_.reset();
        return std::unexpected(std::string("could not take ownership of the clipboard"));
      }
      return {};
    });
  }

 private:
  X11Clipboard() = default;

  void set_up() {
    Display* d = connection_->display();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    // Never mapped: the window exists to own the selection and to receive converted data. An
    // InputOnly window must have depth 0.
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    text_atom_ = XInternAtom(d, "TEXT", False);
    incr_ = XInternAtom(d, "INCR", False);
    transfer_ = XInternAtom(d, "KORVELITH_CLIPBOARD", False);
  }

  std::optional<std::string> read_text() {
    Display* d = connection_->display();
    Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return std::nullopt;
    // Our own text comes straight from `text_`, with no conversion request to ourselves.
    if (owner == window_) return text_;
    // Clears what an earlier transfer may have left before the owner writes here.
    XDeleteProperty(d, window_, transfer_);
    XConvertSelection(d, clipboard_, utf8_, transfer_, window_, CurrentTime);
    XEvent reply{};
    bool answered = connection_->wait_for_event(
        [&](XEvent& e) {
          if (e.type != SelectionNotify || e.xselection.requestor != window_ || e.xselection.selection != clipboard_)
            return false;
          reply = e;
          return true;
        },
        kReadTimeout);
    // A property of None is the owner's refusal to convert to UTF8_STRING.
    if (!answered || reply.xselection.property == None) return std::nullopt;

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts four-byte units, so the bound is 16 MiB. The True deletes the property
    // only when it was read to its end; for longer content `after` is not 0 and the text is
    // dropped.
    int status = XGetWindowProperty(d, window_, transfer_, 0, kMaxReadLongs, True, AnyPropertyType, &type, &format,
                                    &count, &after, &data);
    if (status != Success) return std::nullopt;
    std::optional<std::string> text;
    // The type is the owner's choice, so STRING is accepted and converted too. Empty content gives
    // an empty string, not none.
    if (format == 8 && after == 0 && (type == utf8_ || type == XA_STRING)) {
      std::string bytes(reinterpret_cast<char*>(data), count);
      text = type == utf8_ ? bytes : from_latin1(bytes);
    }
    if (data != nullptr) XFree(data);
    // An owner that sends in increments waits for us to take them; we do not, and drop it.
    if (type == incr_) XDeleteProperty(d, window_, transfer_);
    return text;
  }

  void on_event(XEvent& event) {
    if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
      // A notice that was queued before we took the clipboard back is stale.
      if (XGetSelectionOwner(connection_->display(), clipboard_) != window_) text_.reset();
    } else if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    }
  }

  // Every request gets a SelectionNotify, served or not, since the requestor waits for one.
  void answer(const XSelectionRequestEvent& request) {
    Display* d = connection_->display();
    // Obsolete clients name no property: the target is used in its place.
    Atom property = request.property == None ? request.target : request.property;
    bool served = false;
    x11::ErrorTrap trap(d);  // the requestor may be gone by now
    if (request.selection == clipboard_ && request.owner == window_ && text_) {
      if (request.target == targets_) {
        // Format 32 data is passed to Xlib as an array of longs, which `Atom` matches. The count
        // of 4 below must follow this list.
        Atom offered[] = {targets_, utf8_, text_atom_, XA_STRING};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 4);
        served = true;
      } else if (request.target == utf8_ || request.target == text_atom_) {
        // TEXT leaves the encoding to the owner, so the property's type names UTF8_STRING for both
        // targets.
        XChangeProperty(d, request.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_->data()), int(text_->size()));
        served = true;
      } else if (request.target == XA_STRING) {
        std::string latin1 = to_latin1(*text_);
        XChangeProperty(d, request.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()), int(latin1.size()));
        served = true;
      }
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    // None tells the requestor that the conversion was refused.
    reply.xselection.property = served ? property : None;
    reply.xselection.time = request.time;
    XSendEvent(d, request.requestor, False, NoEventMask, &reply);
  }

  std::unique_ptr<x11::ConnectionThread> connection_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_atom_ = None, incr_ = None, transfer_ = None;
  std::optional<std::string> text_;  // what we serve while we own the clipboard
};

}  // namespace

// Callers share one instance and must not delete it. A failed start is not remembered, so the next
// call tries again.
std::expected<Clipboard*, std::string> open() {
  static std::mutex mutex;
  static X11Clipboard* instance = nullptr;  // lives as long as the process
  std::lock_guard lock(mutex);
  if (instance == nullptr) {
    auto created = X11Clipboard::create();
    if (!created) return std::unexpected(created.error());
    instance = *created;
  }
  return instance;
}

}  // namespace korvelith_native::clipboard
