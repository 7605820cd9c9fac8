/*
 * Reports the resident memory of the app, its child processes and its helper servers, together
 * with the system totals. The command gathers the servers' pids from their managers, then a
 * blocking job reads the process table and measure shares the processes out. Servers claim their
 * process trees first and the app takes what is left under it. One set of counted pids runs
 * through all the claims, so no process is added twice.
 */
#include "korvelith_lib/memory/memory.hpp"

#include "korvelith_core/runtime.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_speech/granite.hpp"
#include "korvelith_speech/tts.hpp"
#include "korvelith_speech/whisper.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

namespace korvelith_lib::memory {

namespace procmem = korvelith_core::procmem;
namespace rt = korvelith_core::rt;
using korvelith_core::json::OrderedJson;

OrderedJson ProcMem::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["pid"] = pid;
  j["label"] = label;
  j["name"] = name;
  j["rss_bytes"] = rss_bytes;
  return j;
}

OrderedJson MemoryBreakdown::to_json() const {
  OrderedJson j = OrderedJson::object();
  OrderedJson rows = OrderedJson::array();
  for (const auto& p : processes) rows.push_back(p.to_json());
  j["processes"] = std::move(rows);
  j["total_rss_bytes"] = total_rss_bytes;
  j["total_system_bytes"] = total_system_bytes;
  j["available_system_bytes"] = available_system_bytes;
  return j;
}

namespace {

// An index over the process table by pid and by parent. It keeps pointers into the table, which
// therefore has to outlive it.
class Tree {
 public:
  explicit Tree(std::span<const procmem::ProcessInfo> table) {
    for (const auto& p : table) {
      by_pid_.emplace(p.pid, &p);
      // A parent of 0 is taken as having none, so such processes are not gathered under pid 0.
      if (p.parent != 0) children_[p.parent].push_back(p.pid);
    }
  }

  const procmem::ProcessInfo* find(std::uint32_t pid) const {
    auto it = by_pid_.find(pid);
    return it == by_pid_.end() ? nullptr : it->second;
  }

  // Every process under `root` (the root first) not yet in `counted`, each added to it.
  // Ids, not records: the root may be gone already.
  std::vector<std::uint32_t> claim(std::uint32_t root, std::unordered_set<std::uint32_t>& counted) const {
    // A pid already counted is skipped together with the branch below it. With 10 the parent of 11
    // and 11 of 12, claiming 11 first gives 11 and 12, and claiming 10 afterwards gives 10 alone.
    std::vector<std::uint32_t> out;
    std::vector<std::uint32_t> stack{root};
    while (!stack.empty()) {
      const std::uint32_t pid = stack.back();
      stack.pop_back();
      // A cycle in a torn reading of the table cannot loop: every id is taken once.
      if (!counted.insert(pid).second) continue;
      out.push_back(pid);
      if (auto it = children_.find(pid); it != children_.end())
        stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return out;
  }

 private:
  std::unordered_map<std::uint32_t, const procmem::ProcessInfo*> by_pid_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
};

}  // namespace

// Servers are claimed before self because they may be children of this process; the other way
// round their memory would end up in "Child:" rows and their own rows would vanish.
MemoryBreakdown measure(std::span<const procmem::ProcessInfo> table, std::span<const ServerRow> servers,
                        std::uint32_t self, const ResidentOf& resident) {
  const Tree tree(table);
  std::unordered_set<std::uint32_t> counted;
  MemoryBreakdown out;

  for (const auto& [pid, label] : servers) {
    std::uint64_t sum = 0;
    for (std::uint32_t member : tree.claim(pid, counted))
      if (const auto* p = tree.find(member)) sum += resident(*p);
    // Covers a server that is gone with all its children, and one whose tree was already claimed
    // by an earlier row.
    if (sum == 0) continue;
    // The server itself may have exited while its children live on; the row then keeps their
    // memory and has an empty name.
    const auto* own = tree.find(pid);
    out.processes.push_back(ProcMem{pid, label, own ? korvelith_core::utf8::lossy(own->name) : std::string(), sum});
  }

  // The app's own row is kept even at zero bytes, as long as the table lists it.
  for (std::uint32_t member : tree.claim(self, counted)) {
    const auto* p = tree.find(member);
    if (p == nullptr) continue;
    const std::uint64_t rss = resident(*p);
    // A child that has exited but is not reaped yet holds no memory: no row, as for servers.
    if (rss == 0 && member != self) continue;
    std::string name = korvelith_core::utf8::lossy(p->name);
    std::string label = member == self ? std::string(kMainLabel) : "Child: " + name;
    out.processes.push_back(ProcMem{member, std::move(label), std::move(name), rss});
  }

  // Largest first; rows of equal size keep the order in which they were added, servers before the
  // app's own processes.
  std::stable_sort(out.processes.begin(), out.processes.end(),
                   [](const ProcMem& a, const ProcMem& b) { return a.rss_bytes > b.rss_bytes; });
  // Summed from the finished rows, so the total matches what is listed.
  for (const auto& p : out.processes) out.total_rss_bytes += p.rss_bytes;
  return out;
}

std::expected<MemoryBreakdown, std::string> breakdown_blocking(std::vector<ServerRow> servers) {
  auto reader = procmem::SystemInfo::create();
  if (!reader) return std::unexpected("read system memory: " + reader.error());
  const auto table = reader->processes();
  // Done before the system totals are read further down, so that they are current.
  reader->refresh_memory();
  auto out = measure(table, servers, static_cast<std::uint32_t>(::getpid()),
                     [](const procmem::ProcessInfo& p) { return procmem::resident_bytes(p.pid, p.resident_bytes); });
  out.total_system_bytes = reader->total_memory();
  out.available_system_bytes = reader->available_memory();
  return out;
}

std::vector<ServerRow> server_rows(const AppState& app) {
  // Speech recognition, the speech sidecar, text to speech, the chat model server, then the
  // assistant's embedding and decision servers: the managers that exist today add theirs
  // here in that order.
  std::vector<ServerRow> rows;
  // Takes the rows by value, so moving the strings out cannot disturb the manager they came from.
  // A manager that is not installed adds nothing.
  auto add = [&rows](auto theirs) {
    rows.insert(rows.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
  };
  if (auto whisper = app.state<korvelith_speech::whisper::WhisperServer>()) add(whisper->sidecar_rows());
  if (auto granite = app.state<korvelith_speech::granite::GraniteMlx>()) add(granite->sidecar_rows());
  if (auto tts = app.state<korvelith_speech::tts::TtsServers>()) add(tts->sidecar_rows());
  if (auto llama = app.state<korvelith_core::llama::LlamaServer>()) add(llama->sidecar_rows());
  if (auto assistant = app.state<assistant::AssistantState>()) add(assistant->sidecar_rows());
  return rows;
}

namespace {

rt::Task<std::expected<MemoryBreakdown, std::string>> get_memory_breakdown(ipc::Call& call) {
  // Collected before the job starts, so the blocking thread owns its rows and never touches the
  // app's state.
  auto rows = server_rows(call.app);
  try {
    auto job = rt::blocking([rows = std::move(rows)]() mutable { return breakdown_blocking(std::move(rows)); });
    // Awaited inside the try, so an exception thrown by the job reaches the handlers below and
    // becomes an error text for the caller.
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("join memory breakdown: ") + e.what());
  } catch (...) {
    co_return std::unexpected(std::string("join memory breakdown: task failed"));
  }
}

}  // namespace

void install_memory_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("get_memory_breakdown", get_memory_breakdown);
}

}  // namespace korvelith_lib::memory
