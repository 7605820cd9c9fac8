#pragma once

// What the hub's download tasks share with the rest of the app: the registry of running
// downloads with their pause and cancel flags, the progress records, the decisions that
// keep a resumed file whole (which range to ask for, which answer may be appended, which
// entity tag may guard a resume), the wait between failed tries, and the partial files
// left behind by downloads that did not finish.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvelith_core/broadcast.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_core::hf {

// ---- constants --------------------------------------------------------------------

inline constexpr int kDownloadTries = 4;
inline constexpr std::chrono::milliseconds kWaitSlice{200};
inline constexpr std::uint64_t kProgressStep = 262'144;
inline constexpr std::uint64_t kMaxEtagBytes = 8'192;
inline constexpr std::size_t kProgressCapacity = 256;
// A hub download that receives no byte for this long has stalled.
inline constexpr std::chrono::seconds kStallTimeout{30};

// The wait after the k-th failed try (k from 1): 1 s, 2 s, 4 s, ...
std::chrono::milliseconds backoff_delay(int failed_tries);

// ---- progress records -------------------------------------------------------------

struct ProgressPayload {
  std::string job_id;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  bool done = false;
  bool paused = false;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<std::string> dest;
  bool operator==(const ProgressPayload&) const = default;
};
json::OrderedJson to_json(const ProgressPayload& payload);

ProgressPayload progress_payload(std::string job_id, std::uint64_t downloaded, std::optional<std::uint64_t> total);
ProgressPayload stopped_payload(std::string job_id, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                std::optional<std::string> reason);
ProgressPayload finished_payload(std::string job_id, std::uint64_t bytes, std::string dest);
ProgressPayload error_payload(std::string job_id, std::string error);
ProgressPayload cancelled_payload(std::string job_id);

using ProgressSender = Broadcast<ProgressPayload>;
// A channel with room for kProgressCapacity records; a send with nobody listening is lost.
ProgressSender new_progress_sink();

// ---- the registry -----------------------------------------------------------------

// The pause and cancel flags of one job, shared by its entry and its task. A flag is
// only ever set; a job started again gets new flags.
class DownloadControl {
 public:
  DownloadControl();
  void pause() const { flags_->paused.store(true, std::memory_order_release); }
  void cancel() const { flags_->cancelled.store(true, std::memory_order_release); }
  bool paused() const { return flags_->paused.load(std::memory_order_acquire); }
  bool cancelled() const { return flags_->cancelled.load(std::memory_order_acquire); }

