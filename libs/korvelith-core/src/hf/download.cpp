// The download registry, progress records, resume decisions and interrupted downloads.

#include "korvelith_core/hf/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_core/folder_walk.hpp"
#include "path_parts.hpp"

namespace korvelith_core::hf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvelith.hf";

// The hub module's wording of a path error: no home folder is an I/O failure, anything
// else a bad address.
std::string path_error_text(const paths::PathError& error) {
  if (error.kind == paths::PathError::Kind::NoHome) return "io: no home dir";
  return "invalid url: " + error.text;
}

// An unknown number is written as null, so the key is present in every record and a reader need
// not tell a missing key from an unknown value.
json::OrderedJson optional_number(const std::optional<std::uint64_t>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

json::OrderedJson optional_text(const std::optional<std::string>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

// Accepts decimal digits and nothing else: a sign, a space, trailing text such as "12abc", or a
// number beyond 64 bits gives no value. Callers that allow padding trim it first.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint64_t> content_length(std::string_view value) { return parse_u64(trim_ascii(value)); }

// Doubles with each failure: 1000 ms after the first, 2000 after the second, 8000 after the
// fourth. Counts below 1 are treated as 1, which avoids a negative shift, and the shift stops at
// 20, which avoids an overflow.
std::chrono::milliseconds backoff_delay(int failed_tries) {
  if (failed_tries < 1) failed_tries = 1;
  return std::chrono::milliseconds(1000LL << std::min(failed_tries - 1, 20));
}

// ---- progress records -------------------------------------------------------------

json::OrderedJson to_json(const ProgressPayload& p) {
  json::OrderedJson out = json::OrderedJson::object();
  out["job_id"] = p.job_id;
  out["downloaded_bytes"] = p.downloaded_bytes;
  out["total_bytes"] = optional_number(p.total_bytes);
  out["done"] = p.done;
  out["paused"] = p.paused;
  out["cancelled"] = p.cancelled;
  out["error"] = optional_text(p.error);
  out["dest"] = optional_text(p.dest);
  return out;
}

// The base for the four builders below, which set only the fields that mark their own outcome.
ProgressPayload progress_payload(std::string job_id, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  ProgressPayload p;
  p.job_id = std::move(job_id);
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  return p;
}

// A stopped download is paused and not marked done here, and it keeps its byte counts, unlike a
// failed or cancelled one. The reason is empty when there is nothing to explain.
ProgressPayload stopped_payload(std::string job_id, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                std::optional<std::string> reason) {
  ProgressPayload p = progress_payload(std::move(job_id), downloaded, total);
  p.paused = true;
  p.error = std::move(reason);
  return p;
}

ProgressPayload finished_payload(std::string job_id, std::uint64_t bytes, std::string dest) {
  // The byte count doubles as the total, so a finished record reads as complete even if the server
  // gave no size.
  ProgressPayload p = progress_payload(std::move(job_id), bytes, bytes);
  p.done = true;
  p.dest = std::move(dest);
  return p;
}

// Reports 0 bytes and no total; done together with an error text is what tells a failure from a
// success.
ProgressPayload error_payload(std::string job_id, std::string error) {
  ProgressPayload p = progress_payload(std::move(job_id), 0, std::nullopt);
  p.done = true;
  p.error = std::move(error);
  return p;
}

ProgressPayload cancelled_payload(std::string job_id) {
  ProgressPayload p = progress_payload(std::move(job_id), 0, std::nullopt);
  p.done = true;
  p.cancelled = true;
  return p;
}

ProgressSender new_progress_sink() { return ProgressSender(kProgressCapacity); }

// ---- the registry -----------------------------------------------------------------

DownloadControl::DownloadControl() : flags_(std::make_shared<Flags>()) {}

json::OrderedJson to_json(const ActiveDownloadInfo& info) {
  json::OrderedJson out = json::OrderedJson::object();
  out["job_id"] = info.job_id;
  out["repo"] = info.repo;
  out["file"] = info.file;
  out["downloaded_bytes"] = info.downloaded_bytes;
  out["total_bytes"] = optional_number(info.total_bytes);
  return out;
}

std::shared_ptr<HfState> new_state() { return std::make_shared<HfState>(); }

// A root set in the state takes precedence over the default folder; only the default lookup can
// fail.
std::expected<fs::path, paths::PathError> models_root(const HfState& state) {
  if (state.root) return *state.root;
  return paths::models_root();
}

// Unique within one process only: numbering starts again at dl-1 with the next run, so an id must
// not be kept as a lasting name.
std::string new_job_id() {
  static std::atomic<std::uint64_t> next{1};
  return "dl-" + std::to_string(next.fetch_add(1, std::memory_order_seq_cst));
}

// Only signals the job's control; the entry stays listed until remove_job is called. An unknown
// id, such as that of a job that has just ended, is ignored, as in the other functions here that
// take an id.
void pause(HfState& state, std::string_view job_id) {
  std::lock_guard lock(state.mutex);
  if (auto it = state.jobs.find(std::string(job_id)); it != state.jobs.end()) it->second.control.pause();
}

void cancel(HfState& state, std::string_view job_id) {
  std::lock_guard lock(state.mutex);
  if (auto it = state.jobs.find(std::string(job_id)); it != state.jobs.end()) it->second.control.cancel();
}

// Copies the entries under the lock, so the caller can use the list while the jobs go on changing.
std::vector<ActiveDownloadInfo> downloads_active(HfState& state) {
  std::lock_guard lock(state.mutex);
  std::vector<ActiveDownloadInfo> out;
  out.reserve(state.jobs.size());
  for (const auto& [id, e] : state.jobs) out.push_back({e.job_id, e.repo, e.file, e.downloaded_bytes, e.total_bytes});
  return out;
}

// Returns the id of a job already registered for the same repo and file, or nothing once the new
// entry is in. The search and the insert share one lock, so two simultaneous requests cannot both
// register.
std::optional<std::string> register_or_running(HfState& state, ActiveDownload entry) {
  std::lock_guard lock(state.mutex);
  for (const auto& [id, e] : state.jobs)
    if (e.repo == entry.repo && e.file == entry.file) return id;
  // Copied out first because the entry that holds it is moved into the map in the same call.
  std::string id = entry.job_id;
  state.jobs.emplace(std::move(id), std::move(entry));
  return std::nullopt;
}

void set_progress(HfState& state, std::string_view job_id, std::uint64_t downloaded) {
  std::lock_guard lock(state.mutex);
  if (auto it = state.jobs.find(std::string(job_id)); it != state.jobs.end()) it->second.downloaded_bytes = downloaded;
}

void set_total(HfState& state, std::string_view job_id, std::uint64_t total) {
  std::lock_guard lock(state.mutex);
  if (auto it = state.jobs.find(std::string(job_id)); it != state.jobs.end()) it->second.total_bytes = total;
}

// No value means either an unknown job or a job whose total is not known yet; the caller cannot
// tell which.
std::optional<std::uint64_t> entry_total(HfState& state, std::string_view job_id) {
  std::lock_guard lock(state.mutex);
  auto it = state.jobs.find(std::string(job_id));
  return it == state.jobs.end() ? std::nullopt : it->second.total_bytes;
}

void remove_job(HfState& state, std::string_view job_id) {
  std::lock_guard lock(state.mutex);
  state.jobs.erase(std::string(job_id));
}

namespace {
// Guards the set of claimed destinations, which is shared by the whole process and not tied to one
// HfState.
std::mutex claims_mutex;
std::set<std::string>& claims() {
  static std::set<std::string> set;
  return set;
}
}  // namespace

// Claims a destination for as long as the returned object lives, or returns nothing if it is
// taken. The path is normalized as text, so "a/x/../b" and "a/b" collide, but links are not
// resolved.
std::optional<DestinationClaim> DestinationClaim::take(const fs::path& dest) {
  std::string key = dest.lexically_normal().string();
  std::lock_guard lock(claims_mutex);
  if (!claims().insert(key).second) return std::nullopt;
  return DestinationClaim(std::move(key));
}

DestinationClaim::~DestinationClaim() {
  // An empty path marks an object that holds no claim, so there is nothing to release.
  if (path_.empty()) return;
  std::lock_guard lock(claims_mutex);
  claims().erase(path_);
}

namespace {

// An inode number is unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// flock with a few short retries: a probe of part_in_use holds the lock for a moment.
bool lock_exclusive(int fd, int& err) {
  // Five tries with four pauses of 10 ms, so a lock that is really held is reported after about 40
  // ms. Errors other than a busy lock return at once.
  for (int round = 0;; ++round) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    err = errno;
    if (err != EWOULDBLOCK || round == 4) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

PartWriter::PartWriter(PartWriter&& other) noexcept
    : claim_(std::move(other.claim_)), fd_(other.fd_), part_(std::move(other.part_)), created_(other.created_) {
  // The moved-from object must not close the descriptor or remove the file; -1 makes its
  // destructor return early.
  other.fd_ = -1;
}

PartWriter::~PartWriter() {
  if (fd_ < 0) return;
  struct stat held {}, now {};
  // Removes the partial file only if this writer created it, nothing was written, and the path
  // still names the same file. Without the last test, a file that another writer has since put
  // there could be deleted. It runs before close, while the lock is still held.
  if (created_ && ::fstat(fd_, &held) == 0 && held.st_size == 0 && ::lstat(part_.c_str(), &now) == 0 &&
      same_file(held, now))
    ::unlink(part_.c_str());
  ::close(fd_);
}

// Two guards are taken in turn: the claim keeps out other writers in this process, the file lock
// those in other processes. Each error return drops the claim with the local object; on success it
// moves into the PartWriter together with the locked descriptor.
std::expected<PartWriter, std::string> PartWriter::acquire(const fs::path& dest, const fs::path& part) {
  auto claim = DestinationClaim::take(dest);
  if (!claim) return std::unexpected(std::string(kPartInUse));
  // Read access is enough for flock. O_NOFOLLOW refuses a link at the path, and O_NONBLOCK keeps
  // the open from hanging on a named pipe, which the regular-file test then rejects.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // The file locked must still be the one at the path: a writer that just finished has
  // renamed or removed what we opened.
  for (int round = 0; round < 5; ++round) {
    bool created = false;
    int fd = ::open(part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      // O_EXCL makes "created" exact: it is true only if this call made the file. If someone else
      // made it between the two opens, the next round opens theirs.
      fd = ::open(part.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      created = fd >= 0;
    }
    if (fd < 0) return std::unexpected("io: open part: " + fsguard::errno_text(errno));
    struct stat held {}, now {};
    if (::fstat(fd, &held) != 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected("io: " + fsguard::errno_text(err));
    }
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      return std::unexpected(std::string("io: partial download is not a regular file"));
    }
    int err = 0;
    if (!lock_exclusive(fd, err)) {
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unexpected(std::string(kPartInUse));
      return std::unexpected("io: lock part: " + fsguard::errno_text(err));
    }
    // The lock belongs to the opened file, not to its name. If the path now names another file or
    // none, holding this lock protects nothing, so the round starts over.
    if (::lstat(part.c_str(), &now) != 0 || !same_file(held, now)) {
      ::close(fd);
      continue;
    }
    return PartWriter(std::move(*claim), fd, part, created);
  }
  return std::unexpected(std::string(kPartInUse));
}

bool part_in_use(const fs::path& part) {
  int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock fails only while someone holds the exclusive one, so two probes do not take each
  // other for a writer. Closing the descriptor releases it. A file that cannot be opened counts as
  // not in use.
  bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// ---- path helpers -----------------------------------------------------------------

std::uint64_t part_len(const fs::path& path) {
  // A missing or unreadable file counts as length 0, which plan_resume treats as a fresh start.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// ---- resuming without splicing ------------------------------------------------------

bool recordable_tag(std::string_view value) {
  // Accepts only tabs and printable ASCII, so a tag with a line break, another control character
  // or a byte above 0x7E is refused.
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7F);
  });
}

std::optional<std::string> read_tag(std::string_view text, bool truncated) {
  // Text that was cut off or is too long is dropped whole: part of a tag would no longer identify
  // the file it came from.
  if (truncated || text.size() > kMaxEtagBytes || !utf8::valid(text)) return std::nullopt;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A "W/" prefix marks a weak tag, which promises equivalent content but not identical bytes, and
// that is not enough for joining two pieces of a file.
bool strong_tag(std::string_view tag) { return !tag.empty() && !tag.starts_with("W/") && !tag.starts_with("w/"); }

// Resuming needs both kept bytes and a strong tag to check them against. With 500 bytes and a
// strong tag the plan is offset 500 with that tag; with a weak or missing tag it has no tag to
// resume with and notes that the bytes are discarded.
ResumePlan plan_resume(std::uint64_t part_length, const std::optional<std::string>& kept_tag) {
  ResumePlan plan;
  if (part_length == 0) return plan;
  if (kept_tag && strong_tag(*kept_tag)) {
    plan.offset = part_length;
    plan.tag = kept_tag;
    return plan;
  }
  plan.discarded_bytes = true;
  return plan;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_ascii(value);
  if (value.size() < 6 || !(value.substr(0, 5) == "bytes" || value.substr(0, 5) == "BYTES")) return std::nullopt;
  value.remove_prefix(5);
  if (value.empty() || (value.front() != ' ' && value.front() != '\t')) return std::nullopt;
  value = trim_ascii(value);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view span = value.substr(0, slash), total = value.substr(slash + 1);
  ContentRange out;
  if (total != "*") {
    auto n = parse_u64(total);
    if (!n) return std::nullopt;
    out.total = *n;
  }
  if (span == "*") {
    if (!out.total) return std::nullopt;
    return out;
  }
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse_u64(span.substr(0, dash)), b = parse_u64(span.substr(dash + 1));
  if (!a || !b || *b < *a) return std::nullopt;
  // Positions count from 0, so the last byte of a 200-byte file is 199; "bytes 100-200/200"
  // contradicts itself and is refused.
  if (out.total && *b >= *out.total) return std::nullopt;
  out.range = std::pair{*a, *b};
  return out;
}

AnswerPlan plan_answer(std::uint64_t offset, int status, std::optional<std::string_view> content_range,
                       std::optional<std::uint64_t> content_length, std::string_view status_text) {
  // Decides from the status and headers alone what to do with an answer; nothing is read or
  // written here. The order of the tests matters, as 416 must be handled before the general case
  // that turns other non-2xx answers into a fatal error.
  AnswerPlan plan;
  std::optional<ContentRange> parsed;
  if (content_range) parsed = parse_content_range(*content_range);
  if (status == 416 && offset > 0) {
    // Only the server's own word that the file is exactly this long makes it complete;
    // a partial file longer than a file that changed would otherwise be kept as it is.
    if (parsed && !parsed->range && parsed->total == offset) {
      plan.kind = AnswerPlan::Kind::Complete;
      plan.total = offset;
      return plan;
    }
    plan.kind = AnswerPlan::Kind::Restart;
    plan.reason = fmt::format("HTTP {}: the partial file does not match the server's file", status_text);
    return plan;
  }
  if (status >= 500 && status <= 599) {
    plan.kind = AnswerPlan::Kind::Transient;
    plan.reason = fmt::format("HTTP {}", status_text);
    return plan;
  }
  if (status < 200 || status > 299) {
    // No reason is set here, unlike for the restart and transient outcomes.
    plan.kind = AnswerPlan::Kind::Fatal;
    return plan;
  }
  if (status == 206) {
    // Bytes are appended only where they belong: right after the ones already kept.
    if (offset == 0 || !parsed || !parsed->range || parsed->range->first != offset) {
      // Counted as transient, and nothing is written: bytes placed at the wrong position would
      // corrupt the file without any visible error.
      plan.kind = AnswerPlan::Kind::Transient;
      plan.reason = parsed && parsed->range
                        ? fmt::format("range answer starts at byte {}, not at {}", parsed->range->first, offset)
                        : std::string("range answer without a usable Content-Range");
      return plan;
    }
    plan.kind = AnswerPlan::Kind::Write;
    plan.start = offset;
    // The total from Content-Range is preferred. Content-Length covers only the part being sent,
    // so it is added to the offset: 500 kept plus 300 sent gives 800.
    if (parsed->total) plan.total = parsed->total;
    else if (content_length) plan.total = offset + *content_length;
    return plan;
  }
  // Any other 2xx answer carries the file from its beginning, even if a range was asked for, so
  // writing starts at 0 and Content-Length is the whole size.
  plan.kind = AnswerPlan::Kind::Write;
  plan.start = 0;
  if (content_length) plan.total = *content_length;
  return plan;
}

// ---- interrupted downloads --------------------------------------------------------

json::OrderedJson to_json(const InterruptedDownload& item) {
  json::OrderedJson out = json::OrderedJson::object();
  out["repo"] = item.repo;
  out["file"] = item.file;
  out["downloaded_bytes"] = item.downloaded_bytes;
  out["total_bytes"] = optional_number(item.total_bytes);
  return out;
}

// Recovers the repo and file from the folder layout: root/org/name/sub/m.gguf.part gives
// "org/name" and "sub/m.gguf". A path outside the root, or with "..", gives no value.
std::optional<std::pair<std::string, std::string>> parse_part_path(const fs::path& root, const fs::path& part) {
  auto rel = detail::strip_prefix(part, root);
  if (!rel) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& c : *rel) {
    if (c == "..") return std::nullopt;
    names.push_back(utf8::lossy(c.native()));
  }
  // Two names for the repo and at least one for the file; a .part file lying higher up belongs to
  // no repo.
  if (names.size() < 3) return std::nullopt;
  std::string repo = names[0] + "/" + names[1];
  std::string file;
  for (size_t i = 2; i < names.size(); ++i) file += (i > 2 ? "/" : "") + names[i];
  if (!file.ends_with(".part")) return std::nullopt;
  file.resize(file.size() - 5);
  return std::pair{std::move(repo), std::move(file)};
}

void scan_part_dir(const fs::path& root, const fs::path& dir, std::vector<FoundPart>& out, int depth) {
  // Down to eight folders below the models folder; links are never followed, and a
  // listing shows what can be read.
  const detail::WalkPolicy policy{.unreadable = detail::Unreadable::Skip, .links = detail::Links::Skip, .max_depth = 9};
  detail::walk_folder(
      dir, policy,
      [&](const detail::WalkEntry& e) {
        if (e.folder || e.path.extension() != ".part") return detail::Visit::Next;
        // Files that do not fit the layout are left out without an error. Results are added to
        // whatever the list already holds.
        if (auto parsed = parse_part_path(root, e.path))
          out.push_back({std::move(parsed->first), std::move(parsed->second), part_len(e.path)});
        return detail::Visit::Next;
      },
      depth);
}

std::expected<std::vector<InterruptedDownload>, std::string> downloads_interrupted(HfState& state) {
  auto root = models_root(state);
  if (!root) return std::unexpected(path_error_text(root.error()));
  // The running jobs are copied so that the lock is not held during the folder walk, which may be
  // slow and would block progress updates.
  std::set<std::pair<std::string, std::string>> running;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [id, e] : state.jobs) running.emplace(e.repo, e.file);
  }
  std::vector<FoundPart> found;
  scan_part_dir(*root, *root, found, 0);
  std::vector<InterruptedDownload> out;
  for (auto& f : found) {
    if (running.contains({f.repo, f.file})) continue;
    // The total is left empty because the scan learns only how many bytes are on disk.
    out.push_back({std::move(f.repo), std::move(f.file), f.length, std::nullopt});
  }
  return out;
}

// Tries both the partial file and its tag file even if the first removal fails, and reports the
// first failure. A file that is already gone is not an error, so calling it twice is fine.
std::expected<void, std::string> remove_partial(const fs::path& part) {
  std::optional<std::string> failure;
  for (const fs::path& p : {part, etag_path(part)}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && !failure)
      failure = fmt::format("io: remove {}: {}", p.filename().string(), fsguard::io_text(ec));
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

std::expected<void, std::string> cancel_path(HfState& state, std::string_view repo, std::string_view file) {
  {
    std::lock_guard lock(state.mutex);
    for (auto& [id, e] : state.jobs) {
      if (e.repo == repo && e.file == file) {
        // A job running in this process only gets the signal: success here does not mean that its
        // files are gone yet. They are left alone because the job may still be writing.
        e.control.cancel();
        return {};
      }
    }
  }
  auto root = models_root(state);
  if (!root) return std::unexpected(path_error_text(root.error()));
  auto dest = paths::dest_path_in(*root, repo, file);
  if (!dest) return std::unexpected(path_error_text(dest.error()));
  fs::path part = paths::part_path(*dest);
  // Both paths are confined to the models folder before either is removed, so a refused tag path
  // leaves the partial file in place too.
  auto confined = paths::confine(*root, part);
  if (!confined) return std::unexpected("invalid url: " + confined.error().text);
  auto confined_tag = paths::confine(*root, etag_path(part));
  if (!confined_tag) return std::unexpected("invalid url: " + confined_tag.error().text);
  // Another process's running download would only write the file again.
  if (part_in_use(*confined)) return std::unexpected(std::string(kPartInUse));
  auto removed = remove_partial(*confined);
  if (!removed) log::line(kLog, "remove .part file: " + removed.error());
  return removed;
}

// The state and folder are taken by value, so the coroutine owns them across its suspensions, even
// if the caller lets go of its own copies.
rt::Task<void> cancel_downloads_under(std::shared_ptr<HfState> state, fs::path folder) {
  auto root = models_root(*state);
  if (!root) co_return;  // no folder to download into: nothing can be running
  // Tests where a job's finished file would go. A job whose address gives no valid destination
  // counts as not under the folder.
  auto under = [&](const ActiveDownload& e) {
    auto dest = paths::dest_path_in(*root, e.repo, e.file);
    return dest && detail::starts_with(*dest, folder);
  };
  int counted = 0;
  {
    std::lock_guard lock(state->mutex);
    for (auto& [id, e] : state->jobs) {
      if (!under(e)) continue;
      e.control.cancel();
      ++counted;
    }
  }
  // Without a matching job there is nothing to wait for, so neither the log line nor the first
  // pause happens.
  if (counted == 0) co_return;
  log::info(kLog, "cancelled {} download(s) under {} ahead of a delete", counted, folder.string());
  // Waits for the cancelled jobs to leave the registry, checking 20 times with 50 ms between,
  // about one second in all. It then returns even if some are still listed, and the caller is not
  // told. The lock is released before each pause, since the jobs need it to remove themselves.
  for (int round = 0; round < 20; ++round) {
    bool any = false;
    {
      std::lock_guard lock(state->mutex);
      for (const auto& [id, e] : state->jobs) any = any || under(e);
    }
    if (!any) co_return;
    co_await rt::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korvelith_core::hf
