/*
 * Keeps each recording's folder and its meta.json on disk. Functions that take an id go through
 * session_dir, which checks the id and creates the folder, before any path is built. Every file
 * written here goes through write_file_atomic, which fills a staging file and renames it over the
 * target, so readers find the old text or the new one whole. META_LOCK covers the read, edit and
 * write of a record, while the list of live staging names has its own lock and keeps the sweep for
 * leftovers away from writes in progress.
 */
#include "korvelith_lib/recording/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_core/uuid.hpp"

namespace korvelith_lib::recording {

namespace fs = std::filesystem;
namespace fsguard = korvelith_core::fsguard;

// Held from reading a record to writing it back, so two edits in this process cannot both start
// from the same old text. It is not recursive: an Edit that calls update_meta or write_meta would
// lock it twice. read_meta goes without it.
std::mutex META_LOCK;

namespace {

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxNameChars = 500;
constexpr std::size_t kMaxLinkBytes = 500;
// A record is a few hundred bytes; this only keeps a stray huge file out of memory.
constexpr std::uint64_t kMaxMetaBytes = 16 << 20;

// Creates `dir` and its missing parents. Meeting audio and transcripts are the owner's
// alone, so a folder made here is 0700; one that exists keeps its mode.
std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    // EEXIST is the normal answer for the upper parents, but mkdir also gives it for a plain file,
    // so the stat after the loop decides whether the full path really is a directory.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(fsguard::errno_text(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(fsguard::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fsguard::errno_text(ENOTDIR));
  return {};
}

std::expected<RecordingMeta, std::string> read_meta_file(const fs::path& path) {
  auto file = fsguard::open_regular(path);
  if (!file) return std::unexpected("read meta: " + fsguard::io_text(file.error()));
  auto text = fsguard::read_bounded(std::move(*file), kMaxMetaBytes);
  if (!text) return std::unexpected("read meta: " + fsguard::io_text(text.error()));
  // Checked before parsing, so an oversized file is reported by its size and not as a broken
  // record.
  if (text->truncated) return std::unexpected(fmt::format("read meta: larger than {} bytes", kMaxMetaBytes));
  auto meta = RecordingMeta::parse(text->bytes);
  if (!meta) return std::unexpected("parse meta: " + meta.error());
  return meta;
}

fs::path meta_path(const fs::path& dir) { return dir / "meta.json"; }

}  // namespace

std::expected<fs::path, std::string> recordings_root() {
  auto home = fsguard::home_dir();
  if (!home) return std::unexpected("no home dir");
  fs::path root = *home / ".config" / "korvelith" / "recordings";
  if (auto made = make_private_dirs(root); !made) return std::unexpected("mkdir recordings: " + made.error());
  return root;
}

