#include "text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/utf8.hpp>

#include <cerrno>
#include <system_error>

namespace korvelithd::detail {

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  auto failure = [] { return std::unexpected(korvelith_core::fsguard::io_text({errno, std::system_category()})); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failure();
  korvelith_core::fsguard::File file(fd);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure();
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxTextBytes)
      return std::unexpected("file is larger than " + std::to_string(kMaxTextBytes) + " bytes");
  }
  return text;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto text = read_bytes(path);
  if (text && !korvelith_core::utf8::valid(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace korvelithd::detail
