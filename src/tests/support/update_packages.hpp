#pragma once

// Update packages and their signatures made at test time: tar.gz files written entry by
// entry (so a test can put in what no packer would), and a minisign key pair.

#include <filesystem>
#include <string>
#include <vector>

namespace korvelith_lib::update_packages {

struct Entry {
  enum class Kind { File, Folder, Link, HardLink, CharDevice };
  std::string name;
  Kind kind = Kind::File;
  std::string contents;  // a file's bytes; a link's or hard link's target
  int mode = 0644;
};

void write_package(const std::filesystem::path& path, const std::vector<Entry>& entries);

// A key pair of the minisign tool in `dir`; the public key file's text in base64, as the
// build option holds it.
struct Signer {
  std::filesystem::path secret_key;
  std::string wrapped_public_key;

  static Signer make(const std::filesystem::path& dir);
  // The signature file of `file`, in base64, as an update manifest carries it; its trusted
  // comment names `version` as a release's does (an empty one leaves the field out).
  std::string sign(const std::filesystem::path& file, const std::string& version) const;
};

// A folder's inode, and its entries' names, inodes and sizes: an update that was refused
// changed none of them.
std::string fingerprint(const std::filesystem::path& folder);

}  // namespace korvelith_lib::update_packages
