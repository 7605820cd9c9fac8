#include "korvelith_lib/shell/indicator.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/shell/manifest.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace korvelith_lib::indicator {

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 44;
constexpr int kTop = 30;
constexpr const char* kRoute = "indicator/";

enum Owner : std::uint8_t { Nobody = 0, Dictation = 1, Recording = 2 };

std::atomic<std::uint8_t> owner{Nobody};

// What one app has heard from its indicator page: each app listens on its own events, so
// a second app in the process (or a page that reported to another) is never taken for it.
struct PageReadiness {
  std::atomic<bool> ready{false};
  // The shell that warmed the window, until it goes away.
  std::atomic<korvelith_native::WebShell*> shell{nullptr};
};

std::uint8_t owner_of(bool recording) { return recording ? Recording : Dictation; }

}  // namespace

korvelith_native::WindowSpec window_spec(std::optional<int> primary_monitor_width) {
  korvelith_native::WindowSpec spec;
  spec.label = std::string(manifest::kIndicatorWindow);
  spec.title = std::string(manifest::kProductName);
  spec.route = kRoute;
  spec.width = kWidth;
  spec.height = kHeight;
  int x = primary_monitor_width ? static_cast<int>((*primary_monitor_width - kWidth) * 0.5) : 640;
  spec.position = std::pair{x, kTop};
  spec.visible = false;
  spec.resizable = false;
  spec.decorated = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focus_on_show = false;
  spec.focusable = false;
  spec.all_workspaces = true;
  return spec;
}

bool build_window(korvelith_native::WebShell& shell) {
  return shell.open_window(window_spec(shell.primary_monitor_width()));
}

void warm(korvelith_native::WebShell& shell, AppState& app, std::chrono::milliseconds watchdog) {
  // Listening first: a page that reports before the window call returns is still heard.
  // Main thread only, so the first warm of an app is the one that registers.
  auto readiness = app.state<PageReadiness>();
  if (!readiness) {
    readiness = std::make_shared<PageReadiness>();
    app.manage(readiness);
    app.events().subscribe([readiness](const Event& e) {
      if (e.name != event_names::kIndicatorReady) return;
      readiness->ready.store(true);
      korvelith_core::log::line("indicator", "webview loaded");
    });
  }
  readiness->shell.store(&shell);
  if (shell.has_window(manifest::kIndicatorWindow)) return;
  if (!build_window(shell)) {
    korvelith_core::log::line("indicator", "warm: window build failed; indicator unavailable");
    return;
  }
  std::thread([watchdog, readiness] {
    std::this_thread::sleep_for(watchdog);
    if (readiness->ready.load()) return;
    korvelith_core::log::info(
        "indicator",
        "WARNING: webview did not report ready within {}s: the window was built but its page never loaded "
        "(expected the embedded page {}index.html at {}); while that asset is missing the recording and "
        "dictation indicator stays invisible",
        std::chrono::duration_cast<std::chrono::seconds>(watchdog).count(), kRoute, korvelith_native::app_url(kRoute));
  }).detach();
}

void show(korvelith_native::WebShell& shell, bool recording) {
  // Taken over at once: a hide for this owner queued after this show must find it.
  owner.store(owner_of(recording));
  shell.post([&shell, recording] {
    if (!shell.has_window(manifest::kIndicatorWindow) && !build_window(shell)) {
      korvelith_core::log::line("indicator", "show: window unavailable, cannot display indicator");
      return;
    }
    shell.set_ignore_mouse(manifest::kIndicatorWindow, !recording);
    shell.show(manifest::kIndicatorWindow);
  });
}

void hide(korvelith_native::WebShell& shell, bool recording) {
  std::uint8_t mine = owner_of(recording);
  if (!owner.compare_exchange_strong(mine, Nobody)) return;
  shell.post([&shell] {
    if (shell.has_window(manifest::kIndicatorWindow)) shell.hide(manifest::kIndicatorWindow);
  });
}

void show(AppState& app, bool recording) {
  auto readiness = app.state<PageReadiness>();
  korvelith_native::WebShell* shell = readiness ? readiness->shell.load() : nullptr;
  if (shell) return show(*shell, recording);
  owner.store(owner_of(recording));
}

void hide(AppState& app, bool recording) {
  auto readiness = app.state<PageReadiness>();
  korvelith_native::WebShell* shell = readiness ? readiness->shell.load() : nullptr;
  if (shell) return hide(*shell, recording);
  std::uint8_t mine = owner_of(recording);
  owner.compare_exchange_strong(mine, Nobody);
}

void release(AppState& app) {
  if (auto readiness = app.state<PageReadiness>()) readiness->shell.store(nullptr);
}

int current_owner() { return owner.load(); }

bool page_ready(AppState& app) {
  auto readiness = app.state<PageReadiness>();
  return readiness && readiness->ready.load();
}

}  // namespace korvelith_lib::indicator
