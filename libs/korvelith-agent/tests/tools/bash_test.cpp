// The shell runner and the assistant's `bash_exec` tool with the real `/bin/sh`.

#include "korvelith_agent/tools/bash.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <future>
#include <thread>

#include "korvelith_agent/tools/write_tools.hpp"
#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using namespace std::chrono_literals;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolResult;
using korvelith_agent::tools::bash::BashResult;
using korvelith_agent::tools::workspace::Root;
namespace bash = korvelith_agent::tools::bash;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;

namespace {

// Blocks until the run ends. A refused or failed run is recorded as a test failure and comes back
// as a default BashResult, so the caller's later checks still have fields to look at. Tests that
// expect an error call run_bash directly.
BashResult shell(const std::string& command, const fs::path& cwd, std::optional<std::chrono::milliseconds> timeout = {}) {
  auto r = rt::block_on(bash::run_bash(command, cwd.string(), timeout));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : BashResult{};
}

bool group_gone(pid_t pgid) { return korvelith_testing::process_group_gone(pgid); }

// Polls every 10 ms for up to 20 s. The file can exist while still empty or half written, so its
// text counts only once it ends in the newline that `echo` writes last. On a timeout the result is
// 0, which is why callers assert a value above 1 before they treat it as a group.
pid_t read_pid(const fs::path& file) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    auto text = korvelith_testing::read_file(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

TEST(BashRunner, OutcomesOfOneRun) {
  korvelith_testing::TempDir dir;
  auto ok = shell("echo hi; echo oops >&2", dir.path());
  EXPECT_EQ(ok.stdout_text, "hi\n");
  EXPECT_EQ(ok.stderr_text, "oops\n");
  EXPECT_EQ(ok.exit_code, 0);
  // The order of the keys is part of the check. Only duration_ms differs from run to run, so it is
  // taken from the result itself.
  EXPECT_EQ(ok.to_json().dump(),
            R"({"stdout":"hi\n","stderr":"oops\n","exit_code":0,"timed_out":false,"truncated_stdout":false,)"
            R"("truncated_stderr":false,"duration_ms":)" + std::to_string(ok.duration_ms) + "}");

  EXPECT_EQ(shell("exit 3", dir.path()).exit_code, 3);
  // `$$` is the shell's own pid, so the shell dies by a signal: there is no exit code, and
  // timed_out stays false because the time limit had no part in it.
  auto killed = shell("kill -TERM $$", dir.path());
  EXPECT_FALSE(killed.exit_code);
  EXPECT_FALSE(killed.timed_out);
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. It becomes U+FFFD, the three bytes EF
  // BF BD, and the text after it is kept.
  EXPECT_EQ(shell("printf '\\377ok'", dir.path()).stdout_text, "\xEF\xBF\xBDok");
  // Nothing of ours reaches the shell: only its three standard streams are open.
  EXPECT_EQ(shell("ls /proc/$$/fd", dir.path()).stdout_text, "0\n1\n2\n");
  EXPECT_EQ(shell("pwd", dir.path()).stdout_text, fs::canonical(dir.path()).string() + "\n");

  // Each stream has its own cap of 262,144 bytes. Standard output gets 300,000 and loses 37,856 of
  // them, while standard error gets exactly the cap and must not be flagged.
  auto big = shell("head -c 300000 /dev/zero | tr '\\0' a; head -c 262144 /dev/zero | tr '\\0' b >&2", dir.path());
  EXPECT_EQ(big.stdout_text, std::string(262144, 'a'));
  EXPECT_TRUE(big.truncated_stdout);
  EXPECT_EQ(big.stderr_text.size(), 262144u);
  EXPECT_FALSE(big.truncated_stderr) << "exactly the cap is kept whole";
  EXPECT_EQ(big.exit_code, 0);
}

TEST(BashRunner, RefusalsBeforeAnythingStarts) {
  korvelith_testing::TempDir dir;
  korvelith_testing::write_file(dir / "file", "x");
  struct Case {
    std::string command, cwd, message;
  } cases[] = {
      {" \t ", dir.path().string(), "command is empty"},
      {"true", "", "cwd is required"},
      {"true", (dir / "file").string(), "cwd does not exist or is not a directory: " + (dir / "file").string()},
      {"true", (dir / "none").string(), "cwd does not exist or is not a directory: " + (dir / "none").string()},
  };
  for (const auto& c : cases) {
    // A command of blanks only counts as empty, and a plain file as cwd gets the same message as a
    // missing path.
    auto r = rt::block_on(bash::run_bash(c.command, c.cwd, std::nullopt));
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // kill(2) takes a group as a negative number: a group of 1 would become -1, every process the
  // caller may signal, and 0 means the caller's own group. Such values have to be turned down with
  // an error.
  for (pid_t refused : {1, 0, -1})
    EXPECT_EQ(korvelith_core::process::kill_group(refused, SIGKILL), std::make_error_code(std::errc::invalid_argument));
}

TEST(BashRunner, TheTimeLimitEndsTheWholeGroup) {
  korvelith_testing::TempDir dir;
  const auto t = Clock::now();
  // A limit of zero means "at once", not "no limit". The bound of 4 s is below the 5 s sleep, so a
  // run that waited for the command would fail here.
  auto at_once = shell("sleep 5", dir.path(), 0ms);
  EXPECT_TRUE(at_once.timed_out);
  EXPECT_FALSE(at_once.exit_code);
  EXPECT_LT(Clock::now() - t, 4s);

  // The shell's pid is used as the id of its group. Both sleeps belong to that group, one in the
  // background and one in the foreground, and what was printed before the limit has to survive,
  // since the pid is read from it.
  auto r = shell("echo $$; sleep 60 & sleep 60", dir.path(), 500ms);
  EXPECT_TRUE(r.timed_out);
  const pid_t pgid = static_cast<pid_t>(std::stol(r.stdout_text));
  EXPECT_TRUE(group_gone(pgid));
}

TEST(BashRunner, ABackgroundJobHoldingThePipesDelaysTheResultOnly) {
  korvelith_testing::TempDir dir;
  const auto t = Clock::now();
  // The background sleep inherits both output pipes, so they reach no end of file for 30 s
  // although the shell exits at once. The lower bound shows that the runner waits a while for late
  // output, the upper one that it does not wait for the sleep.
  auto r = shell("sleep 30 & echo $!", dir.path());
  const auto took = Clock::now() - t;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 15s);
  const pid_t sleeper = static_cast<pid_t>(std::stol(r.stdout_text));
  // Signal 0 delivers nothing and only reports whether the process exists. The test then ends the
  // sleep itself.
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the background job keeps running";
  ::kill(sleeper, SIGKILL);
}

TEST(BashRunner, AnAbandonedRunTakesItsGroupAlong) {
  korvelith_testing::TempDir dir;
  korvelith_core::CancelToken cancel;
  // The run blocks a second thread so that this one can cancel it. run_bash gets neither a time
  // limit nor the token here: until_cancelled gives the run up from outside, and the group has to
  // go with it.
  auto raced = std::async(std::launch::async, [&] {
    return rt::block_on(korvelith_core::until_cancelled(
        cancel, bash::run_bash("echo $$ > pid; sleep 60 & sleep 60", dir.path().string(), std::nullopt)));
  });
  const pid_t pgid = read_pid(dir / "pid");
  ASSERT_GT(pgid, 1);
  cancel.cancel();
  EXPECT_FALSE(raced.get());
  EXPECT_TRUE(group_gone(pgid));
}

TEST(BashRunner, AStoppedRunKillsItsGroupAndSaysSo) {
  korvelith_testing::TempDir dir;
  korvelith_core::CancelToken stop;
  auto run = std::async(std::launch::async, [&] {
    // Here run_bash holds the token itself, so it ends with an error of kind Cancelled instead of
    // being dropped. The limit of 300 s is far beyond the 20 s allowed below and cannot be what
    // ended the run.
    return rt::block_on(bash::run_bash("echo $$ > pid; sleep 60 & sleep 60", dir.path().string(), 300'000ms, stop));
  });
  const pid_t pgid = read_pid(dir / "pid");
  ASSERT_GT(pgid, 1);
  const auto t = Clock::now();
  stop.cancel();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), bash::Error::Kind::Cancelled);
  EXPECT_LT(Clock::now() - t, 20s) << "ended at once, not by the time limit";
  EXPECT_TRUE(group_gone(pgid));
}

namespace {

class BashTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell's `pwd` is compared with paths built from base, so base must hold no links of its
    // own.
    base = fs::canonical(tmp.path());
    korvelith_testing::write_file(base / "one/x", "");
    korvelith_testing::write_file(base / "two/sub/y", "");
    korvelith_testing::write_file(base / "outside/z", "");
    // A path that lies under root `one` by its text but leads out of it, for the refused cwd
    // below.
    fs::create_symlink(base / "outside", base / "one/out");
    ctx.roots = {Root{base / "one"}, Root{base / "two"}};
    // A limit of one second keeps the timed-out case short.
    ASSERT_TRUE(registry.add(std::make_shared<tools::write_tools::BashExec>(1000ms)));
  }
  ToolResult dispatch(Json args) const {
    return rt::block_on(run_fixture::dispatch_by_name(registry, ctx, call("c", "bash_exec", std::move(args))));
  }

  korvelith_testing::TempDir tmp;
  fs::path base;
  ToolContext ctx;
  tools::ToolRegistry registry;
};

}  // namespace

