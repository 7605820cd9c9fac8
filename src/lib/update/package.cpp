#include "korvelith_lib/update/package.hpp"

#include "korvelith_core/fsguard.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace korvelith_lib::update {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A name inside the package: relative and without "..".
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

// "." or "./": the package's own top folder, as `tar -C dir .` writes it.
bool names_top(std::string_view name) {
  for (const auto& part : fs::path(name))
    if (!part.empty() && part != ".") return false;
  return true;
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

}  // namespace

std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& given, const UnpackLimits& limits) {
  // Every entry is written under this absolute path, which libarchive checks for links
  // component by component: the folder's own path is resolved first.
  std::error_code resolved;
  const fs::path into = fs::canonical(given, resolved);
  if (resolved) return std::unexpected("The update could not be unpacked: " + korvelith_core::fsguard::io_text(resolved));
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("The update could not be unpacked: out of memory."));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // libarchive's own guards as a second line behind the checks below.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);

  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove_all(into, ignored);
    return std::unexpected("The update could not be unpacked: " + why);
  };

  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(archive_error_string(in.get()) ? archive_error_string(in.get()) : "it is not a package");

  std::uint64_t entries = 0, bytes = 0;
  bool any_file = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archive_error_string(in.get()) ? archive_error_string(in.get()) : "damaged package");
    if (++entries > limits.max_entries) return fail("it holds too many entries");
    const std::string name = entry_name(entry);
    if (!safe_name(name)) return fail("it holds the name \"" + name + "\", which leads out of its folder");

    const mode_t type = archive_entry_filetype(entry);
    if (names_top(name) && type == AE_IFDIR && !archive_entry_hardlink(entry)) continue;
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      if (!safe_name(hardlink) || names_top(hardlink)) return fail("the hard link \"" + name + "\" leads out of its folder");
      fs::path target = into / hardlink;
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("the hard link \"" + name + "\" names no file unpacked before it");
      archive_entry_set_hardlink(entry, target.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view t = target ? target : "";
      // A link that never climbs and is not absolute resolves inside the folder whatever
      // the other links are, since none of them climbs either.
      if (t.empty() || t.front() == '/' || !safe_name(t))
        return fail("the link \"" + name + "\" leads out of its folder");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("the entry \"" + name + "\" is neither a file, a folder nor a link");
    }
    if (type == AE_IFREG) {
      any_file = true;
      if (archive_entry_size_is_set(entry)) {
        bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (bytes > limits.max_bytes) return fail("it is larger than an update may be");
      }
    }
    // Never setuid or setgid, whatever the package says.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail(archive_error_string(out.get()) ? archive_error_string(out.get()) : "could not write " + name);
    if (type == AE_IFREG && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(archive_error_string(in.get()) ? archive_error_string(in.get()) : "damaged package");
        written += size;
        if (written > limits.max_bytes) return fail("it is larger than an update may be");
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return fail(archive_error_string(out.get()) ? archive_error_string(out.get()) : "could not write " + name);
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(archive_error_string(out.get()) ? archive_error_string(out.get()) : "could not write " + name);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail(archive_error_string(out.get()) ? archive_error_string(out.get()) : "could not finish writing");
  if (!any_file) return fail("it holds no files");
  return {};
}

std::expected<void, std::string> swap_folders(const fs::path& fresh, const fs::path& installation) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installation.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected("The update could not be put in place: " +
                           korvelith_core::fsguard::io_text(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace korvelith_lib::update
