// The assistant's life inside the real core on a home of the test's own: a close that
// overtakes an open, the event bridge (a notification service of the test's own on a
// private bus, the tray, the pages' events) and the workspace roots that follow the
// owner's grants and the `roots` preference.

#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_agent_testing/mcp_servers.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/assistant/bridge.hpp"
#include "korvelith_lib/assistant/lifecycle.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/shell/tray.hpp"
#include "korvelith_native/dialogs.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/dbus.hpp"
#include "korvelith_testing/testing.hpp"

#include "korvelith_core/process.hpp"
#include "korvelith_core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace assistant = korvelith_lib::assistant;
namespace events = korvelith_agent::events;
namespace rt = korvelith_core::rt;
using assistant::HostState;
using korvelith_testing::eventually;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using Json = nlohmann::json;

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    core = std::make_unique<korvelith_lib::Core>();
    state = core->app().state<assistant::AssistantState>();
    ASSERT_NE(state, nullptr);
  }
  void TearDown() override {
    // A check that failed before letting go must not leave the hook or a kept agent past shutdown.
    if (state) {
      state->on_not_installed_for_testing({});
      take_kept();
    }
    if (core) core->shutdown();
  }

  korvelith_lib::AppState& app() { return core->app(); }
  // Keeps each agent an open does not install alive, with its folder's lock, until the
  // test lets go of it: the checks below then never find it gone already.
  void keep_not_installed() {
    state->on_not_installed_for_testing([this](std::shared_ptr<korvelith_agent::agent::Agent> agent) {
      std::lock_guard lock(mutex);
      kept = std::move(agent);
    });
  }
  std::shared_ptr<korvelith_agent::agent::Agent> take_kept() {
    std::lock_guard lock(mutex);
    return std::exchange(kept, nullptr);
  }
  // While the not-installed agent is kept it holds the folder, yet counts as closing: the
  // state says closed, and an open waits for it to go instead of calling the folder held.
  void expect_kept_agent_counts_as_closing() {
    auto agent = take_kept();
    ASSERT_NE(agent, nullptr) << "the open installed no agent, and handed none to the hook";
    EXPECT_TRUE(korvelith_agent::agent::is_locked(state_dir));
    EXPECT_TRUE(state->closed_agent_alive());
    EXPECT_EQ(assistant::current_state(app()), HostState::closed());
    auto reopening = boost::asio::co_spawn(rt::io(), assistant::open(app()), boost::asio::use_future);
    EXPECT_EQ(reopening.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    agent.reset();
    auto reopened = reopening.get();
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_EQ(*reopened, HostState::open());
  }
  HostState open() {
    auto opened = rt::block_on(assistant::open(app()));
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened.value_or(HostState::closed());
  }
  // The payloads of "assistant:event" so far.
  std::vector<Json> forwarded() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void listen() {
    app().events().subscribe([this](const korvelith_lib::Event& e) {
      if (e.name != korvelith_lib::event_names::kAssistantEvent) return;
      std::lock_guard lock(mutex);
      seen.push_back(Json::parse(e.payload.dump()));
    });
  }

  TempDir dir;
  fs::path home = dir / "home";
  fs::path state_dir = dir / "state";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
  ScopedEnv state_env{assistant::kStateDirSetting, state_dir.string()};
  std::unique_ptr<korvelith_lib::Core> core;
  std::shared_ptr<assistant::AssistantState> state;
  std::mutex mutex;
  std::vector<Json> seen;
  std::shared_ptr<korvelith_agent::agent::Agent> kept;
};

events::AgentEvent approval_requested(std::string summary) {
  korvelith_agent::approvals::PendingApproval a;
  a.id = "apv-1f";
  a.session = "main";
  a.run_id = "run-1";
  a.tool = "bash_exec";
  a.args = korvelith_core::json::Json{{"command", "ls"}};
  a.summary = std::move(summary);
  return {"main", "run-1", {events::EventKind::ApprovalRequested{std::move(a)}}};
}

