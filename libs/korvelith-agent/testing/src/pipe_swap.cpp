/*
 * Races a reader against a thread that keeps swapping a FIFO and a regular file in at the same
 * path, and counts how many reads were accepted or refused. The regular file is put back at the
 * end, and a reader still stuck is freed before the function returns.
 */
#include "korvelith_agent_testing/pipe_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

namespace pipe_swap {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Count race(const fs::path& path, const std::string& text, const std::function<Read()>& read_once, int reads) {
  const fs::path dir = path.parent_path();
  const fs::path fifo = dir / ".swap.fifo", regular = dir / ".swap.regular", link = dir / ".swap.next";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
  for (const auto& p : {regular, path}) std::ofstream(p, std::ios::binary) << text;
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    while (swapping.load()) {
      for (const auto& from : {fifo, regular}) {
        // Renaming a fresh hard link over the path swaps it in one step, so the path does not go
        // missing between the two files.
        if (::link(from.c_str(), link.c_str()) == 0) ::rename(link.c_str(), path.c_str());
      }
    }
  });
  Count count;
  std::atomic<int> read{0}, refused{0};
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < reads; ++i) (read_once() == Read::Read ? read : refused)++;
  });
  count.finished = reader.wait_for(60s) == std::future_status::ready;
  swapping = false;
  swapper.join();
  ::rename(regular.c_str(), path.c_str());
  while (reader.wait_for(50ms) != std::future_status::ready) {
    // Opening a FIFO for reading waits for a writer. This open succeeds once a reader is there,
    // and closing it gives that reader end of file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  fs::remove(fifo);
  count.read = read.load();
  count.refused = refused.load();
  return count;
}

}  // namespace pipe_swap
