/*
 * Remembers the latest run of each background task and keeps it in activity.json. Activity::open
 * loads the file into a map, record replaces one entry and rewrites the whole file, and snapshot
 * hands out a copy. One mutex guards the map, so these calls may come from different threads.
 */
#include "korvelith_agent/state/activity.hpp"

#include <korvelith_core/decode.hpp>
#include <korvelith_core/log.hpp>

#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/scheduler.hpp"
#include "korvelith_agent/util.hpp"

// `detail` is the one optional field, matching TaskRun::to_json, which leaves the key out when
// there is no detail.
template <>
struct korvelith_core::decode::Record<korvelith_agent::activity::TaskRun> {
  using TaskRun = korvelith_agent::activity::TaskRun;
  static constexpr std::string_view expecting = "struct TaskRun";
  static constexpr auto fields =
      std::tuple{required("at", &TaskRun::at), required("ok", &TaskRun::ok), field("detail", &TaskRun::detail)};
};

namespace korvelith_agent::activity {

namespace json = korvelith_core::json;

std::string_view to_string(Task task) { return kTaskNames[static_cast<size_t>(task)]; }

std::optional<Task> parse_task(std::string_view name) {
  for (size_t i = 0; i < kTaskNames.size(); ++i)
    if (kTaskNames[i] == name) return static_cast<Task>(i);
  return std::nullopt;
}

json::OrderedJson TaskRun::to_json() const {
  json::OrderedJson j;
  j["at"] = at.rfc3339();
  j["ok"] = ok;
  if (detail) j["detail"] = *detail;
  return j;
}

json::OrderedJson to_json(const std::map<Task, TaskRun>& runs) {
  json::OrderedJson j = json::OrderedJson::object();
  for (const auto& [task, run] : runs) j[std::string(to_string(task))] = run.to_json();
  return j;
}

namespace {

// All or nothing: an unreadable file, a failed decode or a single unknown task name yields an
// empty map. Times keep their instant but are expressed again in `zone`.
std::map<Task, TaskRun> read_runs(const std::filesystem::path& path, const clock::Zone& zone) {
  auto text = util::read_utf8_file(path);
  if (!text) return {};
  auto named = korvelith_core::decode::from_bytes<std::map<std::string, TaskRun>>(*text);
  if (!named) return {};
  std::map<Task, TaskRun> runs;
  for (auto& [name, run] : *named) {
    auto task = parse_task(name);
    if (!task) return {};
    run.at = clock::LocalTime::at(run.at.instant, zone);
    runs.emplace(*task, std::move(run));
  }
  return runs;
}

}  // namespace

Activity Activity::open(const std::filesystem::path& dir, const clock::Zone& zone) {
  auto path = dir / "activity.json";
  auto runs = read_runs(path, zone);
  return Activity(std::move(path), std::move(runs));
}

// A mutex can't be moved, so the new object starts with its own and locks the source's while
// taking the map.
Activity::Activity(Activity&& other) noexcept : path_(std::move(other.path_)) {
  std::lock_guard lock(other.mu_);
  runs_ = std::move(other.runs_);
}

// The lock spans the write, so files reach the disk in the order of the updates. A failed save is
// logged and the run stays in memory, to be written with the next record.
void Activity::record(Task task, TaskRun run) {
  std::lock_guard lock(mu_);
  runs_.insert_or_assign(task, std::move(run));
  if (auto saved = memory::atomic_write(path_, json::dump_pretty(to_json(runs_))); !saved)
    korvelith_core::log::line("assistant", "activity: " + saved.error().message);
}

std::map<Task, TaskRun> Activity::snapshot() const {
  std::lock_guard lock(mu_);
  return runs_;
}

}  // namespace korvelith_agent::activity