 private:
  struct Flags {
    std::atomic<bool> paused{false};
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<Flags> flags_;
};

struct ActiveDownload {
  std::optional<std::uint64_t> total_bytes;
  std::string job_id;
  std::string repo;
  std::string file;
  DownloadControl control;
  std::uint64_t downloaded_bytes = 0;
};

struct ActiveDownloadInfo {
  std::string job_id;
  std::string repo;
  std::string file;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  bool operator==(const ActiveDownloadInfo&) const = default;
};
json::OrderedJson to_json(const ActiveDownloadInfo& info);

struct HfState {
  std::mutex mutex;
  std::unordered_map<std::string, ActiveDownload> jobs;
  // The folder this registry's downloads go to (an absolute path); none: the model
  // store's folder. Set before the state is shared, never changed afterwards.
  std::optional<std::filesystem::path> root;
};
std::shared_ptr<HfState> new_state();

// The registry's own folder, else the model store's.
std::expected<std::filesystem::path, paths::PathError> models_root(const HfState& state);

// "dl-1", "dl-2", ...: one counter for the whole process, shared by every registry.
std::string new_job_id();

// Set a job's flag; an unknown id is ignored.
void pause(HfState& state, std::string_view job_id);
void cancel(HfState& state, std::string_view job_id);
std::vector<ActiveDownloadInfo> downloads_active(HfState& state);

// Registers `entry` unless a job of the same repo and file (exact text) runs: then that
// job's id, and nothing is registered.
std::optional<std::string> register_or_running(HfState& state, ActiveDownload entry);
void set_progress(HfState& state, std::string_view job_id, std::uint64_t downloaded);
void set_total(HfState& state, std::string_view job_id, std::uint64_t total);
std::optional<std::uint64_t> entry_total(HfState& state, std::string_view job_id);
void remove_job(HfState& state, std::string_view job_id);

// The destinations being written by a task of any registry of this process (the app's
// and every daemon's), so two tasks never write one partial file at once. A claim lasts
// as long as the returned object.
class DestinationClaim {
 public:
  DestinationClaim() = default;
  DestinationClaim(DestinationClaim&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  DestinationClaim& operator=(DestinationClaim&&) = delete;
  ~DestinationClaim();
  static std::optional<DestinationClaim> take(const std::filesystem::path& dest);

 private:
  explicit DestinationClaim(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The right to write one partial file, held for a whole job: the claim above for this
// process, and an exclusive flock on the partial file itself for every other process (a
// daemon downloading into the same models folder). Dropping it unlocks, and removes an
// empty partial file that it created and that no byte was ever written to.
class PartWriter {
 public:
  PartWriter(PartWriter&& other) noexcept;
  PartWriter& operator=(PartWriter&&) = delete;
  ~PartWriter();
  // The partial file is created when missing; the failure text when another download
  // holds it or it cannot be opened as a regular file.
  static std::expected<PartWriter, std::string> acquire(const std::filesystem::path& dest,
                                                        const std::filesystem::path& part);
  // Leaves the partial file in place even when it stayed empty: a paused download is
  // found again after a restart only through that file.
  void keep() { created_ = false; }

 private:
  PartWriter(DestinationClaim claim, int fd, std::filesystem::path part, bool created)
      : claim_(std::move(claim)), fd_(fd), part_(std::move(part)), created_(created) {}
  DestinationClaim claim_;
  int fd_ = -1;
  std::filesystem::path part_;
  bool created_ = false;
};

// True when a download (of this process or another) holds the partial file's lock.
bool part_in_use(const std::filesystem::path& part);

inline constexpr std::string_view kPartInUse = "io: another download is already writing this file";

// ---- path helpers -----------------------------------------------------------------

using paths::etag_path;
// The file's length (following a link), 0 when it cannot be read.
std::uint64_t part_len(const std::filesystem::path& path);

// ---- resuming without splicing ------------------------------------------------------

// The tag kept in an entity-tag file's text: trimmed, visible, at most kMaxEtagBytes.
std::optional<std::string> read_tag(std::string_view text, bool truncated);
// A weak tag (W/"...") cannot prove two versions are byte-for-byte the same, so it never
// guards a range request.
bool strong_tag(std::string_view tag);
// An ETag header worth keeping: visible ASCII (tabs allowed), not empty.
bool recordable_tag(std::string_view value);
// A Content-Length value: digits only (around them optional blanks); a sign, a blank value
// or anything else is no length at all.
std::optional<std::uint64_t> content_length(std::string_view value);

struct ResumePlan {
  std::uint64_t offset = 0;       // 0: ask for the whole file
  std::optional<std::string> tag; // sent as If-Range when offset > 0
  bool discarded_bytes = false;   // a partial file is there but cannot be continued
};
ResumePlan plan_resume(std::uint64_t part_length, const std::optional<std::string>& kept_tag);

// "bytes a-b/N", "bytes a-b/*" or "bytes */N".
struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// What one answer means for the partial file.
struct AnswerPlan {
  enum class Kind {
    Write,       // write the body from `start` (0: truncate first); record the tag
    Complete,    // the partial file already holds the whole file
    Restart,     // drop the partial file and its tag; the next try starts from 0
    Transient,   // try again later; nothing written
    Fatal,       // end the job with the status's error
  };
  Kind kind = Kind::Fatal;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;  // the whole file's size when the answer tells it
  std::string reason;                  // for Restart and Transient
};
AnswerPlan plan_answer(std::uint64_t offset, int status, std::optional<std::string_view> content_range,
                       std::optional<std::uint64_t> content_length, std::string_view status_text);

// ---- interrupted downloads --------------------------------------------------------

struct InterruptedDownload {
  std::string repo;
  std::string file;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  bool operator==(const InterruptedDownload&) const = default;
};
json::OrderedJson to_json(const InterruptedDownload& item);

std::optional<std::pair<std::string, std::string>> parse_part_path(const std::filesystem::path& root,
                                                                   const std::filesystem::path& part);
struct FoundPart {
  std::string repo;
  std::string file;
  std::uint64_t length = 0;
};
void scan_part_dir(const std::filesystem::path& root, const std::filesystem::path& dir, std::vector<FoundPart>& out,
                   int depth);
std::expected<std::vector<InterruptedDownload>, std::string> downloads_interrupted(HfState& state);

// Cancels the running download of the file, or removes its partial file and entity-tag
// file. Succeeds only when both are gone (a file that was never there counts as gone).
std::expected<void, std::string> cancel_path(HfState& state, std::string_view repo, std::string_view file);

// Removes the partial file and its entity-tag file; the text of the first removal that
// failed for another reason than the file being absent.
std::expected<void, std::string> remove_partial(const std::filesystem::path& part);

// Cancels every running download whose destination lies in `folder` and waits up to
// about a second for them to end.
rt::Task<void> cancel_downloads_under(std::shared_ptr<HfState> state, std::filesystem::path folder);

}  // namespace korvelith_core::hf

// ---- one run of a job ---------------------------------------------------------------

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/secret.hpp"

namespace korvelith_core::hf {

// Where a job's bytes come from: the file's address, the headers every request carries,
// the owner's token with the hub address whose origin alone may see it (redirects are
// followed by hand, so a CDN host or port the hub points to never gets it), the client's
// settings and the wording of a refused answer.
struct DownloadSource {
  std::string url;
  http::Headers headers;
  // The owner's token as it is at the moment of each request; none: no token.
  std::function<std::optional<SecretString>()> token;
  std::string hub;  // an https address on the hub; empty: the token goes nowhere
  http::Options options;
  std::function<std::string(int status)> refused;  // a 4xx's failure text; default: the hub's wording
};

// The source of `file` of `repo` on the configured hub's main revision, with the
// owner's token when there is one.
std::expected<DownloadSource, std::string> hub_source(std::string_view repo, std::string_view file);

// Checks the paths, registers the job (or finds the one already running for the same
// repository file) and spawns its task; the job id, or the failure text.
rt::Task<std::expected<std::string, std::string>> start_download(std::shared_ptr<HfState> state,
                                                                 ProgressSender sender, std::string repo,
                                                                 std::string file);

struct LoopOutcome {
  enum class Kind { Finished, Stopped, Cancelled };
  Kind kind = Kind::Finished;
  std::uint64_t bytes = 0;            // obtained (Finished) or in the partial file (Stopped)
  std::optional<std::string> reason;  // why a stopped job gave up
};

// The retry loop: up to kDownloadTries tries with the back-off between them; the flags
// are looked at every kWaitSlice even while no byte arrives. The failure text of a fatal
// error otherwise.
rt::Task<std::expected<LoopOutcome, std::string>> run_download(DownloadSource source, std::filesystem::path part,
                                                              std::string job_id, std::shared_ptr<HfState> state,
                                                              DownloadControl control, ProgressSender sender);

// What ends a job: the rename into place, or the removal or keeping of the partial file,
// and the last record. `dest` is the finished file's path.
ProgressPayload finish_job(const std::expected<LoopOutcome, std::string>& outcome, const std::filesystem::path& dest,
                           const std::filesystem::path& part, const std::string& job_id, HfState& state,
                           const DownloadControl& control);

}  // namespace korvelith_core::hf
