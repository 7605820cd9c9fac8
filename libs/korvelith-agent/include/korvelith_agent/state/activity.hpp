#pragma once

// The last outcome of each background task (`activity.json`), so that the owner sees
// what the assistant did on its own, across restarts too.

#include <korvelith_core/json.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/clock.hpp"

namespace korvelith_agent::activity {

// In the order of the file and the status.
enum class Task { Heartbeat, Job, MailScan, MailSummary, OrderScan, FollowUpScan, MailReading, Tracking };

inline constexpr std::array<std::string_view, 8> kTaskNames{
    "heartbeat", "job", "mail_scan", "mail_summary", "order_scan", "follow_up_scan", "mail_reading", "tracking"};

std::string_view to_string(Task task);
std::optional<Task> parse_task(std::string_view name);

struct TaskRun {
  clock::LocalTime at;
  bool ok = false;
  std::optional<std::string> detail;

  // {"at", "ok", "detail" when there is one}: the form of the file, the status and the
  // `activity` event alike.
  korvelith_core::json::OrderedJson to_json() const;

  friend bool operator==(const TaskRun&, const TaskRun&) = default;
};

class Activity {
 public:
  // Never fails: a missing, unreadable or malformed file is an empty ledger. Instants
  // are shown in `zone`.
  static Activity open(const std::filesystem::path& dir, const clock::Zone& zone = clock::Zone::local());

  // Replaces the task's run and saves the file; a failed save is one line on standard
  // error and the run stays in memory.
  void record(Task task, TaskRun run);
  std::map<Task, TaskRun> snapshot() const;

  const std::filesystem::path& path() const { return path_; }

  Activity(Activity&& other) noexcept;
  Activity& operator=(Activity&&) = delete;

 private:
  Activity(std::filesystem::path path, std::map<Task, TaskRun> runs) : path_(std::move(path)), runs_(std::move(runs)) {}

  std::filesystem::path path_;
  mutable std::mutex mu_;  // held across the save too: saves never overlap
  std::map<Task, TaskRun> runs_;
};

// The whole map as it is written, keys in task order.
korvelith_core::json::OrderedJson to_json(const std::map<Task, TaskRun>& runs);

}  // namespace korvelith_agent::activity