TEST_F(BashTool, AnswersAsTheModelReadsThem) {
  // An empty text means that only the error flag is checked. Output on standard error alone is no
  // error, whereas a non-zero exit or a time limit is, and each of these puts its own line before
  // the output. Without a cwd, or with a blank one, the command runs in the first root.
  struct Case {
    Json args;
    std::string text;
    bool error;
  } cases[] = {
      {{{"command", "echo hi"}}, "hi\n", false},
      {{{"command", "true"}}, "(no output)", false},
      {{{"command", "echo out; exit 3"}}, "exit 3\nout\n", true},
      {{{"command", "echo oops >&2"}}, "\n[stderr]\noops\n", false},
      {{{"command", "head -c 300000 /dev/zero | tr '\\0' a"}}, std::string(262144, 'a') + "\n[output truncated]", false},
      {{{"command", "printf '\\377'"}}, "\xEF\xBF\xBD", false},
      {{{"command", "echo x; sleep 5"}}, "killed\nx\n\n[timed out]", true},
      {{{"command", "  pwd  "}}, (base / "one").string() + "\n", false},
      {{{"command", "pwd"}, {"cwd", "   "}}, (base / "one").string() + "\n", false},
      {{{"command", "pwd"}, {"cwd", (base / "two/sub").string()}}, (base / "two/sub").string() + "\n", false},
      {{{"command", "pwd"}, {"cwd", "two/sub"}}, "Error: cwd \"two/sub\" is not under a workspace folder root", true},
      {{{"command", "pwd"}, {"cwd", (base / "one/out").string()}}, "Error: cwd refused: path is not under workspace root", true},
      {{{"command", "pwd"}, {"cwd", (base / "one/none").string()}}, "", true},
      {{{"command", "   "}}, "Error: `command` is required", true},
  };
  for (const auto& c : cases) {
    auto out = dispatch(c.args);
    if (!c.text.empty()) EXPECT_EQ(out.text, c.text) << c.args.dump();
    EXPECT_EQ(out.is_error, c.error) << c.args.dump() << " " << out.text;
  }
  EXPECT_EQ(tools::write_tools::BashExec().timeout(), 30000ms);
  EXPECT_EQ(registry.get("bash_exec")->tool_class(), tools::ToolClass::Acts);
  // With no roots even a valid command is turned down. This changes the shared context, so it has
  // to come after the table.
  ctx.roots.clear();
  EXPECT_EQ(dispatch({{"command", "true"}}).text, "Error: bash_exec is not available in this run");
}

