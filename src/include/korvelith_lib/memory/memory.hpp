#pragma once

// How much memory the app really takes: one row per helper server (the server with every
// process it started), one row per other process of the app's own tree, largest first,
// with the machine's total and available memory. Read from /proc on the blocking pool.

#include "korvelith_core/json.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/procmem.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::memory {

inline constexpr std::string_view kMainLabel = "Main process";

struct ProcMem {
  std::uint32_t pid = 0;  // for a server row, the server's own process
  std::string label;      // the manager's label, "Main process" or "Child: {name}"
  std::string name;       // empty when a server's own process is no longer found
  std::uint64_t rss_bytes = 0;  // a server row sums its whole tree; any other row is one process

  // "pid", "label", "name", "rss_bytes", in this order.
  korvelith_core::json::OrderedJson to_json() const;
  bool operator==(const ProcMem&) const = default;
};

struct MemoryBreakdown {
  std::vector<ProcMem> processes;  // largest first
  std::uint64_t total_rss_bytes = 0;
  std::uint64_t total_system_bytes = 0;
  std::uint64_t available_system_bytes = 0;

  // "processes", "total_rss_bytes", "total_system_bytes", "available_system_bytes".
  korvelith_core::json::OrderedJson to_json() const;
};

inline void to_json(korvelith_core::json::OrderedJson& j, const ProcMem& r) { j = r.to_json(); }
inline void to_json(korvelith_core::json::OrderedJson& j, const MemoryBreakdown& r) { j = r.to_json(); }

// (process id, label) of one helper server, as its manager reports it.
using ServerRow = korvelith_core::llama::SidecarRow;

// A process's memory in bytes; asked only for the processes that get counted.
using ResidentOf = std::function<std::uint64_t(const korvelith_core::procmem::ProcessInfo&)>;

// The rows over one reading of the process table: the servers' trees claimed in the order
// of `servers` (a process goes to the first row whose tree holds it), then the tree under
// `self`; a stable sort by size. The system figures are left at 0.
MemoryBreakdown measure(std::span<const korvelith_core::procmem::ProcessInfo> table, std::span<const ServerRow> servers,
                        std::uint32_t self, const ResidentOf& resident);

// Reads /proc once and measures the app's process (this one) and `servers`. Blocks: runs
// on the blocking pool. Fails with "read system memory: {error}".
std::expected<MemoryBreakdown, std::string> breakdown_blocking(std::vector<ServerRow> servers);

// The server rows of every running manager of `app`, each asked under its own lock.
std::vector<ServerRow> server_rows(const AppState& app);

// Installs `get_memory_breakdown`.
void install_memory_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::memory