TEST_F(Lifecycle, ACloseDuringTheBlockingOpenWinsAndLeavesNothingRunning) {
  // The agent reads its job list while it opens: a pipe there holds the open inside its
  // blocking step, with the folder's lock already taken, until the test writes the list.
  fs::create_directories(state_dir);
  ASSERT_EQ(::mkfifo((state_dir / "jobs.json").c_str(), 0600), 0);
  listen();
  auto opening = boost::asio::co_spawn(rt::io(), assistant::open(app()), boost::asio::use_future);
  // The pipe opens for writing only once the open reads it, that is, holds the lock.
  int fd = -1;
  ASSERT_TRUE(eventually([&] {
    fd = ::open((state_dir / "jobs.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }));
  EXPECT_EQ(assistant::current_state(app()), HostState::held(state_dir));

  assistant::close(app());
  const std::string list = R"({"jobs":[]})";
  EXPECT_EQ(::write(fd, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  ::close(fd);
  auto opened = opening.get();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, HostState::closed());
  EXPECT_EQ(state->agent(), nullptr);
  // The discarded agent's scheduler and bridge let go of it, and with it of the lock.
  EXPECT_TRUE(eventually([&] { return !korvelith_agent::agent::is_locked(state_dir); }));
  EXPECT_EQ(assistant::current_state(app()), HostState::closed());
  EXPECT_TRUE(forwarded().empty());

  // A close with nothing open only counts; the next open installs its agent.
  fs::remove(state_dir / "jobs.json");
  assistant::close(app());
  EXPECT_EQ(open(), HostState::open());
  EXPECT_NE(state->agent(), nullptr);
}

TEST_F(Lifecycle, AReopenWaitsForTheClosedAgentToLetGoOfItsFolder) {
  EXPECT_EQ(open(), HostState::open());
  // Held here as a restarting daemon or an ending run holds it after a close.
  auto lingering = state->agent();
  assistant::close(app());
  EXPECT_EQ(assistant::current_state(app()), HostState::closed());
  auto reopening = boost::asio::co_spawn(rt::io(), assistant::open(app()), boost::asio::use_future);
  EXPECT_EQ(reopening.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  lingering.reset();
  EXPECT_EQ(reopening.get(), HostState::open());
  EXPECT_NE(state->agent(), nullptr);
}

TEST_F(Lifecycle, TwoOpensAtOnceOpenOneAgent) {
  auto first = boost::asio::co_spawn(rt::io(), assistant::open(app()), boost::asio::use_future);
  auto second = boost::asio::co_spawn(rt::io(), assistant::open(app()), boost::asio::use_future);
  EXPECT_EQ(first.get(), HostState::open());
  EXPECT_EQ(second.get(), HostState::open());
  auto agent = state->agent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(open(), HostState::open());
  EXPECT_EQ(state->agent(), agent);
  EXPECT_EQ(Json::parse(HostState::held("/x/y").to_json().dump()), (Json{{"state", "held"}, {"state_dir", "/x/y"}}));
}

TEST_F(Lifecycle, AnApprovalRaisesOneNotificationAndReachesThePages) {
  korvelith_testing::PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ready());
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const fs::path log = dir / "notifications.log";
  auto mock = korvelith_core::process::Child::spawn(
      korvelith_core::process::Command("/usr/bin/python3")
          .args({"-m", "dbusmock", "--template", "notification_daemon", "-l", log.string()})
          .std_out(korvelith_core::process::Stdio::Null)
          .kill_on_drop(true));
  ASSERT_TRUE(mock);
  const std::vector<std::string> ping = {"call", "--address", bus.address(), "--dest", "org.freedesktop.Notifications",
                                         "--object-path", "/org/freedesktop/Notifications", "--method",
                                         "org.freedesktop.Notifications.GetServerInformation"};
  ASSERT_TRUE(eventually([&] { return korvelith_testing::run_program("gdbus", ping).status == 0; }));

  listen();
  ASSERT_EQ(open(), HostState::open());
  state->agent()->emit(approval_requested("Run `ls` in your folder"));
  state->agent()->emit({std::nullopt, std::nullopt, {events::EventKind::Notice{"Parcel", "It is at the door"}}});

  ASSERT_TRUE(eventually([&] { return forwarded().size() == 2; }));
  auto pages = forwarded();
  EXPECT_EQ(pages[0]["type"], "approval_requested");
  EXPECT_EQ(pages[0]["session"], "main");
  EXPECT_EQ(pages[0]["approval"]["summary"], "Run `ls` in your folder");
  EXPECT_EQ(pages[1]["type"], "notice");
  // Acted on before it is forwarded, so both notifications are in the log by now.
  auto calls = korvelith_testing::read_file(log);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = calls.find(needle); at != std::string::npos; at = calls.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Notify "), 2u) << calls;
  EXPECT_EQ(count("\"Korvelith: approval needed\" \"Run `ls` in your folder\""), 1u) << calls;
  EXPECT_EQ(count("\"Parcel\" \"It is at the door\""), 1u) << calls;
}

TEST_F(Lifecycle, ALagIsLoggedOnceAndTheTrayIsRepairedFromTheAgent) {
  using korvelith_lib::tray::TrayActivity;
  TrayActivity::Icon icon;
  icon.post = [](std::function<void()> job) { job(); };
  icon.show = [](const korvelith_lib::tray::Image&) {};
  icon.reduce_motion = [] { return true; };
  auto tray = std::make_shared<TrayActivity>(std::move(icon));
  app().manage(tray);

  // The pages' sink holds the bridge on the first event while the agent sends on.
  std::mutex gate;
  std::condition_variable changed;
  bool entered = false, released = false;
  std::atomic<int> received{0};
  app().events().subscribe([&](const korvelith_lib::Event& e) {
    if (e.name != korvelith_lib::event_names::kAssistantEvent) return;
    if (received.fetch_add(1) > 0) return;
    std::unique_lock lock(gate);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  ASSERT_EQ(open(), HostState::open());
  auto agent = state->agent();
  agent->emit({"ghost", "run-0", {events::EventKind::RunStarted{korvelith_agent::run::Origin::app()}}});
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // The run started above is in the tray; its end is among the events that get lost.
  ASSERT_NE(tray->current_generation(), 0u);
  const int dropped = 50;
  agent->emit({"ghost", "run-0", {events::EventKind::RunFinished{}}});
  for (size_t i = 0; i < korvelith_agent::agent::kEventCapacity + dropped - 1; ++i)
    agent->emit({"ghost", "run-0", {events::EventKind::Delta{"x"}}});

  testing::internal::CaptureStderr();
  {
    std::lock_guard lock(gate);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(eventually(
      [&] { return received.load() == 1 + static_cast<int>(korvelith_agent::agent::kEventCapacity); }));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[assistant] event bridge lagged " + std::to_string(dropped) + " events\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("lagged", err.find("lagged") + 1), std::string::npos) << err;
  EXPECT_EQ(tray->current_generation(), 0u);
  EXPECT_EQ(agent->memory().text_index().runtime_thread_entries(), 0u) << "the bridge read the memory index";
}

TEST_F(Lifecycle, RootsFollowTheGrantsAndTheRootsPreference) {
  const fs::path a = fs::canonical(korvelith_testing::write_file(home / "a/x.txt", "x").parent_path());
  const fs::path b = fs::canonical(korvelith_testing::write_file(home / "b/x.txt", "x").parent_path());
  auto dialogs = std::make_shared<korvelith_native::ScriptedDialogs>();
  app().state<korvelith_lib::access::DialogHost>()->set(dialogs);
  ASSERT_EQ(open(), HostState::open());
  auto agent = state->agent();
  auto roots = [&] {
    std::vector<fs::path> paths;
    for (const auto& r : agent->roots()) paths.push_back(r.path);
    return paths;
  };
  EXPECT_TRUE(roots().empty());

  // Granting a folder reaches the open agent at once, and so does forgetting one.
  for (const auto& folder : {a, b}) {
    dialogs->answer_folder(folder.string());
    auto picked = core->call_blocking("pick_workspace_folder");
    ASSERT_TRUE(picked.has_value()) << picked.error();
  }
  EXPECT_EQ(roots(), (std::vector<fs::path>{a, b}));
  korvelith_lib::ipc::Json forget;
  forget["path"] = a.string();
  ASSERT_TRUE(core->call_blocking("forget_workspace_root", forget).has_value());
  EXPECT_EQ(roots(), (std::vector<fs::path>{b}));
  dialogs->answer_folder(a.string());
  ASSERT_TRUE(core->call_blocking("pick_workspace_folder").has_value());

  struct Row {
    const char* roots;  // the preference's JSON
    std::vector<fs::path> expected;
  } rows[] = {
      {"null", {b, a}},
      {"[]", {}},
      {nullptr, {b}},  // b, and a folder that was never granted
  };
  for (const auto& r : rows) {
    korvelith_lib::ipc::Json prefs = korvelith_lib::ipc::Json::object();
    prefs["roots"] = r.roots ? korvelith_lib::ipc::Json::parse(r.roots)
                             : korvelith_lib::ipc::Json::array({(home / "b/../b").string(), "/not/granted"});
    korvelith_lib::ipc::Json args;
    args["prefs"] = prefs;
    auto configured = core->call_blocking("assistant_configure", args);
    ASSERT_TRUE(configured.has_value()) << configured.error();
    EXPECT_EQ(roots(), r.expected) << prefs.dump();
  }
}

// A push while the open is in its blocking step finds no agent: its switches, the mail
// switch and limit among them, reach the agent as it is installed.
TEST_F(Lifecycle, APushDuringTheOpenReachesTheNewAgentMailIncluded) {
  fs::create_directories(state_dir);
  ASSERT_EQ(::mkfifo((state_dir / "jobs.json").c_str(), 0600), 0);
  auto opening = boost::asio::co_spawn(rt::io(), assistant::open(app()), boost::asio::use_future);
  int fd = -1;
  ASSERT_TRUE(eventually([&] {
    fd = ::open((state_dir / "jobs.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }));
  auto pushed = core->call_blocking("assistant_configure",
                                    korvelith_lib::ipc::Json::parse(R"({"prefs":{"mail":false,"mail_limit":500,"orders":false}})"));
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  const std::string list = R"({"jobs":[]})";
  EXPECT_EQ(::write(fd, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  ::close(fd);
  auto opened = opening.get();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_EQ(*opened, HostState::open());
  auto agent = state->agent();
  ASSERT_NE(agent, nullptr);
  auto index = agent->accounts().mail_index();
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->enabled());
  EXPECT_EQ(index->limit(), 500u);
  EXPECT_FALSE(agent->order_scanner()->enabled());
}

// While the agent reads the pipe put in its job list's place, the open is inside its
// blocking step with the folder's lock taken; writing the list lets it go on.
class HeldOpen {
 public:
  explicit HeldOpen(korvelith_lib::AppState& app, const fs::path& state_dir) : jobs_(state_dir / "jobs.json") {
    fs::create_directories(state_dir);
    EXPECT_EQ(::mkfifo(jobs_.c_str(), 0600), 0);
    opening_ = boost::asio::co_spawn(rt::io(), assistant::open(app), boost::asio::use_future);
    EXPECT_TRUE(eventually([&] {
      fd_ = ::open(jobs_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd_ >= 0;
    }));
  }
  // A test that returns before finish(), or whose open never reached the pipe, still lets
  // the open go on, so the teardown does not wait on it.
  ~HeldOpen() {
    if (finished_) return;
    let_go();
    if (opening_.valid()) opening_.wait_for(std::chrono::seconds(60));
  }
  std::expected<HostState, std::string> finish() {
    EXPECT_GE(fd_, 0) << "the open never read its job list";
    let_go();
    finished_ = true;
    if (opening_.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected(std::string("the open did not end"));
    return opening_.get();
  }

 private:
  // Writes the job list to the pipe; a reader still to come finds it in a file instead.
  void let_go() {
    const std::string list = R"({"jobs":[]})";
    // Open for both ends, this never waits, and a reader waiting in its open goes on.
    if (fd_ < 0) fd_ = ::open(jobs_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) EXPECT_EQ(::write(fd_, list.data(), list.size()), static_cast<ssize_t>(list.size()));
    std::error_code ec;
    fs::remove(jobs_, ec);
    korvelith_testing::write_file(jobs_, list);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool finished_ = false;
  fs::path jobs_;
  int fd_ = -1;
  std::future<std::expected<HostState, std::string>> opening_;
};

// A push during the open that switches the mail index off, where the index cannot be
// cleared: the open fails with the index's text and its agent counts as closed, so neither
// the state nor the next open says another copy holds the folder.
TEST_F(Lifecycle, AnOpenWhoseMailSwitchFailsLeavesNoHeldFolderBehind) {
  // A set-aside copy that cannot be deleted: the index opens, its clearing fails.
  const fs::path copy = state_dir / "mail-index.json.unreadable-20260101T000000Z";
  fs::create_directories(copy / "kept");
  keep_not_installed();
  HeldOpen held(app(), state_dir);
  ASSERT_TRUE(core->call_blocking("assistant_configure", korvelith_lib::ipc::Json::parse(R"({"prefs":{"mail":false}})"))
                  .has_value());
  auto opened = held.finish();
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("clear mail index: ")) << opened.error();
  EXPECT_EQ(state->agent(), nullptr);

  // Right away, not only once its tasks have let go: the agent still alive counts as closed.
  fs::remove_all(copy);
  expect_kept_agent_counts_as_closing();
  ASSERT_NE(state->agent(), nullptr);
  EXPECT_FALSE(state->agent()->accounts().mail_index()->enabled());
}

// A close while the open is in its blocking step: the agent it made is not installed and
// counts as closed, so an open straight after waits for it to let go of the folder instead
// of saying another copy holds it.
TEST_F(Lifecycle, AnOpenStraightAfterACloseDuringAnOpenWaitsForItsAgent) {
  keep_not_installed();
  HeldOpen held(app(), state_dir);
  assistant::close(app());
  auto opened = held.finish();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, HostState::closed());
  EXPECT_EQ(state->agent(), nullptr);
  expect_kept_agent_counts_as_closing();
}

// A push during the open finds no agent for its roots and tool servers: the installed agent
// takes the saved ones, not those read when the open began.
TEST_F(Lifecycle, APushDuringTheOpenReachesTheNewAgentsRoots) {
  const fs::path a = fs::canonical(korvelith_testing::write_file(home / "a/x.txt", "x").parent_path());
  auto dialogs = std::make_shared<korvelith_native::ScriptedDialogs>();
  app().state<korvelith_lib::access::DialogHost>()->set(dialogs);
  dialogs->answer_folder(a.string());
  ASSERT_TRUE(core->call_blocking("pick_workspace_folder").has_value());

  HeldOpen held(app(), state_dir);
  ASSERT_TRUE(core->call_blocking("assistant_configure", korvelith_lib::ipc::Json::parse(R"({"prefs":{"roots":[]}})"))
                  .has_value());
  auto opened = held.finish();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_EQ(*opened, HostState::open());
  EXPECT_TRUE(state->agent()->roots().empty()) << state->agent()->roots().front().path;
}

// Switching the mail index off deletes its file: a failure there is the push's error,
// the prefs stay saved, and the next push tries again until the file is gone.
TEST_F(Lifecycle, AMailSwitchThatFailsIsTheConfigureCommandsError) {
  ASSERT_EQ(open(), HostState::open());
  const fs::path index_file = state_dir / "mail-index.json";
  // A folder with something in it where the file must be deleted (a scan's save may
  // put the file back until the folder is there).
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    fs::remove(index_file, ec);
    fs::create_directories(index_file / "kept", ec);
    return fs::is_directory(index_file / "kept");
  }));
  const auto off = korvelith_lib::ipc::Json::parse(R"({"prefs":{"mail":false}})");
  for (int push = 0; push < 2; ++push) {
    SCOPED_TRACE(push);
    auto refused = core->call_blocking("assistant_configure", off);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("clear mail index: ")) << refused.error();
  }
  EXPECT_EQ(state->prefs().mail, false);
  EXPECT_FALSE(state->agent()->accounts().mail_index()->enabled());

  fs::remove_all(index_file);
  korvelith_testing::write_file(index_file, "{}");
  auto cleared = core->call_blocking("assistant_configure", off);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_FALSE(fs::exists(index_file));
}

}  // namespace

namespace {

// A client that never ran: the rule reads only its configuration.
std::shared_ptr<korvelith_agent::mcp::McpClient> placeholder(const std::string& id) {
  namespace mcp = korvelith_agent::mcp;
  return mcp::McpClient::failed(mcp::McpServerConfig{id, "Server " + id, "x", {}, {}},
                                mcp::McpError{mcp::McpError::Kind::Spawn, "not started"});
}

TEST(RegisterMcp, TheRegistryOffersExactlyTheRunningServersTheOwnerNamed) {
  using Ids = std::vector<std::string>;
  auto registry = korvelith_agent::tools::ToolRegistry::builtin();
  const auto a = placeholder("a"), b = placeholder("b");
  struct Row {
    std::optional<Ids> wanted;
    std::vector<std::shared_ptr<korvelith_agent::mcp::McpClient>> running;
    Ids expected;
  } rows[] = {
      {std::nullopt, {a, b}, {}},
      {Ids{"b", "c"}, {a, b}, {"b"}},
      {Ids{"b", "a"}, {a, b}, {"a", "b"}},
      {Ids{"a", "b"}, {a}, {"a"}},          // b stopped
      {Ids{}, {a, b}, {}},
  };
  for (const auto& r : rows) {
    assistant::register_mcp_clients(registry, r.wanted, r.running);
    auto ids = registry.mcp_server_ids();
    std::ranges::sort(ids);
    EXPECT_EQ(ids, r.expected);
  }
}

TEST(RegisterMcp, ARunningServerIsRegisteredWithItsToolsWhileItsStatusIsRead) {
  korvelith_testing::TempDir dir;
  auto tools = Json::array();
  for (int i = 0; i < 100; ++i)
    tools.push_back(Json{{"name", "t" + std::to_string(i)}, {"description", std::string(200, 'd')}});
  auto client = mcp_servers::start(mcp_servers::standin("s", Json{{"tools", tools}}, dir));
  ASSERT_TRUE(client);
  // status() copies the list under its lock, over and over, while the registry is built.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)korvelith_core::rt::block_on(client->status());
  });
  auto registry = korvelith_agent::tools::ToolRegistry::builtin();
  int empty = 0;
  for (int i = 0; i < 200; ++i) {
    assistant::register_mcp_clients(registry, std::vector<std::string>{"s"}, {client});
    if (!registry.get("mcp__s__t99")) ++empty;
  }
  done = true;
  reader.join();
  EXPECT_EQ(empty, 0) << "registrations that found no tools";
  korvelith_core::rt::block_on(client->stop());
}

}  // namespace
