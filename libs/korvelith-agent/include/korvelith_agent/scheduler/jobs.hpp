#pragma once

// The prompts the assistant runs by itself: the job record, `jobs.json` that holds them,
// the store that keeps them in memory and on disk, and when a job is due.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/scheduler.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::scheduler {

// Where a job runs: in the main session, or in a session of its own for each run.
enum class SessionMode { Main, Isolated };
// Whether a job's report goes to the owner.
enum class Delivery { Owner, None };

// A one-time or daily job without catch-up runs only this long after its time.
inline constexpr std::chrono::seconds kLateLimit{300};

struct Job {
  std::string id;  // opaque, compared byte for byte
  std::string name;
  std::string prompt;
  Schedule schedule;
  SessionMode session = SessionMode::Main;
  Delivery delivery = Delivery::Owner;
  bool enabled = true;
  bool catch_up = true;  // a one-time or daily job still runs when reached late
  // Written by a run that had read outside content: its runs start as exposed as that
  // run was, so the prompt cannot launder what it read into an unguarded run.
  bool exposed = false;
  std::string created_by;
  clock::LocalTime created_at;
  std::optional<clock::LocalTime> last_run;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;

  // None for a one-time job that has run; else the schedule's first time after the last
  // run (or the creation when it never ran).
  std::optional<clock::LocalTime> next_run(const clock::Zone& zone = clock::Zone::local()) const;
  bool is_due(const clock::LocalTime& now, const clock::Zone& zone = clock::Zone::local()) const;

  // Keys in the stored order; "exposed" only when true, the three run keys only when
  // present.
  korvelith_core::json::OrderedJson to_json() const;

  friend bool operator==(const Job&, const Job&) = default;
};

// The document of `jobs.json`.
struct JobsFile {
  std::vector<Job> jobs;
};

// "job-" and eight lower-case hexadecimal digits from a per-thread pseudo-random
// sequence; unique only by chance (`JobStore::create` makes sure).
std::string new_job_id();

// `jobs.json` as it is written: pretty JSON, two spaces, no final newline.
std::string jobs_text(const std::vector<Job>& jobs);

// All jobs, in stored order. Memory is the truth while the agent is open: the file is
// read once and every change is saved at once; a failed save is returned and the change
// stays in memory, so the next save stores it. A new job is the exception: it joins the
// list only once the file holds it.
class JobStore {
 public:
  // A missing file is an empty store (nothing written); other faults are returned, a
  // document that does not read as "{path}: {reason}". Instants are shown in `zone`.
  static std::expected<std::shared_ptr<JobStore>, util::IoError> open(
      std::filesystem::path path, const clock::Zone& zone = clock::Zone::local());

  const std::filesystem::path& path() const { return path_; }

  std::optional<Job> get(std::string_view id) const;
  std::vector<Job> list() const;
  // The zone the store shows its instants in.
  const clock::Zone& zone() const { return zone_; }
  // Replaces the job with the same id in place, or appends it.
  std::expected<void, util::IoError> upsert(Job job);
  // Appends `job` under an id no stored job has (a fresh one from `new_job_id`), so that
  // creating can never replace another job; answers the job as stored. When the save
  // fails the job is not added.
  std::expected<Job, util::IoError> create(Job job);
  // True when a job was removed; nothing is written otherwise.
  std::expected<bool, util::IoError> remove(std::string_view id);
  std::vector<Job> due(const clock::LocalTime& now) const;
  // Sets the last run, status and error (none clears an earlier one) and disables a
  // one-time job. The file is rewritten even when no job has that id.
  std::expected<void, util::IoError> record_run(std::string_view id, const clock::LocalTime& at,
                                                std::string_view status, std::optional<std::string> error);
  // Saves the list as it is now. Saves are serialised, and one that finds a newer
  // snapshot already on disk does nothing, so the file always ends with the newest.
  std::expected<void, util::IoError> persist() const;

  JobStore(std::filesystem::path path, std::vector<Job> jobs, const clock::Zone& zone);
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

 private:
  // Writes `jobs` as the file; the caller holds `save_mu_`.
  std::expected<void, util::IoError> write(const std::vector<Job>& jobs) const;

  std::filesystem::path path_;
  clock::Zone zone_;
  // Held for work in memory only, never across the file's input or output.
  mutable std::mutex mu_;
  std::vector<Job> jobs_;
  std::uint64_t version_ = 0;  // bumped by every change
  // Orders the saves; `saved_` is the version the file holds.
  mutable std::mutex save_mu_;
  mutable std::uint64_t saved_ = 0;
};

}  // namespace korvelith_agent::scheduler

template <>
struct korvelith_core::decode::Enumeration<korvelith_agent::scheduler::SessionMode> {
  static constexpr std::array<std::string_view, 2> tokens{"main", "isolated"};
};
template <>
struct korvelith_core::decode::Enumeration<korvelith_agent::scheduler::Delivery> {
  static constexpr std::array<std::string_view, 2> tokens{"owner", "none"};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::scheduler::Job> {
  using Job = korvelith_agent::scheduler::Job;
  static constexpr std::string_view expecting = "struct Job";
  static constexpr auto fields = std::tuple{
      required("id", &Job::id),           required("name", &Job::name),
      required("prompt", &Job::prompt),   required("schedule", &Job::schedule),
      field("session", &Job::session),    field("delivery", &Job::delivery),
      field("enabled", &Job::enabled),    field("catch_up", &Job::catch_up),
      field("exposed", &Job::exposed),
      field("created_by", &Job::created_by), required("created_at", &Job::created_at),
      field("last_run", &Job::last_run),  field("last_status", &Job::last_status),
      field("last_error", &Job::last_error)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::scheduler::JobsFile> {
  static constexpr std::string_view expecting = "struct JobsFile";
  static constexpr auto fields = std::tuple{field("jobs", &korvelith_agent::scheduler::JobsFile::jobs)};
};
