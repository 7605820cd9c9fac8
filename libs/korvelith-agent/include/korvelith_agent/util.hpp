#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <korvelith_core/atomic_file.hpp>

namespace korvelith_agent::util {

// The input/output error of the agent's stores: the operating system's error code (so
// callers can tell "not found" from the rest) and the text shown for it.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int err, std::string_view context);
  static IoError other(std::string message);
  static IoError from_write(const korvelith_core::atomic_file::WriteError& error);
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

// Where a UTF-8 check of some bytes failed.
struct Utf8Error {
  size_t valid_up_to = 0;  // bytes before the first invalid sequence
  std::string message;
};

// The bytes as text when they are valid UTF-8. With `prefix`, an incomplete character
// at the very end (a fragment cut mid-character) is dropped instead of refused; every
// other invalid sequence is an error either way.
std::expected<std::string_view, Utf8Error> utf8_prefix(std::span<const unsigned char> bytes, bool prefix);
std::expected<std::string_view, Utf8Error> utf8_prefix(std::string_view bytes, bool prefix);

// Length of the longest valid UTF-8 prefix of `text`; `incomplete_tail` tells whether the
// rest is only the start of a character cut off by the end.
size_t utf8_valid_prefix(std::string_view text, bool* incomplete_tail = nullptr);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode characters (code points) of valid UTF-8 text.
size_t utf8_chars(std::string_view text);
// The first `n` characters of valid UTF-8 text.
std::string_view utf8_take(std::string_view text, size_t n);

// The English name of a month ("January"), as the owner's texts write dates.
std::string_view month_name(std::chrono::month m);

// Creates `dir` and its missing parents, the folder itself owner-only (0700).
std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir);

// The full Unicode lower-case form of UTF-8 text in the root locale (a capital I with dot
// above becomes two characters, a final capital sigma a final sigma); ill-formed input
// is made well-formed first.
std::string lowercase(std::string_view text);

// The whole file as UTF-8 text, or why it cannot be had (a missing file is `not_found`;
// text that is not UTF-8 is EILSEQ).
std::expected<std::string, IoError> read_text(const std::filesystem::path& path);
// The whole file as text; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Appends `line` (with its own line feed) to the file at `path`, created owner-only when
// missing; the file is opened in append mode for each line, so lines of concurrent
// writers land whole at its end. A write that fails part-way (a full disk) is cut back
// off the file, so it ends with a whole line as before; that cut needs one writer per
// file at a time (another writer's line landing between its size check and the
// truncation would go with it). With `sync` the line is on stable storage before this
// returns; a failed sync is told as "sync {path}". `written` receives the bytes of the
// line left in the file, on failure too (none once cut back), so a caller can tell a torn
// line from one never begun.
std::expected<void, IoError> append_line(const std::filesystem::path& path, std::string_view line, bool sync = false,
                                         size_t* written = nullptr);

}  // namespace korvelith_agent::util
