#pragma once

// The app's status-area icon: still while nothing runs, animated while a local agent run
// or background mail work is in progress (a still busy image when the desktop asks for
// reduced motion), with a menu to open the main window or quit. Also the click on one of
// the app's notifications, which brings the main window back.

#include "korvelith_agent/state/session.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_native/web_shell.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvelith_lib::tray {

enum class BackgroundWork { MailIndexing, Detection };

// What the icon shows: the idle or busy image or one of the 24 frames.
struct Image {
  enum class Kind { Idle, Busy, Frame } kind = Kind::Idle;
  int frame = 0;
  bool operator==(const Image&) const = default;
};

inline constexpr int kFrames = 24;
inline constexpr std::chrono::milliseconds kFrameInterval{50};

class TrayActivity : public std::enable_shared_from_this<TrayActivity> {
 public:
  struct Icon {
    // Queues a job to the main thread.
    std::function<void(std::function<void()>)> post;
    // Main thread: puts the image on the icon.
    std::function<void(const Image&)> show;
    // Read at the start of every busy period.
    std::function<bool()> reduce_motion;
  };
  explicit TrayActivity(Icon icon) : icon_(std::move(icon)) {}
  ~TrayActivity();

  void run_started(const korvelith_agent::session::SessionKey& key);
  void run_finished(const korvelith_agent::session::SessionKey& key);
  void background(BackgroundWork kind, bool running);
  // Replaces the runs with `keys` and forgets all background work.
  void running(const std::vector<korvelith_agent::session::SessionKey>& keys);

  // Queues `image` for the main thread; there it is dropped when `generation` is neither
  // 0 (idle) nor the current one.
  void set_icon(std::uint64_t generation, Image image);

  // 0 while idle, else the busy period the icon shows.
  std::uint64_t current_generation() const { return current_.load(); }

 private:
  template <typename Change>
  void update(Change change);
  static korvelith_core::rt::Task<void> animate(std::weak_ptr<TrayActivity> activity, std::uint64_t generation,
                                                std::shared_ptr<std::atomic<bool>> stop);

  Icon icon_;
  std::mutex mutex_;
  std::set<korvelith_agent::session::SessionKey> runs_;
  std::set<BackgroundWork> work_;
  std::shared_ptr<std::atomic<bool>> animation_;  // the running animation's stop switch
  std::uint64_t generations_ = 0;
  std::atomic<std::uint64_t> current_{0};
};

// Creates the icon with its menu and registers TrayActivity. Main thread.
std::expected<void, std::string> install(AppState& app, korvelith_native::WebShell& shell);
// Makes a click on one of the app's notifications show the main window.
void install_notification_click(AppState& app, korvelith_native::WebShell& shell);
// Shows, un-minimises and focuses the main window; nothing when there is none.
void show_main(korvelith_native::WebShell& shell);

// The busy-state operations; nothing happens before the icon exists.
void local_run_started(AppState& app, const korvelith_agent::session::SessionKey& key);
void local_run_finished(AppState& app, const korvelith_agent::session::SessionKey& key);
void local_background(AppState& app, BackgroundWork kind, bool running);
void local_running(AppState& app, const std::vector<korvelith_agent::session::SessionKey>& keys);

}  // namespace korvelith_lib::tray
