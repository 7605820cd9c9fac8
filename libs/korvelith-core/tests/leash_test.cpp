#include "korvelith_core/leash.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_core/sidecar.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/proc_probe.hpp"

namespace sidecar = korvelith_core::sidecar;
namespace process = korvelith_core::process;
namespace leash = korvelith_core::leash;
using korvelith_test::eventually;
using korvelith_test::proc_stat;
using namespace std::chrono_literals;

namespace {

// sidecar-parent with `args`, and the line it printed once it was ready.
std::pair<std::optional<process::Child>, std::string> start_parent(const std::vector<std::string>& args) {
  auto helper = korvelith_testing::binary_dir() / "tools/sidecar-parent/sidecar-parent";
  EXPECT_TRUE(std::filesystem::exists(helper)) << helper;
  process::Command cmd(helper.string());
  cmd.args(args).std_out(process::Stdio::Piped).kill_on_drop(true);
  auto parent = process::Child::spawn(cmd);
  EXPECT_TRUE(parent.has_value()) << parent.error().message();
  if (!parent) return {std::nullopt, ""};
  auto out = parent->take_stdout();
  std::string line;
  pollfd pfd{out.get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
    char buf[128];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return {std::move(*parent), line};
}

void kill_parent(process::Child& parent) {
  ASSERT_EQ(::kill(parent.pid(), SIGKILL), 0);
  auto status = parent.wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->signal(), SIGKILL);
}

sidecar::ChildHandle sleeper(std::shared_ptr<sidecar::SidecarLife> life = sidecar::SidecarLife::create()) {
  auto h = sidecar::spawn_supervised("sleeper", process::Command("sleep").arg("60"), std::move(life), nullptr, [] {});
  EXPECT_TRUE(h.has_value()) << h.error();
  return std::move(*h);
}

}  // namespace

TEST(Leash, SidecarsShareOneWatchdogGroup) {
  auto a = sleeper();
  auto group = leash::watchdog_group();
  ASSERT_TRUE(group.has_value());
  auto b = sleeper();
  EXPECT_EQ(leash::watchdog_group(), group) << "a second watchdog was started";
  EXPECT_EQ(proc_stat(*group)->pgrp, *group) << "the watchdog leads its own group";
  EXPECT_EQ(proc_stat(static_cast<pid_t>(a.pid()))->pgrp, *group);
  EXPECT_EQ(proc_stat(static_cast<pid_t>(b.pid()))->pgrp, *group);
  EXPECT_NE(proc_stat(::getpid())->pgrp, *group);
}

TEST(Leash, ChildrenInheritNoDescriptorsBeyondTheStandardThree) {
  auto a = sleeper();
  auto group = leash::watchdog_group();
  ASSERT_TRUE(group.has_value());
  // The watchdog's pipe above all: a sidecar holding its write end would keep the
  // watchdog reading after we die.
  // A leaked descriptor stays for the process's life; anything seen only while the shell
  // starts up is not a leak, so the check waits for the steady state.
  const std::vector<int> standard{0, 1, 2};
  const pid_t child = static_cast<pid_t>(a.pid());
  EXPECT_TRUE(eventually([&] { return korvelith_test::open_fds(child) == standard; }))
      << ::testing::PrintToString(korvelith_test::open_fds(child));
  EXPECT_TRUE(eventually([&] { return korvelith_test::open_fds(*group) == standard; }))
      << ::testing::PrintToString(korvelith_test::open_fds(*group));
}

TEST(Leash, AWatchdogKilledFromOutsideIsReplacedOnce) {
  auto a = sleeper();
  auto old_group = leash::watchdog_group();
  ASSERT_TRUE(old_group.has_value());
  ::kill(*old_group, SIGKILL);
  ASSERT_TRUE(eventually([&] { return proc_stat(*old_group)->state == 'Z'; }));

  testing::internal::CaptureStderr();
  auto b = sleeper();
  auto c = sleeper();
  std::string err = testing::internal::GetCapturedStderr();
  std::string gone = "[leash] watchdog pid " + std::to_string(*old_group) +
                     " is gone (signal: 9); starting a new one — sidecars spawned before now are no longer tied "
                     "to this process\n";
  auto at = err.find(gone);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("is gone", at + gone.size()), std::string::npos) << "logged more than once";
  auto group = leash::watchdog_group();
  ASSERT_TRUE(group.has_value());
  EXPECT_NE(*group, *old_group);
  EXPECT_EQ(proc_stat(static_cast<pid_t>(b.pid()))->pgrp, *group);
  EXPECT_EQ(proc_stat(static_cast<pid_t>(c.pid()))->pgrp, *group);
  EXPECT_EQ(proc_stat(static_cast<pid_t>(a.pid()))->pgrp, *old_group);
}

