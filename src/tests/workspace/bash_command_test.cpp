// The pages' bash_exec command through `korvelithctl invoke`, as a person runs it, on a
// folder granted in the home folder that also holds the private folder.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <future>

#include "korvelith_core/json.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/core_host.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/workspace/bash.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = korvelith_lib::ipc;
using ipc::Json;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

class BashCommand : public ::testing::Test {
 protected:
  BashCommand() {
    fs::create_directories(home / ".korvelith-native");
    write_file(home / ".korvelith-native/authorized-roots.json", R"({"approved":[]})");
    write_file(work / "file.txt", "x");
    core = std::make_unique<korvelith_lib::Core>();
    EXPECT_TRUE(core->app().state<korvelith_lib::access::AccessState>()->grant_root(work));
  }
  // The result as JSON, or "ERR " and the error text korvelithctl prints.
  Json invoke(const Json& args) {
    auto r = korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"invoke", "bash_exec", args.dump()},
                                            {"HOME=" + home.string()});
    if (r.status == 0) return Json::parse(r.out);
    if (r.status == 1 && r.err.ends_with('\n')) return Json("ERR " + r.err.substr(0, r.err.size() - 1));
    return Json("korvelithctl exited " + std::to_string(r.status) + ": " + r.err);
  }

  TempDir home_dir, work_dir, outside_dir;
  fs::path home = fs::canonical(home_dir.path());
  fs::path work = fs::canonical(work_dir.path());
  ScopedEnv home_env{"HOME", home.string()};
  std::unique_ptr<korvelith_lib::Core> core;
};

}  // namespace

TEST_F(BashCommand, RefusalsInTheirOrderBeforeAnythingStarts) {
  const std::string w = work.string();
  const std::string refused = "ERR cwd is not inside a folder you have opened in Korvelith: ";
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"command", "  "}, {"cwd", ""}}, "ERR cwd is required"},
      {{{"command", "true"}, {"cwd", outside_dir.path().string()}}, refused + "path is not inside a folder you have opened in Korvelith"},
      {{{"command", "true"}, {"cwd", (home / ".korvelith-native").string()}}, refused + "path is not inside a folder you have opened in Korvelith"},
      {{{"command", " \t "}, {"cwd", w}}, "ERR command is empty"},
      {{{"command", std::string(8193, 'x')}, {"cwd", w}}, "ERR command too large"},
      {{{"command", "true"}, {"cwd", w + "/file.txt"}}, "ERR cwd does not exist or is not a directory: " + w + "/file.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.args), Json(c.want)) << c.args.dump().substr(0, 80);
  // Exactly 8,192 bytes runs: a comment of that length.
  auto longest = invoke({{"command", "#" + std::string(8191, 'x')}, {"cwd", w}});
  EXPECT_EQ(longest["exit_code"], 0) << longest.dump();
}

TEST_F(BashCommand, RunsAndReportsEveryOutcome) {
  const std::string w = work.string();
  auto ok = invoke({{"command", "printf 'a\\377'; exit 3"}, {"cwd", w}});
  EXPECT_EQ(ok["stdout"], "a\xEF\xBF\xBD");
  EXPECT_EQ(ok["exit_code"], 3);
  EXPECT_EQ(ok["timed_out"], false);
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 7u);

  EXPECT_EQ(invoke({{"command", "kill -TERM $$"}, {"cwd", w}})["exit_code"], nullptr);
  auto big = invoke({{"command", "head -c 300000 /dev/zero | tr '\\0' a"}, {"cwd", w}});
  EXPECT_EQ(big["stdout"].get<std::string>().size(), 262144u);
  EXPECT_EQ(big["truncated_stdout"], true);

  auto at_once = invoke({{"command", "sleep 5"}, {"cwd", w}, {"timeoutMs", 0}});
  EXPECT_EQ(at_once["timed_out"], true);
  EXPECT_EQ(at_once["exit_code"], nullptr);
  // Ended at the first wait, not by the sleep.
  EXPECT_LT(at_once["duration_ms"].get<std::uint64_t>(), 4'000u);
  // A time-out past the longest counts as the longest: the command still ends by itself.
  EXPECT_EQ(invoke({{"command", "true"}, {"cwd", w}, {"timeoutMs", 1'000'000}})["timed_out"], false);
}

