#include "text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/secret.hpp>
#include <korvelith_core/utf8.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace korvelithd::detail {

namespace {

// Zeroes the string's whole storage and frees it.
void drop(std::string& buffer) {
  buffer.resize(buffer.capacity());
  korvelith_core::secure_zero(buffer.data(), buffer.size());
  if (test_hooks::on_buffer_dropped) test_hooks::on_buffer_dropped(std::span<const char>(buffer.data(), buffer.size()));
  std::string().swap(buffer);
}

std::string too_large() { return "file is larger than " + std::to_string(kMaxTextBytes) + " bytes"; }

}  // namespace

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  auto failure = [] { return korvelith_core::fsguard::io_text({errno, std::system_category()}); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(failure());
  korvelith_core::fsguard::File file(fd);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(failure());
  // A regular file says its length: one buffer of that size (and a byte to notice growth),
  // refused before a byte is read when it is too large. A pipe or device says nothing, and
  // its buffer grows as it fills.
  std::size_t expected = 0;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes) return std::unexpected(too_large());
    expected = static_cast<std::size_t>(st.st_size);
  }
  std::string text(std::max<std::size_t>(expected + 1, 4096), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (used > kMaxTextBytes) {
        drop(text);
        return std::unexpected(too_large());
      }
      std::string larger(std::min(text.size() * 2, kMaxTextBytes + 1), '\0');
      larger.replace(0, used, text.data(), used);
      drop(text);
      text = std::move(larger);
    }
    ssize_t n = ::read(file.fd(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto why = failure();
      drop(text);
      return std::unexpected(std::move(why));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxTextBytes) {
    drop(text);
    return std::unexpected(too_large());
  }
  // Shrinking in place keeps the storage: no copy is made, and the caller that wipes the
  // string wipes all of it.
  text.resize(used);
  return std::expected<std::string, std::string>(std::move(text));
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto text = read_bytes(path);
  if (text && !korvelith_core::utf8::valid(*text)) {
    drop(*text);
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace korvelithd::detail
