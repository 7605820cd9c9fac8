// Hotkeys as passive key grabs on the root window of a connection of their own. A grab is
// exact about modifiers, so each hotkey is grabbed once for every state of Caps Lock and
// Num Lock; detectable auto-repeat keeps a held key from sending a release per repeat.

#include "korvelith_native/global_shortcuts.hpp"

#include "x11/connection.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvelith_native::global_shortcuts {
namespace {

struct Name {
  std::string_view name;
  std::uint32_t keysym;
};

// Named keys; the first name of a key symbol is the one describe() writes.
constexpr Name kNamedKeys[] = {
    {"Space", XK_space},        {"Enter", XK_Return},        {"Return", XK_Return},
    {"Tab", XK_Tab},            {"Escape", XK_Escape},       {"Esc", XK_Escape},
    {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},      {"Del", XK_Delete},
    {"Insert", XK_Insert},      {"Home", XK_Home},           {"End", XK_End},
    {"PageUp", XK_Page_Up},     {"PageDown", XK_Page_Down},  {"Up", XK_Up},
    {"Down", XK_Down},          {"Left", XK_Left},           {"Right", XK_Right},
    {"ArrowUp", XK_Up},         {"ArrowDown", XK_Down},      {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},   {"Plus", XK_plus},           {"Minus", XK_minus},
    {"Equal", XK_equal},        {"Comma", XK_comma},         {"Period", XK_period},
    {"Slash", XK_slash},        {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},   {"Backquote", XK_grave},     {"LeftBracket", XK_bracketleft},
    {"BracketLeft", XK_bracketleft}, {"RightBracket", XK_bracketright},
    {"BracketRight", XK_bracketright}, {"PrintScreen", XK_Print}, {"Pause", XK_Pause},
    {"ScrollLock", XK_Scroll_Lock}, {"CapsLock", XK_Caps_Lock}, {"NumLock", XK_Num_Lock},
};

// Punctuation written as itself ("Ctrl+," as well as "Ctrl+Comma").
constexpr Name kCharacterKeys[] = {
    {",", XK_comma},  {".", XK_period},     {"/", XK_slash},        {"\\", XK_backslash},
    {";", XK_semicolon}, {"'", XK_apostrophe}, {"`", XK_grave},    {"[", XK_bracketleft},
    {"]", XK_bracketright}, {"-", XK_minus}, {"=", XK_equal},
};

// The names are in lower case because parse() lowers its input before comparing. Command names
// mean Control here, and "meta" means Super.
constexpr std::pair<std::string_view, unsigned> kModifierNames[] = {
    {"commandorcontrol", kControl}, {"cmdorctrl", kControl}, {"command", kControl}, {"cmd", kControl},
    {"control", kControl},          {"ctrl", kControl},      {"alt", kAlt},         {"option", kAlt},
    {"shift", kShift},              {"super", kSuper},       {"meta", kSuper},
};

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, valid as long as that text is.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Finds the key symbol for one part of an accelerator, or nothing. Letters give the lower-case
// symbol whichever case was typed, so "K" and "k" are the same key.
std::optional<std::uint32_t> key_of(std::string_view part) {
  std::string name = lower(part);
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) return XK_a + (name[0] - 'a');
  if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0]))) return XK_0 + (name[0] - '0');
  // "F5" gives XK_F1 + 4; "F0", "F05" and "F25" are refused. At most two digits reach std::stoi,
  // so it cannot overflow, and a lone "f" has already been taken as a letter.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    int number = std::stoi(name.substr(1));
    if (number >= 1 && number <= 24 && name[1] != '0') return XK_F1 + (number - 1);
    return std::nullopt;
  }
  for (const auto& key : kNamedKeys)
    if (lower(key.name) == name) return key.keysym;
  for (const auto& key : kCharacterKeys)
    if (key.name == part) return key.keysym;
  return std::nullopt;
}

// The reverse of key_of for the keys it knows. A symbol without a name is written in hex, which
// parse() does not read back.
std::string key_name(std::uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return std::string(1, char('A' + (keysym - XK_a)));
  if (keysym >= XK_0 && keysym <= XK_9) return std::string(1, char('0' + (keysym - XK_0)));
  if (keysym >= XK_F1 && keysym <= XK_F24) return fmt::format("F{}", keysym - XK_F1 + 1);
  for (const auto& key : kNamedKeys)
    if (key.keysym == keysym) return std::string(key.name);
  return fmt::format("0x{:x}", keysym);
}

}  // namespace

