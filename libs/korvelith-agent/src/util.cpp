#include "korvelith_agent/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "korvelith_core/utf8.hpp"

namespace korvelith_agent::util {

IoError IoError::from_errno(int err, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return IoError{std::error_code(err, std::generic_category()), std::move(text)};
}

IoError IoError::other(std::string message) {
  return IoError{std::make_error_code(std::errc::io_error), std::move(message)};
}

IoError IoError::from_write(const korvelith_core::atomic_file::WriteError& error) {
  return IoError{std::error_code(error.error ? error.error : EIO, std::generic_category()), error.message};
}

std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir) {
  namespace af = korvelith_core::atomic_file;
  auto made = af::ensure_dir(dir, af::Mode::Private);
  if (!made) return std::unexpected(IoError::from_write(made.error()));
  return {};
}

namespace {

// Length of the valid sequence starting at s[i], 0 when invalid, -1 when it is a valid
// start cut short by the end of the text. `subpart` receives the length of the maximal
// invalid subpart (what one replacement character stands for).
int sequence_length(std::string_view s, size_t i, size_t* subpart = nullptr) {
  if (subpart) *subpart = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    if (subpart) *subpart = static_cast<size_t>(k) + 1;
  }
  return len;
}

}  // namespace

size_t utf8_valid_prefix(std::string_view text, bool* incomplete_tail) {
  size_t i = 0;
  if (incomplete_tail) *incomplete_tail = false;
  while (i < text.size()) {
    int n = sequence_length(text, i);
    if (n <= 0) {
      if (incomplete_tail) *incomplete_tail = n < 0;
      return i;
    }
    i += static_cast<size_t>(n);
  }
  return i;
}

std::expected<std::string_view, Utf8Error> utf8_prefix(std::string_view bytes, bool prefix) {
  bool incomplete = false;
  size_t valid = utf8_valid_prefix(bytes, &incomplete);
  if (valid == bytes.size()) return bytes;
  if (prefix && incomplete) return bytes.substr(0, valid);
  return std::unexpected(Utf8Error{valid, incomplete ? "incomplete utf-8 byte sequence from index " +
                                                           std::to_string(valid)
                                                     : "invalid utf-8 sequence from index " +
                                                           std::to_string(valid)});
}

std::expected<std::string_view, Utf8Error> utf8_prefix(std::span<const unsigned char> bytes, bool prefix) {
  return utf8_prefix(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), prefix);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t subpart = 1;
    int n = sequence_length(bytes, i, &subpart);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
      continue;
    }
    out += "\xEF\xBF\xBD";
    if (n < 0) break;
    i += subpart;
  }
  return out;
}

size_t utf8_chars(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view utf8_take(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string_view month_name(std::chrono::month m) {
  static constexpr std::string_view kNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};
  const unsigned n = static_cast<unsigned>(m);
  return n >= 1 && n <= 12 ? kNames[n - 1] : std::string_view();
}

std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, ""));
  std::string text;
  char buf[16384];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return std::unexpected(IoError::from_errno(err, ""));
  if (utf8_valid_prefix(text) != text.size())
    return std::unexpected(IoError{std::error_code(EILSEQ, std::generic_category()), "stream did not contain valid UTF-8"});
  return text;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, IoError> append_line(const std::filesystem::path& path, std::string_view line, bool sync,
                                         size_t* written) {
  size_t done = 0;
  if (written) *written = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  int err = 0;
  // Where this line begins: a write cut short (a full disk) is taken back to it, so the
  // file never keeps half a line.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err != 0 && done > 0 && start >= 0) {
    // Only while nothing was appended after the torn part: another writer's line stays.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == start + static_cast<off_t>(done) && ::ftruncate(fd, start) == 0)
      done = 0;
  }
  if (written) *written = done;
  const char* step = "write ";
  if (err == 0 && sync && ::fdatasync(fd) != 0) err = errno, step = "sync ";
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return std::unexpected(IoError::from_errno(err, step + path.string()));
  return {};
}

std::string lowercase(std::string_view text) {
  std::string valid = korvelith_core::utf8::lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace korvelith_agent::util
