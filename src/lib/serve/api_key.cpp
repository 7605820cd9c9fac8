#include "korvelith_lib/serve/api_key.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/hex.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"

namespace korvelith_lib::serve {

namespace fs = std::filesystem;
namespace atomic_file = korvelith_core::atomic_file;

namespace {

constexpr std::size_t kMinKeyBytes = 32;
// Far beyond any key; a file this long is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The file's text, never through a link planted at its name.
std::optional<std::string> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxKeyFile) {
      korvelith_core::secure_zero(text);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<fs::path, std::string> native_dir() {
  auto root = access::native_root();
  if (!root) return std::unexpected(root.error().message());
  return *root;
}

std::expected<std::string, std::string> api_key_in(const fs::path& folder) {
  const fs::path path = folder / kKeyFile;
  if (auto text = read_key_file(path)) {
    std::optional<std::string> kept;
    if (korvelith_core::utf8::valid(*text)) {
      auto key = trim(*text);
      if (key.size() >= kMinKeyBytes) kept = std::string(key);
    }
    korvelith_core::secure_zero(*text);
    if (kept) return std::move(*kept);
  }

  std::array<std::byte, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("random key: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  std::string key = korvelith_core::hex::encode(std::span<const std::byte>(bytes));
  korvelith_core::secure_zero(bytes.data(), bytes.size());

  if (auto made = atomic_file::ensure_dir(folder, atomic_file::Mode::Private); !made)
    return std::unexpected(folder.string() + ": " + korvelith_core::fsguard::io_text(
                                                       std::error_code(made.error().error, std::system_category())));
  atomic_file::WriteOptions options;
  options.mode = atomic_file::Mode::Private;
  // The name is fixed so that a write cut short leaves one known leftover, which the next
  // write removes before creating its own exclusively.
  options.temp_name = std::string(kKeyFile) + ".tmp";
  if (auto written = atomic_file::write(path, key, options); !written) {
    korvelith_core::secure_zero(key);
    return std::unexpected(written.error().message);
  }
  return key;
}

std::expected<std::string, std::string> api_key() {
  auto folder = native_dir();
  if (!folder) return std::unexpected(folder.error());
  return api_key_in(*folder);
}

}  // namespace korvelith_lib::serve
