#include "korvelith_lib/shell/app.hpp"

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/ipc/bridge.hpp"
#include "korvelith_lib/shell/context.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/core_host.hpp"
#include "korvelith_lib/core/shutdown.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_lib/plugins/windows.hpp"
#include "korvelith_lib/shell/setup.hpp"
#include "korvelith_lib/shell/tray.hpp"
#include "korvelith_lib/shell/app_menu.hpp"
#include "korvelith_lib/shell/indicator.hpp"
#include "korvelith_lib/meeting_prompt/meeting_prompt.hpp"
#include "korvelith_lib/power/power.hpp"
#include "korvelith_native/own_process.hpp"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>


namespace korvelith_lib {

namespace {

// Where a test finds the bridge: its address and token, in an owner-only file.
bool write_bridge_info(const std::string& path, const bridge::LoopbackBridge& b) {
  korvelith_core::json::OrderedJson info = {{"port", b.port()},
                                            {"origin", b.origin()},
                                            {"token", std::string(b.token().view())},
                                            {"url", b.page_url()}};
  std::string text = korvelith_core::json::dump(info);
  auto written = korvelith_core::atomic_file::write(path, text, korvelith_core::atomic_file::Mode::Private);
  korvelith_core::secure_zero(text);
  if (!written) {
    korvelith_core::log::info("bridge", "could not write {}: {}", path, written.error().message);
    return false;
  }
  return true;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App cli{"Korvelith desktop assistant", "korvelith"};
  std::string bridge_info;
  bool no_windows = false;
  cli.add_option("--ipc-bridge", bridge_info,
                 "Also serve the pages and IPC on a loopback port for tests; writes the port and "
                 "token to this file (owner-only)");
  cli.add_flag("--no-windows", no_windows, "Run the core (and the bridge) without opening windows");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (no_windows && bridge_info.empty()) {
    korvelith_core::log::line("korvelith", "--no-windows needs --ipc-bridge");
    return 2;
  }
  const std::filesystem::path installed = korvelith_native::current_executable().value_or(std::filesystem::path{});

  // Without windows the end signal is caught and waited for: whichever thread the kernel
  // picks to receive it (a library's thread may have the signal unblocked), the process
  // still shuts down in order instead of dying.
  if (no_windows) {
    if (auto caught = korvelith_native::catch_end_requests(); !caught) {
      korvelith_core::log::line("korvelith", caught.error());
      return 1;
    }
  }

  // The shared state objects, in start-up order, and the command dispatcher.
  std::optional<Core> made;
  try {
    made.emplace();
  } catch (const StartupError& e) {
    korvelith_core::log::line("korvelith", e.what());
    return 1;
  }
  Core& core = *made;
  CoreHost host(core);
  core.plugins().services().installed_executable = installed;
#ifdef KORVELITH_DEVELOPMENT_BUILD
  // Browser tests cannot answer the platform's pickers; a bridge run may take the answers
  // from a file instead. Never in a build for distribution.
  if (const char* answers = std::getenv("KORVELITH_DIALOG_ANSWERS"); answers && *answers && !bridge_info.empty())
    if (auto dialogs = core.app().state<access::DialogHost>())
      dialogs->set(access::dialogs_answered_from(answers));
  // A test of the bounded shut-down needs a step that never returns.
  if (const char* stuck = std::getenv("KORVELITH_STUCK_SHUTDOWN_STEP"); stuck && *stuck && !bridge_info.empty())
    for (ShutdownStep step : kShutdownOrder)
      if (step_name(step) == stuck)
        core.app().on_shutdown(step, [] {
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
#endif

  auto ctx = context::build_on_thread();

  std::unique_ptr<bridge::LoopbackBridge> loopback;
  auto start_bridge = [&]() -> bool {
    auto started = bridge::LoopbackBridge::start(host, *ctx.assets, ctx.content_security_policy);
    if (!started) {
      korvelith_core::log::line("korvelith", started.error());
      return false;
    }
    loopback = std::move(*started);
    return write_bridge_info(bridge_info, *loopback);
  };
  bool setup_failed = false;
  // The power watch and the bridge end, then the core's steps (the helper servers among
  // them), then the runtime. The whole of it has one deadline: a step that never returns
  // (a keyring waiting on a prompt, a hook joining a stuck thread) is named and the
  // process exits anyway.
  auto shut_down = [&] {
    shut_down_within(core.app(), kShutdownLimit, setup_failed ? 1 : 0,
                     {{"power watch", power::stop}, {"bridge", [&] {
                                                       if (loopback) loopback->stop();
                                                     }}});
  };

  // A page's restart (after an update) ends this process and starts it again with the
  // same command line once everything is shut down: the executable at the path it was
  // started from, which an installed update has replaced.
  static std::atomic<bool> restart_requested{false};
  auto restart_now = [&]() -> int {
    korvelith_native::restart_self(installed, argc, argv);
    korvelith_core::log::line("korvelith", "restart failed");
    return 1;
  };

  if (no_windows) {
    core.plugins().services().exit = [](int) { korvelith_native::request_end(); };
    core.plugins().services().restart = [] {
      restart_requested = true;
      korvelith_native::request_end();
    };
    if (!start_bridge()) return 1;
    setup::Steps steps;
    steps.load_token = true;
    steps.watch_power = power::start;
    if (auto set_up = setup::run(core.app(), steps); !set_up) {
      korvelith_core::log::line("korvelith", "the application could not be set up: " + set_up.error());
      setup_failed = true;
      shut_down();
      return 1;
    }
    korvelith_native::wait_for_end_request();
    shut_down();
    return restart_requested ? restart_now() : 0;
  }

  desktop::Options options;
  // A bridge run is a test's: it must not hand over to an instance already running.
  options.unique = bridge_info.empty();
  options.test_hooks = !bridge_info.empty();
  // Closing the main window hides it only while the assistant is asked to keep running.
  options.keep_running = [assistant = core.app().state<assistant::AssistantState>()] {
    return assistant && assistant->keep_running();
  };
  options.on_exit = shut_down;
  options.on_ready = [&](korvelith_native::WebShell& shell) {
    setup::Steps steps;
    steps.load_token = true;
    steps.warm_indicator = [&] { indicator::warm(shell, core.app()); };
    steps.warm_meeting_prompt = [&] { meeting_prompt::warm(shell, core.app()); };
    steps.install_menu = [&] { return app_menu::install(shell, core.app().events()); };
    steps.apply_menu_symbols = [&] {
      // Icons are a nicety: a menu without them still works.
      if (auto shown = apply_menu_symbols(shell); !shown)
        korvelith_core::log::line("korvelith", "menu icons not applied: " + shown.error());
    };
    steps.install_tray = [&] { return tray::install(core.app(), shell); };
    steps.install_notification_click = [&] { tray::install_notification_click(core.app(), shell); };
    steps.watch_power = power::start;
    if (auto set_up = setup::run(core.app(), steps); !set_up) {
      korvelith_core::log::line("korvelith", "the application could not be set up: " + set_up.error());
      setup_failed = true;
      shell.quit();
    }
  };
  auto app = desktop::Desktop::create(std::move(ctx), host, std::move(options));
  if (!app) {
    korvelith_core::log::line("korvelith", "could not build the application: no display to open windows on");
    return 1;
  }
  const auto main_thread = std::this_thread::get_id();
  auto& shell = app->shell();
  core.dispatcher().set_main_thread(
      {[main_thread] { return std::this_thread::get_id() == main_thread; },
       [&shell](std::function<void()> job) { shell.post(std::move(job)); }});
  core.plugins().set_window_host(desktop::plugin_windows(shell, core.app()));
  core.plugins().services().exit = [&shell](int) { shell.quit(); };
  core.plugins().services().restart = [&shell] {
    restart_requested = true;
    shell.quit();
  };
  if (!bridge_info.empty() && !start_bridge()) return 1;
  int status = app->run();
  if (setup_failed) status = 1;
  core.plugins().set_window_host(nullptr);
  indicator::release(core.app());
  meeting_prompt::attach(core.app(), nullptr);
  app.reset();
  return restart_requested ? restart_now() : status;
}

}  // namespace korvelith_lib