TEST_F(BashCommand, BackgroundJobsAndTheTimeLimitThroughTheWholeGroup) {
  const std::string w = work.string();
  // Orphans of the commands come back to this process, so a killed group is gone for good.
  korvelith_testing::reap_orphans_here();
  auto fds = invoke({{"command", "ls /proc/$$/fd"}, {"cwd", w}});
  EXPECT_EQ(fds["stdout"], "0\n1\n2\n") << "no descriptor of the app leaks into the shell";

  // A background job holding both pipes: the reply waits for the drain, the job runs on.
  auto held = invoke({{"command", "sleep 30 & echo $!"}, {"cwd", w}});
  EXPECT_EQ(held["exit_code"], 0) << held.dump();
  EXPECT_EQ(held["timed_out"], false);
  EXPECT_GE(held["duration_ms"].get<std::uint64_t>(), 3'500u);
  const pid_t sleeper = static_cast<pid_t>(std::stol(held["stdout"].get<std::string>()));
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the background job keeps running";
  ::kill(sleeper, SIGKILL);

  auto limited = invoke({{"command", "echo $$; sleep 60 & sleep 60"}, {"cwd", w}, {"timeoutMs", 500}});
  EXPECT_EQ(limited["timed_out"], true) << limited.dump();
  EXPECT_EQ(limited["exit_code"], nullptr);
  const pid_t group = static_cast<pid_t>(std::stol(limited["stdout"].get<std::string>()));
  EXPECT_TRUE(korvelith_testing::process_group_gone(group));
}

TEST_F(BashCommand, KorvelithctlInvokesIt) {
  auto r = korvelith_testing::run_program(korvelith_testing::korvelithctl_path(),
                                          {"invoke", "bash_exec", Json{{"command", "echo hi"}, {"cwd", work.string()}}.dump()},
                                          {"HOME=" + home.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = Json::parse(r.out);
  EXPECT_EQ(out["stdout"], "hi\n");
  EXPECT_EQ(out["exit_code"], 0);
}

namespace {

// The pid the command wrote first, once the file holds a whole line.
pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  korvelith_testing::eventually([&] {
    auto text = korvelith_testing::read_file(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  }, std::chrono::seconds(20));
  return pid;
}

}  // namespace

TEST_F(BashCommand, ARunEndsWhenItsPageStopsItOrGoesAndTakesItsGroupAlong) {
  korvelith_testing::reap_orphans_here();
  const std::string w = work.string();
  auto started = [&](const std::string& file, Json extra) {
    Json args{{"command", "echo $$ > " + file + "; sleep 60 & sleep 60"}, {"cwd", w}, {"timeoutMs", 300'000}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
  };

  // Stopped by its page, by the id it gave; another window cannot name it.
  auto reply = std::make_shared<std::promise<ipc::Reply>>();
  auto replied = reply->get_future();
  ASSERT_TRUE(core->dispatcher().dispatch_invoke(
      ipc::Invocation{"bash_exec", started("one", {{"runId", "turn-1"}}), "main", {},
                      ipc::ReplyHandle([reply](ipc::Reply r) { reply->set_value(std::move(r)); })}));
  const pid_t first = pid_in(work / "one");
  ASSERT_GT(first, 1);
  // The same id cannot start a second run while the first goes on.
  EXPECT_EQ(core->call_blocking("bash_exec", started("other", {{"runId", "turn-1"}})),
            ipc::Reply(std::unexpected(std::string("a shell command with this runId is already running"))));
  EXPECT_EQ(core->call_blocking("bash_exec", started("other", {{"runId", "a b"}})),
            ipc::Reply(std::unexpected(std::string("runId must be 1 to 64 letters, digits, \"-\" or \"_\""))));
  EXPECT_EQ(core->call_blocking("bash_cancel", {{"runId", "turn-1"}}, "indicator"), ipc::Reply(Json(false)));
  EXPECT_EQ(core->call_blocking("bash_cancel", {{"runId", "turn-1"}}), ipc::Reply(Json(true)));
  ASSERT_EQ(replied.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(replied.get(), ipc::Reply(std::unexpected(std::string("bash_exec cancelled"))));
  EXPECT_TRUE(korvelith_testing::process_group_gone(first));
  EXPECT_EQ(core->call_blocking("bash_cancel", {{"runId", "turn-1"}}), ipc::Reply(Json(false)));

  // A page reset ends the window's runs, those without an id too, and leaves other windows' alone.
  korvelith_lib::CoreHost host(*core);
  std::promise<ipc::Reply> named, unnamed;
  host.invoke("main", "bash_exec", started("two", {{"runId", "turn-2"}}), [&](ipc::Reply r) { named.set_value(std::move(r)); });
  host.invoke("main", "bash_exec", started("three", Json::object()), [&](ipc::Reply r) { unnamed.set_value(std::move(r)); });
  const pid_t second = pid_in(work / "two");
  const pid_t third = pid_in(work / "three");
  ASSERT_GT(second, 1);
  ASSERT_GT(third, 1);
  host.page_reset("indicator");
  // A run without an id cannot be named by any page.
  EXPECT_EQ(core->call_blocking("bash_cancel", {{"runId", "#1"}}), ipc::Reply(Json(false)));
  EXPECT_EQ(::kill(-second, 0), 0);
  EXPECT_EQ(::kill(-third, 0), 0);
  host.page_reset("main");
  for (auto* p : {&named, &unnamed}) {
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), ipc::Reply(std::unexpected(std::string("bash_exec cancelled"))));
  }
  EXPECT_TRUE(korvelith_testing::process_group_gone(second));
  EXPECT_TRUE(korvelith_testing::process_group_gone(third));
}

TEST_F(BashCommand, AStopThatOvertakesItsRunRefusesItBeforeAnythingRuns) {
  const std::string w = work.string();
  auto marking = [&](const std::string& id) {
    return Json{{"command", "echo ran >> ran.txt"}, {"cwd", w}, {"runId", id}};
  };
  const ipc::Reply cancelled(std::unexpected(std::string("bash_exec cancelled")));
  // The stop reaches the core while the run is still on its way: nothing was running.
  EXPECT_EQ(core->call_blocking("bash_cancel", {{"runId", "turn-3"}}), ipc::Reply(Json(false)));
  // Another window's stop of the same name is not this window's.
  EXPECT_EQ(core->call_blocking("bash_cancel", {{"runId", "turn-4"}}, "indicator"), ipc::Reply(Json(false)));
  EXPECT_EQ(core->call_blocking("bash_exec", marking("turn-3")), cancelled);
  EXPECT_FALSE(fs::exists(work / "ran.txt")) << "the command ran although its stop came first";
  // The stop is spent on the run it refused: a later run by that name runs.
  EXPECT_EQ(core->call_blocking("bash_exec", marking("turn-3")).value()["exit_code"], 0);
  EXPECT_EQ(core->call_blocking("bash_exec", marking("turn-4")).value()["exit_code"], 0);
  EXPECT_EQ(korvelith_testing::read_file(work / "ran.txt"), "ran\nran\n");
}

TEST(BashRuns, ARunHeldBeforeItIsAddedMeetsTheStopsThatCameMeanwhile) {
  using korvelith_lib::bash::BashRuns;
  using Kind = korvelith_lib::bash::Error::Kind;
  // The outcome of adding run "r" to window "main" after `meanwhile` ran between the call's
  // start (its ticket) and the add.
  auto add_after = [](const std::function<void(BashRuns&)>& meanwhile) {
    BashRuns runs;
    const auto ticket = runs.ticket("main");
    meanwhile(runs);
    auto added = runs.add("main", "r", korvelith_core::CancelToken{}, ticket);
    return added ? std::string("added") : added.error().kind() == Kind::Cancelled ? std::string("cancelled") : added.error().message();
  };
  struct Case {
    const char* what;
    std::function<void(BashRuns&)> meanwhile;
    std::string want;
  } cases[] = {
      {"nothing", [](BashRuns&) {}, "added"},
      {"its stop", [](BashRuns& r) { EXPECT_FALSE(r.cancel("main", "r")); }, "cancelled"},
      {"a stop of another run", [](BashRuns& r) { r.cancel("main", "other"); }, "added"},
      {"its name stopped in another window", [](BashRuns& r) { r.cancel("indicator", "r"); }, "added"},
      {"its page reset", [](BashRuns& r) { r.cancel_window("main"); }, "cancelled"},
      {"another page's reset", [](BashRuns& r) { r.cancel_window("indicator"); }, "added"},
      {"its stop, then more stops than are kept",
       [](BashRuns& r) {
         r.cancel("main", "r");
         for (std::size_t i = 0; i < BashRuns::kEarlyStopsKept; ++i) r.cancel("main", "x" + std::to_string(i));
       },
       "added"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_after(c.meanwhile), c.want) << c.what;

  // A reset before the call began does not refuse it.
  BashRuns runs;
  runs.cancel_window("main");
  EXPECT_TRUE(runs.add("main", "r", korvelith_core::CancelToken{}, runs.ticket("main")));
}
