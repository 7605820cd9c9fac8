#include "korvelith_agent/api/scheduler.hpp"

#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/runtime.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "korvelith_agent/mail/mailbox.hpp"

namespace korvelith_agent::api {

namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;

namespace {

// The longest wait a steady-clock duration can express without overflow, with room to
// spare: a period beyond it waits this long, which is the same as never.
constexpr std::chrono::seconds kLongestWait{std::chrono::hours(24 * 365 * 100)};

// A mail scan after every progress report of the mirrors' syncs, and after missing some:
// the scan itself does nothing unless a mirror changed. Ends with the stop, or when the
// mirrors are gone (it does not hold them, only its receiver).
rt::Task<void> run_mail_scans(korvelith_core::Subscriber<mailbox::SyncProgress> progress,
                              std::weak_ptr<agent::Agent> weak, CancelToken stop) {
  for (;;) {
    auto got = co_await korvelith_core::until_cancelled(stop, progress.recv());
    if (!got) co_return;
    if (!*got && got->error().kind == korvelith_core::BroadcastError::Kind::Closed) co_return;
    auto agent = weak.lock();
    if (!agent) co_return;
    auto scanning = agent->mail_work().mail_scan_tick();
    (void)co_await std::move(scanning);
  }
}

// The loops that run beside the ticks, started once, each ended by the same stop. The
// mirrors' progress is subscribed to before this returns, so no report sent after the
// scheduler started is missed.
void start_loops(const std::shared_ptr<agent::Agent>& agent, const CancelToken& stop) {
  std::weak_ptr<agent::Agent> weak = agent;
  rt::spawn("assistant mail loop", agent::MailWork::run_mail_loop(weak, stop));
  rt::spawn("assistant detection", agent::Detection::run_detect_loop(agent, stop));
  if (auto boxes = agent->host().mailboxes())
    rt::spawn("assistant mail scans", run_mail_scans(boxes->subscribe(), weak, stop));
}

// Holds the agent only while a tick runs: a closed assistant ends with its last holder,
// and its folder's lock with it, not at the scheduler's next wait.
rt::Task<void> run_scheduler(std::weak_ptr<agent::Agent> weak, CancelToken stop, std::chrono::seconds period) {
  const auto wait = std::min(period, kLongestWait);
  for (;;) {
    // A fresh wait per period. A tick that is under way when the stop comes finishes the
    // step it is in and starts no run after it.
    if (!co_await korvelith_core::sleep_for(stop, wait)) co_return;
    auto agent = weak.lock();
    if (!agent) co_return;
    co_await agent->background().scheduler_tick(stop);
  }
}

}  // namespace

std::optional<std::chrono::seconds> parse_tick(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Beyond what the clock's seconds hold it waits as long as the longest wait anyway.
  if (secs > static_cast<std::uint64_t>(kLongestWait.count())) return kLongestWait;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::chrono::seconds scheduler_tick() {
  const char* set = std::getenv(kTickSetting);
  if (!set) return kDefaultTick;
  return parse_tick(set).value_or(kDefaultTick);
}

CancelToken spawn_scheduler(std::shared_ptr<agent::Agent> agent, std::chrono::seconds period) {
  CancelToken stop;
  start_loops(agent, stop);
  rt::spawn("assistant scheduler", run_scheduler(agent, stop, period));
  return stop;
}

}  // namespace korvelith_agent::api
