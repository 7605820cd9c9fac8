#include "korvelith_core/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <system_error>

#include "korvelith_core/fsguard.hpp"

namespace korvelith_core::archive {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// A name inside the archive: relative and without "..".
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

// "." or "./": the archive's own top, as `tar -C dir .` writes it.
bool names_top(std::string_view name) {
  for (const auto& part : fs::path(name))
    if (!part.empty() && part != ".") return false;
  return true;
}

// Whether a safe name lies in the top folder `top` (or is that folder).
bool inside_top(std::string_view name, const std::string& top) {
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    return part == top;
  }
  return false;
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string error_of(struct archive* a, std::string_view otherwise) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(otherwise);
}

}  // namespace

std::expected<Unpacked, UnpackError> unpack(const fs::path& archive_path, const fs::path& given,
                                            const UnpackOptions& options) {
  auto refuse = [](std::string why) { return std::unexpected(UnpackError{UnpackError::Kind::Entry, std::move(why)}); };
  // Every entry is written under this absolute path, which libarchive checks for links
  // component by component: the folder's own path is resolved first.
  std::error_code resolved;
  const fs::path into = fs::canonical(given, resolved);
  if (resolved) return std::unexpected(UnpackError{UnpackError::Kind::Open, fsguard::io_text(resolved)});
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(UnpackError{UnpackError::Kind::Open, "out of memory"});
  if (options.compression == Compression::Bzip2) archive_read_support_filter_bzip2(in.get());
  else archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // libarchive's own guards as a second line behind the checks below (absolute names are
  // refused there: the entries are written under the folder's absolute path, which
  // libarchive's own absolute-path guard would refuse). Owners are never restored.
  int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (options.keep_permissions) flags |= ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME;
  if (!options.overwrite) flags |= ARCHIVE_EXTRACT_NO_OVERWRITE;
  archive_write_disk_set_options(out.get(), flags);

  if (archive_read_open_filename(in.get(), archive_path.c_str(), options.read_block) != ARCHIVE_OK)
    return std::unexpected(UnpackError{UnpackError::Kind::Open, error_of(in.get(), "it is not an archive")});

  Unpacked done;
  std::uint64_t entries = 0, bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return refuse(error_of(in.get(), "the archive is damaged"));
    if (++entries > options.max_entries) return refuse("it holds too many entries");
    const std::string name = entry_name(entry);
    if (!safe_name(name)) return refuse("it holds the name \"" + name + "\", which leads out of its folder");

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (names_top(name) && type == AE_IFDIR && !hardlink) continue;
    if (options.top_folder && !inside_top(name, *options.top_folder))
      return refuse("the entry \"" + name + "\" is not in the folder " + *options.top_folder + "/");
    if (hardlink) {
      if (!safe_name(hardlink) || names_top(hardlink) ||
          (options.top_folder && !inside_top(hardlink, *options.top_folder)))
        return refuse("the hard link \"" + name + "\" leads out of its folder");
      fs::path target = into / hardlink;
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse("the hard link \"" + name + "\" names no file unpacked before it");
      archive_entry_set_hardlink(entry, target.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view t = target ? target : "";
      // A link that never climbs and is not absolute resolves inside the folder whatever
      // the other links are, since none of them climbs either.
      if (t.empty() || t.front() == '/' || !safe_name(t))
        return refuse("the link \"" + name + "\" leads out of its folder");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("the entry \"" + name + "\" is neither a file, a folder nor a link");
    }
    if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
      bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (bytes > options.max_bytes) return refuse("it is larger than it may be");
    }
    // Never setuid or setgid, whatever the archive says.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & (options.keep_permissions ? 0777 : 0755));
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return refuse(error_of(out.get(), "could not write " + name));
    if (type == AE_IFREG && !hardlink) {
      ++done.files;
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return refuse(error_of(in.get(), "the archive is damaged"));
        written += size;
        if (written > options.max_bytes) return refuse("it is larger than it may be");
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return refuse(error_of(out.get(), "could not write " + name));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return refuse(error_of(out.get(), "could not write " + name));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return refuse(error_of(out.get(), "could not finish writing"));
  return done;
}

}  // namespace korvelith_core::archive
