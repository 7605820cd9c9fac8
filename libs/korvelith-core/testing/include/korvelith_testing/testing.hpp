#pragma once

// Helpers shared by the tests of every component.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvelith_testing {

// A fresh folder under the system's temporary folder, removed (with its contents) when
// the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets this process's file-creation mask for the object's lifetime (children started
// meanwhile inherit it), then restores the old one.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// Sends this process's standard error into a file while it lives, so a test can wait for
// a line that another thread writes (gtest's capture can only be read once, at its end).
class StderrToFile {
 public:
  StderrToFile();
  ~StderrToFile();
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

// Writes a file (creating parent folders); returns its path.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& contents);
std::string read_file(const std::filesystem::path& path);
// The names of a folder's entries, sorted; none for a folder that does not exist.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// A blocking TCP connection to 127.0.0.1:port; -1 when it could not be made.
int connect_to(std::uint16_t port);

// The live processes (zombies left out) whose command line contains `needle`; with
// `parent`, only the children of that process.
std::vector<int> processes_naming(std::string_view needle, std::optional<int> parent = std::nullopt);

// How many threads of process `pid` Linux names `comm` (its 15-character thread name).
int threads_named(int pid, std::string_view comm);

// Makes this process the reaper of its descendants' orphans (a container's first process
// may never reap them, and a zombie still answers kill(2)). Call it before starting the
// commands whose groups `process_group_gone` then waits for.
void reap_orphans_here();
// True once no process of group `pgid` is left (within 20 s), reaping those handed to us.
bool process_group_gone(int pgid);

// True when a server listens on the Unix socket `socket`.
bool unix_socket_accepts(const std::filesystem::path& socket);

// The source tree, the build tree and the folder of the built helper servers.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path sidecar_dir();

// Asks `done` every 20 ms until it holds or `limit` has passed (generous by default, for
// a loaded machine); its last answer.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace korvelith_testing
