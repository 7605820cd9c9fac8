/*
 * Keeps a tray icon in step with whether the app has work to do, and opens or quits the app from
 * its menu. The local_ functions find the managed TrayActivity and report runs and background work
 * to it; update() applies each report under a mutex and acts when the icon must go from idle to
 * busy or back. A busy period gets its own generation number and, unless motion is reduced, a
 * coroutine that steps through the frames. Images reach the native icon through jobs posted to the
 * shell, which drop frames of an outdated generation. Until install() has succeeded there is no
 * activity for those functions to find.
 */
#include "korvelith_lib/shell/tray.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_native/desktop_services.hpp"
#include "korvelith_native/meetings.hpp"
#include "korvelith_native/tray.hpp"

#include <boost/asio/steady_timer.hpp>

namespace korvelith_lib::tray {

namespace rt = korvelith_core::rt;
using korvelith_agent::session::SessionKey;

// The animation coroutine holds only a weak pointer and shares this flag, so it ends at its next
// wake-up, whichever of the two it notices first.
TrayActivity::~TrayActivity() {
  if (animation_) animation_->store(true);
}

// Runs the change under the lock, then compares the new busy state with the one on display. With
// one run active, a second run_started leaves busy true and returns early, so the animation goes
// on without a restart.
template <typename Change>
void TrayActivity::update(Change change) {
  std::lock_guard lock(mutex_);
  change();
  bool busy = !runs_.empty() || !work_.empty();
  if (busy == (current_.load() != 0)) return;
  if (animation_) {
    animation_->store(true);
    animation_.reset();
  }
  // Generation 0 stands for idle: set_icon does not compare it with current_, so this image is not
  // dropped as outdated.
  if (!busy) {
    current_.store(0);
    set_icon(0, Image{Image::Kind::Idle, 0});
    return;
  }
  // A new number for each busy period makes frames still queued from an earlier one harmless: once
  // current_ is 2, a posted frame carrying 1 is skipped.
  std::uint64_t generation = ++generations_;
  current_.store(generation);
  // Read once as the period begins, so a changed setting takes effect with the next busy period.
  if (icon_.reduce_motion && icon_.reduce_motion()) {
    set_icon(generation, Image{Image::Kind::Busy, 0});
    return;
  }
  // Each coroutine gets a flag of its own; reusing one would revive a stopped animation that had
  // not yet woken to see it.
  animation_ = std::make_shared<std::atomic<bool>>(false);
  rt::spawn("tray animation", animate(weak_from_this(), generation, animation_));
}

rt::Task<void> TrayActivity::animate(std::weak_ptr<TrayActivity> activity, std::uint64_t generation,
                                     std::shared_ptr<std::atomic<bool>> stop) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (int frame = 0;; frame = (frame + 1) % kFrames) {
    if (stop->load()) co_return;
    // The strong reference lasts for one frame and is dropped before the wait, so a sleeping
    // animation does not keep the activity alive.
    auto self = activity.lock();
    if (!self) co_return;
    self->set_icon(generation, Image{Image::Kind::Frame, frame});
    self.reset();
    // Counting from the previous deadline instead of from now keeps small delays from adding up.
    next += kFrameInterval;
    // Ticks missed while the runtime was busy are skipped, not made up.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kFrameInterval;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void TrayActivity::set_icon(std::uint64_t generation, Image image) {
  if (!icon_.post) return;
  std::weak_ptr<TrayActivity> weak = weak_from_this();
  // The generation is compared when the job runs, not when it is posted, because the state can
  // change in between.
  icon_.post([weak, generation, image] {
    auto self = weak.lock();
    if (!self) return;
    if (generation != 0 && generation != self->current_.load()) return;
    if (self->icon_.show) self->icon_.show(image);
  });
}

// Runs are kept as a set of keys, not a count: a key started twice is cleared by one run_finished,
// and finishing an unknown key changes nothing.
void TrayActivity::run_started(const SessionKey& key) {
  update([&] { runs_.insert(key); });
}

void TrayActivity::run_finished(const SessionKey& key) {
  update([&] { runs_.erase(key); });
}

void TrayActivity::background(BackgroundWork kind, bool running) {
  update([&] {
    if (running) work_.insert(kind);
    else work_.erase(kind);
  });
}

// Replaces what was known instead of adding to it: background work is forgotten too, so an empty
// list turns the icon idle.
void TrayActivity::running(const std::vector<SessionKey>& keys) {
  update([&] {
    runs_ = std::set<SessionKey>(keys.begin(), keys.end());
    work_.clear();
  });
}

namespace {

// The native icon lives on the main thread with the activity that drives it.
struct Installed {
  std::unique_ptr<korvelith_native::Tray> icon;
};

}  // namespace

std::expected<void, std::string> install(AppState& app, korvelith_native::WebShell& shell) {
  const auto& images = korvelith_native::glyph_images();
  auto installed = std::make_shared<Installed>();
  std::vector<korvelith_native::TrayMenuEntry> menu = {
      {"tray_open", "Open " + std::string(manifest::kProductName)},
      {"tray_quit", "Quit " + std::string(manifest::kProductName)},
  };
  auto icon = korvelith_native::make_tray("korvelith", std::string(manifest::kProductName), "idle", images.idle, menu,
                                          [&shell](std::string id) {
                                            if (id == "tray_open") show_main(shell);
                                            else if (id == "tray_quit") shell.quit();
                                          });
  // Returning before app.manage leaves no activity behind, so later reports find none and do
  // nothing.
  if (!icon) return std::unexpected(icon.error());
  installed->icon = std::move(*icon);
  TrayActivity::Icon sink;
  sink.post = [&shell](std::function<void()> job) { shell.post(std::move(job)); };
  // The closure shares ownership of the icon, which therefore lives as long as the activity
  // holding this sink.
  sink.show = [installed, &images](const Image& image) {
    switch (image.kind) {
      case Image::Kind::Idle: installed->icon->set_image("idle", images.idle); break;
      case Image::Kind::Busy: installed->icon->set_image("busy", images.busy); break;
      case Image::Kind::Frame:
        installed->icon->set_image("frame-" + std::to_string(image.frame),
                                   images.frames[static_cast<std::size_t>(image.frame) % images.frames.size()]);
        break;
    }
  };
  korvelith_native::follow_reduce_motion();
  sink.reduce_motion = korvelith_native::reduce_motion;
  app.manage(std::make_shared<TrayActivity>(std::move(sink)));
  return {};
}

void install_notification_click(AppState&, korvelith_native::WebShell& shell) {
  if (!korvelith_native::meetings::notify_present_always())
    korvelith_core::log::line("tray", "notifications will not show while the app is in front");
  // The window is shown from a posted job, not from within the notification callback; actions
  // other than a tap are ignored.
  korvelith_native::on_notification_action([&shell](const std::string& action) {
    if (action == "tap") shell.post([&shell] { show_main(shell); });
  });
}

void show_main(korvelith_native::WebShell& shell) {
  if (shell.has_window(manifest::kMainWindow)) shell.show(manifest::kMainWindow);
}

void local_run_started(AppState& app, const SessionKey& key) {
  if (auto tray = app.state<TrayActivity>()) tray->run_started(key);
}

void local_run_finished(AppState& app, const SessionKey& key) {
  if (auto tray = app.state<TrayActivity>()) tray->run_finished(key);
}

void local_background(AppState& app, BackgroundWork kind, bool running) {
  if (auto tray = app.state<TrayActivity>()) tray->background(kind, running);
}

void local_running(AppState& app, const std::vector<SessionKey>& keys) {
  if (auto tray = app.state<TrayActivity>()) tray->running(keys);
}

}  // namespace korvelith_lib::tray
