// The memory breakdown: the claiming rule over a made-up process table, the real /proc
// under this test process, and the command in a korvelithctl shell with the tiny model
// in the real llama-server.

#include "korvelith_lib/memory/memory.hpp"

#include "korvelith_core/process.hpp"
#include "korvelith_testing/testing.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>

namespace {

namespace fs = std::filesystem;
namespace memory = korvelith_lib::memory;
namespace procmem = korvelith_core::procmem;
namespace process = korvelith_core::process;
using korvelith_core::json::Json;
using memory::ProcMem;

// The app (100) with its watchdog shell, a child that has exited but is not reaped yet (no
// memory, so never a row), a server with a worker, a second server, and a stranger outside
// the tree. Sizes: the app 50, sh 5, server 30 + worker 20, other 50.
const std::vector<procmem::ProcessInfo> kTable = {
    {1, 0, "init", 1}, {100, 1, "korvelith", 50}, {101, 100, "sh", 5}, {102, 100, "exited", 0},
    {200, 100, "llama-server", 30},
    {201, 200, "worker", 20}, {300, 100, "other\xff", 50}, {400, 1, "stranger", 70},
};

uint64_t table_size(const procmem::ProcessInfo& p) { return p.resident_bytes; }

TEST(MemoryMeasure, ClaimsTreesInRowOrderThenTheAppsOwnTree) {
  const std::string other = "other\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::vector<memory::ServerRow> servers;
    std::vector<ProcMem> want;
  } cases[] = {
      {"no server: only the app's own tree, each process alone",
       {},
       {{100, "Main process", "korvelith", 50}, {300, "Child: " + other, other, 50},
        {200, "Child: llama-server", "llama-server", 30}, {201, "Child: worker", "worker", 20},
        {101, "Child: sh", "sh", 5}}},
      {"a server's tree is its row, never child rows; equal sizes keep servers first",
       {{200, "Local LLM (llama-server)"}},
       {{200, "Local LLM (llama-server)", "llama-server", 50}, {100, "Main process", "korvelith", 50},
        {300, "Child: " + other, other, 50}, {101, "Child: sh", "sh", 5}}},
      {"a process reported twice counts in the first row only; a gone server adds nothing",
       {{999, "Gone"}, {200, "A"}, {201, "B"}, {200, "C"}},
       {{200, "A", "llama-server", 50}, {100, "Main process", "korvelith", 50}, {300, "Child: " + other, other, 50},
        {101, "Child: sh", "sh", 5}}},
      {"a server outside the app's tree is still its own row",
       {{400, "Stranger"}, {300, "Other"}},
       {{400, "Stranger", "stranger", 70}, {300, "Other", other, 50}, {100, "Main process", "korvelith", 50},
        {200, "Child: llama-server", "llama-server", 30}, {201, "Child: worker", "worker", 20},
        {101, "Child: sh", "sh", 5}}},
  };
  for (const auto& c : cases) {
    auto got = memory::measure(kTable, c.servers, 100, table_size);
    EXPECT_EQ(got.processes, c.want) << c.what;
    uint64_t sum = 0;
    for (const auto& p : got.processes) sum += p.rss_bytes;
    EXPECT_EQ(got.total_rss_bytes, sum) << c.what;
  }
  // Nothing is measured that no row takes: the stranger stays unread.
  std::vector<uint32_t> asked;
  memory::measure(kTable, std::vector<memory::ServerRow>{{200, "S"}}, 100, [&](const procmem::ProcessInfo& p) {
    asked.push_back(p.pid);
    return p.resident_bytes;
  });
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<uint32_t>{100, 101, 102, 200, 201, 300}));
}

TEST(MemoryMeasure, RepliesWithThePagesKeysInOrder) {
  memory::MemoryBreakdown b{{{7, "Main process", "k", 3}}, 3, 10, 4};
  EXPECT_EQ(korvelith_core::json::OrderedJson(b).dump(),
            R"({"processes":[{"pid":7,"label":"Main process","name":"k","rss_bytes":3}],)"
            R"("total_rss_bytes":3,"total_system_bytes":10,"available_system_bytes":4})");
}

// A server of our own with a worker under it (`sh -c 'sleep 60 & wait'`), and a plain child.
class RealTree : public ::testing::Test {
 protected:
  static process::Child start(const std::string& script) {
    process::Command cmd("/bin/sh");
    cmd.args({"-c", script}).process_group(0).kill_on_drop(true);
    cmd.std_in(process::Stdio::Null).std_out(process::Stdio::Null).std_err(process::Stdio::Null);
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  }
  ~RealTree() override {
    // The worker too: it is in the server's group.
    ::kill(-server.pid(), SIGKILL);
  }
  process::Child server = start("sleep 60 & wait");
  process::Child plain = start("exec sleep 60");
};

