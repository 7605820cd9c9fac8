/*
 * Turns the shell's callback-style script evaluation into plain blocking calls by pumping the main
 * loop until the answer is in. wait_for() builds on eval() and repeats it until the page answers
 * true.
 */
#include "support/page_script.hpp"
#include "korvelith_native/web_shell_testing.hpp"

#include <chrono>
#include <optional>

namespace korvelith_lib::page_script {

using namespace std::chrono_literals;

std::expected<korvelith_core::json::Json, std::string> eval(korvelith_native::WebShell& shell, const std::string& body,
                                                            std::string_view window) {
  std::optional<std::expected<std::string, std::string>> result;
  korvelith_native::testing(shell).evaluate(window, body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
  if (!korvelith_native::testing(shell).pump_until([&] { return result.has_value(); }, 60s)) return std::unexpected("script timed out");
  // The script's own failure is passed on as the error text, apart from the timeout above.
  if (!*result) return std::unexpected(result->error());
  return korvelith_core::json::Json::parse(**result);
}

bool wait_for(korvelith_native::WebShell& shell, const std::string& body, std::string_view window) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = eval(shell, body, window);
    // Only the JSON value true ends the wait; an error or another value, such as 1, leads to
    // another try.
    if (r && *r == korvelith_core::json::Json(true)) return true;
    // The condition never holds, so this pumps for the full 50 ms and lets the page work between
    // tries.
    korvelith_native::testing(shell).pump_until([] { return false; }, 50ms);
  }
  return false;
}

}  // namespace korvelith_lib::page_script
