#pragma once

// A disk that fills up, for tests of what a full disk does: a small tmpfs of the test's
// own over a fresh folder, unmounted when the object goes. Mounting takes root, which CI
// has; anywhere else the constructor throws, so the test fails loudly instead of skipping.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "korvelith_testing/testing.hpp"

namespace korvelith_testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) : path_(dir_ / "disk") {
    std::filesystem::create_directory(path_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("korvelith-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      throw std::runtime_error("cannot mount a small tmpfs at " + path_.string() + ": " + std::strerror(errno) +
                               " (the full-disk tests need root)");
  }
  ~SmallDisk() {
    release();
    ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Takes every byte left with a file of its own, so the next write that needs room fails
  // with ENOSPC.
  void fill() {
    const int fd = ::open((path_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the filler: " + std::string(std::strerror(errno)));
    static const char page[4096] = {};
    while (::write(fd, page, sizeof page) > 0) {
    }
    ::close(fd);
  }
  // Gives back what fill() took.
  void release() {
    std::error_code ignored;
    std::filesystem::remove(path_ / ".filler", ignored);
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace korvelith_testing
