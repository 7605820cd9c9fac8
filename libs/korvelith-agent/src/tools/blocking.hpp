#pragma once

// The tools' one way onto the blocking pool: file and store work never runs on the
// runtime's threads.

#include <fmt/format.h>

#include <korvelith_core/runtime.hpp>

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools {

// Runs `fn` on the blocking pool and answers what it returned; the text of a failure of
// the task itself (an exception) as the error, for the tool to put in its own words.
template <typename F>
korvelith_core::rt::Task<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking_pool(F fn) {
  using Answer = std::expected<std::invoke_result_t<F&>, std::string>;
  std::string failure;
  try {
    auto job = korvelith_core::rt::blocking(std::move(fn));
    co_return Answer(co_await std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return Answer(std::unexpect, std::move(failure));
}

// The same for work that answers the tool's result itself: a failure of the task is
// "{name} failed: {failure}".
template <typename F>
korvelith_core::rt::Task<ToolResult> blocking_tool_work(std::string_view name, F fn) {
  const std::string tool(name);
  auto job = on_blocking_pool(std::move(fn));
  auto done = co_await std::move(job);
  if (!done) co_return ToolResult::error(fmt::format("{} failed: {}", tool, done.error()));
  co_return std::move(*done);
}

}  // namespace korvelith_agent::tools
