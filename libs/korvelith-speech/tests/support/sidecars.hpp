/*
 * Lets plain test code drive the managers' coroutines and compare their outcomes as simple values.
 */
#pragma once

// What the speech managers' tests share: a resolver that always answers one executable,
// the stand-ins' recorded arguments, and coroutines run to a future.

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvelith_core/runtime.hpp"
#include "korvelith_speech/command.hpp"

namespace speech_testing {

template <typename T>
std::future<T> start(korvelith_core::rt::Task<T> task) {
  // The task runs on the shared io() context while the test goes on. An exception thrown in it
  // comes out of the future's get().
  return boost::asio::co_spawn(korvelith_core::rt::io(), std::move(task), boost::asio::use_future);
}

inline korvelith_speech::SidecarResolver resolver_for(std::filesystem::path executable) {
  return [executable](std::string_view) -> std::expected<std::filesystem::path, std::string> { return executable; };
}

template <typename T>
std::string error_text(const std::expected<T, std::string>& r) {
  // A success gives a text of its own, so a comparison with an expected error fails legibly.
  return r ? std::string("(succeeded)") : r.error();
}

inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  // A file that does not exist yet gives an empty list, so tests can poll it.
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace speech_testing
