/*
 * Opens X connections, records the errors of each in one process-wide map, and runs a thread that
 * serves the events and posted jobs of a connection. A display's entry in that map is what makes
 * the shared error handler keep an error instead of passing it on. ErrorTrap puts an XSync at both
 * ends of its span, because X errors arrive some time after the request that caused them. Other
 * threads reach the connection's thread through a queue under a mutex and an eventfd that wakes
 * its poll.
 */
#include "x11/connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace korvelith_native::x11 {
namespace {

// Our connections and, for each, the first error since its trap began (0: none yet).
std::mutex errors_mutex;
std::map<Display*, int>& our_errors() {
  static std::map<Display*, int> errors;
  return errors;
}
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(errors_mutex);
    auto it = our_errors().find(display);
    if (it != our_errors().end()) {
      if (it->second == 0) it->second = error->error_code;
      return 0;
    }
    // Copied under the lock but called after it is released: the mutex is not recursive, so a
    // previous handler that led back here would deadlock.
    previous = previous_handler;
  }
  return previous ? previous(display, error) : 0;
}

// The toolkit may have put its own handler in place since we last looked; ours goes back in
// front of it, passing on whatever is not ours.
void install_handler() {
  std::lock_guard lock(errors_mutex);
  XErrorHandler before = XSetErrorHandler(on_x_error);
  // When ours is already in front, storing it as the previous handler would make on_x_error call
  // itself without end.
  if (before != on_x_error) previous_handler = before;
}

}  // namespace

std::expected<Display*, std::string> open_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::unexpected(std::string("DISPLAY is not set"));
  Display* display = XOpenDisplay(name);
  if (display == nullptr)
    return std::unexpected("cannot open the X display \"" + std::string(name) + "\"");
  {
    std::lock_guard lock(errors_mutex);
    our_errors()[display] = 0;
  }
  install_handler();
  return display;
}

void close_display(Display* display) {
  {
    std::lock_guard lock(errors_mutex);
    our_errors().erase(display);
  }
  XCloseDisplay(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  install_handler();
  // Errors of earlier requests arrive during this sync and are wiped by the reset below. The lock
  // comes after it, since on_x_error takes the same mutex while XSync runs.
  XSync(display_, False);
  std::lock_guard lock(errors_mutex);
  our_errors()[display_] = 0;
}

ErrorTrap::~ErrorTrap() { sync(); }

int ErrorTrap::sync() {
  XSync(display_, False);
  std::lock_guard lock(errors_mutex);
  int code = our_errors()[display_];
  our_errors()[display_] = 0;
  return code;
}

std::expected<std::unique_ptr<ConnectionThread>, std::string> ConnectionThread::start(
    std::string name, EventHandler on_event) {
  auto display = open_display();
  if (!display) return std::unexpected(display.error());
  std::unique_ptr<ConnectionThread> connection(new ConnectionThread(*display, std::move(on_event)));
  if (connection->wake_fd_ < 0) return std::unexpected(std::string("eventfd failed"));
  connection->thread_ = std::thread([self = connection.get(), name = std::move(name)] {
    // Linux takes at most 15 characters plus the terminator and refuses a longer name outright.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    self->run();
  });
  return connection;
}

ConnectionThread::ConnectionThread(Display* display, EventHandler on_event)
    : display_(display), on_event_(std::move(on_event)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionThread::~ConnectionThread() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    // The thread uses both the eventfd and the display, so it has to end before either is closed.
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  close_display(display_);
}

void ConnectionThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void ConnectionThread::run() {
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Taking the whole queue lets jobs run without the lock, so a job may itself post.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    // Events may already sit in Xlib's own queue, read by a job's round trip, where poll on the
    // socket would not see them.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      on_event_(event);
    }
    XFlush(display_);
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    std::uint64_t count;
    while (read(wake_fd_, &count, sizeof count) > 0) {
    }
  }
}

bool ConnectionThread::wait_for_event(const std::function<bool(XEvent&)>& done,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  XFlush(display_);
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (done(event)) return true;
      on_event_(event);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    // The cast cut off the fraction: with 4.7 ms left, count is 4 and poll waits up to 5. Posted
    // jobs stay queued meanwhile, as the eventfd is not polled here.
    if (poll(&fd, 1, int(left.count()) + 1) < 0 && errno != EINTR) return false;
  }
}

}  // namespace korvelith_native::x11
