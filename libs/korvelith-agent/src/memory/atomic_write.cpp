/*
 * Replaces a file through the core atomic writer, choosing the temporary name itself and turning a
 * failure into an IoError.
 */
#include "korvelith_agent/memory.hpp"

namespace korvelith_agent::memory {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const size_t dot = name.rfind('.');
  std::string temp;
  // A leading dot is no extension: "notes.txt" gives "notes.md.tmp", ".env" gives ".env.md.tmp"
  // and "README" gives "README.md.tmp".
  if (dot == std::string::npos || dot == 0) {
    temp = name + ".md.tmp";
  } else {
    temp = name.substr(0, dot + 1) + "md.tmp";
  }
  return target.parent_path() / temp;
}

std::expected<void, util::IoError> atomic_write(const std::filesystem::path& target, std::string_view content,
                                                korvelith_core::atomic_file::Mode mode) {
  namespace af = korvelith_core::atomic_file;
  auto written = af::write(target, content,
                           af::WriteOptions{.mode = mode, .temp_name = atomic_temp_path(target).filename().string()});
  if (!written) {
    const auto& e = written.error();
    // Code 0 would read as success in an error_code, so EIO stands in for it.
    return std::unexpected(util::IoError{std::error_code(e.error ? e.error : EIO, std::generic_category()), e.message});
  }
  return {};
}

}  // namespace korvelith_agent::memory