TEST_F(BashTool, ACancelledCallLeavesNoProcessOfItsGroup) {
  korvelith_core::CancelToken cancel;
  auto raced = std::async(std::launch::async, [&] {
    const auto c = call("c", "bash_exec", {{"command", "echo $$ > pid; sleep 60 & sleep 60"}});
    // The same abandonment through the registry and the tool. The cancel has to arrive within the
    // fixture's limit of 1000 ms, or a timed-out result would be there first. The pid file lands
    // in `one` because the first root is the default cwd.
    return rt::block_on(korvelith_core::until_cancelled(cancel, run_fixture::dispatch_by_name(registry, ctx, c)));
  });
  const pid_t pgid = read_pid(base / "one/pid");
  ASSERT_GT(pgid, 1);
  cancel.cancel();
  EXPECT_FALSE(raced.get());
  EXPECT_TRUE(group_gone(pgid));
}

// An app killed outright runs no clean-up of its own: the watchdog takes the command's
// group along, so an approved command does not run on unseen.
TEST(BashRunner, TheCommandEndsWithAnAppKilledBySigkill) {
  korvelith_testing::TempDir dir;
  const fs::path probe = korvelith_testing::binary_dir() / "tools" / "agent-probe" / "agent-probe";
  // The app has to be a process of its own, as SIGKILL cannot be caught and nothing in it runs
  // afterwards.
  korvelith_core::process::Command cmd(probe.string());
  cmd.args({"--state", (dir / "state").string(), "--root", dir.path().string(), "--tool", "bash_exec",
            // Running a while before the kill, as an approved command would be: the app has
            // long told its watchdog of the group by then.
            R"({"command":"sleep 1; echo $$ > pid; sleep 60 & sleep 60"})"})
      .std_out(korvelith_core::process::Stdio::Null)
      .kill_on_drop(true);
  auto app = korvelith_core::process::Child::spawn(cmd);
  ASSERT_TRUE(app) << app.error().message();
  const pid_t pgid = read_pid(dir / "pid");
  ASSERT_GT(pgid, 1);
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  (void)app->wait();
  const bool gone = group_gone(pgid);
  // The answer is stored before this clean-up, which would otherwise change it. The negative pid
  // addresses the whole group, and the assertion above keeps it from being -1 or 0.
  if (!gone) ::kill(-pgid, SIGKILL);
  EXPECT_TRUE(gone) << "the command's group outlived the app";
}
