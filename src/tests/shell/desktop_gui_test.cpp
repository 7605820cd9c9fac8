// The real WebKitGTK window: the embedded main page loads over the app scheme, calls a
// command through the message handler, receives an event, and is snapshotted to PNG.

#include "korvelith_core/json.hpp"
#include "korvelith_lib/shell/context.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/core_host.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include "support/desktop_run.hpp"
#include "support/page_script.hpp"
#include "korvelith_native/web_shell_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <filesystem>
#include <optional>

namespace {

using korvelith_lib::page_ipc::Json;
using korvelith_lib::page_ipc::Reply;
using namespace std::chrono_literals;

using korvelith_lib::page_script::eval;
using korvelith_lib::page_script::wait_for;

// A stand-in that lists any folder's files and names the calling window.
void ensure_model_listing(korvelith_lib::Core& core) {
  core.dispatcher().replace(
      "llama_list_models",
      [](korvelith_lib::ipc::Call& call, std::string model_path) -> korvelith_core::rt::Task<Reply> {
        Json models = Json::array();
        for (auto& entry : std::filesystem::directory_iterator(model_path)) {
          models.push_back({{"path", entry.path().string()}, {"name", entry.path().filename().string()},
                            {"window", call.window}});
        }
        co_return models;
      },
      korvelith_lib::ipc::arg<std::string>("modelPath"));
}

void exercise_main_window(korvelith_native::WebShell& shell, korvelith_lib::Core& core) {
  korvelith_testing::TempDir models;
  tiny_gguf::make_tiny_model(models / "tiny.gguf");

  ASSERT_TRUE(wait_for(shell,
                       "return typeof window.__korvelith === 'object' && !!document.querySelector('[data-booted=true]');"))
      << "the main page never started";
  auto title = eval(shell, "return document.title;");
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "Korvelith");
  EXPECT_EQ(*eval(shell, "return window.__korvelith.transportKind();"), "webkit");
  // The style sheets were served with their media type and applied.
  EXPECT_EQ(*eval(shell, "return document.querySelector('.topbar').getBoundingClientRect().height;"), 44);
  // With no stored choice the theme follows the system appearance.
  EXPECT_EQ(*eval(shell,
                  "return document.documentElement.getAttribute('data-theme') ==="
                  " (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');"),
            true);

  // A command round trip through the message handler, arguments and result as JSON.
  auto listed = eval(shell, "return await window.__korvelith.invoke('llama_list_models', {modelPath: " +
                                korvelith_core::json::dump(Json(models.path().string())) + "});");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->is_array()) << listed->dump();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "tiny.gguf");
  EXPECT_EQ((*listed)[0]["path"], (models / "tiny.gguf").string());

  // A failing command rejects with its error text, a plain string.
  auto failed = eval(shell,
                     "try { await window.__korvelith.invoke('no_such_command', {}); return 'resolved'; }"
                     " catch (e) { return {type: typeof e, text: e}; }");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ((*failed)["type"], "string");
  EXPECT_EQ((*failed)["text"], "Command no_such_command not found");

  // An event from the core arrives as data: a payload that looks like script stays text.
  ASSERT_TRUE(eval(shell,
                   "window.__got = []; await window.__korvelith.listen('test:ping', e => window.__got.push(e.payload));"
                   " return true;"));
  korvelith_core::json::Json payload = {{"n", 1}, {"text", "'); window.__pwned = true; ('</script>\u2028"}};
  core.app().events().emit("test:ping", Json(payload));
  ASSERT_TRUE(wait_for(shell, "return window.__got.length === 1;")) << "the event never arrived";
  EXPECT_EQ(*eval(shell, "return window.__got[0];"), payload);
  EXPECT_EQ(*eval(shell, "return window.__pwned === undefined;"), true);

  // The main page sends no page event: a name of its own choosing is refused.
  auto sent = eval(shell,
                   "try { await window.__korvelith.emit('test:ping', {from: 'page'}); return 'sent'; }"
                   " catch (e) { return String(e); }");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "event name is reserved for the core: test:ping");

  // An event for another window does not reach this one.
  core.app().events().emit_to("meeting-prompt", "test:ping", Json(3));
  core.app().events().emit_to("main", "test:ping", Json(4));
  ASSERT_TRUE(wait_for(shell, "return window.__got.length === 2;"));
  EXPECT_EQ(*eval(shell, "return window.__got[1];"), 4);

  // The window opens at the manifest's size.
  auto size = shell.size("main");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 1400);
  EXPECT_EQ(size->second, 800);

  // The window plugin answers about the page's own window, and refuses what is not granted.
  auto window = eval(shell,
                     "const k = window.__korvelith;"
                     " const t = (p) => p.then(ok => ({ok}), err => ({err: String(err)}));"
                     " return {title: await t(k.invoke('plugin:window|title')),"
                     " visible: await t(k.invoke('plugin:window|is_visible')),"
                     " size: await t(k.invoke('plugin:window|inner_size')),"
                     " scale: await t(k.invoke('plugin:window|scale_factor')),"
                     " theme: await t(k.invoke('plugin:window|set_theme', {theme: 'dark'})),"
                     " hide: await t(k.invoke('plugin:window|hide'))};");
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ((*window)["title"], Json({{"ok", "Korvelith"}}));
  EXPECT_EQ((*window)["visible"], Json({{"ok", true}}));
  // In physical pixels: the manifest's 1400 x 800 times the display's scale.
  ASSERT_TRUE((*window)["scale"]["ok"].is_number()) << window->dump();
  const double scale = (*window)["scale"]["ok"].get<double>();
  EXPECT_GE(scale, 1.0) << window->dump();
  EXPECT_EQ((*window)["size"]["ok"], Json({{"width", std::lround(1400 * scale)}, {"height", std::lround(800 * scale)}}))
      << window->dump();
  EXPECT_EQ((*window)["theme"], Json({{"ok", nullptr}}));
  EXPECT_EQ((*window)["hide"], Json({{"err", "Command plugin:window|hide not allowed by ACL"}}));
  EXPECT_TRUE(shell.is_visible("main"));

  korvelith_lib::desktop_run::snapshot(shell, "main-window.png");
}