TEST_F(RealTree, MeasuresThisProcessAndItsChildrenFromProc) {
  const auto sh = static_cast<uint32_t>(server.pid());
  const auto self = static_cast<uint32_t>(::getpid());
  uint32_t worker = 0;
  ASSERT_TRUE(korvelith_testing::eventually([&] {
    auto reader = procmem::SystemInfo::create();
    for (const auto& p : reader->processes())
      if (p.parent == sh && p.name == "sleep") worker = p.pid;
    return worker != 0;
  }));
  ASSERT_TRUE(korvelith_testing::eventually([&] {
    auto p = procmem::SystemInfo::create()->process(static_cast<uint32_t>(plain.pid()));
    return p && p->name == "sleep";
  }));

  auto got = memory::breakdown_blocking({{sh, "Test server"}});
  ASSERT_TRUE(got) << got.error();
  std::map<uint32_t, ProcMem> rows;
  uint64_t sum = 0;
  for (const auto& p : got->processes) {
    rows[p.pid] = p;
    sum += p.rss_bytes;
  }
  EXPECT_EQ(got->total_rss_bytes, sum);
  for (size_t i = 1; i < got->processes.size(); ++i)
    EXPECT_GE(got->processes[i - 1].rss_bytes, got->processes[i].rss_bytes);

  ASSERT_TRUE(rows.contains(sh));
  EXPECT_EQ(rows[sh].label, "Test server");
  EXPECT_EQ(rows[sh].name, "sh");
  // The worker's memory is in the server's row and it has none of its own. Each process
  // counts at least its resident set (the larger-of rule), which a sleeping one keeps.
  auto reader = procmem::SystemInfo::create();
  EXPECT_GE(rows[sh].rss_bytes, reader->process(sh)->resident_bytes + reader->process(worker)->resident_bytes);
  EXPECT_FALSE(rows.contains(worker));

  ASSERT_TRUE(rows.contains(self));
  EXPECT_EQ(rows[self].label, "Main process");
  EXPECT_GE(rows[self].rss_bytes, reader->process(self)->resident_bytes / 2);
  const auto plain_pid = static_cast<uint32_t>(plain.pid());
  ASSERT_TRUE(rows.contains(plain_pid));
  EXPECT_EQ(rows[plain_pid].label, "Child: sleep");

  EXPECT_GT(got->total_system_bytes, 0u);
  EXPECT_LE(got->available_system_bytes, got->total_system_bytes);

  // Once the server has gone, its row goes with it.
  ::kill(-server.pid(), SIGKILL);
  server.wait();
  auto after = memory::breakdown_blocking({{sh, "Test server"}});
  ASSERT_TRUE(after);
  for (const auto& p : after->processes) EXPECT_NE(p.label, "Test server");
}

// What the owner sees with a local model loaded, in a korvelithctl shell.
TEST(MemoryCommand, ShellShowsTheLoadedServerAsOneRow) {
  korvelith_testing::TempDir home;
  const fs::path model = fs::weakly_canonical(home.path()) / ".config/korvelith/models/tiny-owner/tiny/tiny.gguf";
  fs::create_directories(model.parent_path());
  tiny_gguf::make_tiny_model(model, 1);
  korvelith_testing::CtlSession shell(korvelith_testing::CtlSession::home_env(home.path()));

  auto loaded = shell.exchange(R"(llama_load {"path":")" + model.string() + R"(","nCtx":256})");
  ASSERT_TRUE(loaded.back().contains("ok")) << loaded.back().dump();
  auto reply = shell.exchange("get_memory_breakdown {}");
  ASSERT_TRUE(reply.back().contains("ok")) << reply.back().dump();
  const Json with = reply.back()["ok"];

  std::map<std::string, Json> by_label;
  uint64_t sum = 0;
  for (const auto& p : with["processes"]) {
    by_label[p["label"]] = p;
    sum += p["rss_bytes"].get<uint64_t>();
  }
  EXPECT_EQ(with["total_rss_bytes"].get<uint64_t>(), sum);
  ASSERT_TRUE(by_label.contains("Local LLM (llama-server)")) << with.dump();
  EXPECT_EQ(by_label["Local LLM (llama-server)"]["name"], "llama-server");
  ASSERT_TRUE(by_label.contains("Main process")) << with.dump();
  EXPECT_EQ(by_label["Main process"]["pid"], shell.pid());
  EXPECT_TRUE(by_label.contains("Child: sh")) << "the watchdog: " << with.dump();
  EXPECT_FALSE(by_label.contains("Child: llama-server")) << with.dump();

  ASSERT_TRUE(shell.exchange("llama_unload {}").back().contains("ok"));
  const Json without = shell.exchange("get_memory_breakdown {}").back()["ok"];
  for (const auto& p : without["processes"]) {
    EXPECT_NE(p["label"], "Local LLM (llama-server)");
    EXPECT_NE(p["name"], "llama-server") << without.dump();
  }
  EXPECT_NE(without.dump().find("\"Main process\""), std::string::npos);
}

}  // namespace
