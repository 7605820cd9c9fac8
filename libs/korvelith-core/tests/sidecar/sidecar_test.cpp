/*
 * Exercises the life of a sidecar process from the choice of a port to its death. Ports are probed
 * under the exclusive side of a lock whose shared side guards spawns, and a gate admits starters
 * one at a time. A spawned child has a handle, which kills it when dropped, and a shared life
 * record, which keeps its last output and exit status; the readiness wait consults that record
 * while it tries the port. The tests run real shell and sleep processes and read captured stderr,
 * since much of the behaviour shows only in the log.
 */
#include "korvelith_core/sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "korvelith_core/leash.hpp"
#include "support/proc_probe.hpp"

namespace sidecar = korvelith_core::sidecar;
namespace process = korvelith_core::process;
namespace rt = korvelith_core::rt;
using korvelith_test::eventually;
using namespace std::chrono_literals;

namespace {

// The child is the shell itself. Programs the script starts are its children, unless the script
// uses exec to replace the shell.
process::Command sh(const std::string& script) {
  process::Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// A supervised child and a way to wait for its exit callback.
struct Supervised {
  std::shared_ptr<sidecar::SidecarLife> life = sidecar::SidecarLife::create();
  // Shared with the exit callback, which holds its own copy and so may still run after this struct
  // is gone.
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
  std::optional<sidecar::ChildHandle> handle;

  explicit Supervised(process::Command cmd, sidecar::LineObserver observer = nullptr, std::string name = "test-sidecar") {
    auto h = sidecar::spawn_supervised(std::move(name), std::move(cmd), life, std::move(observer),
                                       [e = exits] { ++*e; });
    EXPECT_TRUE(h.has_value()) << h.error();
    // If the spawn fails the handle stays empty, so tests that go on to use it rely on the
    // expectation above.
    if (h) handle.emplace(std::move(*h));
  }
  bool wait_exit() {
    // Waits for the callback and not for the process to vanish, so what is done before the
    // callback, such as logging the end, can be checked afterwards.
    return eventually([&] { return exits->load() > 0; });
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Spawn lock, free ports, start gate

TEST(SpawnLock, ProbeAndSpawnExcludeEachOther) {
  std::atomic<bool> probed{false};
  // An optional, so that the guard can be released in the middle of the test.
  std::optional<sidecar::SpawnGuard> spawning(sidecar::spawn_guard());
  std::thread probe([&] {
    auto port = sidecar::bind_ephemeral_port();
    EXPECT_TRUE(port.has_value());
    probed = true;
  });
  // Gives the probe time to reach the lock; without exclusion it would have finished well within
  // this time.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(probed.load()) << "probe ran during a spawn";
  // Must come before the join, because the probe cannot finish while the guard is held.
  spawning.reset();
  probe.join();
  EXPECT_TRUE(probed.load());

  // And the reverse: a spawn waits while a probe holds the lock.
  std::atomic<bool> spawned{false};
  // Taken by hand, as bind_ephemeral_port() offers no way to keep the exclusive side locked for a
  // chosen time.
  sidecar::PROBE_VS_SPAWN.lock();
  std::thread spawn([&] {
    auto g = sidecar::spawn_guard();
    spawned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(spawned.load());
  sidecar::PROBE_VS_SPAWN.unlock();
  spawn.join();
  EXPECT_TRUE(spawned.load());
}

TEST(SpawnLock, NestedSharedHoldPassesAWaitingProbe) {
  auto outer = std::make_optional(sidecar::spawn_guard());
  std::atomic<bool> probed{false};
  std::thread probe([&] {
    (void)sidecar::bind_ephemeral_port();
    probed = true;
  });
  std::this_thread::sleep_for(100ms);  // the probe now waits for the exclusive side
  // A lock that favours waiting writers would hold up this second shared hold behind the probe.
  // The probe in turn waits for the outer hold, so code that takes the guard twice would hang for
  // good.
  auto inner = std::async(std::launch::async, [] { auto g = sidecar::spawn_guard(); });
  ASSERT_EQ(inner.wait_for(5s), std::future_status::ready) << "nested shared hold waited for the probe";
  // The outer guard is still held, so the inner one coming and going must not have let the probe
  // in.
  EXPECT_FALSE(probed.load());
  outer.reset();
  probe.join();
  EXPECT_TRUE(probed.load());
}

TEST(SpawnLock, ProbedPortIsFreeOnLoopback) {
  auto port = sidecar::bind_ephemeral_port();
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_GT(*port, 0);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  // Binding without listening is enough to show that no other socket holds the port. A failed open
  // shows here too, as bind then fails on the closed socket.
  acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), *port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(SpawnGate, ServesWaitersInOrderAndSurvivesCancelledWaiters) {
  using namespace boost::asio::experimental::awaitable_operators;
  sidecar::SpawnGate gate;
  // Capturing by reference works here because block_on() returns only after the coroutine has
  // ended, and the lambda lives until then.
  auto order = rt::block_on([&]() -> rt::Task<std::vector<int>> {
    auto first = co_await gate.acquire();
    // A waiter that gives up: its place must not block the gate afterwards.
    auto gave_up = co_await (gate.acquire() || rt::sleep_for(50ms));
    // The operator || ends with the side that finishes first and cancels the other. Index 1 is the
    // timer, so the acquire was cancelled while waiting in the queue.
    EXPECT_EQ(gave_up.index(), 1u);

    auto log = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      // Everything is passed as a parameter, because this coroutine outlives the lambda object
      // that made it. The references to the gate and the counter stay valid since the outer
      // coroutine waits until done reaches 3.
      rt::spawn("waiter", [](sidecar::SpawnGate& g, int i, std::shared_ptr<std::vector<int>> log,
                             std::shared_ptr<std::mutex> mu, std::atomic<int>& done) -> rt::Task<void> {
        auto guard = co_await g.acquire();
        {
          // The waiters may resume on different runtime threads.
          std::lock_guard l(*mu);
          log->push_back(i);
        }
        co_await rt::sleep_for(5ms);
        ++done;
      }(gate, i, log, mu, done));
      co_await rt::sleep_for(20ms);  // fixes the arrival order
    }
    EXPECT_TRUE(log->empty()) << "a waiter got in while the gate was held";
    // Released explicitly; the guard would otherwise stay held to the end of this coroutine, and
    // the wait below would never finish.
    first.release();
    while (done.load() < 3) co_await rt::sleep_for(5ms);
    // The last waiter counts itself done just before its guard is destroyed, so this acquire may
    // have to wait briefly. The timer turns a stuck gate into a failed check instead of a hang.
    auto again = co_await (gate.acquire() || rt::sleep_for(2s));
    EXPECT_EQ(again.index(), 0u) << "gate unusable after the waiters";
    co_return *log;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// ---------------------------------------------------------------------------------------
// Life record

TEST(SidecarLife, RingKeepsTheLastEightLinesCutTo300Characters) {
  auto life = sidecar::SidecarLife::create();
  for (int i = 1; i <= 10; ++i) life->record_output("line " + std::to_string(i));
  life->mark_dead(1, std::nullopt);
  EXPECT_EQ(life->death_report("srv", "before becoming ready"),
            "srv exited with status 1 before becoming ready. Last output: line 3 | line 4 | line 5 | line 6 | "
            "line 7 | line 8 | line 9 | line 10");

  // Characters, not bytes: "é" is two bytes.
  auto wide = sidecar::SidecarLife::create();
  std::string line;
  for (int i = 0; i < 500; ++i) line += "\xC3\xA9";
  wide->record_output(line);
  ASSERT_EQ(wide->last_lines().size(), 1u);
  // 300 characters of two bytes each. A cut by bytes would leave 300 bytes and could split a
  // character.
  EXPECT_EQ(wide->last_lines()[0].size(), 600u);
}

TEST(SidecarLife, DeathNotes) {
  // At most one of code and signal is set; neither is set when the output ended without a status.
  // Signals without a name of their own in the notes are given by number, as with SIGUSR1, which
  // is 10 here.
  struct Case {
    std::optional<int> code, sig;
    std::string note;
  } cases[] = {
      {3, std::nullopt, "exited with status 3"},
      {0, std::nullopt, "exited with status 0"},
      {std::nullopt, SIGTERM, "was killed by SIGTERM"},
      {std::nullopt, SIGBUS, "was killed by SIGBUS"},
      {std::nullopt, SIGSEGV, "was killed by SIGSEGV"},
      {std::nullopt, SIGKILL, "was killed by SIGKILL (on Linux, usually the kernel OOM killer)"},
      {std::nullopt, 31, "was killed by signal 31"},
      {std::nullopt, SIGUSR1, "was killed by signal 10"},
      {std::nullopt, std::nullopt, "exited (output stream closed without a status)"},
  };
  for (const auto& c : cases) {
    auto life = sidecar::SidecarLife::create();
    EXPECT_TRUE(life->is_alive());
    EXPECT_EQ(life->exit_code(), std::nullopt);
    life->mark_dead(c.code, c.sig);
    EXPECT_FALSE(life->is_alive());
    // Stays empty for a child ended by a signal, so an empty code alone does not mean that the
    // child is alive.
    EXPECT_EQ(life->exit_code(), c.code);
    EXPECT_EQ(life->death_note(), c.note);
    // With an empty ring the "Last output" part is left out altogether.
    EXPECT_EQ(life->death_report("x", "ctx"), "x " + c.note + " ctx");  // no output kept
  }
}

// ---------------------------------------------------------------------------------------
// Supervised spawn

TEST(SpawnSupervised, ForwardsLinesWithTheNameAndKeepsTheRing) {
  std::string long_line(500, 'a');
  // Returning true claims a line: it then appears neither in the log nor in the ring.
  auto observer = std::make_shared<std::function<bool(std::string_view)>>(
      [](std::string_view l) { return l.starts_with("progress:"); });
  testing::internal::CaptureStderr();
  // Trailing carriage returns are stripped, so "two\r\r" is logged as "two" and a line of nothing
  // but carriage returns counts as empty. The byte 377 (octal) is not valid UTF-8 and is replaced
  // by U+FFFD. The last text has no line feed and must still be delivered when the stream ends.
  Supervised run(sh("printf 'one\\n\\n\\r\\n\\r\\r\\ntwo\\r\\r\\nprogress: 50%%\\n'; echo three >&2; echo " + long_line +
             "; printf 'bad \\377 byte\\n'; printf 'last-no-newline'; exit 3"),
          observer, "chatty");
  ASSERT_TRUE(run.wait_exit());
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[chatty] one\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[chatty] two\n"), std::string::npos);
  EXPECT_NE(err.find("[chatty] three\n"), std::string::npos);
  EXPECT_NE(err.find("[chatty] " + long_line + "\n"), std::string::npos) << "long lines are logged whole";
  EXPECT_NE(err.find("[chatty] bad \xEF\xBF\xBD byte\n"), std::string::npos);
  EXPECT_NE(err.find("[chatty] last-no-newline\n"), std::string::npos);
  EXPECT_EQ(err.find("progress"), std::string::npos) << "observed lines are not logged";
  EXPECT_EQ(err.find("[chatty] \n"), std::string::npos) << "empty lines are skipped";
  EXPECT_NE(err.find("[chatty] terminated (exit Some(3), signal None)\n"), std::string::npos);

  auto lines = run.life->last_lines();
  std::vector<std::string> kept(lines.begin(), lines.end());
  // stdout and stderr race, so "three" may sit anywhere among the others.
  std::erase(kept, "three");
  // Six lines were kept in total, below the limit of eight, so none was pushed out. The long line
  // is cut to 300 characters here although the log has all 500.
  EXPECT_EQ(kept, (std::vector<std::string>{"one", "two", std::string(300, 'a'), "bad \xEF\xBF\xBD byte",
                                            "last-no-newline"}));
  EXPECT_EQ(run.life->exit_code(), 3);
  EXPECT_EQ(run.exits->load(), 1);
  EXPECT_TRUE(run.handle->exited());
}

TEST(SpawnSupervised, ALineWithoutEndIsCutAtOneMebibyteWhileTheChildRuns) {
  // The observer is called from outside the test's thread while the test polls, so both sides go
  // through this mutex.
  auto mutex = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto observer = std::make_shared<std::function<bool(std::string_view)>>([mutex, seen](std::string_view l) {
    std::lock_guard lock(*mutex);
    // Long lines are stored as their length and first character, which keeps a failure message
    // readable.
    seen->emplace_back(l.size() > 16 ? std::to_string(l.size()) + " bytes of " + std::string(1, l.front()) : l);
    return true;
  });
  auto observed = [&] {
    std::lock_guard lock(*mutex);
    return *seen;
  };
  testing::internal::CaptureStderr();
  // 2 MiB without a line feed; the rest of that line ("tail") goes with the cut.
  Supervised run(sh("head -c 2097152 /dev/zero | tr '\\0' a; printf 'tail\\nnext\\n'; exec sleep 60"), observer,
                 "cutter");
  // The input is twice the limit of 1048576 bytes. The first half arrives as one line, the second
  // half and "tail" are discarded up to the line feed, and "next" follows as usual, hence two
  // entries and not three.
  ASSERT_TRUE(eventually([&] { return observed().size() == 2; }, 30s)) << observed().size();
  EXPECT_TRUE(run.life->is_alive()) << "the cut part is handled without waiting for a line end";
  EXPECT_EQ(observed(), (std::vector<std::string>{std::to_string(sidecar::kMaxLineBytes) + " bytes of a", "next"}));
  // Because of the exec, sleep has taken the shell's place, so this kill reaches it directly and
  // closes the output.
  run.handle.reset();
  ASSERT_TRUE(run.wait_exit());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cutter] output line longer than 1048576 bytes was cut\n"), std::string::npos) << err;
}

TEST(SpawnSupervised, DroppingTheHandleKillsTheChildOnce) {
  testing::internal::CaptureStderr();
  Supervised run(process::Command("sleep").arg("60"), nullptr, "sleeper");
  // Saved now, because the handle is gone by the time the log is searched.
  pid_t pid = static_cast<pid_t>(run.handle->pid());
  ASSERT_GT(pid, 0);
  run.handle->kill();
  run.handle->kill();  // the second neither logs nor signals
  // Dropping the handle would kill as well, so this is a third chance to signal; the log may name
  // the pid just once.
  run.handle.reset();
  ASSERT_TRUE(run.wait_exit());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.life->death_note(), "was stopped by Korvelith") << "the app's own kill blames nobody";
  std::string killing = "[sleeper] killing pid " + std::to_string(pid) + "\n";
  auto at = err.find(killing);
  ASSERT_NE(at, std::string::npos) << err;
  // The search restarts one character past the first hit, so it finds a second message if there is
  // one.
  EXPECT_EQ(err.find(killing, at + 1), std::string::npos) << "killed twice";
  EXPECT_EQ(run.exits->load(), 1);
}

TEST(SpawnSupervised, AReapedChildIsNeverSignalled) {
  Supervised run(sh("exit 0"));
  ASSERT_TRUE(run.wait_exit());
  testing::internal::CaptureStderr();
  // The handle answers with an error itself, because after reaping the kernel may give the same
  // pid to an unrelated process.
  EXPECT_EQ(run.handle->signal(SIGCONT), std::errc::no_such_process);
  run.handle.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("killing"), std::string::npos) << err;
}

TEST(SpawnSupervised, KillSignalsOnlyTheChildNotItsChildren) {
  // The shell prints the pid of its background sleep and then waits, so it is still the parent
  // when it is killed.
  Supervised run(sh("sleep 60 & echo $!; wait"));
  ASSERT_TRUE(eventually([&] { return !run.life->last_lines().empty(); }));
  pid_t grandchild = std::stoi(run.life->last_lines().front());
  run.handle.reset();
  // The sleep has inherited the output pipe and keeps it open, so the exit must be noticed without
  // waiting for the end of the output.
  ASSERT_TRUE(run.wait_exit());
  auto st = korvelith_test::proc_stat(grandchild);
  // Both checks are needed: a killed process can still have a stat entry until it is reaped.
  ASSERT_TRUE(st && !korvelith_test::is_dead(grandchild));
  // It stays in the watchdog's group, so it still ends with the application.
  EXPECT_EQ(st->pgrp, korvelith_core::leash::watchdog_group().value_or(-1));
  ::kill(grandchild, SIGKILL);
}

TEST(SpawnSupervised, MissingProgramFailsWithoutStartingAnything) {
  auto exits = std::make_shared<std::atomic<int>>(0);
  auto life = sidecar::SidecarLife::create();
  auto h = sidecar::spawn_supervised("ghost", process::Command("/nonexistent/ghost-server"), life, nullptr,
                                     [exits] { ++*exits; });
  ASSERT_FALSE(h.has_value());
  // The failure to run the program reaches the caller as the spawn's own error, not as a child
  // that exits early.
  EXPECT_EQ(h.error(), "spawn ghost: No such file or directory");
  // Leaves time for a callback that should not come.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits->load(), 0);
  EXPECT_TRUE(life->is_alive()) << "the life record is left as it was";
}

// ---------------------------------------------------------------------------------------
// Readiness wait

TEST(WaitForReady, SucceedsOnceThePortListens) {
  auto port = sidecar::bind_ephemeral_port();
  ASSERT_TRUE(port.has_value());
  // A child that listens only after a moment: the wait has to retry.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  // Until listen() is called a connection is refused. Afterwards the kernel completes it from the
  // backlog, so neither accept() nor a running io_context is needed.
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), *port});
    acceptor.listen();
  });
  // This child never listens itself; it only keeps the life record alive while the thread opens
  // the port.
  Supervised run(process::Command("sleep").arg("60"));
  auto r = rt::block_on(sidecar::wait_for_ready("srv", *port, run.life, 20s));
  late.join();
  EXPECT_TRUE(r.has_value()) << r.error();
}

