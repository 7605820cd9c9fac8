/*
 * Checks that the global inference pause stops and continues the processes of registered servers.
 * Real children are spawned, handed to a fake manager and registered; the pause flag is then
 * switched and the effect is read back from the process state. The flag and the registry are
 * shared by the whole test program, so the fixture clears the flag after each test and counts are
 * compared with an earlier reading.
 */
#include "korvelith_core/power.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/proc_probe.hpp"

namespace power = korvelith_core::power;
namespace sidecar = korvelith_core::sidecar;
namespace process = korvelith_core::process;
using korvelith_test::eventually;
using korvelith_test::proc_stat;

namespace {

std::optional<sidecar::ChildHandle> sleeper() {
  auto h = sidecar::spawn_supervised("llama-server", process::Command("sleep").arg("60"),
                                     sidecar::SidecarLife::create(), nullptr, [] {});
  // The streamed h.error() is evaluated only when the expectation fails, so it is not touched on
  // success.
  EXPECT_TRUE(h.has_value()) << h.error();
  if (!h) return std::nullopt;
  return std::move(*h);
}

// A manager with a running and a starting process, recording whom the pause visits.
struct FakeManager : power::PausableServer {
  // Held during the whole visit, so visit must not call back into this manager.
  std::mutex state;
  std::optional<sidecar::ChildHandle> running, starting;
  std::vector<uint32_t> visits;
  void for_each_server_process(const std::function<void(const sidecar::ChildHandle&)>& visit) override {
    std::lock_guard l(state);
    // The fixed order, running before starting, is what the tests compare visits against.
    for (auto* slot : {&running, &starting}) {
      if (*slot) {
        visits.push_back((*slot)->pid());
        visit(**slot);
      }
    }
  }
};

char state_of(const sidecar::ChildHandle& h) { auto s = proc_stat(static_cast<pid_t>(h.pid()));
  // '?' matches no expected state, so a vanished process makes becomes() time out.
  return s ? s->state : '?'; }

bool becomes(const sidecar::ChildHandle& h, char s) {
  // A stop or continue signal takes effect some time after it is sent, hence the polling.
  return eventually([&] { return state_of(h) == s; });
}

struct PowerTest : testing::Test {
  void TearDown() override { power::set_inference_paused(false); }
};

}  // namespace

TEST_F(PowerTest, PauseStopsRunningThenStartingAndResumeContinuesThem) {
  auto m = std::make_shared<FakeManager>();
  m->running = sleeper();
  m->starting = sleeper();
  power::register_server(m);
  uint32_t running = m->running->pid(), starting = m->starting->pid();

  EXPECT_TRUE(power::set_inference_paused(true));
  EXPECT_TRUE(power::inference_paused());
  EXPECT_TRUE(becomes(*m->running, 'T'));
  EXPECT_TRUE(becomes(*m->starting, 'T'));
  EXPECT_EQ(m->visits, (std::vector<uint32_t>{running, starting}));

  // The return value says whether the flag changed, not whether inference is paused.
  EXPECT_FALSE(power::set_inference_paused(true)) << "a second pause changes nothing";
  EXPECT_EQ(m->visits.size(), 2u) << "and signals nothing";

  EXPECT_TRUE(power::set_inference_paused(false));
  EXPECT_TRUE(becomes(*m->running, 'S'));
  EXPECT_TRUE(becomes(*m->starting, 'S'));
  EXPECT_EQ(m->visits, (std::vector<uint32_t>{running, starting, running, starting}));
}

TEST_F(PowerTest, DroppedManagersAreNeitherSignalledNorKept) {
  auto before = power::registered_servers();
  auto gone = std::make_shared<FakeManager>();
  power::register_server(gone);
  // This was the last strong reference in the test, so the registry is left with a manager that no
  // longer exists.
  gone.reset();
  EXPECT_TRUE(power::set_inference_paused(true)) << "the flag changes with no live manager";
  power::set_inference_paused(false);
  auto kept = std::make_shared<FakeManager>();
  power::register_server(kept);
  // An upper bound, since entries left by earlier tests may be dropped as well.
  EXPECT_LE(power::registered_servers(), before + 1) << "a dead entry was kept";
}

TEST_F(PowerTest, AReapedChildIsNotSignalled) {
  auto m = std::make_shared<FakeManager>();
  auto h = sidecar::spawn_supervised("llama-server", process::Command("/bin/sh").arg("-c").arg("exit 0"),
                                     sidecar::SidecarLife::create(), nullptr, [] {});
  ASSERT_TRUE(h.has_value());
  m->running.emplace(std::move(*h));
  // Until the child is reaped its pid still exists, and a signal to it would succeed instead of
  // failing with "No such process".
  ASSERT_TRUE(eventually([&] { return m->running->exited(); }));
  power::register_server(m);
  testing::internal::CaptureStderr();
  power::set_inference_paused(true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[llama-server] could not stop pid " + std::to_string(m->running->pid()) +
                     ": No such process"),
            std::string::npos)
      << err;
}