// Splits the text at each "+" and sorts the parts into modifiers and one key. Order, case and
// spaces around parts do not matter: "ctrl + K" and "k+Ctrl" give equal hotkeys. The plus key has
// to be written "Plus", as "Ctrl++" contains an empty part.
std::expected<Hotkey, std::string> parse(std::string_view accelerator) {
  std::string_view text = trim(accelerator);
  if (text.empty()) return std::unexpected(std::string("empty accelerator"));
  Hotkey hotkey;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    // For "Ctrl+K" the first pass takes the 4 characters before the "+" and moves start to 5; the
    // second finds no "+" and takes the rest.
    std::string_view part = trim(text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start));
    bool last = plus == std::string_view::npos;
    if (part.empty())
      return std::unexpected(fmt::format("\"{}\" has an empty part{}", text, last ? ": no key after the last \"+\"" : ""));
    auto modifier = std::find_if(std::begin(kModifierNames), std::end(kModifierNames),
                                 [&](const auto& entry) { return entry.first == lower(part); });
    if (modifier != std::end(kModifierNames)) {
      // Modifiers are combined as bits, so naming one twice, as in "cmd+ctrl+k", changes nothing.
      hotkey.modifiers |= modifier->second;
    } else {
      auto key = key_of(part);
      if (!key) return std::unexpected(fmt::format("\"{}\" is not a key or modifier name", part));
      // "a+b" ends here: a hotkey has a single key.
      if (have_key) return std::unexpected(fmt::format("\"{}\" names more than one key", text));
      hotkey.keysym = *key;
      have_key = true;
    }
    if (last) break;
    start = plus + 1;
  }
  // Reached by modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return std::unexpected(fmt::format("\"{}\" has no key", text));
  return hotkey;
}

// Writes the modifiers in a fixed order, so "shift+ctrl+k" and "Ctrl+Shift+K" both come out as
// "Control+Shift+K".
std::string describe(const Hotkey& hotkey) {
  std::string out;
  for (auto [bit, name] : {std::pair{kControl, "Control"}, {kAlt, "Alt"}, {kShift, "Shift"}, {kSuper, "Super"}})
    if (hotkey.modifiers & bit) out += std::string(name) + "+";
  return out + key_name(hotkey.keysym);
}

// How long shut-down waits for a handler still running (one that waits on a stalled
// sound server, say) before it leaves it behind.
constexpr auto kHandlerStopLimit = std::chrono::seconds(2);

// The presses and releases the X thread has seen, run in order by one thread of their
// own: a handler may wait (on the sound server, on a bind), and the X thread must stay
// free for the grabs and for the next key.
class Presses {
 public:
  using Item = std::pair<Hotkey, KeyState>;

  // The thread is detached and holds its own shared_ptr and its own callback, so both outlive the
  // owner if a handler is still running when stop() gives up.
  static std::shared_ptr<Presses> start(ShortcutCallback callback) {
    auto presses = std::shared_ptr<Presses>(new Presses);
    std::thread([presses, callback = std::move(callback)] {
      // Linux allows 15 characters for a thread name, exactly the length of this one; a longer
      // name would be rejected.
      pthread_setname_np(pthread_self(), "korvelith-press");
      presses->run(callback);
    }).detach();
    return presses;
  }

  void push(const Hotkey& hotkey, KeyState state) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      queue_.emplace_back(hotkey, state);
    }
    // One condition variable serves both the worker and stop(), so all waiters are woken and each
    // checks its own condition.
    changed_.notify_all();
  }

  // Drops what has not run yet and waits, at most `limit`, for the handler running now;
  // false when it was still running then.
  bool stop(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    changed_.notify_all();
    // Waiting releases the mutex, which lets run() take it again and set finished_. If the thread
    // has already ended, this returns true at once.
    return changed_.wait_for(lock, limit, [&] { return finished_; });
  }

 private:
  Presses() = default;

  void run(const ShortcutCallback& callback) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Checked before the queue is read, so nothing more is started once stop() has been called.
      if (stopping_) break;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      // The handler runs unlocked, so that push() on the X thread is not held up and stop() can
      // reach its time limit while the handler is busy.
      lock.unlock();
      callback(item.first, item.second);
      lock.lock();
    }
    // Set while the mutex is held, as the waiter in stop() reads it under the same mutex.
    finished_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool finished_ = false;
};

