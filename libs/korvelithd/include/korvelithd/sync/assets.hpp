#pragma once

// The sync store's image assets: each blob kept once under the SHA-256 of its bytes, in
// two-character fan-out folders under the assets root, published by renaming a synced
// temporary file from `root/tmp` so a reader sees no file or the whole blob. The folders
// are 0700 and the blobs 0600: they hold the owner's images. Plain blocking file calls:
// callers run them on the blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvelithd::sync::assets {

// The name form of a digest: two lower-case hexadecimal digits per byte.
std::string hex(std::span<const std::byte> bytes);

// An asset name is exactly 64 lower-case hexadecimal digits; no other text ever becomes
// a path.
bool is_name(std::string_view text);

// The asset name of `bytes`.
std::string sha256_name(std::string_view bytes);

enum class PutOutcome {
  Written,        // this call created the blob
  AlreadyStored,  // a blob of that name existed; nothing was hashed or written
};

class AssetStore {
 public:
  // Creates `root/tmp` with its missing ancestors and makes `root` and `root/tmp` 0700,
  // an existing pair included; "create {root}: {error}".
  static std::expected<AssetStore, std::string> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // `root/xx/name`; none for a text that is no name.
  std::optional<std::filesystem::path> path(std::string_view name) const;
  // Whether a file stands under `name`: what makes `put` answer AlreadyStored.
  bool holds(std::string_view name) const;
  // "not a sha256"; "hash_mismatch: body hashes to {digest}"; "store asset: {error}"
  // (the temporary file removed). A written blob's folder is synced after the rename, so
  // a power cut cannot keep a row recorded after this call and lose the file.
  std::expected<PutOutcome, std::string> put(std::string_view name, std::string_view bytes) const;
  // None for no name, a missing or an unreadable file.
  std::optional<std::string> read(std::string_view name) const;
  // A missing file is silent; any other failure is logged.
  void remove(std::string_view name) const;
  // Deletes every temporary file: called while the folder's lock is held and before any
  // upload, so each one is what a process that ended mid-upload left.
  void clear_tmp() const;
  // Deletes the temporary files modified strictly more than `max_age` before `now`;
  // entries it cannot judge (a time in the future included) stay.
  void sweep_tmp(std::chrono::seconds max_age,
                 std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now()) const;

 private:
  explicit AssetStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace korvelithd::sync::assets