TEST(WaitForReady, EarlyDeathIsReportedWithTheLastOutput) {
  auto port = sidecar::bind_ephemeral_port();
  ASSERT_TRUE(port.has_value());
  Supervised run(sh("echo 'error: model not found' >&2; exit 1"), nullptr, "srv");
  // The limit is far longer than the child lives, so the error must come from the life record and
  // not from the timeout.
  auto r = rt::block_on(sidecar::wait_for_ready("srv", *port, run.life, 60s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "srv exited with status 1 before becoming ready. Last output: error: model not found");
}

TEST(WaitForReady, TimeOutNamesWholeSeconds) {
  auto port = sidecar::bind_ephemeral_port();
  ASSERT_TRUE(port.has_value());
  Supervised run(process::Command("sleep").arg("60"));
  auto r = rt::block_on(sidecar::wait_for_ready("srv", *port, run.life, 2500ms));
  ASSERT_FALSE(r.has_value());
  // 2500 ms is cut down to 2 s in the message, not rounded up.
  EXPECT_EQ(r.error(), "srv did not become ready within 2s");
}

// ---------------------------------------------------------------------------------------
// Background priority

namespace {
// The C library has no wrapper for this call. The class sits above the lower 13 bits, so an idle
// value of 3 << 13 gives 3. A failed call returns -1, which stays -1 after the shift and matches
// no class.
int io_class(pid_t pid) { return static_cast<int>(::syscall(SYS_ioprio_get, 1, pid)) >> 13; }
}  // namespace

TEST(BackgroundPriority, MovesAProcessIntoAndOutOfTheIdleBand) {
  Supervised run(process::Command("sleep").arg("60"));
  pid_t pid = static_cast<pid_t>(run.handle->pid());

  // The setting is global, so it is put into a known state before the first check.
  sidecar::set_yield_to_foreground(false);
  sidecar::apply_yield_policy("sleeper", run.handle->pid());
  EXPECT_EQ(korvelith_test::proc_stat(pid)->policy, SCHED_OTHER);

  sidecar::set_yield_to_foreground(true);
  sidecar::apply_yield_policy("sleeper", run.handle->pid());
  // Switched back before the checks: a process that was already moved must stay in the idle band
  // when the setting changes.
  sidecar::set_yield_to_foreground(false);
  EXPECT_EQ(korvelith_test::proc_stat(pid)->policy, SCHED_IDLE);
  EXPECT_EQ(io_class(pid), 3);  // idle

  testing::internal::CaptureStderr();
  sidecar::set_process_background("sleeper", run.handle->pid(), false);
  std::string err = testing::internal::GetCapturedStderr();
  if (err.empty()) {
    EXPECT_EQ(korvelith_test::proc_stat(pid)->policy, SCHED_OTHER);
    EXPECT_NE(io_class(pid), 3);
  } else {
    // Leaving the idle band may take privilege we lack: logged, not fatal.
    EXPECT_NE(err.find("could not set background priority (false)"), std::string::npos) << err;
  }
}

TEST(BackgroundPriority, FailuresAreLoggedAndPidZeroIsRefused) {
  Supervised run(sh("exit 0"));
  ASSERT_TRUE(run.wait_exit());
  // The handle still reports the pid after the child has been reaped.
  uint32_t gone = run.handle->pid();
  testing::internal::CaptureStderr();
  // Given a bare pid, the function has no way to know that the child is gone, so it tries and logs
  // the kernel's answer.
  sidecar::set_process_background("llama-server", gone, true);
  sidecar::set_process_background("llama-server", 0, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[llama-server] could not set background priority (true) for pid " + std::to_string(gone) +
                     ": No such process\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("for pid 0: Invalid argument"), std::string::npos) << err;
  // The scheduler calls take pid 0 as the caller, so passing it on would slow down the application
  // itself.
  EXPECT_EQ(korvelith_test::proc_stat(::getpid())->policy, SCHED_OTHER) << "pid 0 must not mean ourselves";
}

TEST(BackgroundPriority, ThroughTheHandleAReapedChildIsLeftAlone) {
  Supervised live(process::Command("sleep").arg("60"));
  sidecar::set_process_background(*live.handle, "sleeper", true);
  EXPECT_EQ(korvelith_test::proc_stat(static_cast<pid_t>(live.handle->pid()))->policy, SCHED_IDLE);

  // Once reaped, the pid may name another process: nothing is tried, nothing is logged.
  Supervised gone(sh("exit 0"));
  ASSERT_TRUE(gone.wait_exit());
  testing::internal::CaptureStderr();
  // Unlike the form that takes a pid, this one can see from the handle that the child has been
  // reaped.
  sidecar::set_process_background(*gone.handle, "sleeper", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
