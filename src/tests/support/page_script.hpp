#pragma once

// Running script in a real window's page from a test on the main thread.

#include "korvelith_core/json.hpp"
#include "korvelith_native/web_shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace korvelith_lib::page_script {

// Evaluates an async function body in the window's page and waits for its JSON result.
std::expected<korvelith_core::json::Json, std::string> eval(korvelith_native::WebShell& shell, const std::string& body,
                                                            std::string_view window = "main");

// Evaluates `body` until it returns true (then true) or a minute has passed.
bool wait_for(korvelith_native::WebShell& shell, const std::string& body, std::string_view window = "main");

}  // namespace korvelith_lib::page_script
