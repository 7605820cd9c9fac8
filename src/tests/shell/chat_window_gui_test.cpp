// The chat window in the real WebKitGTK view with the real model server: the owner picks
// the local model, sends a message and sees the streamed answer rendered. The snapshot of
// the window is kept in the build folder (gui/chat-window-answer.png).

#include "korvelith_core/json.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_lib/shell/setup.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/desktop_run.hpp"
#include "support/page_script.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using korvelith_core::json::Json;
using namespace std::chrono_literals;

using korvelith_lib::page_script::eval;

// Waits up to three minutes for `condition` (a script expression) to hold: a model load
// or an answer on a loaded machine can take longer than one.
bool wait_for(korvelith_native::WebShell& shell, const std::string& condition) {
  for (int minute = 0; minute < 3; ++minute) {
    if (korvelith_lib::page_script::wait_for(shell, "return !!(" + condition + ");")) return true;
  }
  return false;
}

const char* const kModel = "tiny-owner/tiny-stories/tiny-stories-Q8_0.gguf";

void chat_in_the_window(korvelith_native::WebShell& shell) {
  ASSERT_TRUE(wait_for(shell, "document.querySelector('[data-booted=true]')")) << "the shell never booted";
  EXPECT_EQ(*eval(shell, "return window.__korvelith.transportKind();"), "webkit");

  ASSERT_TRUE(eval(shell, "document.querySelector('[data-testid=model-pill]').click(); return true;"));
  const std::string row = std::string("document.querySelector('[data-testid=model-row][data-model=\"") + kModel + "\"]')";
  ASSERT_TRUE(wait_for(shell, row)) << "the local model is not in the picker";
  // A small context and a short answer keep the test quick; the tiny model's words are noise.
  auto tuned = eval(shell,
                    "const local = window.__korvelithStores.settings.providers.find(p => p.kind === 'llama_cpp');"
                    " window.__korvelithChat.capabilities.setLlamaOverrides(local.id, " +
                        korvelith_core::json::dump(Json(kModel)) +
                        ", { n_ctx: 2048, max_tokens: 24, temperature: 0 }); return true;");
  ASSERT_TRUE(tuned) << tuned.error();
  ASSERT_TRUE(eval(shell, row + ".click(); return true;"));
  if (!wait_for(shell, "document.querySelector('[data-testid=model-pill][data-state=loaded]')")) {
    auto state = eval(shell,
                      "const m = window.__korvelithModels; const s = window.__korvelithStores.settings;"
                      " return { loaded: m.llamaLoad.loadedPath, loading: m.llamaLoad.loadingPath,"
                      " error: m.llamaLoad.error, path: m.activeModel.activePath, model: s.activeModel };");
    FAIL() << "the model never loaded: " << (state ? state->dump() : state.error());
  }

  auto sent = eval(shell,
                   "const box = document.querySelector('[aria-label=Message]');"
                       " box.textContent = 'Show me **bold** and `code`';"
                       " box.dispatchEvent(new Event('input', { bubbles: true }));"
                       " box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true }));"
                       " return true;");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(wait_for(shell, "document.querySelector('[data-role=user]')")) << "the message was not sent";
  ASSERT_TRUE(wait_for(shell,
                       "document.querySelector('[data-role=assistant]:not([data-pending]) .markdown')"
                       " && document.querySelector('button[aria-label=Send]')"))
      << "no rendered answer";
  auto user = eval(shell, "return document.querySelector('[data-role=user] .user-bubble').textContent;");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, "Show me **bold** and `code`");
  auto answer = eval(shell, "return document.querySelector('[data-role=assistant] .markdown').textContent.length;");
  ASSERT_TRUE(answer);
  EXPECT_GT(answer->get<int>(), 0);

  korvelith_lib::desktop_run::snapshot(shell, "chat-window-answer.png");
}

TEST(ChatWindow, PicksTheLocalModelAndShowsARenderedAnswer) {
  const korvelith_lib::desktop_run::DesktopHome desktop;
  const auto& home = desktop.home;
  const auto model = home / ".config/korvelith/models" / kModel;
  std::filesystem::create_directories(model.parent_path());
  // Trained for 2,048 tokens: room for the system preamble every chat sends.
  tiny_gguf::make_tiny_model(model, 1, tiny_gguf::ChatTemplate::ChatML, 2048);

  korvelith_lib::Core core;
  // The setup hook starts the bridge that tells the page how a load goes.
  ASSERT_TRUE(korvelith_lib::setup::run(core.app(), {}));
  korvelith_lib::desktop_run::with_desktop(core, {}, chat_in_the_window, korvelith_lib::desktop_run::WindowPlugin::On);
}

}  // namespace
