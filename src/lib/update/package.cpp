/*
 * Unpacks an update archive within given limits and exchanges the unpacked folder with the
 * installation. Both steps report failure as a message ready to show.
 */
#include "korvelith_lib/update/package.hpp"

#include "korvelith_core/archive.hpp"
#include "korvelith_core/fsguard.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace korvelith_lib::update {

namespace fs = std::filesystem;

std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& into, const UnpackLimits& limits) {
  korvelith_core::archive::UnpackOptions options;
  options.max_bytes = limits.max_bytes;
  options.max_entries = limits.max_entries;
  auto unpacked = korvelith_core::archive::unpack(archive_path, into, options);
  std::string why;
  if (!unpacked) why = std::move(unpacked.error().text);
  else if (unpacked->files == 0) why = "it holds no files";
  else return {};
  // Removes into with everything in it; an error here is dropped so that the reason for the failed
  // unpacking is the one reported.
  std::error_code ignored;
  fs::remove_all(into, ignored);
  return std::unexpected("The update could not be unpacked: " + why);
}

std::expected<void, std::string> swap_folders(const fs::path& fresh, const fs::path& installation) {
  // The exchange is atomic, so the installation path always names a whole folder. Both folders
  // must exist on one file system.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installation.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected("The update could not be put in place: " +
                           korvelith_core::fsguard::errno_text(errno));
  return {};
}

}  // namespace korvelith_lib::update
