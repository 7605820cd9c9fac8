#pragma once

// A call made with a named pipe where a WAV file is looked for, which must not wait on it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace held_pipe {

// `call()` on a thread of its own. When it has not returned within a minute it waits on
// the pipe at `fifo`: that is a test failure, and every reader of the pipe is then handed
// bytes that are no WAV header until the call returns, so the test ends either way.
template <typename F>
auto without_waiting(const std::filesystem::path& fifo, F call) {
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on the pipe at " << fifo;
    const std::string junk(64, 'x');
    while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) continue;
      (void)!::write(writer, junk.data(), junk.size());
      ::close(writer);
    }
  }
  return running.get();
}

}  // namespace held_pipe