bool valid_session_id(std::string_view id) {
  // The id becomes one folder name under the root. A slash fails the character check below, but
  // "." and ".." consist of allowed characters and would name the root or its parent, so they are
  // refused here.
  if (id.empty() || id.size() > kMaxIdBytes || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Resolving also creates: even read_meta for an unknown id makes the folder before it fails on the
// absent meta.json, so a folder alone does not prove that a recording was saved.
std::expected<fs::path, std::string> session_dir(std::string_view id) {
  if (!valid_session_id(id)) return std::unexpected(fmt::format("invalid recording id: {}", id));
  auto root = recordings_root();
  if (!root) return std::unexpected(root.error());
  fs::path dir = *root / std::string(id);
  if (auto made = make_private_dirs(dir); !made) return std::unexpected("mkdir session: " + made.error());
  return dir;
}

std::expected<std::optional<std::string>, std::string> clean_name(std::optional<std::string_view> name) {
  if (!name) return std::optional<std::string>{};
  std::string_view trimmed = korvelith_core::utf8::trim_space(*name);
  if (trimmed.empty()) return std::optional<std::string>{};
  std::size_t chars = 0;
  // Steps by the byte length of each decoded character, so the limit counts characters: 500
  // two-byte letters are 1000 bytes and still pass.
  for (std::size_t i = 0; i < trimmed.size(); ++chars) i += korvelith_core::utf8::decode_at(trimmed, i).second;
  if (chars > kMaxNameChars) return std::unexpected(fmt::format("names are limited to {} characters", kMaxNameChars));
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<RecordingMeta, std::string> read_meta(std::string_view id) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return read_meta_file(meta_path(*dir));
}

Outcome sync_parent(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("sync directory: " + fsguard::errno_text(errno));
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected("sync directory: " + fsguard::errno_text(error));
  return {};
}

namespace {

// The staging names this process is writing now. A name is listed before its file is
// made and forgotten only once the file is gone (removed or renamed onto its target),
// both under the lock, so a sweep holding the lock never takes a live writer's file.
struct LiveStaging {
  std::mutex lock;
  std::set<fs::path> names;
};

// Never destroyed: a blocking-pool job still saving at exit outlives static destruction.
LiveStaging& live_staging() {
  static auto& live = *new LiveStaging;
  return live;
}

// A staging file written to this recently may be another process's live write (the
// control tool on the same data folder), which the list above cannot see.
constexpr auto kStagingQuiet = std::chrono::minutes(10);

}  // namespace

// Only reserves the name; write_file_atomic creates the file. It sits in the target's own folder
// because rename cannot cross file systems.
StagingFile::StagingFile(const fs::path& folder) : path_(folder / ("." + korvelith_core::uuid_v4() + ".tmp")) {
  auto& live = live_staging();
  std::lock_guard lock(live.lock);
  live.names.insert(path_);
}

StagingFile::~StagingFile() {
  auto& live = live_staging();
  std::lock_guard lock(live.lock);
  ::unlink(path_.c_str());
  live.names.erase(path_);
}

namespace {

// ".{uuid}.tmp", as StagingFile makes them.
bool is_staging_name(std::string_view name) {
  // 41 is the dot, the 36 characters of a UUID and the 4 of ".tmp". The UUID's dashes at 8, 13, 18
  // and 23 move up by one for the dot.
  return name.size() == 41 && name.starts_with('.') && name.ends_with(".tmp") && name[9] == '-' && name[14] == '-' &&
         name[19] == '-' && name[24] == '-';
}

template <class F>
void for_each_staging_file(const fs::path& folder, F&& f) {
  std::error_code ec;
  // An error ends the walk quietly, so a missing folder simply has no staging files.
  // symlink_status does not follow links, so a link to a regular file is passed over.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (is_staging_name(it->path().filename().string()) && fs::is_regular_file(it->symlink_status(kind)))
      if (!f(it->path())) return;
  }
}

}  // namespace

bool has_staging_files(const fs::path& folder) {
  bool found = false;
  // The assignment yields true and its negation false, which stops the walk at the first match.
  for_each_staging_file(folder, [&](const fs::path&) { return !(found = true); });
  return found;
}

std::size_t remove_staging_files(const fs::path& folder) {
  std::vector<fs::path> found;
  const auto quiet_since = fs::file_time_type::clock::now() - kStagingQuiet;
  for_each_staging_file(folder, [&](const fs::path& p) {
    std::error_code ec;
    const auto written = fs::last_write_time(p, ec);
    // A file last written 11 minutes ago is collected and one written 9 minutes ago is left. A
    // file whose time cannot be read is left too.
    if (!ec && written < quiet_since) found.push_back(p);
    return true;
  });
  std::size_t removed = 0;
  auto& live = live_staging();
  std::lock_guard lock(live.lock);
  // The lookup compares paths as spelled, so the folder must be given the way the writers give it.
  for (const auto& p : found)
    if (!live.names.contains(p)) removed += ::unlink(p.c_str()) == 0 ? 1 : 0;
  return removed;
}

// Up to the rename a failure leaves the target as it was. An error from sync_parent comes after
// it, when the new content is already visible but may not outlast a power loss. write_failure
// prefixes errors of the write step alone.
Outcome write_file_atomic(const fs::path& path, std::string_view bytes, std::string_view write_failure) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected("file has no parent");
  // The staging name is removed on every path; after the rename nothing is left there.
  const StagingFile held(parent);
  const fs::path& staging = held.path();

  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("create staging file: " + fsguard::errno_text(errno));
  if (!korvelith_core::atomic_file::write_all(fd, bytes)) {
    int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", write_failure, fsguard::errno_text(error)));
  }
  // The data must reach the disk before the rename does, or a crash could leave the target's name
  // on an empty or partial file.
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected("sync file: " + fsguard::errno_text(error));
  }
  ::close(fd);
  if (::rename(staging.c_str(), path.c_str()) != 0)
    return std::unexpected(fmt::format("commit {}: {}", path.string(), fsguard::errno_text(errno)));
  return sync_parent(parent);
}

