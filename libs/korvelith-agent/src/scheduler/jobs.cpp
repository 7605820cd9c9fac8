#include "korvelith_agent/scheduler/jobs.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "korvelith_agent/memory.hpp"
#include "korvelith_core/json.hpp"

namespace korvelith_agent::scheduler {

namespace {

namespace json = korvelith_core::json;
namespace decode = korvelith_core::decode;
using namespace std::chrono;

const clock::LocalTime& anchor(const Job& job) { return job.last_run ? *job.last_run : job.created_at; }

// The file is read with the process's zone; the store shows its instants in its own.
void express_in(Job& job, const clock::Zone& zone) {
  auto in_zone = [&](clock::LocalTime& t) { t = clock::LocalTime::at(t.instant, zone); };
  in_zone(job.created_at);
  if (job.last_run) in_zone(*job.last_run);
  if (auto* once = std::get_if<Once>(&job.schedule.value)) in_zone(once->at);
}

// A daily time reached too late for a job without catch-up is passed over: it is due
// at the latest daily time not after `now`, not at the first one after its last run,
// which would leave it waiting for a day that is gone.
std::optional<clock::LocalTime> latest_daily(const Job& job, const clock::LocalTime& now, const clock::Zone& zone) {
  // A day lasts at most 25 hours, so this start leaves at least one time before `now`.
  clock::LocalTime from = anchor(job);
  const auto day_ago = now.instant - hours(26);
  if (day_ago > from.instant) from = clock::LocalTime::at(day_ago, zone);
  auto latest = job.schedule.next_after(from, zone);
  if (!latest || latest->instant > now.instant) return std::nullopt;
  while (auto later = job.schedule.next_after(*latest, zone)) {
    if (later->instant > now.instant) break;
    latest = later;
  }
  return latest;
}

}  // namespace

std::optional<clock::LocalTime> Job::next_run(const clock::Zone& zone) const {
  if (std::holds_alternative<Once>(schedule.value) && last_run) return std::nullopt;
  return schedule.next_after(anchor(*this), zone);
}

bool Job::is_due(const clock::LocalTime& now, const clock::Zone& zone) const {
  if (!enabled) return false;
  const bool once = std::holds_alternative<Once>(schedule.value);
  if (once && last_run) return false;
  auto next = schedule.next_after(anchor(*this), zone);
  if (!next || next->instant > now.instant) return false;
  if (catch_up || std::holds_alternative<Interval>(schedule.value) || std::holds_alternative<Cron>(schedule.value))
    return true;
  if (!once) {
    next = latest_daily(*this, now, zone);
    if (!next) return false;
  }
  // Not `now - next`: a date near the clock's first year is further back than it can count.
  return next->instant > now.instant - kLateLimit;
}

json::OrderedJson Job::to_json() const {
  json::OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  j["prompt"] = prompt;
  j["schedule"] = schedule.to_json();
  j["session"] = decode::token(session);
  j["delivery"] = decode::token(delivery);
  j["enabled"] = enabled;
  j["catch_up"] = catch_up;
  if (exposed) j["exposed"] = true;
  j["created_by"] = created_by;
  j["created_at"] = created_at.rfc3339();
  if (last_run) j["last_run"] = last_run->rfc3339();
  if (last_status) j["last_status"] = *last_status;
  if (last_error) j["last_error"] = *last_error;
  return j;
}

std::string new_job_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  char buf[16];
  std::snprintf(buf, sizeof buf, "job-%08x", static_cast<unsigned>(rng()));
  return buf;
}

std::string jobs_text(const std::vector<Job>& jobs) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& job : jobs) list.push_back(job.to_json());
  json::OrderedJson doc;
  doc["jobs"] = std::move(list);
  return json::dump_pretty(doc);
}

JobStore::JobStore(std::filesystem::path path, std::vector<Job> jobs, const clock::Zone& zone)
    : path_(std::move(path)), zone_(zone), jobs_(std::move(jobs)) {}