class GlobalShortcuts::Impl {
 public:
  // Starts the press thread, connects to the X server and prepares the keyboard state. The Impl is
  // on the heap from the start, so the raw pointer given to the event callback stays the same when
  // the unique_ptr is returned.
  static std::expected<std::unique_ptr<Impl>, std::string> open(const ShortcutCallback& callback) {
    std::unique_ptr<Impl> impl(new Impl(Presses::start(callback)));
    auto connection = x11::ConnectionThread::start("korvelith-hotkeys", [self = impl.get()](XEvent& e) { self->on_event(e); });
    // On this path the destructor runs with no connection_: it skips the ungrabbing and just stops
    // the press thread.
    if (!connection) return std::unexpected(connection.error());
    impl->connection_ = std::move(*connection);
    // The modifier masks have to be known before the first registration, which builds its grabs
    // from them.
    impl->connection_->call([self = impl.get()] { self->set_up(); });
    return impl;
  }

  ~Impl() {
    if (connection_) {
      // grabs_ belongs to the connection's thread, so the keys are released there.
      connection_->call([this] {
        for (const auto& [hotkey, grab] : grabs_) ungrab(grab);
      });
    }
    // A handler that is still stuck is left to finish on its own: shut-down goes on.
    if (!presses_->stop(kHandlerStopLimit))
      std::fprintf(stderr, "[hotkeys] a hotkey handler is still running at shut-down; not waiting for it\n");
  }

  // Registrations are counted per hotkey. The first one makes the grabs; later ones for an equal
  // hotkey only raise the count, and each needs its own unregister.
  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) {
    return connection_->call([&]() -> std::expected<void, std::string> {
      if (auto it = grabs_.find(hotkey); it != grabs_.end()) {
        ++it->second.count;
        return {};
      }
      Display* d = connection_->display();
      Grab grab{XKeysymToKeycode(d, hotkey.keysym), x_modifiers(hotkey.modifiers), 1};
      // Xlib returns keycode 0 for a symbol that no key produces. Grabbing it would mean AnyKey,
      // that is, every key with these modifiers.
      if (grab.keycode == 0) return std::unexpected(describe(hotkey) + ": the key is not on this keyboard");
      x11::ErrorTrap trap(d);
      // Ctrl+K is grabbed as Control alone, with Caps Lock, with Num Lock and with both. The
      // asynchronous modes keep the keyboard from freezing while a grab is active.
      for (unsigned locks : lock_combinations())
        XGrabKey(d, grab.keycode, grab.modifiers | locks, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
      // X reports errors later than the call that caused them, so the result of the four grabs is
      // known only after this sync.
      if (int code = trap.sync(); code != 0) {
        // Some of the four may have succeeded before one was refused, so all are released and no
        // partial hotkey stays behind.
        ungrab(grab);
        if (code == BadAccess) return std::unexpected(describe(hotkey) + " is already taken by another application");
        return std::unexpected(fmt::format("{}: the X server refused the grab (error {})", describe(hotkey), code));
      }
      grabs_.emplace(hotkey, grab);
      return {};
    });
  }

  void unregister(const Hotkey& hotkey) {
    connection_->call([&] {
      auto it = grabs_.find(hotkey);
      // An unknown hotkey is ignored. A count of 2 drops to 1 and the grabs stay; a count of 1
      // drops to 0 and they are released.
      if (it == grabs_.end() || --it->second.count > 0) return;
      ungrab(it->second);
      grabs_.erase(it);
    });
  }

 private:
  // Keeps the keycode and mask that were really grabbed, so that ungrab() names the same ones
  // without translating the hotkey again.
  struct Grab {
    KeyCode keycode;
    unsigned modifiers;  // X modifier mask
    int count;           // registrations
  };

  explicit Impl(std::shared_ptr<Presses> presses) : presses_(std::move(presses)) {}

  void set_up() {
    Display* d = connection_->display();
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    read_modifier_map();
  }

  // Which of Mod1 to Mod5 carry Alt, Super and Num Lock depends on the keyboard map.
  void read_modifier_map() {
    Display* d = connection_->display();
    // The usual layout, kept for any modifier that the map does not mention or when the map cannot
    // be read.
    alt_mask_ = Mod1Mask;
    super_mask_ = Mod4Mask;
    num_lock_mask_ = Mod2Mask;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (map == nullptr) return;
    // Rows 0 to 2 of the map are Shift, Lock and Control; rows 3 to 7 are Mod1 to Mod5. The row
    // number is also the bit number: row 3 gives 1 << 3, which is Mod1Mask.
    for (int modifier = 3; modifier < 8; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        // The map is one flat array with max_keypermod slots per row. With 4 slots, Mod2 (row 4)
        // starts at index 16; unused slots hold 0.
        KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
        if (code == 0) continue;
        KeySym sym = XkbKeycodeToKeysym(d, code, 0, 0);
        unsigned mask = 1u << modifier;
        if (sym == XK_Num_Lock) num_lock_mask_ = mask;
        if (sym == XK_Alt_L || sym == XK_Alt_R) alt_mask_ = mask;
        if (sym == XK_Super_L || sym == XK_Super_R) super_mask_ = mask;
      }
    }
    XFreeModifiermap(map);
  }

  unsigned x_modifiers(unsigned modifiers) const {
    unsigned mask = 0;
    if (modifiers & kControl) mask |= ControlMask;
    if (modifiers & kShift) mask |= ShiftMask;
    if (modifiers & kAlt) mask |= alt_mask_;
    if (modifiers & kSuper) mask |= super_mask_;
    return mask;
  }

  // The lock states that a grab must cover. ungrab() goes through the same list, so what
  // register_hotkey grabs is released in full.
  std::array<unsigned, 4> lock_combinations() const {
    return {0u, LockMask, num_lock_mask_, LockMask | num_lock_mask_};
  }

  void ungrab(const Grab& grab) {
    Display* d = connection_->display();
    x11::ErrorTrap trap(d);
    for (unsigned locks : lock_combinations()) XUngrabKey(d, grab.keycode, grab.modifiers | locks, DefaultRootWindow(d));
  }

  // Turns raw key events into one press and one release per hotkey. The handlers themselves run on
  // the press thread; here they are only queued.
  void on_event(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    KeyCode keycode = KeyCode(event.xkey.keycode);
    if (event.type == KeyRelease) {
      // Matched by key alone: the modifiers may well have been let go first.
      auto held = held_.find(keycode);
      // Releases of keys whose press did not match a hotkey are not reported.
      if (held == held_.end()) return;
      Hotkey hotkey = held->second;
      held_.erase(held);
      presses_->push(hotkey, KeyState::released);
      return;
    }
    if (held_.contains(keycode)) return;  // an auto-repeat of a key already down
    // Lock keys and mouse buttons are masked out, since the stored grab does not contain them.
    // With Num Lock on, Ctrl+K arrives as Control plus the Num Lock bit and is reduced to Control,
    // which then matches.
    unsigned state = event.xkey.state & (ControlMask | ShiftMask | alt_mask_ | super_mask_);
    for (const auto& [hotkey, grab] : grabs_) {
      if (grab.keycode == keycode && grab.modifiers == state) {
        // The hotkey is remembered by keycode, so that the release reports the same hotkey
        // whatever modifiers are still down.
        held_.emplace(keycode, hotkey);
        presses_->push(hotkey, KeyState::pressed);
        return;
      }
    }
  }

  std::shared_ptr<Presses> presses_;
  std::unique_ptr<x11::ConnectionThread> connection_;
  std::map<Hotkey, Grab> grabs_;     // on the thread only
  std::map<KeyCode, Hotkey> held_;   // hotkeys pressed and not yet released
  unsigned alt_mask_ = Mod1Mask, super_mask_ = Mod4Mask, num_lock_mask_ = Mod2Mask;
};