TEST(DesktopWindow, MainPageTalksToTheCoreAndRenders) {
  // The page's stores write their files in the owner's configuration folder.
  const korvelith_lib::desktop_run::DesktopHome desktop;
  korvelith_lib::Core core;
  ensure_model_listing(core);
  korvelith_lib::desktop_run::with_desktop(
      core, {}, [&](korvelith_native::WebShell& shell) { exercise_main_window(shell, core); },
      korvelith_lib::desktop_run::WindowPlugin::On);
}

}  // namespace

namespace {

TEST(DesktopWindow, ClosingMainHidesItWhileKeepRunningIsOn) {
  const korvelith_lib::desktop_run::DesktopHome desktop;
  korvelith_lib::Core core;
  korvelith_lib::CoreHost host(core);
  bool keep_running = true;
  bool hidden_and_alive = false;
  bool closed_for_good = false;
  korvelith_lib::desktop::Options options;
  options.unique = false;
  options.test_hooks = true;
  options.keep_running = [&] { return keep_running; };
  options.on_ready = [&](korvelith_native::WebShell& shell) {
    shell.post([&] {
      ASSERT_TRUE(shell.is_visible("main"));
      // Once the page has loaded: a script started earlier dies with the loading document.
      ASSERT_TRUE(wait_for(shell, "return typeof window.__korvelith === 'object';"));
      shell.request_close("main");
      korvelith_native::testing(shell).pump_until([] { return false; }, 200ms);
      hidden_and_alive = shell.has_window("main") && !shell.is_visible("main");
      // The hidden page's timers keep their rate: 100 ms for 2 s gives about 20 ticks
      // (a throttled hidden page gets one a second).
      auto ticks = eval(shell,
                        "let n = 0; const t = setInterval(() => n++, 100);"
                        " await new Promise(r => setTimeout(r, 2000)); clearInterval(t); return n;");
      ASSERT_TRUE(ticks) << ticks.error();
      EXPECT_GE(ticks->get<int>(), 8) << "timers were throttled in the hidden window";
      // With the flag off the window closes, and the app ends with it.
      keep_running = false;
      shell.show("main");
      shell.request_close("main");
      closed_for_good = korvelith_native::testing(shell).pump_until([&] { return !shell.has_window("main"); }, 10s);
    });
  };
  auto app = korvelith_lib::desktop::Desktop::create(korvelith_lib::context::build(), host, std::move(options));
  ASSERT_TRUE(app) << "no display; run under xvfb-run";
  EXPECT_EQ(app->run(), 0);  // returns: closing main ended the loop
  EXPECT_TRUE(hidden_and_alive);
  EXPECT_TRUE(closed_for_good);
}

TEST(DesktopWindow, OutsideTestsThePageKeepsItsModuleAndStoresToItself) {
  const korvelith_lib::desktop_run::DesktopHome desktop;
  korvelith_lib::Core core;
  korvelith_lib::CoreHost host(core);
  std::optional<std::expected<Json, std::string>> exposed;
  korvelith_lib::desktop::Options options;
  options.unique = false;
  options.on_ready = [&](korvelith_native::WebShell& shell) {
    shell.post([&] {
      // Booted: every store exists and would have been handed out by now.
      EXPECT_TRUE(wait_for(shell, "return !!document.querySelector('[data-booted=true]');"));
      exposed = eval(shell,
                     "return ['__korvelith', '__korvelithChat', '__korvelithStores', '__korvelithModels',"
                     " '__korvelithTestHooks'].filter(k => k in window);");
      shell.quit();
    });
  };
  auto app = korvelith_lib::desktop::Desktop::create(korvelith_lib::context::build(), host, std::move(options));
  ASSERT_TRUE(app) << "no display; run under xvfb-run";
  app->run();
  ASSERT_TRUE(exposed && *exposed) << (exposed ? exposed->error() : "the page was never asked");
  EXPECT_EQ(**exposed, Json::array());
}

}  // namespace