std::expected<std::shared_ptr<JobStore>, util::IoError> JobStore::open(std::filesystem::path path,
                                                                      const clock::Zone& zone) {
  auto text = util::read_text(path);
  if (!text) {
    if (text.error().not_found()) return std::make_shared<JobStore>(std::move(path), std::vector<Job>{}, zone);
    auto error = std::move(text.error());
    error.message = path.string() + ": " + error.message;
    return std::unexpected(std::move(error));
  }
  auto file = decode::from_bytes<JobsFile>(*text);
  if (!file)
    return std::unexpected(util::IoError{std::make_error_code(std::errc::invalid_argument),
                                         path.string() + ": " + file.error().text_without_path()});
  for (auto& job : file->jobs) express_in(job, zone);
  return std::make_shared<JobStore>(std::move(path), std::move(file->jobs), zone);
}

std::optional<Job> JobStore::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& job : jobs_)
    if (job.id == id) return job;
  return std::nullopt;
}

std::vector<Job> JobStore::list() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::expected<void, util::IoError> JobStore::upsert(Job job) {
  {
    std::lock_guard lock(mu_);
    auto same = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == job.id; });
    if (same != jobs_.end()) *same = std::move(job);
    else jobs_.push_back(std::move(job));
    ++version_;
  }
  return persist();
}

std::expected<Job, util::IoError> JobStore::create(Job job) {
  // Saved on a copy and added only once on disk: a create answered with an error leaves
  // no job behind to run at its time or be saved by a later change. The saves' order
  // holds meanwhile, so no other save runs between this one's copy and its swap.
  std::lock_guard saving(save_mu_);
  std::vector<Job> next;
  std::uint64_t base;
  {
    std::lock_guard lock(mu_);
    auto taken = [&](const std::string& id) {
      return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
    };
    do job.id = new_job_id();
    while (taken(job.id));
    next = jobs_;
    base = version_;
  }
  next.push_back(job);
  if (auto written = write(next); !written) return std::unexpected(std::move(written.error()));
  std::lock_guard lock(mu_);
  jobs_.push_back(job);
  // A change made in memory since the copy is not in the file yet: its own save, waiting
  // for this one, writes it.
  if (version_ == base) saved_ = base + 1;
  ++version_;
  return job;
}

std::expected<bool, util::IoError> JobStore::remove(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    const auto before = jobs_.size();
    std::erase_if(jobs_, [&](const Job& j) { return j.id == id; });
    if (jobs_.size() == before) return false;
    ++version_;
  }
  if (auto saved = persist(); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::vector<Job> JobStore::due(const clock::LocalTime& now) const {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  for (const auto& job : jobs_)
    if (job.is_due(now, zone_)) out.push_back(job);
  return out;
}

std::expected<void, util::IoError> JobStore::record_run(std::string_view id, const clock::LocalTime& at,
                                                        std::string_view status, std::optional<std::string> error) {
  {
    std::lock_guard lock(mu_);
    for (auto& job : jobs_) {
      if (job.id != id) continue;
      job.last_run = at;
      job.last_status = std::string(status);
      job.last_error = std::move(error);
      if (std::holds_alternative<Once>(job.schedule.value)) job.enabled = false;
      break;
    }
    // Counted as a change either way, so the file is rewritten from memory.
    ++version_;
  }
  return persist();
}

std::expected<void, util::IoError> JobStore::persist() const {
  // One save at a time: two would share the temporary sibling, and an older snapshot
  // could land after a newer one. Whoever saves takes the newest snapshot, so a save
  // that finds its change already on disk has nothing to do.
  std::lock_guard saving(save_mu_);
  std::vector<Job> snapshot;
  std::uint64_t version;
  {
    std::lock_guard lock(mu_);
    if (saved_ == version_ && version_ != 0) return {};
    snapshot = jobs_;
    version = version_;
  }
  if (auto written = write(snapshot); !written) return written;
  saved_ = version;
  return {};
}

std::expected<void, util::IoError> JobStore::write(const std::vector<Job>& jobs) const {
  const std::string text = jobs_text(jobs);
  if (path_.has_parent_path())
    if (auto made = util::ensure_private_dir(path_.parent_path()); !made) return std::unexpected(made.error());
  if (auto written = memory::atomic_write(path_, text); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace korvelith_agent::scheduler