// Takes no lock itself; write_meta and update_meta_at call it with META_LOCK held.
Outcome write_meta_at(const fs::path& path, const RecordingMeta& meta) {
  return write_file_atomic(path, meta.to_file_text(), "write meta");
}

Outcome write_meta(const RecordingMeta& meta) {
  auto dir = session_dir(meta.id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(META_LOCK);
  return write_meta_at(meta_path(*dir), meta);
}

std::expected<RecordingMeta, std::string> update_meta_at(const fs::path& path, const Edit& edit) {
  std::lock_guard lock(META_LOCK);
  auto meta = read_meta_file(path);
  if (!meta) return meta;
  // The edit changes a copy in memory, so when it returns an error the file stays as it was.
  if (auto applied = edit(*meta); !applied) return std::unexpected(applied.error());
  if (auto written = write_meta_at(path, *meta); !written) return std::unexpected(written.error());
  return meta;
}

std::expected<RecordingMeta, std::string> update_meta(std::string_view id, const Edit& edit) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return update_meta_at(meta_path(*dir), edit);
}

// Goes through update_meta and so rereads the record, which keeps a title changed while a long
// transcription was running.
std::expected<RecordingMeta, std::string> set_status(std::string_view id, RecordingStatus status) {
  return update_meta(id, [&](RecordingMeta& meta) -> Outcome {
    meta.status = status;
    return {};
  });
}

// Edits apply in order, so a later one for the same field wins. After an error, meta still holds
// the edits made before the failing one, so the caller must discard it, as update_meta_at does
// with its copy.
Outcome apply_edits(RecordingMeta& meta, std::span<const MetaEdit> edits) {
  for (const auto& edit : edits) {
    if (const auto* title = std::get_if<MetaEdit::Title>(&edit.value)) {
      auto cleaned = clean_name(title->value ? std::optional<std::string_view>(*title->value) : std::nullopt);
      if (!cleaned) return std::unexpected(cleaned.error());
      meta.title = std::move(*cleaned);
    } else if (const auto* label = std::get_if<MetaEdit::Label>(&edit.value)) {
      auto cleaned = clean_name(label->value ? std::optional<std::string_view>(*label->value) : std::nullopt);
      if (!cleaned) return std::unexpected(cleaned.error());
      meta.label = std::move(*cleaned);
    } else if (const auto* event = std::get_if<MetaEdit::Event>(&edit.value)) {
      // The two ids are set together or cleared together, never one alone.
      if (!event->link) {
        meta.calendar_event_id.reset();
        meta.calendar_account_id.reset();
        continue;
      }
      auto account = korvelith_core::utf8::trim_space(event->link->account_id);
      auto event_id = korvelith_core::utf8::trim_space(event->link->event_id);
      if (account.empty() || event_id.empty()) return std::unexpected("an event link needs an account and an event");
      if (account.size() > kMaxLinkBytes || event_id.size() > kMaxLinkBytes)
        return std::unexpected("event link is too long");
      meta.calendar_account_id = std::string(account);
      meta.calendar_event_id = std::string(event_id);
    }
  }
  return {};
}

}  // namespace korvelith_lib::recording
