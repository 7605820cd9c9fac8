#pragma once

// Where meeting recordings live and the store of their `meta.json`: session folders under
// one root, checked ids, cleaned names, and atomic, durable writes of a record under one
// process-wide mutex so that no two changes of any record interleave.
//
// Every operation here is a synchronous file operation. Code holding `META_LOCK` calls
// only `write_meta_at` (and the other staging writes) and never suspends.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvelith_lib/recording/records.hpp"

namespace korvelith_lib::recording {

// Guards every write and read-modify-write of any session's `meta.json`. Not reentrant.
extern std::mutex META_LOCK;

using Outcome = std::expected<void, std::string>;
// Changes a freshly read record in place, or fails with a text for the owner.
using Edit = std::function<Outcome(RecordingMeta&)>;

// "{home}/.config/korvelith/recordings", created with its missing parents.
std::expected<std::filesystem::path, std::string> recordings_root();
// Whether `id` may name a session folder: 1 to 128 bytes of ASCII letters, digits, "-",
// "." and "_", and neither "." nor "..".
bool valid_session_id(std::string_view id);
// The session's folder, created when missing; an invalid id is refused before the disk
// is touched.
std::expected<std::filesystem::path, std::string> session_dir(std::string_view id);
// A title or label trimmed of white space; blank gives none; over 500 characters fails.
std::expected<std::optional<std::string>, std::string> clean_name(std::optional<std::string_view> name);

// Reads a session's record without the lock (writes are atomic renames).
std::expected<RecordingMeta, std::string> read_meta(std::string_view id);
// Writes a new record into its session's folder, under the lock.
Outcome write_meta(const RecordingMeta& meta);
// The atomic write of `meta.json` at `path`; the caller holds `META_LOCK`.
Outcome write_meta_at(const std::filesystem::path& path, const RecordingMeta& meta);
// Reads, edits and writes back one record under the lock; the record as written.
std::expected<RecordingMeta, std::string> update_meta_at(const std::filesystem::path& path, const Edit& edit);
std::expected<RecordingMeta, std::string> update_meta(std::string_view id, const Edit& edit);
std::expected<RecordingMeta, std::string> set_status(std::string_view id, RecordingStatus status);
// The library's edits applied in order; the first failing one ends them.
Outcome apply_edits(RecordingMeta& meta, std::span<const MetaEdit> edits);

// A session file written durably: the bytes go to a fresh staging sibling ".{uuid}.tmp"
// (created exclusively, 0600), are synced, renamed onto `path`, and the folder is synced.
// `write_failure` prefixes a failed write ("write meta: …"). The staging name never
// outlives the call.
Outcome write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                          std::string_view write_failure);
// A fresh staging name ".{uuid}.tmp" in `folder`, for a file written there and then
// committed under its real name. While it lives the name is this process's live write,
// which remove_staging_files leaves alone; when it goes the file goes with it.
class StagingFile {
 public:
  explicit StagingFile(const std::filesystem::path& folder);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
// Whether `folder` holds a staging file (a live write, or one that never finished: a
// process ended in the middle of it).
bool has_staging_files(const std::filesystem::path& folder);
// Removes the staging files of `folder` that no write of this process holds and that
// nobody has written to for ten minutes (what an ended process left). A live write of
// another process on the same folder is safe only while it keeps writing: a file idle
// for longer is taken. Takes no lock a writer waits for. Returns how many went.
std::size_t remove_staging_files(const std::filesystem::path& folder);
// Flushes a folder's entries to the storage device.
Outcome sync_parent(const std::filesystem::path& folder);

}  // namespace korvelith_lib::recording