// No connection is opened here; that waits for the first registration, so creating the object
// works without an X display.
GlobalShortcuts::GlobalShortcuts(ShortcutCallback callback) : callback_(std::move(callback)) {}

GlobalShortcuts::~GlobalShortcuts() = default;

std::expected<void, std::string> GlobalShortcuts::register_hotkey(const Hotkey& hotkey) {
  Impl* impl;
  {
    std::lock_guard lock(mutex_);
    if (!impl_) {
      auto opened = Impl::open(callback_);
      // impl_ stays null after a failure, so the next registration tries to connect again.
      if (!opened) return std::unexpected(std::string("no X display: global hotkeys need an X11 session"));
      impl_ = std::move(*opened);
    }
    // The pointer is copied out so that the mutex is not held while the X server answers. It stays
    // valid because impl_, once set, is not replaced before the destructor.
    impl = impl_.get();
  }
  return impl->register_hotkey(hotkey);
}

std::expected<void, std::string> GlobalShortcuts::unregister(const Hotkey& hotkey) {
  Impl* impl;
  {
    std::lock_guard lock(mutex_);
    impl = impl_.get();
  }
  // Without a connection nothing was ever registered, so there is nothing to undo and the call
  // succeeds.
  if (impl != nullptr) impl->unregister(hotkey);
  return {};
}

}  // namespace korvelith_native::global_shortcuts
