#pragma once

// One X server connection served by a thread of its own. Xlib's error handler is global to
// the process (and the toolkit installs one too), so errors on these connections are
// caught by one handler that knows them and left to the previous handler otherwise.

#include <X11/Xlib.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvelith_native::x11 {

// Opens a connection to the display named by DISPLAY. Fails with the owner-facing reason.
std::expected<Display*, std::string> open_display();
// Closes a connection that open_display() opened.
void close_display(Display* display);

// Collects the X errors that one connection causes between its construction and sync().
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits until the server has handled every request sent so far; the first error code
  // among them, 0 when there was none.
  int sync();

 private:
  Display* display_;
};

class ConnectionThread {
 public:
  using EventHandler = std::function<void(XEvent&)>;

  // Opens a connection and starts the thread `name`, which hands every event that no
  // call() is waiting for to `on_event`.
  static std::expected<std::unique_ptr<ConnectionThread>, std::string> start(std::string name,
                                                                             EventHandler on_event);
  ~ConnectionThread();  // stops the thread and closes the connection

  Display* display() const { return display_; }

  // Runs `task` on the thread and returns its result; inline when called on the thread.
  template <class F>
  auto call(F task) -> decltype(task()) {
    using R = decltype(task());
    if (std::this_thread::get_id() == thread_.get_id()) return task();
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto result = job->get_future();
    post([job] { (*job)(); });
    return result.get();
  }

  // On the thread: handles events until `done` accepts one or `timeout` has passed; the
  // events it does not accept go to the handler. True when `done` accepted one.
  bool wait_for_event(const std::function<bool(XEvent&)>& done, std::chrono::milliseconds timeout);

 private:
  ConnectionThread(Display* display, EventHandler on_event);
  void post(std::function<void()> job);
  void run();

  Display* display_;
  EventHandler on_event_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvelith_native::x11
