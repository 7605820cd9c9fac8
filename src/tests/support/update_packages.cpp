/*
 * Makes the material for update tests: gzip-compressed tar packages with chosen entries, minisign
 * keys and signatures, and a text that shows whether a folder changed. A test writes a package,
 * makes a Signer and signs the finished file, in that order, because the signature covers the
 * bytes on disk. Failures of the archive's opening or headers and of minisign are thrown as
 * exceptions.
 */
#include "update_packages.hpp"

#include "korvelith_core/base64.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <stdexcept>

namespace korvelith_lib::update_packages {

namespace fs = std::filesystem;

// Names, modes and link targets go into the archive as given, so a test can build entries that an
// ordinary packing tool would not produce. `contents` is the data of a File but the target of a
// Link or HardLink, and is not used for the other kinds.
void write_package(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size is part of the tar header, so it has to be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
        break;
      case Entry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.contents.c_str());
        break;
      case Entry::Kind::HardLink:
        // A hard link is a regular entry that names another path and carries no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.contents.c_str());
        break;
      case Entry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == Entry::Kind::File && !e.contents.empty())
      archive_write_data(a, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor, so the file is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
}

Signer Signer::make(const fs::path& dir) {
  fs::create_directories(dir);
  Signer s;
  s.secret_key = dir / "key.sec";
  const fs::path pub = dir / "key.pub";
  // -W makes a key without a password, so that signing never stops at a prompt, and -f replaces a
  // pair already in the folder.
  auto made = korvelith_testing::run_program("/usr/bin/minisign",
                                             {"-G", "-W", "-f", "-p", pub.string(), "-s", s.secret_key.string()});
  if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.err);
  // The whole key file is encoded, its comment line included, not just the key line.
  s.wrapped_public_key = korvelith_core::base64::encode(korvelith_testing::read_file(pub));
  return s;
}

std::string Signer::sign(const fs::path& file, const std::string& version) const {
  const fs::path sig = file.string() + ".minisig";
  auto signed_ = korvelith_testing::run_program(
      "/usr/bin/minisign", {"-S", "-s", secret_key.string(), "-m", file.string(), "-x", sig.string(), "-t",
                            (version.empty() ? "" : "version:" + version + "\t") + "file:" + file.filename().string()});
  if (signed_.status != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
  return korvelith_core::base64::encode(korvelith_testing::read_file(sig));
}

// Two equal results mean the same folder inode and the same names, inodes and sizes directly
// inside it. Subfolders are not entered, and lstat describes a link itself rather than its target.
std::string fingerprint(const fs::path& folder) {
  std::string out;
  struct stat st {};
  ::lstat(folder.c_str(), &st);
  out += std::to_string(st.st_ino) + "\n";
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(folder)) {
    ::lstat(e.path().c_str(), &st);
    lines.push_back(e.path().filename().string() + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size));
  }
  // Directory iteration has no fixed order, so without sorting an unchanged folder could give two
  // different texts.
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace korvelith_lib::update_packages