TEST(Leash, AWatchdogThatEndsJustBeforeTheSpawnIsReplacedAndTheSpawnRetried) {
  process::Command probe("true");
  leash::attach(probe);  // a watchdog with no sidecar in its group
  auto old_group = leash::watchdog_group();
  ASSERT_TRUE(old_group.has_value());

  int calls = 0;
  // The watchdog dies (and is reaped) after attach() saw it running, as a kill from
  // outside can make it: the group is gone when the child is created.
  auto create = [&](const process::Command& c) {
    if (++calls == 1) {
      ::kill(*old_group, SIGKILL);
      ::waitpid(*old_group, nullptr, 0);
    }
    return process::Child::spawn(c);
  };
  process::Command cmd("sleep");
  cmd.arg("60").kill_on_drop(true);
  testing::internal::CaptureStderr();
  std::expected<process::Child, std::error_code> child = std::unexpected(std::error_code());
  {
    auto guard = sidecar::spawn_guard();
    child = leash::spawn(cmd, create);
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(calls, 2);
  EXPECT_NE(err.find("[leash] watchdog pid " + std::to_string(*old_group) + " is gone"), std::string::npos) << err;
  auto group = leash::watchdog_group();
  ASSERT_TRUE(group.has_value());
  EXPECT_NE(*group, *old_group);
  EXPECT_EQ(proc_stat(child->pid())->pgrp, *group);
}

// A parent killed with SIGKILL runs no clean-up of its own: only the watchdog can take
// its sidecar along.
TEST(Leash, SidecarDiesWithAParentKilledBySigkill) {
  auto [parent, line] = start_parent({});
  ASSERT_TRUE(parent);
  pid_t sidecar_pid = 0, group = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &sidecar_pid, &group), 2) << line;
  ASSERT_GT(sidecar_pid, 0);
  ASSERT_GT(group, 0);
  auto before = proc_stat(sidecar_pid);
  ASSERT_TRUE(before && !korvelith_test::is_dead(sidecar_pid));
  EXPECT_EQ(before->pgrp, group);

  kill_parent(*parent);

  auto gone = [&] {
    auto now = proc_stat(sidecar_pid);
    return !now || now->start_time != before->start_time || korvelith_test::is_dead(sidecar_pid);
  };
  EXPECT_TRUE(eventually(gone, 1000ms)) << "sidecar " << sidecar_pid << " outlived its parent";
  if (!gone()) ::kill(sidecar_pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return korvelith_test::is_dead(group); }, 1000ms)) << "watchdog still running";
}

// A child that leads its own group (a tool server) is not in the watchdog's group; the
// watchdog kills the groups it was told of, and leaves alone one taken back.
TEST(Leash, GroupsOfTheirOwnDieWithAParentKilledBySigkillUnlessTakenBack) {
  auto [parent, line] = start_parent({"own-groups"});
  ASSERT_TRUE(parent);
  pid_t watched = 0, taken_back = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &watched, &taken_back), 2) << line;
  auto watched_before = proc_stat(watched);
  auto kept_before = proc_stat(taken_back);
  ASSERT_TRUE(watched_before && kept_before);
  EXPECT_EQ(watched_before->pgrp, watched);
  EXPECT_EQ(kept_before->pgrp, taken_back);

  kill_parent(*parent);
  auto gone = [&](pid_t pid, const auto& before) {
    auto now = proc_stat(pid);
    return !now || now->start_time != before->start_time || korvelith_test::is_dead(pid);
  };
  EXPECT_TRUE(eventually([&] { return gone(watched, watched_before); }, 5000ms))
      << "group " << watched << " outlived its parent";
  EXPECT_FALSE(gone(taken_back, kept_before)) << "a group taken back was killed";
  if (!gone(watched, watched_before)) ::kill(-watched, SIGKILL);
  if (!gone(taken_back, kept_before)) ::kill(-taken_back, SIGKILL);
}
